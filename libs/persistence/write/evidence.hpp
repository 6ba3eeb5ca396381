#pragma once
// The evidence writers of one SNMP observation: LLDP neighbours, bridge and
// Q-BRIDGE forwarding, IP neighbours and routes, the managed identity and
// interfaces, and the vendor profile result. They run inside the scan run's
// transaction and open none of their own.

#include <cstdint>

#include "libs/collector/scan_run.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

// Writes everything the observation carries, in this order: managed identity
// and interfaces, LLDP, bridge, Q-BRIDGE, IP, vendor profile. `run_ms` is the
// run's finish time; the observation's snmp_values rows must already be
// written (the vendor profile metadata points at them).
StoreResult<void> write_snmp_evidence(Connection& db, std::int64_t device_id, std::int64_t observation_id,
                                      const collector::SnmpObservation& observation, std::uint64_t run_ms);

}  // namespace corvane::persistence::sqlite::write
