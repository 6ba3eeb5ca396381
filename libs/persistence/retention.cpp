#include "libs/persistence/retention.hpp"

namespace corvane::persistence::sqlite {

namespace {

constexpr std::uint64_t day_ms = 86'400'000;

}  // namespace

records::RetentionPolicy retention_policy_for(records::RetentionProfile profile) {
    records::RetentionPolicy p;
    p.profile = profile;
    switch (profile) {
        case records::RetentionProfile::compact:
            p.maximum_database_bytes = 128ull << 20;
            p.observation_retention_ms = 7 * day_ms;
            p.scan_run_retention_ms = 14 * day_ms;
            p.device_retention_ms = 90 * day_ms;
            p.event_retention_ms = p.topology_evidence_retention_ms = 30 * day_ms;
            p.max_observations = 100'000;
            p.max_scan_runs = 10'000;
            p.max_devices = 10'000;
            p.max_events = p.max_lldp_evidence = p.max_ip_route_evidence = 25'000;
            p.max_gateway_evidence = 2'500;
            p.max_bridge_evidence = p.max_vlan_evidence = p.max_ip_neighbor_evidence = 50'000;
            p.max_addresses_per_device = 8;
            p.max_snmp_values = 125'000;
            p.max_snmp_oids_per_device = 128;
            p.prune_batch_size = 500;
            break;
        case records::RetentionProfile::default_:
            p.maximum_database_bytes = 256ull << 20;
            p.observation_retention_ms = 14 * day_ms;
            p.scan_run_retention_ms = 30 * day_ms;
            p.device_retention_ms = 180 * day_ms;
            p.event_retention_ms = p.topology_evidence_retention_ms = 90 * day_ms;
            p.max_observations = 250'000;
            p.max_scan_runs = 20'000;
            p.max_devices = 25'000;
            p.max_events = p.max_lldp_evidence = p.max_ip_route_evidence = 100'000;
            p.max_gateway_evidence = 10'000;
            p.max_bridge_evidence = p.max_vlan_evidence = p.max_ip_neighbor_evidence = 250'000;
            p.max_addresses_per_device = 16;
            p.max_snmp_values = 500'000;
            p.max_snmp_oids_per_device = 256;
            p.prune_batch_size = 1'000;
            break;
        case records::RetentionProfile::extended:
            p.maximum_database_bytes = 512ull << 20;
            p.observation_retention_ms = 30 * day_ms;
            p.scan_run_retention_ms = 90 * day_ms;
            p.device_retention_ms = 365 * day_ms;
            p.event_retention_ms = p.topology_evidence_retention_ms = 180 * day_ms;
            p.max_observations = 1'000'000;
            p.max_scan_runs = 75'000;
            p.max_devices = 100'000;
            p.max_events = p.max_lldp_evidence = p.max_ip_route_evidence = 250'000;
            p.max_gateway_evidence = 25'000;
            p.max_bridge_evidence = p.max_vlan_evidence = p.max_ip_neighbor_evidence = 500'000;
            p.max_addresses_per_device = 32;
            p.max_snmp_values = 1'000'000;
            p.max_snmp_oids_per_device = 512;
            p.prune_batch_size = 2'000;
            break;
    }
    return p;
}

}  // namespace corvane::persistence::sqlite
