#pragma once
// The availability condition of monitored and critical devices: clean ARP
// sweeps that miss a device count towards "device_unavailable"; any ARP
// sighting clears the condition, with "device_recovered" after an outage.

#include <cstdint>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite::write {

inline constexpr std::int64_t max_condition_count = 1'000'000'000;

// Clears the conditions of the devices this ARP run observed.
StoreResult<void> recover_available_devices(Connection& db, std::int64_t run_id, std::uint64_t run_ms);

// After a clean ARP sweep of `interface`: counts a miss for each monitored or
// critical device of the interface the sweep did not see.
StoreResult<void> advance_missing_devices(Connection& db, std::int64_t run_id, std::string_view interface,
                                          std::uint64_t run_ms, const collector::EventPolicyConfig& policy);

}  // namespace corvane::persistence::sqlite::write
