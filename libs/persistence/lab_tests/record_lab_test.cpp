// One discovery cycle of the runner on the namespace lab with the store as
// its sink: a real inventory with history, checked in the file.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "lab/lab_fixture.hpp"
#include "libs/arp/collector.hpp"
#include "libs/collector/runner.hpp"
#include "libs/persistence/store.hpp"
#include "libs/snmp/collector.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::persistence::sqlite {
namespace {

using corvane::test_support::NetnsScope;
using lab::LabEnvironment;

[[maybe_unused]] ::testing::Environment* const record_lab_environment =
    ::testing::AddGlobalTestEnvironment(new LabEnvironment);

// The file as the sqlite3 tool reads it, without trailing blanks.
std::string record_sqlite3(const std::filesystem::path& file, const std::string& sql) {
    auto result = corvane::test_support::run_program({"sqlite3", "-batch", file.string(), sql});
    if (!result) return "sqlite3 did not start: " + result.error();
    EXPECT_TRUE(result->exited_zero()) << sql << ": " << result->describe();
    std::string out = result->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(RecordLab, DiscoveryCycleLeavesDevicesAddressesEventsAndDeliveries) {
    CORVANE_REQUIRE_LAB();
    const auto& lab = LabEnvironment::description();
    auto dir = corvane::test_support::TempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    auto path = *dir / "corvane.db";

    collector::CollectorConfig config;
    collector::InterfaceConfig interface;
    interface.name = lab.at("LAB_MGMT_IF");
    interface.snmp_community = lab.at("LAB_SNMP_COMMUNITY");
    config.interfaces = {interface};
    config.notifications.webhook =
        collector::WebhookNotificationConfig{"https://hooks.invalid/", "", collector::EventSeverity::info};

    auto expected = lab.pairs("LAB_ARP_DEVICES");
    {
        NetnsScope in_mgmt(lab.at("LAB_MGMT_NS"));
        ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
        auto store = SqliteStore::open_internal(path);
        ASSERT_TRUE(store) << store.error().message();
        const arp::ArpCollector arp(arp::SweepTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(500)});
        // Past an answer on a loaded machine (one second was missed there).
        const snmp::SnmpCollector snmp(std::chrono::seconds(10));
        for (int cycle = 0; cycle < 2; ++cycle) {
            auto published = collector::run_discovery_cycle(config, arp, snmp, *store);
            ASSERT_TRUE(published) << published.error().message();
            EXPECT_EQ(*published, 2u);
        }
    }

    // Every lab device once, with its address current and on the interface.
    std::string rows;
    for (const auto& [ip, mac] : expected) rows += fmt::format("{}|{}|{}\n", mac, ip, interface.name);
    rows.pop_back();
    EXPECT_EQ(record_sqlite3(path,
                             "SELECT d.mac_address, a.address, a.interface FROM devices d"
                             " JOIN device_state s ON s.device_id = d.id"
                             " JOIN addresses a ON a.id = s.current_address_id"
                             " ORDER BY a.address"),
              rows);
    // Sorted by address text, as the lab's map is.
    EXPECT_EQ(record_sqlite3(path,
                             "SELECT COUNT(*), COUNT(DISTINCT device_id) FROM events"
                             " WHERE kind = 'device_discovered'"),
              fmt::format("{0}|{0}", expected.size()));
    // The second cycle raised no discovery; each discovery has its delivery.
    EXPECT_EQ(record_sqlite3(path,
                             "SELECT COUNT(*) FROM events e JOIN scan_runs r ON r.id = e.scan_run_id"
                             " WHERE e.kind = 'device_discovered' AND r.id > 2"),
              "0");
    EXPECT_EQ(record_sqlite3(path,
                             "SELECT COUNT(*) FROM notification_deliveries n JOIN events e"
                             " ON e.id = n.event_id WHERE e.kind = 'device_discovered'"
                             " AND n.channel = 'webhook' AND n.status = 'pending'"),
              std::to_string(expected.size()));
    EXPECT_EQ(record_sqlite3(path,
                             "SELECT group_concat(collector || ':' || status, ' ') FROM"
                             " (SELECT collector, status FROM scan_runs ORDER BY id)")
                  .substr(0, 11),
              "arp:success");
    EXPECT_EQ(record_sqlite3(path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
