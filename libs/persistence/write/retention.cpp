/*
 * Turns a retention profile into concrete limits and deletes stored rows that fall outside them.
 * retention_policy_for copies one preset into a policy, while prune_batch works through a fixed
 * list of statements, binding to each a cut-off time or a row cap together with the batch size,
 * and sums what was removed. delete_excess runs one of two cap statements that prune_batch shares.
 * No transaction is opened here, so after an error the caller must roll back the deletions already
 * made. Because each statement is bounded, a large backlog needs several passes.
 */
#include "libs/persistence/write/retention.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

// 24 * 3,600 * 1,000 milliseconds. The 64-bit type matters for the products below: 365 days is
// 31,536,000,000, which does not fit in 32 bits.
constexpr std::uint64_t day_ms = 86'400'000;

// One column of the profile table; fields that share a preset share a value.
struct Preset {
    // Written as a shift in the presets: 128ull << 20 is 134,217,728 bytes. It is only copied into
    // the policy; no delete statement below reads it.
    std::uint64_t maximum_database_bytes;
    std::uint64_t observation_retention_ms;
    std::uint64_t scan_run_retention_ms;
    std::uint64_t device_retention_ms;
    std::uint64_t event_and_topology_retention_ms;
    std::uint64_t max_observations;
    std::uint64_t max_scan_runs;
    std::uint64_t max_devices;
    // The cap holds for each of the three tables separately, not for their sum. For LLDP and
    // routes it counts inactive rows only, for events it counts the whole table.
    std::uint64_t max_events_lldp_ip_routes;
    std::uint64_t max_gateway_evidence;
    std::uint64_t max_bridge_vlan_ip_neighbors;
    // Addresses in use as a current address are left out of the count, so a compact device can
    // keep 8 others besides its current one.
    std::uint64_t max_addresses_per_device;
    std::uint64_t max_snmp_values;
    std::uint64_t max_snmp_oids_per_device;
    // prune_batch does not read this from the policy; it uses the batch size passed as its own
    // argument.
    std::uint64_t prune_batch_size;
};

// Indexed by RetentionProfile: compact, default, extended.
constexpr std::array<Preset, 3> presets{{
    {128ull << 20, 7 * day_ms, 14 * day_ms, 90 * day_ms, 30 * day_ms, 100'000, 10'000, 10'000, 25'000, 2'500, 50'000, 8,
     125'000, 128, 500},
    {256ull << 20, 14 * day_ms, 30 * day_ms, 180 * day_ms, 90 * day_ms, 250'000, 20'000, 25'000, 100'000, 10'000,
     250'000, 16, 500'000, 256, 1'000},
    {512ull << 20, 30 * day_ms, 90 * day_ms, 365 * day_ms, 180 * day_ms, 1'000'000, 75'000, 100'000, 250'000, 25'000,
     500'000, 32, 1'000'000, 512, 2'000},
}};

}  // namespace

// The profile's numeric value is the array index and is not range-checked, so the caller must pass
// one of the three known profiles. A new profile needs a preset row at the matching position.
records::RetentionPolicy retention_policy_for(records::RetentionProfile profile) {
    const Preset& s = presets[static_cast<std::size_t>(profile)];
    records::RetentionPolicy p;
    p.profile = profile;
    p.maximum_database_bytes = s.maximum_database_bytes;
    p.observation_retention_ms = s.observation_retention_ms;
    p.scan_run_retention_ms = s.scan_run_retention_ms;
    p.device_retention_ms = s.device_retention_ms;
    p.event_retention_ms = p.topology_evidence_retention_ms = s.event_and_topology_retention_ms;
    p.max_observations = s.max_observations;
    p.max_scan_runs = s.max_scan_runs;
    p.max_devices = s.max_devices;
    p.max_events = p.max_lldp_evidence = p.max_ip_route_evidence = s.max_events_lldp_ip_routes;
    p.max_gateway_evidence = s.max_gateway_evidence;
    p.max_bridge_evidence = p.max_vlan_evidence = p.max_ip_neighbor_evidence = s.max_bridge_vlan_ip_neighbors;
    p.max_addresses_per_device = s.max_addresses_per_device;
    p.max_snmp_values = s.max_snmp_values;
    p.max_snmp_oids_per_device = s.max_snmp_oids_per_device;
    p.prune_batch_size = s.prune_batch_size;
    return p;
}

namespace retention {

namespace {

// Evidence: only inactive rows, by age then beyond the cap of inactive rows.
#define CORVANE_EVIDENCE_AGE(table)                            \
    "DELETE FROM " table " WHERE id IN (SELECT id FROM " table \
    " WHERE active = 0 AND last_observed_ms < ?1"              \
    " ORDER BY last_observed_ms, id LIMIT ?2)"
// The LIMIT is the excess, held between 0 and the batch size. With 60,000 inactive rows, a cap of
// 50,000 and a batch of 500, the excess is 10,000 and 500 rows go. MAX(0, ...) is essential:
// SQLite reads a negative LIMIT as no limit, so a table under its cap would lose all its inactive
// rows.
#define CORVANE_EVIDENCE_CAP(table)                            \
    "DELETE FROM " table " WHERE id IN (SELECT id FROM " table \
    " WHERE active = 0"                                        \
    " ORDER BY last_observed_ms, id LIMIT MIN(MAX(0, (SELECT COUNT(*) FROM " table " WHERE active = 0) - ?1), ?2))"

// Pasted after WHERE or AND, hence the leading space. The IS NOT NULL filters are needed because
// one NULL in the list makes NOT IN yield NULL for every unlisted event, and nothing would be
// deleted. A failed delivery stops protecting its event once it reaches 10 attempts.
#define CORVANE_PROTECTED_EVENTS                                                                               \
    " id NOT IN (SELECT unavailable_event_id FROM device_availability_conditions"                              \
    " WHERE unavailable_event_id IS NOT NULL"                                                                  \
    " UNION SELECT active_event_id FROM scan_failure_conditions WHERE active_event_id IS NOT NULL"             \
    " UNION SELECT active_event_id FROM topology_attachment_move_conditions WHERE active_event_id IS NOT NULL" \
    " UNION SELECT active_event_id FROM topology_lldp_adjacency_conditions WHERE active_event_id IS NOT NULL"  \
    " UNION SELECT event_id FROM notification_deliveries WHERE status IN ('pending', 'failed') AND attempts < 10)"

// Tells the prune loop whether ?1 is a signed time ready to bind or an unsigned cap that must be
// converted first.
enum class Bound { cutoff, cap };

// The order must match CappedTable, whose value is the index in delete_excess; prune_batch also
// picks entries 0 and 1 by position. With 10,300 scan runs, a cap of 10,000 and a batch of 500,
// the 300 that finished earliest are deleted.
constexpr std::array<NamedSql, 2> excess_sql{{
    {"observations",
     "DELETE FROM observations WHERE id IN (SELECT id FROM observations ORDER BY observed_at_ms, id"
     " LIMIT MIN(MAX(0, (SELECT COUNT(*) FROM observations) - ?1), ?2))"},
    {"scan_runs",
     "DELETE FROM scan_runs WHERE id IN (SELECT id FROM scan_runs ORDER BY finished_at_ms, id"
     " LIMIT MIN(MAX(0, (SELECT COUNT(*) FROM scan_runs) - ?1), ?2))"},
}};

// The change count belongs to the latest statement, so it has to be read before anything else runs
// on the connection.
StoreResult<std::uint64_t> run_delete(Connection& db, std::string_view sql, std::int64_t first,
                                      std::int64_t batch_size) {
    CORVANE_TRY_VOID(execute(db, sql, first, batch_size));
    return static_cast<std::uint64_t>(db.changes());
}

// Compares before adding, because an unsigned sum would wrap to a small number; at the limit the
// total stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A cap that to_i64 rejects returns its error before any row is deleted.
StoreResult<std::uint64_t> delete_excess(Connection& db, CappedTable table, std::uint64_t cap,
                                         std::int64_t batch_size) {
    CORVANE_TRY(std::int64_t signed_cap, to_i64(cap));
    return run_delete(db, excess_sql[static_cast<std::size_t>(table)].sql, signed_cap, batch_size);
}

// Where a table has both limits, the age statement comes first, so the cap counts only what is
// left. Such a table can lose up to two batches in one pass: with a batch of 500, 500 rows by age
// and then 500 by cap.
StoreResult<std::uint64_t> prune_batch(Connection& db, const Cutoffs& c, const records::RetentionPolicy& p,
                                       std::int64_t batch_size) {
    std::uint64_t total = 0;
    // Each entry: the statement and what ?1 is (a cut-off, or a cap to convert).
    struct Entry {
        std::string_view sql;
        // Read only for Bound::cutoff; the cap entries leave it 0.
        std::int64_t cutoff;
        // Read only for Bound::cap, and kept unsigned until the loop converts it.
        std::uint64_t cap;
        Bound bound;
    };
    // The caps on events and devices count every row but delete only unprotected events and
    // unpinned, merely observed devices, so either table can stay above its cap. SNMP values carry
    // no time of their own in this ordering and are aged through their observation. Addresses and
    // current SNMP values are ranked newest first within each device, yet the LIMIT spans all
    // devices, so one pass may trim only some of them.
    const std::array<Entry, 23> steps{{
        {CORVANE_EVIDENCE_AGE("gateway_evidence"), c.topology_evidence, 0, Bound::cutoff},
        {CORVANE_EVIDENCE_AGE("vlan_forwarding_evidence"), c.topology_evidence, 0, Bound::cutoff},
        {CORVANE_EVIDENCE_CAP("vlan_forwarding_evidence"), 0, p.max_vlan_evidence, Bound::cap},
        {CORVANE_EVIDENCE_AGE("ip_neighbor_evidence"), c.topology_evidence, 0, Bound::cutoff},
        {CORVANE_EVIDENCE_CAP("ip_neighbor_evidence"), 0, p.max_ip_neighbor_evidence, Bound::cap},
        {CORVANE_EVIDENCE_AGE("ip_route_evidence"), c.topology_evidence, 0, Bound::cutoff},
        {CORVANE_EVIDENCE_CAP("ip_route_evidence"), 0, p.max_ip_route_evidence, Bound::cap},
        {CORVANE_EVIDENCE_CAP("gateway_evidence"), 0, p.max_gateway_evidence, Bound::cap},
        {CORVANE_EVIDENCE_AGE("lldp_neighbor_evidence"), c.topology_evidence, 0, Bound::cutoff},
        {CORVANE_EVIDENCE_AGE("bridge_forwarding_evidence"), c.topology_evidence, 0, Bound::cutoff},
        {CORVANE_EVIDENCE_CAP("bridge_forwarding_evidence"), 0, p.max_bridge_evidence, Bound::cap},
        {CORVANE_EVIDENCE_CAP("lldp_neighbor_evidence"), 0, p.max_lldp_evidence, Bound::cap},
        {"DELETE FROM events WHERE id IN (SELECT id FROM events WHERE occurred_at_ms < ?1 AND" CORVANE_PROTECTED_EVENTS
         " ORDER BY occurred_at_ms, id LIMIT ?2)",
         c.event, 0, Bound::cutoff},
        {"DELETE FROM events WHERE id IN (SELECT id FROM events WHERE" CORVANE_PROTECTED_EVENTS
         " ORDER BY occurred_at_ms, id LIMIT MIN(MAX(0, (SELECT COUNT(*) FROM events) - ?1), ?2))",
         0, p.max_events, Bound::cap},
        {"DELETE FROM observations WHERE id IN (SELECT id FROM observations WHERE observed_at_ms < ?1"
         " ORDER BY observed_at_ms, id LIMIT ?2)",
         c.observation, 0, Bound::cutoff},
        {excess_sql[0].sql, 0, p.max_observations, Bound::cap},
        {"DELETE FROM snmp_values WHERE id IN (SELECT values_to_remove.id FROM snmp_values values_to_remove"
         " JOIN observations observation ON observation.id = values_to_remove.observation_id"
         " ORDER BY observation.observed_at_ms, values_to_remove.id"
         " LIMIT MIN(MAX(0, (SELECT COUNT(*) FROM snmp_values) - ?1), ?2))",
         0, p.max_snmp_values, Bound::cap},
        {"DELETE FROM scan_runs WHERE id IN (SELECT id FROM scan_runs WHERE finished_at_ms < ?1"
         " ORDER BY finished_at_ms, id LIMIT ?2)",
         c.scan_run, 0, Bound::cutoff},
        {excess_sql[1].sql, 0, p.max_scan_runs, Bound::cap},
        {"DELETE FROM addresses WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER"
         " (PARTITION BY device_id ORDER BY last_seen_ms DESC, id DESC) AS position FROM addresses"
         " WHERE id NOT IN (SELECT current_address_id FROM device_state WHERE current_address_id IS NOT NULL))"
         " WHERE position > ?1 LIMIT ?2)",
         0, p.max_addresses_per_device, Bound::cap},
        {"DELETE FROM devices WHERE id IN (SELECT id FROM devices WHERE pinned = 0 AND monitoring_level = 'observed'"
         " AND last_seen_ms < ?1 ORDER BY last_seen_ms, id LIMIT ?2)",
         c.device, 0, Bound::cutoff},
        {"DELETE FROM devices WHERE id IN (SELECT id FROM devices WHERE pinned = 0 AND monitoring_level = 'observed'"
         " ORDER BY last_seen_ms, id LIMIT MIN(MAX(0, (SELECT COUNT(*) FROM devices) - ?1), ?2))",
         0, p.max_devices, Bound::cap},
        {"DELETE FROM snmp_current WHERE (device_id, oid) IN (SELECT device_id, oid FROM (SELECT device_id, oid,"
         " ROW_NUMBER() OVER (PARTITION BY device_id ORDER BY observed_at_ms DESC, oid) AS position"
         " FROM snmp_current) WHERE position > ?1 LIMIT ?2)",
         0, p.max_snmp_oids_per_device, Bound::cap},
    }};
    for (const auto& step : steps) {
        std::int64_t first = step.cutoff;
        if (step.bound == Bound::cap) {
            // The conversion happens when its turn comes, so a cap that does not fit ends the pass
            // after earlier statements have already deleted rows.
            CORVANE_TRY(std::int64_t cap, to_i64(step.cap));
            first = cap;
        }
        CORVANE_TRY(std::uint64_t removed, run_delete(db, step.sql, first, batch_size));
        total = saturating_add(total, removed);
    }
    return total;
}

#undef CORVANE_EVIDENCE_AGE
#undef CORVANE_EVIDENCE_CAP
#undef CORVANE_PROTECTED_EVENTS

}  // namespace retention

}  // namespace corvane::persistence::sqlite
