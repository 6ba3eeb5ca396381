/*
 * Turns a retention profile into a complete policy by choosing one column of a constant table and
 * copying it field by field. The result depends on the profile alone: no database is read or
 * written. A few preset columns feed several policy fields at once, so those fields cannot differ
 * within a profile.
 */
#include "libs/persistence/retention.hpp"

#include <array>

namespace corvane::persistence::sqlite {

namespace {

// Its 64-bit type carries every product below: 365 * day_ms is 31'536'000'000, which does not fit
// in 32 bits.
constexpr std::uint64_t day_ms = 86'400'000;

// One column of the profile table; fields that share a preset share a value.
struct Preset {
    // Written as a shift by 20, so in MiB: 256ull << 20 is 268'435'456, the same ceiling that the
    // ladder's version 22 writes for 'default'.
    std::uint64_t maximum_database_bytes;
    std::uint64_t observation_retention_ms;
    std::uint64_t scan_run_retention_ms;
    std::uint64_t device_retention_ms;
    std::uint64_t event_and_topology_retention_ms;
    std::uint64_t max_observations;
    std::uint64_t max_scan_runs;
    std::uint64_t max_devices;
    // Copied into three caps: events, LLDP evidence and IP route evidence.
    std::uint64_t max_events_lldp_ip_routes;
    std::uint64_t max_gateway_evidence;
    std::uint64_t max_bridge_vlan_ip_neighbors;
    std::uint64_t max_addresses_per_device;
    std::uint64_t max_snmp_values;
    std::uint64_t max_snmp_oids_per_device;
    std::uint64_t prune_batch_size;
};

// Indexed by RetentionProfile: compact, default, extended.
constexpr std::array<Preset, 3> presets{{
    {128ull << 20, 7 * day_ms, 14 * day_ms, 90 * day_ms, 30 * day_ms, 100'000, 10'000, 10'000, 25'000, 2'500,
     50'000, 8, 125'000, 128, 500},
    {256ull << 20, 14 * day_ms, 30 * day_ms, 180 * day_ms, 90 * day_ms, 250'000, 20'000, 25'000, 100'000, 10'000,
     250'000, 16, 500'000, 256, 1'000},
    {512ull << 20, 30 * day_ms, 90 * day_ms, 365 * day_ms, 180 * day_ms, 1'000'000, 75'000, 100'000, 250'000,
     25'000, 500'000, 32, 1'000'000, 512, 2'000},
}};

}  // namespace

records::RetentionPolicy retention_policy_for(records::RetentionProfile profile) {
    // The enumerator's value is the row number and the index is not checked, so the enumerators
    // must number 0 to 2 in the order of the rows.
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

}  // namespace corvane::persistence::sqlite
