#pragma once
// Recording one scan run inside the caller's IMMEDIATE transaction: the run
// and its issues, every observation, then the condition machines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/collector/scan_run.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

inline constexpr std::size_t max_interface_bytes = 255;
inline constexpr std::size_t max_run_observations = 65'536;
inline constexpr std::size_t max_run_issues = 4'096;
inline constexpr std::size_t max_issue_message_bytes = 4'096;
inline constexpr std::size_t max_issue_target_bytes = 1'024;
inline constexpr std::size_t max_snmp_values_per_observation = 1'024;
inline constexpr std::size_t max_oid_bytes = 512;
inline constexpr std::size_t max_snmp_value_bytes = 4'096;
inline constexpr std::size_t max_bridge_ports = 1'024;
inline constexpr std::size_t max_snapshot_entries = 16'384;

// The fixed bounds of a run, checked before anything is written; the first
// violation's message.
StoreResult<void> check_run_bounds(const collector::ScanRun& run);

// "success" without issues, "partial" with issues and observations,
// "failed" with issues only.
std::string_view run_status(const collector::ScanRun& run);

// Records the run; returns its id. Opens no transaction of its own.
StoreResult<std::int64_t> persist_run(Connection& db, const collector::ScanRun& run,
                                      const collector::EventPolicyConfig& policy);

}  // namespace corvane::persistence::sqlite::write
