// The LLDP adjacency of the lab's two switches through real discovery cycles
// into a store file: learned over their swp1 cable, lost while sw1's end of
// the cable is down long enough for the neighbours to age out, restored once
// it is back. Events are read with the sqlite3 tool.
//
// One test case: every case of a test binary runs in a process of its own and
// each would build the whole lab again.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab/lab_fixture.hpp"
#include "lab/lab_interface.hpp"
#include "lab/lab_lldp.hpp"
#include "libs/arp/collector.hpp"
#include "libs/collector/runner.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"
#include "libs/snmp/collector.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::persistence::sqlite {
namespace {

using namespace std::chrono_literals;
using lab::CableEnd;
using lab::LabEnvironment;
using lab::NetnsScope;
using lab::wait_for_lldp;
using test_support::sqlite3_cli;

[[maybe_unused]] ::testing::Environment* const lldp_lab_environment =
    ::testing::AddGlobalTestEnvironment(new LabEnvironment);

TEST(LldpAdjacencyLab, TheSwitchLinkIsLostWhileItsCableIsDownAndRestoredAfter) {
    CORVANE_REQUIRE_LAB();
    const auto& d = LabEnvironment::description();
    ASSERT_TRUE(wait_for_lldp(d, true)) << "the switches never saw each other";

    collector::CollectorConfig config;
    collector::InterfaceConfig interface = lab::lab_interface(d);
    interface.managed_profile = true;
    interface.lldp_profile = true;
    config.interfaces = {interface};
    // Two scans in a row, no grace: an adjacency is learned, and lost, on the
    // second scan that shows it.
    config.event_policy.topology_stability_scans = 2;
    config.event_policy.topology_stability_grace_secs = 0;

    auto dir = corvane::test_support::TempDir::create("lldp-adjacency-lab");
    ASSERT_TRUE(dir) << dir.error();
    const auto file = *dir / "corvane.db";
    NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));
    ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
    auto store = SqliteStore::open_internal(file);
    ASSERT_TRUE(store) << store.error().message();
    const arp::ArpCollector arp(arp::SweepTiming{1000ms, 500ms});
    // Past an answer on a loaded machine (one second was missed there).
    const snmp::SnmpCollector snmp(10s);
    auto cycle = [&] {
        auto published = collector::run_discovery_cycle(config, arp, snmp, *store);
        ASSERT_TRUE(published) << published.error().message();
    };

    // The first cycle puts the switches into the inventory; watched from then on.
    cycle();
    const std::string sw1 =
        sqlite3_cli(file, fmt::format("SELECT id FROM devices WHERE mac_address = '{}'", d.at("LAB_SW1_MAC")));
    const std::string sw2 =
        sqlite3_cli(file, fmt::format("SELECT id FROM devices WHERE mac_address = '{}'", d.at("LAB_SW2_MAC")));
    ASSERT_FALSE(sw1.empty());
    ASSERT_FALSE(sw2.empty());
    // Ports are visited, and events listed, in device id order.
    const bool sw1_first = std::stol(sw1) < std::stol(sw2);
    const std::string lo = sw1_first ? sw1 : sw2;
    const std::string hi = sw1_first ? sw2 : sw1;
    sqlite3_cli(file, fmt::format("UPDATE devices SET monitoring_level = 'monitored' WHERE id IN ({}, {})", sw1, sw2));
    const std::string expectations =
        "SELECT group_concat(advertising_device_id || '>' || expected_remote_device_id || ' '"
        " || (established_at_ms IS NOT NULL), ',') FROM (SELECT * FROM topology_lldp_adjacency_expectations"
        " ORDER BY advertising_device_id)";
    const std::string events =
        "SELECT ifnull(group_concat(kind || ' ' || device_id || '>' || json_extract(details_json,"
        " '$.expected.remote_device_id'), ','), '') FROM (SELECT * FROM events WHERE kind LIKE 'lldp%'"
        " ORDER BY kind, device_id)";

    cycle();
    EXPECT_EQ(sqlite3_cli(file, expectations), fmt::format("{}>{} 0,{}>{} 0", lo, hi, hi, lo));
    cycle();
    EXPECT_EQ(sqlite3_cli(file, expectations), fmt::format("{}>{} 1,{}>{} 1", lo, hi, hi, lo));

    CableEnd cable(d);
    ASSERT_TRUE(cable.set(false));
    ASSERT_TRUE(wait_for_lldp(d, false)) << "the switches still see each other with the cable down";
    cycle();
    EXPECT_EQ(sqlite3_cli(file, events), "");
    cycle();
    EXPECT_EQ(sqlite3_cli(file, events),
              fmt::format("lldp_adjacency_lost {0}>{1},lldp_adjacency_lost {1}>{0}", lo, hi));

    ASSERT_TRUE(cable.set(true));
    ASSERT_TRUE(wait_for_lldp(d, true)) << "the switches did not see each other again";
    cycle();
    EXPECT_EQ(sqlite3_cli(file, events), fmt::format("lldp_adjacency_lost {0}>{1},lldp_adjacency_lost {1}>{0},"
                                                     "lldp_adjacency_restored {0}>{1},lldp_adjacency_restored {1}>{0}",
                                                     lo, hi));
    // Each restored event names the loss it ends.
    EXPECT_EQ(sqlite3_cli(file,
                          "SELECT count(*) FROM events r JOIN events l ON l.id ="
                          " json_extract(r.details_json, '$.opening_event_id') AND l.device_id = r.device_id"
                          " WHERE r.kind = 'lldp_adjacency_restored' AND l.kind = 'lldp_adjacency_lost'"),
              "2");
    EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM topology_lldp_adjacency_conditions"), "0");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
