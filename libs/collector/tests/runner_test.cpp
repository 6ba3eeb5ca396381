/*
 * Drives the discovery runner with scripted collectors and a recording sink, so no network is
 * needed. The fakes supply results by interface name, the runner combines the ARP and SNMP
 * results, and the sink notes the order of calls and keeps the runs it accepted. The cases cover
 * publishing order and count, stopping at the first error, run times under a clock that goes
 * backwards, the merging and marking of discoveries, and the recurring loop with a provider whose
 * interval changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "libs/collector/runner.hpp"
#include "libs/collector/sink.hpp"

namespace corvane::collector {
namespace {

ArpObservation arp_obs(std::string ip, std::string mac) { return ArpObservation{"eth0", ip, mac, 1, false}; }

// The MAC address stays empty, so a match with an ARP observation can rest only on the IPv4
// address.
SnmpObservation snmp_obs(std::string ip) {
    SnmpObservation o;
    o.interface = "eth0";
    o.ipv4_address = std::move(ip);
    o.values["1.3.6.1.2.1.1.5.0"] = "sw";
    return o;
}

// Scripted collector: one output (or error) per interface name; records the
// interfaces it was called with.
class FakeCollector final : public Collector {
public:
    explicit FakeCollector(CollectorKind kind) : kind_(kind) {}
    CollectorKind kind() const override { return kind_; }
    // The interface is noted before the failure check, so a failing call is recorded too. An
    // interface without a scripted output gives an empty success, not an error.
    std::expected<CollectionOutput, CollectorError> collect(const InterfaceConfig& interface) const override {
        seen.push_back(interface);
        if (interface.name == fail_on) return std::unexpected(CollectorError::collect("boom"));
        auto it = outputs.find(interface.name);
        if (it == outputs.end()) return CollectionOutput{};
        return it->second;
    }
    CollectorKind kind_;
    std::map<std::string, CollectionOutput> outputs;
    std::string fail_on;
    // Mutable because collect is const in the Collector interface.
    mutable std::vector<InterfaceConfig> seen;
};

class RecordingSink final : public ObservationSink {
public:
    std::expected<void, CollectorError> apply_config(const CollectorConfig&) override {
        calls.push_back("apply_config");
        return {};
    }
    std::expected<void, CollectorError> publish(ScanRun run) override {
        // The call is noted before the failure check, so a refused run appears in calls but not in
        // runs.
        calls.push_back(run.interface + (run.collector == CollectorKind::arp ? ":arp" : ":snmp"));
        if (fail_publish_at == calls.size()) return std::unexpected(CollectorError::sink("full"));
        runs.push_back(std::move(run));
        return {};
    }
    std::vector<std::string> calls;
    std::vector<ScanRun> runs;
    // Compared with the length of calls after the new entry, so it counts from 1 and includes
    // apply_config: 2 means the first publish of a cycle. At 0 it never matches.
    std::size_t fail_publish_at = 0;
};

CollectorConfig two_interfaces() {
    CollectorConfig c;
    c.interfaces.resize(2);
    c.interfaces[0].name = "eth0";
    c.interfaces[1].name = "eth1";
    return c;
}

TEST(Runner, PublishesArpThenSnmpPerInterface) {
    FakeCollector arp(CollectorKind::arp), snmp(CollectorKind::snmp);
    arp.outputs["eth0"].observations = {arp_obs("198.51.100.2", "aa:00:00:00:00:02"),
                                        arp_obs("198.51.100.3", "aa:00:00:00:00:03")};
    snmp.outputs["eth0"].observations = {snmp_obs("198.51.100.3")};
    RecordingSink sink;
    auto count = run_discovery_cycle(two_interfaces(), arp, snmp, sink);
    ASSERT_TRUE(count.has_value());
    // Two interfaces times two collectors. The runs of eth1 are counted and published although
    // they hold no observations.
    EXPECT_EQ(*count, 4u);
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"apply_config", "eth0:arp", "eth0:snmp", "eth1:arp", "eth1:snmp"}));
    const auto& a = sink.runs[0];
    const auto& s = sink.runs[1];
    // Together these checks place the end of the ARP run between the start and the end of the SNMP
    // run. Equal values pass, since the fakes can finish within one millisecond.
    EXPECT_GE(a.finished_at_unix_ms, s.started_at_unix_ms);
    EXPECT_GE(s.finished_at_unix_ms, a.finished_at_unix_ms);
    EXPECT_GE(a.finished_at_unix_ms, a.started_at_unix_ms);
    EXPECT_FALSE(std::get<ArpObservation>(a.observations[0]).snmp_available);
    // The mark depends on the SNMP result, so the ARP run can be published only after the SNMP
    // collection, even though it goes out first.
    EXPECT_TRUE(std::get<ArpObservation>(a.observations[1]).snmp_available);
}

TEST(Runner, FailuresStopTheCycleAndDropWhatWasNotPublished) {
    {
        FakeCollector arp(CollectorKind::arp), snmp(CollectorKind::snmp);
        snmp.fail_on = "eth1";
        RecordingSink sink;
        auto r = run_discovery_cycle(two_interfaces(), arp, snmp, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "collection error: boom");
        // ARP collection on eth1 had already succeeded when SNMP failed there, yet its run is not
        // published; the runs of eth0 stay with the sink.
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"apply_config", "eth0:arp", "eth0:snmp"}));
    }
    {
        FakeCollector arp(CollectorKind::arp), snmp(CollectorKind::snmp);
        RecordingSink sink;
        sink.fail_publish_at = 2;  // the first ARP run
        auto r = run_discovery_cycle(two_interfaces(), arp, snmp, sink);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"apply_config", "eth0:arp"}));
    }
    {
        FakeCollector arp(CollectorKind::arp), snmp(CollectorKind::snmp);
        RecordingSink sink;
        CollectorConfig none;
        // Comparing an expected with a plain value is false when it holds an error, so this also
        // checks for success. The configuration is applied even with no interface to scan.
        EXPECT_EQ(run_discovery_cycle(none, arp, snmp, sink), 0u);
        EXPECT_EQ(sink.calls, (std::vector<std::string>{"apply_config"}));
    }
}

// A wall clock that steps back by a minute on every reading.
std::uint64_t stepping_back_clock() {
    // WallClock is a plain function pointer and cannot carry state, hence the static. The first
    // reading is 1'799'999'940'000 and the second 1'799'999'880'000, so an end time taken straight
    // from the clock would precede its start.
    static std::uint64_t now = 1'800'000'000'000;
    now -= 60'000;
    return now;
}

TEST(Runner, AClockSteppedBackNeverMakesARunFinishBeforeItStarted) {
    FakeCollector arp(CollectorKind::arp), snmp(CollectorKind::snmp);
    RecordingSink sink;
    ASSERT_TRUE(run_discovery_cycle(two_interfaces(), arp, snmp, sink, stepping_back_clock).has_value());
    ASSERT_EQ(sink.runs.size(), 4u);
    for (const auto& run : sink.runs) EXPECT_GE(run.finished_at_unix_ms, run.started_at_unix_ms);
}

TEST(Runner, ApplyDiscoveries) {
    struct Case {
        const char* what;
        bool managed;
        std::vector<std::string> default_oids;
        std::vector<DeviceConfig> devices;
        std::vector<DeviceConfig> expected;
    };
    // The second MAC answers at two addresses, .3 and .4, and must yield one device. The SNMP
    // observation at .9 must yield none.
    const std::vector<Observation> found = {
        arp_obs("198.51.100.2", "aa:bb:cc:00:00:01"),
        arp_obs("198.51.100.3", "aa:bb:cc:00:00:02"),
        arp_obs("198.51.100.4", "aa:bb:cc:00:00:02"),
        snmp_obs("198.51.100.9"),
    };
    // Devices are listed as MAC, address and OIDs. Expected results keep the configured devices
    // first, in their order, and then the added ones, which have no OIDs of their own even when
    // default OIDs caused them. In the last case the first device with MAC ending 02 gets .3, its
    // double stays without an address, and only the MAC ending 01 is added.
    const std::vector<Case> cases = {
        {"upper-case configured MAC gets the address",
         false,
         {},
         {{"AA:BB:CC:00:00:01", std::nullopt, {"1.3.6.1.2.1.1.5.0"}}},
         {{"AA:BB:CC:00:00:01", "198.51.100.2", {"1.3.6.1.2.1.1.5.0"}}}},
        {"configured address wins",
         false,
         {},
         {{"aa:bb:cc:00:00:01", "198.51.100.77", {}}},
         {{"aa:bb:cc:00:00:01", "198.51.100.77", {}}}},
        {"nothing added without managed profile or default OIDs", false, {}, {}, {}},
        {"managed profile adds each MAC once at its lowest address",
         true,
         {},
         {},
         {{"aa:bb:cc:00:00:01", "198.51.100.2", {}}, {"aa:bb:cc:00:00:02", "198.51.100.3", {}}}},
        {"default OIDs add too",
         false,
         {"1.3.6.1.2.1.1.3.0"},
         {},
         {{"aa:bb:cc:00:00:01", "198.51.100.2", {}}, {"aa:bb:cc:00:00:02", "198.51.100.3", {}}}},
        {"separators must match exactly",
         true,
         {},
         {{"aa-bb-cc-00-00-01", std::nullopt, {}}},
         {{"aa-bb-cc-00-00-01", std::nullopt, {}},
          {"aa:bb:cc:00:00:01", "198.51.100.2", {}},
          {"aa:bb:cc:00:00:02", "198.51.100.3", {}}}},
        {"of two devices with one MAC only the first gets the address",
         true,
         {},
         {{"aa:bb:cc:00:00:02", std::nullopt, {}}, {"AA:BB:CC:00:00:02", std::nullopt, {}}},
         {{"aa:bb:cc:00:00:02", "198.51.100.3", {}},
          {"AA:BB:CC:00:00:02", std::nullopt, {}},
          {"aa:bb:cc:00:00:01", "198.51.100.2", {}}}},
    };
    for (const auto& c : cases) {
        InterfaceConfig in;
        in.name = "eth0";
        in.managed_profile = c.managed;
        in.default_oids = c.default_oids;
        in.devices = c.devices;
        InterfaceConfig before = in;
        auto out = apply_discoveries(in, found);
        EXPECT_EQ(out.devices, c.expected) << c.what;
        // The input must come back unchanged, as the discoveries go into a copy.
        EXPECT_EQ(in, before) << c.what;
    }
}

TEST(Runner, MarkEnrichedDiscoveries) {
    struct Case {
        const char* what;
        std::vector<std::string> snmp_addresses;
        std::vector<bool> expected;  // per ARP observation below
    };
    const std::vector<Case> cases = {
        {"no SNMP run", {}, {false, false, false}},
        {"each address seen, including a repeated one", {"198.51.100.3", "198.51.100.2"}, {true, true, true}},
        {"an SNMP address without discovery marks nothing else", {"198.51.100.9"}, {false, false, false}},
        {"addresses compare as whole texts", {"198.51.100.30", "198.51.100.2 "}, {false, false, false}},
        {"only the repeated address", {"198.51.100.3"}, {false, true, true}},
    };
    for (const auto& c : cases) {
        CollectionOutput arp;
        // Two different MACs share .3, so one SNMP answer there has to mark both observations.
        arp.observations = {arp_obs("198.51.100.2", "aa:bb:cc:00:00:01"), arp_obs("198.51.100.3", "aa:bb:cc:00:00:02"),
                            arp_obs("198.51.100.3", "aa:bb:cc:00:00:03")};
        // A mark left from before is recomputed, not kept.
        std::get<ArpObservation>(arp.observations[0]).snmp_available = true;
        CollectionOutput snmp;
        for (const auto& address : c.snmp_addresses) snmp.observations.push_back(snmp_obs(address));
        // Only SNMP observations count: an ARP one at an address in the SNMP output does not.
        snmp.observations.push_back(arp_obs("198.51.100.2", "aa:bb:cc:00:00:01"));
        // The case without an SNMP run needs a truly empty output, so the ARP entry just added
        // goes too. In the other cases it stays, and would wrongly mark .2 if its kind were
        // ignored, as in the last case, which expects false there.
        if (c.snmp_addresses.empty()) snmp.observations.clear();
        mark_enriched_discoveries(arp, snmp);
        std::vector<bool> marks;
        for (const auto& o : arp.observations) marks.push_back(std::get<ArpObservation>(o).snmp_available);
        EXPECT_EQ(marks, c.expected) << c.what;
    }
}

// Meets the ConfigProvider concept by its shape alone, without a base class. The counter rises
// before the comparison, so with zero_after at 2 the first load gives the normal interval and the
// second gives 0.
class CountingProvider {
public:
    std::expected<CollectorConfig, CollectorError> load() const {
        ++loads;
        CollectorConfig c = two_interfaces();
        c.network_poll_interval_secs = loads >= zero_after ? 0 : interval;
        return c;
    }
    mutable int loads = 0;
    int zero_after = 1000;
    std::uint64_t interval = 3600;
};

TEST(Runner, RecurringStopsAfterAFullCycleAndRefusesZeroInterval) {
    FakeCollector arp(CollectorKind::arp), snmp(CollectorKind::snmp);
    {
        RecordingSink sink;
        CountingProvider provider;
        // The runner asks stop only after a cycle, so even a stop that is true from the outset
        // lets all four runs out. It is also asked before sleeping, so the interval of 3600
        // seconds is not waited for.
        auto r = run_discovery_recurring(provider, arp, snmp, sink, [] { return true; });
        EXPECT_EQ(r, 4u);
        EXPECT_EQ(provider.loads, 1);
    }
    {
        RecordingSink sink;
        CountingProvider provider;
        // With stop always false, the loop ends only through the zero interval of the second load,
        // after a real wait of about one second.
        provider.interval = 1;
        provider.zero_after = 2;
        auto r = run_discovery_recurring(provider, arp, snmp, sink, [] { return false; });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(
            r.error().message(),
            "collector configuration error: network_poll_interval_secs must be greater than zero in recurring mode");
        EXPECT_EQ(sink.runs.size(), 4u);  // the first cycle stays published
    }
}

}  // namespace
}  // namespace corvane::collector
