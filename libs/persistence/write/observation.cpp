/*
 * Stores one ARP or SNMP observation as linked rows: the device, its address, the observation and
 * the device's current state, followed by values and evidence for SNMP. Interface, MAC address,
 * IPv4 address and run time are checked before the first write, and later steps use the row ids
 * found by earlier ones. No transaction is opened here, so storing an observation whole or not at
 * all depends on the caller holding one.
 */
#include "libs/persistence/write/observation.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "libs/json/value.hpp"
#include "libs/persistence/write/events.hpp"
#include "libs/persistence/write/evidence.hpp"
#include "libs/sys/expected.hpp"
#include "libs/topology/address.hpp"

namespace corvane::persistence::sqlite::write {

namespace {

// Gives both observation kinds one shape. The strings are references into the observation, which
// must outlive this value.
struct Common {
    const std::string& interface;
    const std::string& ipv4_address;
    const std::string& mac_address;
    std::uint64_t rtt_ms;
    bool snmp_available;
    std::string_view kind;
};

Common common_of(const collector::Observation& observation) {
    if (const auto* arp = std::get_if<collector::ArpObservation>(&observation))
        return {arp->interface, arp->ipv4_address, arp->mac_address, arp->rtt_ms, arp->snmp_available, "arp"};
    // std::get throws for any other alternative, so a new observation kind needs its own branch
    // before this line. SNMP data implies that SNMP answered, hence the fixed true below.
    const auto& snmp = std::get<collector::SnmpObservation>(observation);
    return {snmp.interface, snmp.ipv4_address, snmp.mac_address, snmp.rtt_ms, true, "snmp"};
}

StoreResult<std::int64_t> read_id(Columns& row) { return row.i64("id"); }

StoreResult<void> persist_snmp_values(Connection& db, std::int64_t device_id, std::int64_t observation_id,
                                      std::int64_t run_time, const collector::SnmpObservation& snmp) {
    for (const auto& [oid, value] : snmp.values) {
        // snmp_values gains a row per observation, while snmp_current holds one row per device and
        // OID, overwritten here. The loop deletes nothing, so an OID missing from this observation
        // keeps its earlier current row.
        CORVANE_TRY_VOID(execute(db, "INSERT INTO snmp_values (observation_id, oid, value) VALUES (?1, ?2, ?3)",
                                 observation_id, oid, value));
        CORVANE_TRY_VOID(execute(db,
                                 "INSERT INTO snmp_current (device_id, oid, value, observed_at_ms, observation_id)"
                                 " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(device_id, oid) DO UPDATE SET"
                                 " value = excluded.value, observed_at_ms = excluded.observed_at_ms,"
                                 " observation_id = excluded.observation_id",
                                 device_id, oid, value, run_time, observation_id));
    }
    return {};
}

}  // namespace

bool valid_ipv4_text(std::string_view text) { return topology::address::parse_ipv4(text).has_value(); }

StoreResult<void> persist_observation(Connection& db, const RunContext& run,
                                      const collector::Observation& observation) {
    Common o = common_of(observation);
    if (o.interface != run.interface)
        return std::unexpected(store_error(
            fmt::format("observation interface {} does not match scan interface {}", o.interface, run.interface)));
    CORVANE_TRY(std::string mac, normalize_mac(o.mac_address));
    // The address is stored and later compared as the text given, without being rewritten after
    // this check.
    if (!valid_ipv4_text(o.ipv4_address))
        return std::unexpected(store_error(fmt::format("invalid IPv4 address {}", o.ipv4_address)));
    CORVANE_TRY(std::int64_t run_time, to_i64(run.run_ms));

    // Looked up before the upsert, because afterwards a new device could not be told from a known
    // one.
    CORVANE_TRY(std::optional<std::int64_t> existing,
                query_optional(db, "SELECT id FROM devices WHERE mac_address = ?1", read_id, mac));

    // MAX keeps last_seen_ms from moving back when an earlier run is stored late: with 1000 stored
    // and 900 offered, 1000 stays. first_seen_ms is left alone on conflict.
    CORVANE_TRY_VOID(execute(db,
                             "INSERT INTO devices (mac_address, first_seen_ms, last_seen_ms) VALUES (?1, ?2, ?2)"
                             " ON CONFLICT(mac_address) DO UPDATE SET"
                             " last_seen_ms = MAX(last_seen_ms, excluded.last_seen_ms)",
                             mac, run_time));
    // SQLite does not change last_insert_rowid when the conflict branch updates a row, so a known
    // device must use the id looked up above.
    std::int64_t device_id = existing ? *existing : db.last_insert_rowid();

    std::optional<std::string> previous;
    // This has to run before the device_state upsert below, which replaces current_address_id.
    if (existing) {
        CORVANE_TRY(previous, query_optional(
                                  db,
                                  "SELECT a.address FROM device_state s JOIN addresses a ON a.id = s.current_address_id"
                                  " WHERE s.device_id = ?1",
                                  [](Columns& row) { return row.text("address"); }, device_id));
    }

    CORVANE_TRY_VOID(execute(db,
                             "INSERT INTO addresses (device_id, address, address_family, interface, first_seen_ms,"
                             " last_seen_ms) VALUES (?1, ?2, 4, ?3, ?4, ?4)"
                             " ON CONFLICT(device_id, address, interface) DO UPDATE SET"
                             " last_seen_ms = MAX(last_seen_ms, excluded.last_seen_ms)",
                             device_id, o.ipv4_address, o.interface, run_time));
    // The upsert may have updated an existing row, so the id is read back by the full conflict
    // key. The same address on another interface is a separate row.
    CORVANE_TRY(std::optional<std::int64_t> address_id,
                query_optional(db, "SELECT id FROM addresses WHERE device_id = ?1 AND address = ?2 AND interface = ?3",
                               read_id, device_id, o.ipv4_address, o.interface));
    if (!address_id) return std::unexpected(database_error("Query returned no rows"));

    // Three cases raise an event: a new device, a known device without a current address, and a
    // known device whose address text differs. A change of interface alone raises none.
    if (!existing || !previous || *previous != o.ipv4_address) {
        json::Object details;
        details.push_back(detail("address", json::Value(o.ipv4_address)));
        details.push_back(detail("interface", json::Value(o.interface)));
        details.push_back(detail("mac_address", json::Value(mac)));
        // A new device gets no previous_address key; a known device without a current address gets
        // the key with an empty value.
        if (existing) details.push_back(detail("previous_address", previous ? json::Value(*previous) : json::Value()));
        CORVANE_TRY_VOID(insert_event(db, existing ? "address_changed" : "device_discovered",
                                      collector::EventSeverity::info, run_time, device_id, run.run_id,
                                      json::Value(std::move(details))));
    }

    CORVANE_TRY(std::int64_t rtt, to_i64(o.rtt_ms));
    CORVANE_TRY_VOID(
        execute(db,
                "INSERT INTO observations (scan_run_id, device_id, address_id, kind, observed_at_ms, rtt_ms)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                run.run_id, device_id, *address_id, o.kind, run_time, rtt));
    // Taken before the following inserts, which can change last_insert_rowid.
    std::int64_t observation_id = db.last_insert_rowid();

    CORVANE_TRY_VOID(
        execute(db,
                "INSERT INTO device_state (device_id, current_address_id, reachable, rtt_ms, snmp_available,"
                " last_seen_ms, last_scan_run_id, scan_status) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7)"
                " ON CONFLICT(device_id) DO UPDATE SET current_address_id = excluded.current_address_id,"
                " reachable = 1, rtt_ms = excluded.rtt_ms, snmp_available = excluded.snmp_available,"
                " last_seen_ms = MAX(last_seen_ms, excluded.last_seen_ms),"
                " last_scan_run_id = excluded.last_scan_run_id, scan_status = excluded.scan_status",
                device_id, *address_id, rtt, o.snmp_available, run_time, run.run_id, run.scan_status));

    const auto* snmp = std::get_if<collector::SnmpObservation>(&observation);
    if (!snmp) return {};
    CORVANE_TRY_VOID(persist_snmp_values(db, device_id, observation_id, run_time, *snmp));
    return write_snmp_evidence(db, device_id, observation_id, *snmp, run.run_ms);
}

}  // namespace corvane::persistence::sqlite::write
