#include "libs/collector/scan_run.hpp"

#include <chrono>
#include <limits>

#include "libs/collector/scan_run_json.hpp"

namespace corvane::collector {

std::uint64_t unix_time_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) return 0;
    // Nanoseconds in a signed 64-bit count always fit in milliseconds.
    return static_cast<std::uint64_t>(ns) / 1'000'000u;
}

std::string scan_run_json(const ScanRun& run) { return json::to_compact(run); }

}  // namespace corvane::collector
