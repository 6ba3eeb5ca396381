// The availability and scan-failure condition machines through recorded
// runs, on a controlled clock.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::arp_sighting;
using test_support::scan_run;
using test_support::sqlite3_cli;
using test_support::TempDir;

// Several queries below spell this value out as 1700000000000, so the two must be changed
// together.
constexpr std::uint64_t conditions_t0 = 1'700'000'000'000;
constexpr std::uint64_t conditions_sec = 1000;

// Publishes runs at chosen times and reads events back relative to conditions_t0. Time comes from
// the run passed in, so a test can place runs in any order, even backwards.
struct ConditionsFixture : test_support::StoreFile {
    // A failed ASSERT here returns from this helper alone; the calling test is marked as failed
    // but goes on.
    void publish(collector::ScanRun run) {
        auto r = store.publish(std::move(run));
        ASSERT_TRUE(r) << r.error().text();
    }
    // With no sightings and no issues this is a successful run that saw nobody, which counts as a
    // miss for a monitored device last seen on lan0.
    void sweep(std::uint64_t at, std::vector<collector::Observation> seen = {}) {
        publish(scan_run("lan0", at, std::move(seen)));
    }
    // An event 900 s after conditions_t0 reads "warning@900000". Entries follow the order of
    // insertion, and no matching event gives an empty string.
    std::string events(const std::string& kind) {
        return sql(
            fmt::format("SELECT group_concat(severity || '@' || (occurred_at_ms - {}), ' ') FROM"
                        " (SELECT * FROM events WHERE kind = '{}' ORDER BY id)",
                        conditions_t0, kind));
    }
};

// The issue decides how a run is judged: with sightings beside it the run is partial, without any
// it has failed.
collector::CollectionIssue issue() {
    collector::CollectionIssue i;
    i.message = "no answer";
    return i;
}

TEST(Availability, MonitoredDeviceIsReportedAfterCountAndGraceThenRecovers) {
    ConditionsFixture f;
    auto host = arp_sighting("lan0", "10.0.0.5", "02:00:00:00:00:05");
    f.sweep(conditions_t0 - 60 * conditions_sec, {host});
    // The level can be set only now, because the sweep before it is what creates the device row.
    f.sql("UPDATE devices SET monitoring_level = 'monitored'");
    for (std::uint64_t at : {0ull, 120ull, 240ull}) f.sweep(conditions_t0 + at * conditions_sec);
    // Count 3 reached at 240 s, but the grace of 600 s has not passed.
    EXPECT_EQ(f.events("device_unavailable"), "");
    EXPECT_EQ(f.sql("SELECT missed_successful_scans, first_missing_at_ms - 1700000000000 FROM"
                    " device_availability_conditions"),
              "3|0");
    // The fourth miss comes 900 s after the first, so both conditions hold: 4 is at least 3, and
    // 900 s exceeds the 600 s grace.
    f.sweep(conditions_t0 + 900 * conditions_sec);
    EXPECT_EQ(f.events("device_unavailable"), "warning@900000");
    EXPECT_EQ(f.sql("SELECT details_json FROM events WHERE kind = 'device_unavailable'"),
              "{\"address\":\"10.0.0.5\",\"first_missing_at_ms\":1700000000000,\"grace_ms\":600000,\"interface\":"
              "\"lan0\",\"mac_address\":\"02:00:00:00:00:05\",\"missed_successful_scans\":4,\"monitoring_level\":"
              "\"monitored\"}");
    f.sweep(conditions_t0 + 1000 * conditions_sec);
    EXPECT_EQ(f.events("device_unavailable"), "warning@900000");  // once per outage
    // An SNMP sighting neither clears nor counts.
    collector::SnmpObservation snmp;
    snmp.interface = "lan0";
    snmp.ipv4_address = "10.0.0.5";
    snmp.mac_address = host.mac_address;
    f.publish(scan_run("lan0", conditions_t0 + 1001 * conditions_sec, {snmp}, {}, collector::CollectorKind::snmp));
    // The fifth miss is the sweep at 1000 s; the SNMP run after it left the count as it was.
    EXPECT_EQ(f.sql("SELECT missed_successful_scans FROM device_availability_conditions"), "5");
    // A partial ARP run that sees it clears the outage with "device_recovered".
    f.publish(scan_run("lan0", conditions_t0 + 1100 * conditions_sec, {host}, {issue()}));
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM device_availability_conditions"), "0");
    // The outage runs from the first miss at 0 s to the sighting at 1100 s, not from the event at
    // 900 s, which gives 1100000 ms. The recovery event also names the id of the outage event it
    // closes.
    EXPECT_EQ(f.sql("SELECT json_extract(details_json, '$.outage_duration_ms'),"
                    " json_extract(details_json, '$.unavailable_event_id') = (SELECT id FROM events WHERE kind ="
                    " 'device_unavailable') FROM events WHERE kind = 'device_recovered'"),
              "1100000|1");
}

TEST(Availability, CriticalLevelUsesItsOwnSettingsAndObservedDevicesAreLeftAlone) {
    ConditionsFixture f;
    collector::CollectorConfig config;
    // One miss with no grace is enough for a critical device, so a single sweep raises its event,
    // while monitored devices keep their own settings.
    config.event_policy.critical_missing_scans = 1;
    config.event_policy.critical_grace_secs = 0;
    ASSERT_TRUE(f.store.apply_config(config));
    // The stale row below is inserted for device 3 by number, so it relies on ids following the
    // order of these sightings.
    f.sweep(conditions_t0 - conditions_sec, {arp_sighting("lan0", "10.0.0.1", "02:00:00:00:00:01"),
                                             arp_sighting("lan0", "10.0.0.2", "02:00:00:00:00:02"),
                                             arp_sighting("lan0", "10.0.0.3", "02:00:00:00:00:03")});
    f.publish(
        scan_run("lan1", conditions_t0 - conditions_sec, {arp_sighting("lan1", "10.1.0.4", "02:00:00:00:00:04")}));
    f.sql(
        "UPDATE devices SET monitoring_level = 'critical' WHERE mac_address IN ('02:00:00:00:00:01',"
        " '02:00:00:00:00:04'); UPDATE devices SET monitoring_level = 'monitored' WHERE mac_address ="
        " '02:00:00:00:00:02';"
        // A stale condition of an observed device goes with the next clean sweep.
        "INSERT INTO device_availability_conditions VALUES (3, 7, 5, NULL);");
    // Device 1 is critical and raises at once. Device 2 is monitored and only starts counting,
    // device 3 loses its stale row, and device 4 is critical but was seen on lan1, so a sweep of
    // lan0 says nothing about it.
    f.sweep(conditions_t0);
    EXPECT_EQ(f.events("device_unavailable"), "critical@0");
    EXPECT_EQ(f.sql("SELECT group_concat(device_id) FROM (SELECT device_id FROM device_availability_conditions"
                    " ORDER BY device_id)"),
              "1,2");
}

TEST(Availability, AClockSteppedBackMidEpisodeNeitherFailsNorRaisesEarly) {
    ConditionsFixture f;
    auto host = arp_sighting("lan0", "10.0.0.5", "02:00:00:00:00:05");
    f.sweep(conditions_t0 - conditions_sec, {host});
    f.sql("UPDATE devices SET monitoring_level = 'monitored'");
    f.sweep(conditions_t0 + 100 * conditions_sec);
    // The wall clock steps back an hour: the later sweeps lie before the
    // first miss.
    for (std::uint64_t i = 0; i < 4; ++i) f.sweep(conditions_t0 - 3600 * conditions_sec + i * conditions_sec);
    // Five misses pass the count of 3, but the later sweeps lie before the first miss at 100 s.
    // The elapsed time must count as none: an unsigned difference would wrap to a huge value and
    // pass the grace.
    EXPECT_EQ(f.events("device_unavailable"), "");
    EXPECT_EQ(f.sql("SELECT missed_successful_scans, first_missing_at_ms - 1700000000000 FROM"
                    " device_availability_conditions"),
              "5|100000");
    // 700 s less 100 s is exactly the 600 s grace, so the limit itself is enough to raise the
    // event.
    f.sweep(conditions_t0 + 700 * conditions_sec);
    EXPECT_EQ(f.events("device_unavailable"), "warning@700000");
    // The sighting is dated before the first miss, so the outage length is held at 0 instead of
    // turning negative or wrapping.
    f.sweep(conditions_t0 - 7200 * conditions_sec, {host});
    EXPECT_EQ(f.sql("SELECT json_extract(details_json, '$.outage_duration_ms') FROM events WHERE kind ="
                    " 'device_recovered'"),
              "0");
}

TEST(ScanFailure, ThresholdRaisesOnceAndSuccessClearsPerInterfaceAndCollector) {
    ConditionsFixture f;
    for (int i = 0; i < 4; ++i) f.publish(scan_run("lan0", conditions_t0 + i * conditions_sec, {}, {issue()}));
    // SNMP runs of the same interface keep their own condition.
    f.publish(scan_run("lan0", conditions_t0 + 10 * conditions_sec, {}, {issue()}, collector::CollectorKind::snmp));
    // The failures lie at 0, 1, 2 and 3 s. The third reaches the threshold at 2000 ms, and the
    // fourth raises nothing more.
    EXPECT_EQ(f.events("scan_failed"), "warning@2000");
    // The details are fixed when the event is raised, so they keep 3 failures although the
    // condition goes on to count 4.
    EXPECT_EQ(f.sql("SELECT details_json FROM events WHERE kind = 'scan_failed'"),
              "{\"collector\":\"arp\",\"consecutive_failures\":3,\"first_failure_at_ms\":1700000000000,\"interface\":"
              "\"lan0\",\"issue_count\":1,\"status\":\"failed\"}");
    EXPECT_EQ(f.sql("SELECT collector, consecutive_failures FROM scan_failure_conditions ORDER BY collector"),
              "arp|4\nsnmp|1");
    // A run without issues counts as a success even though it saw no device, and it clears the ARP
    // condition alone.
    f.publish(scan_run("lan0", conditions_t0 + 20 * conditions_sec, {}));
    EXPECT_EQ(f.sql("SELECT collector FROM scan_failure_conditions"), "snmp");
    // A partial run counts as a failure; the threshold must be reached anew.
    for (int i = 0; i < 2; ++i)
        f.publish(scan_run("lan0", conditions_t0 + (30 + i) * conditions_sec,
                           {arp_sighting("lan0", "10.0.0.9", "02:00:00:00:00:09")}, {issue()}));
    // The two partial runs bring the new count to 2, one short of the threshold, so the earlier
    // event is still the only one.
    EXPECT_EQ(f.events("scan_failed"), "warning@2000");
    // Partial and failed runs add to the same count: this third one in a row raises a second event
    // at 40 s.
    f.publish(scan_run("lan0", conditions_t0 + 40 * conditions_sec, {}, {issue()}));
    EXPECT_EQ(f.events("scan_failed"), "warning@2000 warning@40000");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
