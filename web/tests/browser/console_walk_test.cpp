// Browser walks through the real console (serve + the fake daemon) in
// Debian's chromium.

#include <gtest/gtest.h>

#include "web/tests/browser/console_harness.hpp"
#include "web/pages/formatting.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

using test_support::ConsoleHarness;

// Runs node scripts in a browser against a live `serve` process that talks to a scripted fake
// daemon. Each test skips if the browser tools are missing, starts a console, walks it, then
// checks both the exit status and a closing phrase in the output. The monitoring test builds its
// records in memory, hands them to the daemon as a script and passes the expected export to the
// walk as a file. It then stops the daemon and walks the same console again, so the order of its
// two halves matters.
TEST(ConsoleWalk, HarnessSignsIn) {
    if (auto why = ConsoleHarness::browser_skip_reason()) GTEST_SKIP() << *why;
    // The empty script is enough here: the credential comes from the harness, not from a daemon
    // answer.
    auto console = ConsoleHarness::start("[]");
    ASSERT_TRUE(console) << console.error();
    auto run = console->walk("harness_walk.mjs");
    ASSERT_TRUE(run) << run.error();
    // A walk that ran but failed is an EXPECT, so the phrase below is still checked and both
    // outputs are printed.
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("signed in as admin"), std::string::npos) << run->out;
}

// The fake daemon's answers for the whole walk.
std::string monitoring_script() {
    using test_support::answer;
    control::ServiceStatus status;
    status.pid = 4242;
    status.database.integrity_check = "ok";
    status.database.counts.scan_runs = 2;
    // The last argument is the last-seen time in milliseconds since 1970: 1'000 becomes
    // 1970-01-01T00:00:01Z in the expected CSV. Fixed values keep that text the same on every run.
    auto printer = test_support::device(5, "00:11:22:33:44:05", 1'000);
    printer.display_name = "printer";
    printer.reachable = true;
    printer.tags = {"lab"};
    auto router = test_support::device(6, "00:11:22:33:44:06", 900);
    router.role = records::DeviceRole::router;
    auto camera = test_support::device(7, "00:11:22:33:44:07", 800);
    // Two of three devices, newest first. The cursor repeats the last row's sort key and id, here
    // the router's 900 and 6, so the next page starts at the camera with 800.
    records::DevicePage first{
        {printer, router}, 3, records::DevicePageCursor{records::DeviceSort::last_seen, std::nullopt, 900, 6}};
    records::DevicePage second{{camera}, 3, std::nullopt};
    // The export holds two devices and no cursor, so the camera must not appear in the expected
    // CSV.
    records::DevicePage export_page{{printer, router}, 2, std::nullopt};
    // Event times are relative to now, unlike the devices' fixed ones. This event is one minute
    // old and the next an hour, which keeps the page newest first.
    auto failed = test_support::event_record(42, "scan_failed", formatting::current_timestamp_ms() - 60'000,
                                             R"({"interface":"eth0"})");
    failed.severity = "warning";
    auto found = test_support::event_record(41, "device_discovered", formatting::current_timestamp_ms() - 3'600'000,
                                            R"({"address":"10.0.0.5"})");
    found.device_id = 5;
    found.device_name = "printer";
    // About 17 minutes ago, so after the event itself, which is an hour old.
    found.acknowledged_at_ms = formatting::current_timestamp_ms() - 1'000'000;
    found.acknowledged_by = "admin";
    records::ScanRunSummary run;
    run.id = 2;
    run.interface = "eth0";
    run.collector = "arp";
    run.status = "partial";
    run.started_at_ms = formatting::current_timestamp_ms() - 120'000;
    // Derived from the start rather than a second clock reading, so the run lasts exactly 1'234
    // ms.
    run.finished_at_ms = run.started_at_ms + 1'234;
    run.result_count = 3;
    run.issues = {{std::nullopt, "one address did not answer"}};
    records::GatewayEvidence gateway;
    // As long as the lab's, so that the gateways table is measured with them.
    gateway.next_hop = "198.51.100.1";
    gateway.interface = "lab0";
    // Refers to the router above; a changed id there must be changed here too.
    gateway.device_id = 6;
    return test_support::script({
        answer("status", status),
        answer("inventory_summary", records::InventorySummary{3, 1, 2, 0, 2, 1}),
        answer("device_page", export_page, 0, "\"limit\":100"),
        answer("device_page", first, 0, "\"cursor\":null"),
        answer("device_page", second),
        answer("device_list", std::vector<records::DeviceSummary>{router}, 0, "\"role\":\"router\""),
        answer("device_list", std::vector<records::DeviceSummary>{}),
        answer("gateway_list", std::vector<records::GatewayEvidence>{gateway}),
        answer("event_page_with_devices", records::EventPage{{failed, found}, std::nullopt}),
        answer("event_acknowledge", test_support::mutation("event_acknowledge", "acknowledged event 42 as admin")),
        answer("scan_page", records::ScanPage{{run}, std::nullopt}),
        answer("scan_run", test_support::mutation("scan_run", "scan completed")),
    });
}

// Must agree with the export page's printer and router in `monitoring_script`. Rows end in CRLF,
// the last included, and unset values stay as empty fields between commas.
constexpr std::string_view expected_csv =
    "device_id,display_name,mac_address,current_address,interface,vendor_status,vendor_name,vendor_registry,"
    "vendor_prefix,role,monitoring_level,state,snmp_available,pinned,tags,scan_status,last_seen_utc\r\n"
    "5,printer,00:11:22:33:44:05,,,unknown,,,,unassigned,observed,online,false,false,lab,ok,1970-01-01T00:00:01Z\r\n"
    "6,,00:11:22:33:44:06,,,unknown,,,,router,observed,offline,false,false,,ok,1970-01-01T00:00:00.9Z\r\n";

TEST(ConsoleWalk, MonitoringPages) {
    if (auto why = ConsoleHarness::browser_skip_reason()) GTEST_SKIP() << *why;
    auto console = ConsoleHarness::start(monitoring_script());
    ASSERT_TRUE(console) << console.error();
    auto csv = console->directory().write("expected.csv", expected_csv);
    ASSERT_TRUE(csv) << csv.error();
    // The path reaches the script as its first argument after the harness's own.
    auto run = console->walk("monitoring_walk.mjs", {csv->string()});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("monitoring walk done"), std::string::npos) << run->out;

    // Only the daemon goes; `serve` keeps running, so the second walk sees the console without its
    // daemon.
    console->daemon().stop();
    run = console->walk("stopped_daemon_walk.mjs");
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find("stopped daemon walk done"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace corvane::web
