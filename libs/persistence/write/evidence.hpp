#pragma once
// The evidence writers of one SNMP observation: LLDP neighbours, bridge and
// Q-BRIDGE forwarding, IP neighbours and routes, the managed identity and
// interfaces, and the vendor profile result. They run inside the scan run's
// transaction and open none of their own; a failure leaves the rollback to
// the transaction's owner.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/collector/scan_run.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

// Writes everything the observation carries, in this order: managed identity
// and interfaces, LLDP, bridge, Q-BRIDGE, IP, vendor profile. `run_ms` is the
// run's finish time; the observation's snmp_values rows must already be
// written (the vendor profile metadata points at them).
StoreResult<void> write_snmp_evidence(Connection& db, std::int64_t device_id, std::int64_t observation_id,
                                      const collector::SnmpObservation& observation, std::uint64_t run_ms);

// The single writers, in the order write_snmp_evidence calls them. `at_ms` is
// the observation time, already within SQLite's range.
StoreResult<void> persist_managed_snapshot(Connection& db, std::int64_t observation_id, std::int64_t device_id,
                                           std::int64_t at_ms, const std::map<std::string, std::string>& values);
StoreResult<void> persist_lldp_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                        const topology::LldpProfileSnapshot& snapshot);
StoreResult<void> persist_bridge_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                          const topology::BridgeProfileSnapshot& snapshot);
StoreResult<void> persist_qbridge_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                           const topology::QBridgeProfileSnapshot& snapshot);
StoreResult<void> persist_ip_snapshot(Connection& db, std::int64_t device_id, std::int64_t at_ms,
                                      const topology::IpProfileSnapshot& snapshot);
StoreResult<void> persist_vendor_profile_snapshot(Connection& db, std::int64_t observation_id, std::int64_t device_id,
                                                  std::int64_t at_ms, const std::map<std::string, std::string>& values,
                                                  const collector::VendorProfileSnapshot& snapshot);

// The one device whose current address is `address` (exact text); none when
// no device or several hold it.
StoreResult<std::optional<std::int64_t>> resolve_current_address(Connection& db, std::string_view address);

}  // namespace corvane::persistence::sqlite::write
