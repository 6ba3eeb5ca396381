#pragma once
// The LLDP adjacency condition machine: for each switch port, the one
// neighbour expected there, learned from the active LLDP evidence under the
// topology stability rule; a lasting absence of that neighbour raises
// "lldp_adjacency_lost" (or "lldp_adjacency_changed" when one other device
// took its place), its return "lldp_adjacency_restored".

#include <compare>
#include <cstdint>
#include <map>
#include <string>

#include "libs/collector/config.hpp"
#include "libs/collector/scan_run.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

// A switch port: the advertising switch's device id and its ifIndex.
struct AdjacencyKey {
    std::int64_t advertising_device_id = 0;
    std::uint32_t local_interface_index = 0;
    friend auto operator<=>(const AdjacencyKey&, const AdjacencyKey&) = default;
};

// One active LLDP adjacency, with the identifiers as the evidence stores them.
struct Adjacency {
    std::string local_port_subtype;
    std::string local_port_value;
    std::string remote_chassis_subtype;
    std::string remote_chassis_value;
    std::string remote_port_subtype;
    std::string remote_port_value;
    std::int64_t advertising_device_id = 0;
    std::uint32_t local_interface_index = 0;
    std::int64_t remote_device_id = 0;
    bool local_monitored = false;   // the switch is not "observed"
    bool remote_monitored = false;  // the neighbour is not "observed"
};

// The peers of one port by remote device id; of several evidence rows naming
// one device, the lowest evidence id wins.
using PortPeers = std::map<std::int64_t, Adjacency>;
using ActiveAdjacencies = std::map<AdjacencyKey, PortPeers>;

// Every active LLDP row whose port and remote device are resolved, of every
// switch. Failure: "invalid active LLDP interface index", SQLite errors.
StoreResult<ActiveAdjacencies> active_adjacencies(Connection& db);

// Whether another established expectation of the same switch expects
// `remote_device_id` at a port that no longer shows it actively.
StoreResult<bool> remote_is_missing_from_another_established_port(Connection& db, const AdjacencyKey& port,
                                                                  std::int64_t remote_device_id);

// The topology stability rule of both condition machines: a count `n` that
// started at `first` is stable at `now` once it reached the policy's scans
// and the grace has passed. Counts and times saturate instead of wrapping.
bool topology_stable(std::int64_t n, std::int64_t first, std::int64_t now, const collector::EventPolicyConfig& policy);
std::int64_t saturating_increment(std::int64_t n);
std::int64_t saturating_elapsed(std::int64_t now, std::int64_t first);

// Runs as the last step of an SNMP run, inside its transaction. It visits
// the ports of the switches whose LLDP walk in the run was complete; a run
// without one only drops the expectations that touch "observed" devices.
StoreResult<void> update_lldp_adjacency_conditions(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                                   const collector::EventPolicyConfig& policy);

}  // namespace corvane::persistence::sqlite::write
