#pragma once
// One discovery cycle over every configured interface, and the recurring run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "libs/collector/collector.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::collector {

// A copy of the interface whose device list includes the ARP discoveries.
InterfaceConfig apply_discoveries(const InterfaceConfig& interface, const std::vector<Observation>& arp_observations);

// Sets snmp_available on every ARP observation that the SNMP run also saw.
void mark_enriched_discoveries(CollectionOutput& arp, const CollectionOutput& snmp);

// The wall clock the runner stamps runs with (unix_time_ms; tests substitute).
using WallClock = std::uint64_t (*)();

// Runs ARP then SNMP per interface and publishes the ARP run, then the SNMP
// run. Returns the number of runs published or the first error.
std::expected<std::uint64_t, CollectorError> run_discovery_cycle(const CollectorConfig& config, const Collector& arp,
                                                                 const Collector& snmp, ObservationSink& sink,
                                                                 WallClock clock = unix_time_ms);

// The per-interface part of a cycle, without apply_config (what
// corvane-collect-once runs).
std::expected<std::uint64_t, CollectorError> collect_interfaces(const CollectorConfig& config, const Collector& arp,
                                                                const Collector& snmp, ObservationSink& sink,
                                                                WallClock clock = unix_time_ms);

// Repeats cycles until `stop` turns true during a wait; the interval counts
// from the end of each cycle and the configuration is loaded anew each time.
template <ConfigProvider Provider>
std::expected<std::uint64_t, CollectorError> run_discovery_recurring(const Provider& provider, const Collector& arp,
                                                                     const Collector& snmp, ObservationSink& sink,
                                                                     const std::function<bool()>& stop) {
    using clock = std::chrono::steady_clock;
    std::uint64_t total = 0;
    while (true) {
        CORVANE_TRY(const CollectorConfig config, provider.load());
        std::uint64_t interval = config.network_poll_interval_secs;
        if (interval == 0)
            return std::unexpected(
                CollectorError::config("network_poll_interval_secs must be greater than zero in recurring mode"));
        CORVANE_TRY(const std::uint64_t count, run_discovery_cycle(config, arp, snmp, sink));
        total = count > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + count;
        // An interval beyond what the clock can represent is never reached.
        auto start = clock::now();
        auto room = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - start).count();
        bool forever = interval >= static_cast<std::uint64_t>(room);
        auto deadline = forever ? clock::time_point::max() : start + std::chrono::seconds(interval);
        while (true) {
            if (stop()) return total;
            auto now = clock::now();
            if (!forever && now >= deadline) break;
            auto left = forever ? std::chrono::seconds(1) : deadline - now;
            std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::seconds(1)));
        }
    }
}

}  // namespace corvane::collector
