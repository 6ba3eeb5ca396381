#pragma once
// One observation of a scan run: its device (matched or created by canonical
// MAC), address, observation row, device state, SNMP values and evidence,
// and the inventory events it raises.

#include <cstdint>
#include <string_view>

#include "libs/collector/scan_run.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

// What every observation of one run shares.
struct RunContext {
    std::int64_t run_id = 0;
    std::string_view interface;
    std::uint64_t run_ms = 0;      // the run's finish time: every time written
    std::string_view scan_status;  // "success" without issues, else "partial"
};

// Dotted decimal, four parts 0 to 255 of 1 to 3 digits, no leading zero.
bool valid_ipv4_text(std::string_view text);

StoreResult<void> persist_observation(Connection& db, const RunContext& run, const collector::Observation& observation);

}  // namespace corvane::persistence::sqlite::write
