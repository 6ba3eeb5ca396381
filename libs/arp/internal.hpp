#pragma once
// Pieces of the sweep and of its collector adapter that the library's own
// tests reach; other components use sweep.hpp and collector.hpp.

#include <string>
#include <string_view>

#include "libs/arp/error.hpp"
#include "libs/arp/sweep.hpp"
#include "libs/collector/collector.hpp"

namespace corvane::arp::internal {

// "arp-once-{interface}" cut to the 15 bytes a Linux thread name holds, never
// splitting a UTF-8 sequence.
std::string listener_thread_name(std::string_view interface_name);

// The runner's view of one sweep: an observation per host (snmp_available false,
// the runner sets it) and an issue per failed send.
collector::CollectionOutput to_collection_output(const std::string& interface_name, const SweepResult& result);

collector::CollectorError to_collector_error(const ArpError& error);

}  // namespace corvane::arp::internal
