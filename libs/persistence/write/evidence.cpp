/*
 * Stores what one SNMP observation of a device revealed: its identity and interfaces, its LLDP,
 * bridge, Q-BRIDGE and IP tables, and its vendor-profile values. write_snmp_evidence calls one
 * persist function per part, and each topology part follows the same path: a complete snapshot
 * first deactivates the device's rows, then each entry is checked, matched to an inventory device
 * and upserted as active. An incomplete snapshot only adds and refreshes. No transaction is opened
 * here, so the caller has to provide one if a failure halfway is to leave nothing behind.
 */
#include "libs/persistence/write/evidence.hpp"

#include "libs/persistence/write/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "libs/mib/profile.hpp"
#include "libs/records/evidence.hpp"
#include "libs/records/vendor_profile.hpp"
#include "libs/persistence/read/common.hpp"
#include "libs/sys/expected.hpp"
#include "libs/topology/address.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/normalization.hpp"

namespace corvane::persistence::sqlite::write {

namespace {

using topology::EvidenceConfidence;

// In bytes, and inclusive: a reference of 512 bytes is accepted, an empty one is not.
constexpr std::size_t max_source_reference = 512;
// Passed to the managed-profile parser as its interface limit.
constexpr std::size_t managed_interface_limit = 128;

bool valid_source_reference(std::string_view text) { return !text.empty() && text.size() <= max_source_reference; }

// Accepts either address family and does not say which; persist_route parses the destination
// itself because the prefix bound depends on the family.
bool is_ip_text(std::string_view text) {
    return topology::address::parse_ipv4(text).has_value() || topology::address::parse_ipv6(text).has_value();
}

// Marks the device's active rows of one evidence table inactive; the table
// comes from this closed list, never from outside text.
enum class EvidenceTable { lldp, bridge, qbridge, ip_neighbor, ip_route };

// The switch covers each enumerator, so the empty result at the end is reached only by a value
// outside the enumeration. The condition active = 1 limits the update to rows that really change.
constexpr NamedSql deactivation(EvidenceTable table) {
    switch (table) {
        case EvidenceTable::lldp:
            return {"lldp_neighbor_evidence",
                    "UPDATE lldp_neighbor_evidence SET active = 0 WHERE advertising_device_id = ?1 AND active = 1"};
        case EvidenceTable::bridge:
            return {"bridge_forwarding_evidence",
                    "UPDATE bridge_forwarding_evidence SET active = 0 WHERE advertising_device_id = ?1 AND active = 1"};
        case EvidenceTable::qbridge:
            return {"vlan_forwarding_evidence",
                    "UPDATE vlan_forwarding_evidence SET active = 0 WHERE advertising_device_id = ?1 AND active = 1"};
        case EvidenceTable::ip_neighbor:
            return {"ip_neighbor_evidence",
                    "UPDATE ip_neighbor_evidence SET active = 0 WHERE advertising_device_id = ?1 AND active = 1"};
        case EvidenceTable::ip_route:
            return {"ip_route_evidence",
                    "UPDATE ip_route_evidence SET active = 0 WHERE advertising_device_id = ?1 AND active = 1"};
    }
    return {};
}

// Rows are kept and only lose their active flag, so a later upsert can revive one with its
// first_observed_ms intact.
StoreResult<void> deactivate(Connection& db, EvidenceTable table, std::int64_t device_id) {
    return execute(db, deactivation(table).sql, device_id);
}

StoreResult<std::int64_t> read_device_id(Columns& row) { return row.i64("device id"); }

// The comparison is by exact text, so the argument must already have been through normalize_mac;
// "AA-BB-CC-DD-EE-FF" would miss a device stored as "aa:bb:cc:dd:ee:ff".
StoreResult<std::optional<std::int64_t>> device_by_mac(Connection& db, std::string_view canonical_mac) {
    return query_optional(db, "SELECT id FROM devices WHERE mac_address = ?1", read_device_id, canonical_mac);
}

// Device ids that hold one of the neighbour's management network addresses:
// as their current address, or in any address row.
StoreResult<std::vector<std::int64_t>> lldp_address_candidates(
    Connection& db, const std::vector<topology::LldpManagementAddress>& addresses, bool current_only) {
    // Two rows per address are enough to tell a single holder from several, so the query stops
    // there. The result shows that a match is ambiguous, not how many devices share the address.
    const std::string_view sql =
        current_only ? "SELECT DISTINCT a.device_id FROM addresses a JOIN device_state s ON s.current_address_id = "
                       "a.id WHERE a.address = ?1 LIMIT 2"
                     : "SELECT DISTINCT device_id FROM addresses WHERE address = ?1 LIMIT 2";
    // The set merges the answers for all addresses, so a device that holds several of them counts
    // once. If one address gives device 4 and another gives 4 and 7, the result is 4, 7.
    std::set<std::int64_t> found;
    for (const auto& address : records::lldp_candidate_addresses(addresses)) {
        CORVANE_TRY(auto ids, read_rows(db, sql, read_device_id, address));
        found.insert(ids.begin(), ids.end());
    }
    return std::vector<std::int64_t>(found.begin(), found.end());
}

// Gathers the candidates and leaves the choice to records::resolve_lldp_remote. An advertised MAC
// is looked up in either case, the addresses only for a complete snapshot. A MAC that cannot be
// normalised fails the call, and with it the whole snapshot.
StoreResult<records::LldpRemoteOutcome> resolve_lldp_remote_device(Connection& db,
                                                                   const topology::LldpNeighborObservation& neighbor,
                                                                   bool complete) {
    records::LldpRemoteCandidates candidates;
    if (const auto& mac = neighbor.evidence.remote.mac_address) {
        CORVANE_TRY(std::string canonical, normalize_mac(*mac));
        CORVANE_TRY(candidates.mac_device, device_by_mac(db, canonical));
    }
    if (complete) {
        CORVANE_TRY(candidates.current, lldp_address_candidates(db, neighbor.management_addresses, true));
        // Former addresses are consulted only when the MAC named no device, since an old address
        // may since have passed to another device. Current addresses are collected even beside a
        // MAC match.
        if (!candidates.mac_device) {
            CORVANE_TRY(candidates.historical, lldp_address_candidates(db, neighbor.management_addresses, false));
        }
    }
    return records::resolve_lldp_remote(candidates, complete);
}

// Parameter ?19 is the snapshot's completeness. On a conflict an incomplete snapshot refreshes the
// names, capabilities and times but keeps the stored remote device and resolution, because its own
// resolution was made without the addresses. A new row takes the given resolution either way.
// first_observed_ms is left out of the update, and MAX stops last_observed_ms from moving back.
constexpr std::string_view lldp_upsert = R"sql(INSERT INTO lldp_neighbor_evidence (
  advertising_device_id, local_port_number, local_port_subtype, local_port_value, local_interface_index,
  remote_chassis_subtype, remote_chassis_value, remote_port_subtype, remote_port_value, remote_device_id,
  remote_resolution, remote_system_name, remote_system_description, remote_port_description,
  capabilities_supported, capabilities_enabled, source_reference, first_observed_ms, last_observed_ms, active,
  confidence)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18, 1, 'strong')
ON CONFLICT (advertising_device_id, local_port_subtype, local_port_value, remote_chassis_subtype,
  remote_chassis_value, remote_port_subtype, remote_port_value) DO UPDATE SET
  local_port_number = excluded.local_port_number,
  local_interface_index = excluded.local_interface_index,
  remote_device_id = CASE WHEN ?19 = 1 THEN excluded.remote_device_id ELSE lldp_neighbor_evidence.remote_device_id END,
  remote_resolution = CASE WHEN ?19 = 1 THEN excluded.remote_resolution
    ELSE lldp_neighbor_evidence.remote_resolution END,
  remote_system_name = excluded.remote_system_name,
  remote_system_description = excluded.remote_system_description,
  remote_port_description = excluded.remote_port_description,
  capabilities_supported = excluded.capabilities_supported,
  capabilities_enabled = excluded.capabilities_enabled,
  source_reference = excluded.source_reference,
  last_observed_ms = MAX(lldp_neighbor_evidence.last_observed_ms, excluded.last_observed_ms),
  active = 1,
  confidence = 'strong')sql";

// The seven key columns of a neighbour row, checked in the order the
// messages name them.
struct LldpKey {
    // The fields are views into the observation they were taken from, so a key must not outlive
    // it.
    std::string_view local_port_subtype;
    std::string_view local_port_value;
    std::string_view remote_chassis_subtype;
    std::string_view remote_chassis_value;
    std::string_view remote_port_subtype;
    std::string_view remote_port_value;
    // Carried along for the insert but not part of the conflict target: a row is identified by the
    // advertising device and the six fields above, and a new source reference overwrites the old
    // one.
    std::string_view source_reference;
};

// The observation's identifiers are optional, while the table's key needs them all, so the first
// one missing ends the call with its own message. Only presence is tested here, not the content or
// length of the values.
StoreResult<LldpKey> lldp_key(const topology::TopologyEvidenceObservation& evidence) {
    const auto& local = evidence.local;
    const auto& remote = evidence.remote;
    if (!local.port_id_subtype) return std::unexpected(store_error("LLDP local endpoint is missing its port subtype"));
    if (!local.port_id) return std::unexpected(store_error("LLDP local endpoint is missing its port identifier"));
    if (!remote.chassis_id_subtype)
        return std::unexpected(store_error("LLDP remote endpoint is missing its chassis subtype"));
    if (!remote.chassis_id)
        return std::unexpected(store_error("LLDP remote endpoint is missing its chassis identifier"));
    if (!remote.port_id_subtype)
        return std::unexpected(store_error("LLDP remote endpoint is missing its port subtype"));
    if (!remote.port_id) return std::unexpected(store_error("LLDP remote endpoint is missing its port identifier"));
    if (!evidence.source_reference)
        return std::unexpected(store_error("LLDP evidence is missing its source reference"));
    return LldpKey{
        to_text(*local.port_id_subtype),  *local.port_id,  to_text(*remote.chassis_id_subtype), *remote.chassis_id,
        to_text(*remote.port_id_subtype), *remote.port_id, *evidence.source_reference};
}

// Replaces the address list of one neighbour row. The row must already exist, so this runs after
// the upsert with the same key.
StoreResult<void> replace_management_addresses(Connection& db, std::int64_t device_id, const LldpKey& key,
                                               const std::vector<topology::LldpManagementAddress>& addresses) {
    // The id is looked up by the full key because the upsert may have updated an existing row, and
    // SQLite does not move last_insert_rowid for an update.
    CORVANE_TRY(auto found, query_optional(
                                db,
                                "SELECT id FROM lldp_neighbor_evidence WHERE advertising_device_id = ?1 AND "
                                "local_port_subtype = ?2 AND local_port_value = ?3 AND remote_chassis_subtype = ?4 AND "
                                "remote_chassis_value = ?5 AND remote_port_subtype = ?6 AND remote_port_value = ?7",
                                [](Columns& row) { return row.i64("LLDP evidence id"); }, device_id,
                                key.local_port_subtype, key.local_port_value, key.remote_chassis_subtype,
                                key.remote_chassis_value, key.remote_port_subtype, key.remote_port_value));
    // Reported as a database error, not as bad input: the upsert has just succeeded, so the row
    // has to be there.
    if (!found) return std::unexpected(database_error("LLDP neighbour row vanished after its upsert"));
    const std::int64_t evidence_id = *found;

    // Clearing first makes the new list the whole list: addresses no longer advertised disappear,
    // and an empty list leaves none.
    CORVANE_TRY_VOID(execute(db, "DELETE FROM lldp_neighbor_management_addresses WHERE evidence_id = ?1", evidence_id));
    CORVANE_TRY(Statement * insert,
                db.prepare("INSERT INTO lldp_neighbor_management_addresses (evidence_id, address_family, "
                           "canonical_value, network_address, interface_subtype, interface_id, entity_oid) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    // The one prepared statement serves each address; bind_all sets all seven parameters anew
    // before every run.
    for (const auto& address : addresses) {
        CORVANE_TRY_VOID(insert->bind_all(evidence_id, address.address_family, address.canonical_value,
                                          address.network_address, to_text(address.interface_subtype),
                                          address.interface_id, address.entity_oid));
        CORVANE_TRY_VOID(insert->run());
    }
    return {};
}

std::string_view confidence_text(EvidenceConfidence confidence) { return topology::to_text(confidence); }

// The bridge port is part of the key. A MAC that moves from port 3 to port 5 therefore gets a
// second row, and the row for port 3 goes inactive only if the snapshot was complete. The
// interface index is not in the key and follows the latest reading.
constexpr std::string_view bridge_upsert = R"sql(INSERT INTO bridge_forwarding_evidence (
  advertising_device_id, endpoint_mac_address, bridge_port, interface_index, remote_device_id, resolution_status,
  fdb_status, source_reference, first_observed_ms, last_observed_ms, active, confidence)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, 1, ?10)
ON CONFLICT (advertising_device_id, endpoint_mac_address, bridge_port) DO UPDATE SET
  interface_index = excluded.interface_index,
  remote_device_id = excluded.remote_device_id,
  resolution_status = excluded.resolution_status,
  fdb_status = excluded.fdb_status,
  source_reference = excluded.source_reference,
  last_observed_ms = MAX(bridge_forwarding_evidence.last_observed_ms, excluded.last_observed_ms),
  active = 1,
  confidence = excluded.confidence)sql";

// The key holds the filtering database but not the VLANs: the same MAC on the same port in two
// filtering databases gives two rows, while a changed VLAN list overwrites the one in place.
constexpr std::string_view qbridge_upsert = R"sql(INSERT INTO vlan_forwarding_evidence (
  advertising_device_id, endpoint_mac_address, filtering_database_id, vlan_ids_json, vlan_id, bridge_port,
  interface_index, remote_device_id, resolution_status, fdb_status, source_reference, first_observed_ms,
  last_observed_ms, active, confidence)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, 1, ?13)
ON CONFLICT (advertising_device_id, filtering_database_id, endpoint_mac_address, bridge_port) DO UPDATE SET
  vlan_ids_json = excluded.vlan_ids_json,
  vlan_id = excluded.vlan_id,
  interface_index = excluded.interface_index,
  remote_device_id = excluded.remote_device_id,
  resolution_status = excluded.resolution_status,
  fdb_status = excluded.fdb_status,
  source_reference = excluded.source_reference,
  last_observed_ms = MAX(vlan_forwarding_evidence.last_observed_ms, excluded.last_observed_ms),
  active = 1,
  confidence = excluded.confidence)sql";

// The physical address is outside the key, so when an IP address on an interface answers with a
// new MAC, the same row is overwritten and keeps its first_observed_ms.
constexpr std::string_view ip_neighbor_upsert = R"sql(INSERT INTO ip_neighbor_evidence (
  advertising_device_id, interface_index, network_address, physical_address, neighbor_type, neighbor_state,
  remote_device_id, resolution_status, source_reference, first_observed_ms, last_observed_ms, active, confidence)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 1, ?11)
ON CONFLICT (advertising_device_id, interface_index, network_address) DO UPDATE SET
  physical_address = excluded.physical_address,
  neighbor_type = excluded.neighbor_type,
  neighbor_state = excluded.neighbor_state,
  remote_device_id = excluded.remote_device_id,
  resolution_status = excluded.resolution_status,
  source_reference = excluded.source_reference,
  last_observed_ms = MAX(ip_neighbor_evidence.last_observed_ms, excluded.last_observed_ms),
  active = 1,
  confidence = excluded.confidence)sql";

// A route without an interface keeps NULL there, which no UNIQUE conflict
// ever matches; so the row is found by an explicit match (IS treats two
// NULLs as equal) and inserted only when nothing was updated.
constexpr std::string_view ip_route_update = R"sql(UPDATE ip_route_evidence SET
  destination = ?4, prefix_length = ?5, next_hop = ?6, next_hop_device_id = ?7, resolution_status = ?8,
  route_type = ?9, protocol = ?10, metric = ?11,
  last_observed_ms = MAX(last_observed_ms, ?12), active = 1, confidence = ?13
WHERE advertising_device_id = ?1 AND source_reference = ?2 AND interface_index IS ?3)sql";

// Numbers its parameters exactly as the update above does, ?1 to ?13, so that bind_route can serve
// both. A change to one numbering has to be made in the other and in bind_route.
constexpr std::string_view ip_route_insert = R"sql(INSERT INTO ip_route_evidence (
  advertising_device_id, source_reference, interface_index, destination, prefix_length, next_hop,
  next_hop_device_id, resolution_status, route_type, protocol, metric, first_observed_ms, last_observed_ms, active,
  confidence)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, 1, ?13))sql";

// VLANs 10 and 20 give [10,20], and no VLANs give []. The order is that of the entry; nothing is
// sorted.
std::string vlan_list_json(const std::vector<std::uint16_t>& vlans) {
    return fmt::format("[{}]", fmt::join(vlans, ","));
}

// The order of the arguments is the parameter numbering shared by ip_route_update and
// ip_route_insert. The first three identify the row in the update's WHERE clause; the rest are the
// values to store.
StoreResult<void> bind_route(Statement* statement, std::int64_t device_id, std::int64_t at_ms,
                             const topology::IpRouteEntry& route, std::string_view next_hop,
                             std::optional<std::int64_t> next_hop_device, std::string_view resolution,
                             EvidenceConfidence confidence) {
    return statement->bind_all(device_id, route.source_reference, route.interface_index, route.destination,
                               route.prefix_length, next_hop, next_hop_device, resolution, to_text(route.route_type),
                               route.protocol, route.metric, at_ms, confidence_text(confidence));
}

// Checks one route, resolves its next hop and stores it by update first, insert second. All checks
// come before the first query, so an invalid route costs no lookup and writes nothing itself.
StoreResult<void> persist_route(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                const topology::IpRouteEntry& route) {
    const auto destination_v4 = topology::address::parse_ipv4(route.destination);
    if (!destination_v4 && !topology::address::parse_ipv6(route.destination))
        return std::unexpected(store_error("IP route destination is invalid"));
    // The bound follows the destination's family: a length of 33 is refused for IPv4 but allowed
    // for IPv6. Length 0, the default route, passes for both. An absent interface is accepted,
    // while an index of 0 is not.
    const unsigned max_prefix = destination_v4 ? 32 : 128;
    if (route.prefix_length > max_prefix || (route.interface_index && *route.interface_index == 0) ||
        route.protocol == 0)
        return std::unexpected(store_error("IP route evidence is invalid"));

    // These starting values describe a route without a next hop: empty text, no device, "on_link"
    // and strong confidence. They are replaced only when the route names a next hop.
    std::string_view next_hop;
    std::optional<std::int64_t> next_hop_device;
    std::string_view resolution = "on_link";
    EvidenceConfidence confidence = EvidenceConfidence::strong;
    if (route.next_hop) {
        if (!is_ip_text(*route.next_hop)) return std::unexpected(store_error("IP route evidence is invalid"));
        next_hop = *route.next_hop;
    }
    if (!valid_source_reference(route.source_reference))
        return std::unexpected(store_error("topology source reference is invalid"));
    if (route.next_hop) {
        // The lookup yields a device only if exactly one has this as its current address. No
        // holder and several holders both end as "unresolved" with unknown confidence; the next
        // hop's text is stored regardless.
        CORVANE_TRY(next_hop_device, resolve_current_address(db, next_hop));
        resolution = next_hop_device ? "inventory_address" : "unresolved";
        confidence = next_hop_device ? EvidenceConfidence::strong : EvidenceConfidence::unknown;
    }

    CORVANE_TRY(Statement * update, db.prepare(ip_route_update));
    CORVANE_TRY_VOID(bind_route(update, device_id, at_ms, route, next_hop, next_hop_device, resolution, confidence));
    CORVANE_TRY_VOID(update->run());
    // Has to be read straight after the update, since the next data change on the connection
    // resets the count. SQLite counts matched rows even if their values stay the same, so an
    // unchanged route does not fall through to the insert.
    if (db.changes() > 0) return {};
    CORVANE_TRY(Statement * insert, db.prepare(ip_route_insert));
    CORVANE_TRY_VOID(bind_route(insert, device_id, at_ms, route, next_hop, next_hop_device, resolution, confidence));
    return insert->run();
}

}  // namespace

// Finds the device whose current address this is; former addresses do not count. The match is by
// exact text, so another spelling of the same IPv6 address is not found.
StoreResult<std::optional<std::int64_t>> resolve_current_address(Connection& db, std::string_view address) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT DISTINCT s.device_id FROM device_state s JOIN addresses a ON "
                           "a.id = s.current_address_id WHERE a.address = ?1 ORDER BY s.device_id LIMIT 2"));
    CORVANE_TRY_VOID(statement->bind_all(address));
    CORVANE_TRY(auto ids, read_rows(*statement, read_device_id));
    // LIMIT 2 lets the query show that the address is shared without reading all holders. None or
    // two give an empty result, so a caller cannot tell unknown from ambiguous.
    if (ids.size() != 1) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{ids.front()};
}

// Stores the neighbours a device advertises. Completeness decides three things: whether unseen
// neighbours go inactive, whether management addresses help to resolve the remote device, and
// whether the stored address list is replaced.
StoreResult<void> persist_lldp_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                        const topology::LldpProfileSnapshot& snapshot) {
    const bool complete = snapshot.complete;
    // Done before the loop so that each neighbour still present is switched on again by its
    // upsert. A complete snapshot without neighbours leaves the device with no active LLDP rows.
    if (complete) CORVANE_TRY_VOID(deactivate(db, EvidenceTable::lldp, device_id));
    for (const auto& neighbor : snapshot.neighbors) {
        // Taken first, so a neighbour with a missing identifier is refused before any lookup. The
        // views stay good for the whole pass, because the snapshot is not changed.
        CORVANE_TRY(LldpKey key, lldp_key(neighbor.evidence));
        CORVANE_TRY(records::LldpRemoteOutcome remote, resolve_lldp_remote_device(db, neighbor, complete));
        CORVANE_TRY_VOID(execute(
            db, lldp_upsert, device_id, neighbor.local_port_number, key.local_port_subtype, key.local_port_value,
            neighbor.evidence.local.interface_index, key.remote_chassis_subtype, key.remote_chassis_value,
            key.remote_port_subtype, key.remote_port_value, remote.device_id, json::enum_text(remote.resolution),
            neighbor.remote_system_name, neighbor.remote_system_description, neighbor.remote_port_description,
            neighbor.capabilities_supported, neighbor.capabilities_enabled, key.source_reference, at_ms, complete));
        // An incomplete snapshot may lack addresses, so the stored list is left alone. The call
        // has to follow the upsert, which creates the row that the addresses refer to.
        if (complete) CORVANE_TRY_VOID(replace_management_addresses(db, device_id, key, neighbor.management_addresses));
    }
    return {};
}

// Stores the MAC addresses a switch has learned, one row per address and port. One bad entry ends
// the loop with an error, and undoing the deactivation and the earlier upserts is then up to the
// caller's transaction.
StoreResult<void> persist_bridge_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                          const topology::BridgeProfileSnapshot& snapshot) {
    if (snapshot.complete) CORVANE_TRY_VOID(deactivate(db, EvidenceTable::bridge, device_id));
    for (const auto& entry : snapshot.forwarding_entries) {
        CORVANE_TRY(std::string mac, normalize_mac(entry.mac_address));
        // A missing interface index is allowed, as the port may not be mapped to one; an index
        // that is present must not be 0.
        if (entry.bridge_port == 0 || (entry.interface_index && *entry.interface_index == 0))
            return std::unexpected(store_error("bridge forwarding evidence contains a zero port or interface index"));
        if (!valid_source_reference(entry.source_reference))
            return std::unexpected(store_error("bridge forwarding source reference is invalid"));
        CORVANE_TRY(auto endpoint, device_by_mac(db, mac));
        // The advertising device's own id is passed with the match, so the resolution can tell the
        // switch's own address from that of another device.
        const auto remote = records::resolve_bridge_remote(device_id, endpoint, entry.interface_index);
        CORVANE_TRY_VOID(execute(db, bridge_upsert, device_id, mac, entry.bridge_port, entry.interface_index,
                                 remote.device_id, json::enum_text(remote.resolution), to_text(entry.status),
                                 entry.source_reference, at_ms, confidence_text(remote.confidence)));
    }
    return {};
}

// Does for the VLAN-aware tables what persist_bridge_snapshot does for the plain ones, but checks
// the VLANs as well and works out the confidence itself; of the shared resolution it uses only the
// device and the status.
StoreResult<void> persist_qbridge_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                           const topology::QBridgeProfileSnapshot& snapshot) {
    if (snapshot.complete) CORVANE_TRY_VOID(deactivate(db, EvidenceTable::qbridge, device_id));
    for (const auto& entry : snapshot.forwarding_entries) {
        // IEEE 802.1Q reserves the VLAN ids 0 and 4095, which leaves 1 to 4094. An empty list
        // passes, since all_of is true for an empty range.
        const bool vlans_ok =
            std::ranges::all_of(entry.vlan_ids, [](std::uint16_t vlan) { return vlan >= 1 && vlan <= 4094; });
        if (entry.bridge_port == 0 || (entry.interface_index && *entry.interface_index == 0) || !vlans_ok)
            return std::unexpected(store_error("Q-BRIDGE evidence contains an invalid port, interface, or VLAN"));
        if (!valid_source_reference(entry.source_reference))
            return std::unexpected(store_error("topology source reference is invalid"));
        CORVANE_TRY(std::string mac, normalize_mac(entry.mac_address));
        CORVANE_TRY(auto endpoint, device_by_mac(db, mac));
        const auto remote = records::resolve_bridge_remote(device_id, endpoint, entry.interface_index);
        const bool single_vlan = entry.vlan_ids.size() == 1;
        // Strong needs both a known interface and exactly one VLAN. Interface 12 with VLAN 10 is
        // strong; the same interface with VLANs 10 and 20, or with none, is weak, and so is an
        // entry without an interface.
        const auto confidence =
            entry.interface_index && single_vlan ? EvidenceConfidence::strong : EvidenceConfidence::weak;
        // The single-VLAN column is filled only when there is no choice to make; with several
        // VLANs or none it stays empty, and the JSON column carries the list.
        const auto vlan = single_vlan ? std::optional<std::uint16_t>{entry.vlan_ids.front()} : std::nullopt;
        // The interface column is NOT NULL and keeps 0 for an interface the
        // switch did not map; the projection reads 0 as no interface.
        CORVANE_TRY_VOID(execute(
            db, qbridge_upsert, device_id, mac, entry.filtering_database_id, vlan_list_json(entry.vlan_ids), vlan,
            entry.bridge_port, entry.interface_index.value_or(0), remote.device_id, json::enum_text(remote.resolution),
            to_text(entry.status), entry.source_reference, at_ms, confidence_text(confidence)));
    }
    return {};
}

// Stores the neighbour table and the route table of one device. Each has its own completeness
// flag, so a truncated route table does not stop vanished neighbours from going inactive, nor the
// other way round.
StoreResult<void> persist_ip_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                      const topology::IpProfileSnapshot& snapshot) {
    if (snapshot.neighbors_complete) CORVANE_TRY_VOID(deactivate(db, EvidenceTable::ip_neighbor, device_id));
    for (const auto& neighbor : snapshot.neighbors) {
        if (neighbor.interface_index == 0 || !is_ip_text(neighbor.network_address))
            return std::unexpected(store_error("IP neighbor evidence is invalid"));
        if (!valid_source_reference(neighbor.source_reference))
            return std::unexpected(store_error("topology source reference is invalid"));
        CORVANE_TRY(std::string mac, normalize_mac(neighbor.physical_address));
        CORVANE_TRY(auto by_mac, device_by_mac(db, mac));
        // Both lookups are made for each neighbour, even when the MAC already matched, because
        // only their comparison can reveal a conflict.
        CORVANE_TRY(auto by_address, resolve_current_address(db, neighbor.network_address));
        std::optional<std::int64_t> remote;
        std::string_view resolution;
        auto confidence = EvidenceConfidence::strong;
        // Example: the MAC belongs to device 4, but the address is current on device 7. Neither is
        // chosen; the row is stored without a remote device, with unknown confidence.
        if (by_mac && by_address && *by_address != *by_mac) {
            resolution = "ambiguous";
            confidence = EvidenceConfidence::unknown;
        } else if (by_mac) {
            // Also taken when both lookups name the same device, so an agreeing pair is recorded
            // as "inventory_mac".
            remote = by_mac;
            resolution = "inventory_mac";
        } else if (by_address) {
            remote = by_address;
            resolution = "inventory_address";
        } else {
            resolution = "unresolved";
        }
        CORVANE_TRY_VOID(execute(db, ip_neighbor_upsert, device_id, neighbor.interface_index, neighbor.network_address,
                                 mac, to_text(neighbor.neighbor_type), to_text(neighbor.state), remote, resolution,
                                 neighbor.source_reference, at_ms, confidence_text(confidence)));
    }
    // Runs only after all neighbours are stored. Routes missing from a complete table stay
    // inactive; persist_route sets the others active again, whether it updates or inserts.
    if (snapshot.routes_complete) CORVANE_TRY_VOID(deactivate(db, EvidenceTable::ip_route, device_id));
    for (const auto& route : snapshot.routes) CORVANE_TRY_VOID(persist_route(db, device_id, at_ms, route));
    return {};
}

// Parses identity and interfaces out of the raw SNMP values and writes each to two tables: a
// history row for this observation and a current row that holds the latest state. If the values
// carry no identity, the current identity stays as it was.
StoreResult<void> persist_managed_snapshot(Connection& db, std::int64_t observation_id, std::int64_t device_id,
                                           std::int64_t at_ms, const std::map<std::string, std::string>& values) {
    const auto parsed = topology::managed::parse_managed_profile(values, managed_interface_limit);
    if (const auto& identity = parsed.snapshot.identity) {
        CORVANE_TRY(Statement * history,
                    db.prepare("INSERT INTO managed_identity_history (observation_id, device_id, sys_name, "
                               "sys_description, sys_object_id, sys_location, sys_contact, observed_at_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        // Inserts a device's first row and overwrites it afterwards, observation id included.
        // There is no comparison of times: the last call wins, even with an older at_ms.
        CORVANE_TRY(Statement * current,
                    db.prepare("INSERT INTO managed_identity_current (observation_id, device_id, sys_name, "
                               "sys_description, sys_object_id, sys_location, sys_contact, observed_at_ms) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (device_id) DO UPDATE SET "
                               "sys_name = excluded.sys_name, sys_description = excluded.sys_description, "
                               "sys_object_id = excluded.sys_object_id, sys_location = excluded.sys_location, "
                               "sys_contact = excluded.sys_contact, observed_at_ms = excluded.observed_at_ms, "
                               "observation_id = excluded.observation_id"));
        // Both statements take the same eight parameters in the same order, so one bind serves the
        // pair. A column added to one has to be added to the other.
        for (Statement* statement : {history, current}) {
            CORVANE_TRY_VOID(statement->bind_all(observation_id, device_id, identity->sys_name,
                                                 identity->sys_description, identity->sys_object_id,
                                                 identity->sys_location, identity->sys_contact, at_ms));
            CORVANE_TRY_VOID(statement->run());
        }
    }
    // Without interfaces there is nothing to write, and the stored current rows stay. The same
    // holds for a single interface that is no longer reported: no statement here removes its row.
    if (parsed.snapshot.interfaces.empty()) return {};
    CORVANE_TRY(Statement * history,
                db.prepare("INSERT INTO managed_interface_history (observation_id, device_id, interface_index, name, "
                           "description, interface_type, physical_address, admin_status, operational_status, "
                           "observed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    // One row per device and interface index. An index that comes back with another name
    // overwrites the earlier description; the history table keeps both.
    CORVANE_TRY(Statement * current,
                db.prepare("INSERT INTO managed_interface_current (observation_id, device_id, interface_index, name, "
                           "description, interface_type, physical_address, admin_status, operational_status, "
                           "observed_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                           "ON CONFLICT (device_id, interface_index) DO UPDATE SET name = excluded.name, "
                           "description = excluded.description, interface_type = excluded.interface_type, "
                           "physical_address = excluded.physical_address, admin_status = excluded.admin_status, "
                           "operational_status = excluded.operational_status, "
                           "observed_at_ms = excluded.observed_at_ms, observation_id = excluded.observation_id"));
    for (const auto& interface : parsed.snapshot.interfaces) {
        // As with the identity, history and current share one parameter list; both statements are
        // rebound for every interface.
        for (Statement* statement : {history, current}) {
            CORVANE_TRY_VOID(statement->bind_all(observation_id, device_id, interface.interface_index, interface.name,
                                                 interface.description, interface.interface_type,
                                                 interface.physical_address, to_text(interface.admin_status),
                                                 to_text(interface.operational_status), at_ms));
            CORVANE_TRY_VOID(statement->run());
        }
    }
    return {};
}

// Stores the outcome of a vendor profile: a row for the observation, metadata for each value, and
// the device's current values and summary. The SNMP values of this observation must already be in
// snmp_values, since each profile value is tied to its row there.
StoreResult<void> persist_vendor_profile_snapshot(Connection& db, std::int64_t observation_id, std::int64_t device_id,
                                                  std::int64_t at_ms, const std::map<std::string, std::string>& values,
                                                  const collector::VendorProfileSnapshot& snapshot) {
    // The snapshot is copied into the record form only so that the records' own check can hold it
    // against the raw values. This copy is not written, and a refusal comes before the first
    // statement.
    records::VendorProfileCurrent checked{snapshot.profile_name,
                                          snapshot.bundle_sha256,
                                          snapshot.sys_object_id,
                                          snapshot.matched_prefix,
                                          snapshot.complete,
                                          0,
                                          {}};
    for (const auto& value : snapshot.values)
        checked.values.push_back({value.module, value.symbol, std::string(mib::selector_mode_text(value.mode)),
                                  value.label, value.oid, value.value, 0});
    CORVANE_TRY_VOID_MAP(records::check_vendor_profile_snapshot(checked, values), read::from_records);

    CORVANE_TRY_VOID(
        execute(db,
                "INSERT INTO vendor_profile_observations (observation_id, device_id, profile_name, "
                "bundle_sha256, sys_object_id, matched_prefix, complete) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                observation_id, device_id, snapshot.profile_name, snapshot.bundle_sha256, snapshot.sys_object_id,
                snapshot.matched_prefix, snapshot.complete));

    // A complete snapshot clears all current values of the device. An incomplete one clears only
    // those of another profile or another bundle: a partial reading with the same profile and
    // bundle keeps the values it did not reach, while after a bundle change nothing of the old
    // bundle is left beside the new.
    CORVANE_TRY_VOID(execute(db,
                             "DELETE FROM vendor_profile_value_current WHERE device_id = ?1 AND "
                             "(?2 = 1 OR profile_name <> ?3 OR bundle_sha256 <> ?4)",
                             device_id, snapshot.complete, snapshot.profile_name, snapshot.bundle_sha256));

    for (const auto& value : snapshot.values) {
        // The OID is matched by exact text within this observation, so value.oid must be spelled
        // as it was when the SNMP values were stored.
        CORVANE_TRY(auto found, query_optional(
                                    db, "SELECT id FROM snmp_values WHERE observation_id = ?1 AND oid = ?2",
                                    [](Columns& row) { return row.i64("SNMP value id"); }, observation_id, value.oid));
        // A missing row means the values were not stored before this call or differ from the
        // snapshot; it is reported as a database error and ends the whole write.
        if (!found) return std::unexpected(database_error(fmt::format("no SNMP value row for OID {}", value.oid)));
        const std::int64_t snmp_value_id = *found;
        const std::string_view mode = mib::selector_mode_text(value.mode);

        // Describes the value as it was read in this observation. It hangs on the SNMP value's id,
        // so later observations add their own rows and leave this one alone.
        CORVANE_TRY_VOID(execute(db,
                                 "INSERT INTO vendor_profile_value_metadata (snmp_value_id, observation_id, oid, "
                                 "module_name, symbol_name, selector_mode, display_label) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 snmp_value_id, observation_id, value.oid, value.module, value.symbol, mode,
                                 value.label));

        // Keyed by device and OID, so the newest reading replaces the previous one. The value
        // itself is not copied; the row leads to it through the observation id and the OID.
        CORVANE_TRY_VOID(execute(db,
                                 "INSERT INTO vendor_profile_value_current (device_id, oid, profile_name, "
                                 "bundle_sha256, module_name, symbol_name, selector_mode, display_label, "
                                 "observed_at_ms, observation_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                                 "ON CONFLICT (device_id, oid) DO UPDATE SET profile_name = excluded.profile_name, "
                                 "bundle_sha256 = excluded.bundle_sha256, module_name = excluded.module_name, "
                                 "symbol_name = excluded.symbol_name, selector_mode = excluded.selector_mode, "
                                 "display_label = excluded.display_label, observed_at_ms = excluded.observed_at_ms, "
                                 "observation_id = excluded.observation_id",
                                 device_id, value.oid, snapshot.profile_name, snapshot.bundle_sha256, value.module,
                                 value.symbol, mode, value.label, at_ms, observation_id));
    }

    // Written last, once all values are in place. The device has one summary row, and an
    // incomplete snapshot overwrites it too, so its complete flag describes the latest attempt and
    // not the best one.
    return execute(db,
                   "INSERT INTO vendor_profile_current (device_id, profile_name, bundle_sha256, "
                   "sys_object_id, matched_prefix, complete, observed_at_ms, observation_id) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (device_id) DO UPDATE SET "
                   "profile_name = excluded.profile_name, bundle_sha256 = excluded.bundle_sha256, "
                   "sys_object_id = excluded.sys_object_id, matched_prefix = excluded.matched_prefix, "
                   "complete = excluded.complete, observed_at_ms = excluded.observed_at_ms, "
                   "observation_id = excluded.observation_id",
                   device_id, snapshot.profile_name, snapshot.bundle_sha256, snapshot.sys_object_id,
                   snapshot.matched_prefix, snapshot.complete, at_ms, observation_id);
}

// The entry point for one observation. The time is converted first, so one that does not fit a
// signed 64-bit integer is refused before any write. Identity and interfaces are handled every
// time, the other parts only if the observation carries them; an absent part leaves its stored
// evidence active. The first failure ends the call and skips the remaining parts.
StoreResult<void> write_snmp_evidence(Connection& db, std::int64_t device_id, std::int64_t observation_id,
                                      const collector::SnmpObservation& observation, std::uint64_t run_ms) {
    CORVANE_TRY(std::int64_t at_ms, to_i64(run_ms));
    CORVANE_TRY_VOID(persist_managed_snapshot(db, observation_id, device_id, at_ms, observation.values));
    if (observation.lldp) CORVANE_TRY_VOID(persist_lldp_snapshot(db, device_id, at_ms, *observation.lldp));
    if (observation.bridge) CORVANE_TRY_VOID(persist_bridge_snapshot(db, device_id, at_ms, *observation.bridge));
    if (observation.qbridge) CORVANE_TRY_VOID(persist_qbridge_snapshot(db, device_id, at_ms, *observation.qbridge));
    if (observation.ip) CORVANE_TRY_VOID(persist_ip_snapshot(db, device_id, at_ms, *observation.ip));
    if (observation.vendor_profile)
        CORVANE_TRY_VOID(persist_vendor_profile_snapshot(db, observation_id, device_id, at_ms, observation.values,
                                                         *observation.vendor_profile));
    return {};
}

}  // namespace corvane::persistence::sqlite::write
