#pragma once
// The scan-failure condition of one interface and collector: runs in a row
// that were not a success raise "scan_failed" once the threshold is reached;
// a successful run clears it without an event.

#include <cstdint>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/collector/scan_run.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

StoreResult<void> update_scan_failure_condition(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                                std::string_view status, std::uint32_t threshold,
                                                collector::EventSeverity severity);

}  // namespace corvane::persistence::sqlite::write
