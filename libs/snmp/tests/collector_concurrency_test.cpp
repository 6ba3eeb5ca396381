// Devices read side by side: the run comes out as if read one after another,
// and the workers really do overlap.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "libs/collector/scan_run.hpp"
#include "libs/snmp/collector.hpp"
#include "libs/snmp/tests/collector_fake_session.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;
using test_support::FakeNetwork;

// Forty devices of every kind: collected, unreachable, without an address,
// silent after the probe, failing single reads, and with nothing to ask.
collector::InterfaceConfig mixed_site(FakeNetwork& net) {
    collector::InterfaceConfig interface;
    interface.name = "lab0";
    interface.snmp_community = "public";
    interface.managed_profile = true;
    for (int i = 0; i < 40; ++i) {
        const std::string ip = fmt::format("192.0.2.{}", i + 1);
        const std::string mac = fmt::format("02:00:00:00:00:{:02x}", i);
        auto& agent = net.agent(ip + ":161");
        switch (i % 5) {
            case 0: test_support::fill_managed(agent, fmt::format("sw{}", i), 1 + i % 3); break;
            case 1: net.unreachable.insert(ip + ":161"); break;
            case 2:
                test_support::fill_managed(agent, fmt::format("sw{}", i), 2);
                agent.answers_before_silence = 3;
                break;
            case 3:
                test_support::fill_managed(agent, fmt::format("sw{}", i), 2);
                agent.failing = {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.2.2.1.2"};
                break;
            case 4:
                if (i % 10 == 4) {
                    interface.devices.push_back({mac, std::nullopt, {}});
                    continue;
                }
                test_support::fill_managed(agent, fmt::format("sw{}", i), 1);
                break;
        }
        interface.devices.push_back({mac, ip, {}});
    }
    return interface;
}

// The run as the store gets it, without the per-device times.
std::string run_text(collector::CollectionOutput output) {
    for (auto& observation : output.observations) {
        if (auto* snmp = std::get_if<collector::SnmpObservation>(&observation)) snmp->rtt_ms = 0;
    }
    return collector::scan_run_json(collector::ScanRun{"lab0", collector::CollectorKind::snmp, 1, 2,
                                                       std::move(output.observations), std::move(output.issues)});
}

TEST(SnmpCollectorConcurrency, RunMatchesOneDeviceAtATime) {
    for (const std::size_t concurrency : {std::size_t{128}, std::size_t{7}, std::size_t{0}}) {
        SCOPED_TRACE(concurrency);
        FakeNetwork serial_net, pooled_net;
        const auto serial = SnmpCollector(1s, serial_net.factory(), 1).collect(mixed_site(serial_net));
        const auto pooled = SnmpCollector(1s, pooled_net.factory(), concurrency).collect(mixed_site(pooled_net));
        ASSERT_TRUE(serial);
        ASSERT_TRUE(pooled);
        // The fixture exercises every path: some observations, some issues.
        EXPECT_GE(test_support::snmp_observations(*serial).size(), 8u);
        EXPECT_GE(serial->issues.size(), 8u);
        EXPECT_EQ(run_text(*pooled), run_text(*serial));
        EXPECT_EQ(pooled_net.open_sessions, 0u);
        // Each agent got exactly the requests, in the order, of the serial run.
        for (int i = 0; i < 40; ++i) {
            const std::string endpoint = fmt::format("192.0.2.{}:161", i + 1);
            EXPECT_EQ(pooled_net.agent(endpoint).requests, serial_net.agent(endpoint).requests) << endpoint;
        }
    }
}

// Every device's first request waits until all of them have started: only
// workers running at the same time get past it.
TEST(SnmpCollectorConcurrency, DevicesAreReadAtTheSameTime) {
    constexpr int devices = 12;
    FakeNetwork net;
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    bool all_met = true;
    collector::InterfaceConfig interface;
    interface.name = "lab0";
    interface.managed_profile = true;
    for (int i = 0; i < devices; ++i) {
        const std::string ip = fmt::format("192.0.2.{}", i + 1);
        auto& agent = net.agent(ip + ":161");
        test_support::fill_managed(agent, fmt::format("sw{}", i), 1);
        agent.before_answer = [&, first = true](const test_support::Request&, test_support::ScriptedAgent&) mutable {
            if (!first) return;
            first = false;
            std::unique_lock lock(mutex);
            ++waiting;
            arrived.notify_all();
            // A generous bound so a serial collector fails instead of hanging.
            if (!arrived.wait_for(lock, 60s, [&] { return waiting == devices; })) all_met = false;
        };
        interface.devices.push_back({fmt::format("02:00:00:00:00:{:02x}", i), ip, {}});
    }
    const auto output = SnmpCollector(1s, net.factory()).collect(interface);
    ASSERT_TRUE(output);
    EXPECT_TRUE(all_met);
    EXPECT_EQ(test_support::snmp_observations(*output).size(), static_cast<std::size_t>(devices));
    EXPECT_TRUE(output->issues.empty());
}

}  // namespace
}  // namespace corvane::snmp
