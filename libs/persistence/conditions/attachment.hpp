#pragma once
// The attachment condition machine: for each monitored or critical device,
// the one switch port it is expected at, learned from complete forwarding
// walks; a lasting appearance elsewhere raises "device_attachment_moved",
// the return "device_attachment_restored".

#include <cstdint>

#include "libs/collector/config.hpp"
#include "libs/collector/scan_run.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

// Runs after the projection rebuild of an SNMP run, inside its transaction,
// then runs the LLDP adjacency machine. A run without a complete forwarding
// walk changes no attachment, but still reaches the LLDP machine.
StoreResult<void> update_attachment_conditions(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                               const collector::EventPolicyConfig& policy);

}  // namespace corvane::persistence::sqlite::write
