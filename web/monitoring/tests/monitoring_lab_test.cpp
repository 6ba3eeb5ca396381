// The monitoring pages against the real daemon: `corvane daemon` in the
// lab's management namespace and `corvane-web serve` on loopback in that
// namespace, as the same user (both started by the console harness). The
// overview shows the daemon, "Run scan now" runs a cycle, an event is
// acknowledged, and the export lists the lab.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "lab/lab_fixture.hpp"
#include "tests/support/paths.hpp"
#include "web/tests/browser/console_harness.hpp"

namespace corvane::web {
namespace {

[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new corvane::lab::LabEnvironment);

using test_support::ConsoleHarness;
using test_support::Exchange;
using test_support::LabDaemon;

TEST(MonitoringLab, RealDaemonThroughTheConsole) {
    CORVANE_REQUIRE_LAB();
    const auto& lab = corvane::lab::LabEnvironment::description();
    const std::string toml = fmt::format(
        "network_poll_interval_secs = 3600\n\n"
        "[[interfaces]]\n"
        "name = \"{}\"\n"
        "snmp_community = \"{}\"\n",
        lab.at("LAB_MGMT_IF"), lab.at("LAB_SNMP_COMMUNITY"));

    // The daemon runs in the management namespace, and so do serve and curl,
    // forked from this thread.
    corvane::lab::NetnsScope in_mgmt(lab.at("LAB_MGMT_NS"));
    ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
    auto lab_daemon = LabDaemon::start(corvane::test_support::corvane_program(), lab.at("LAB_MGMT_NS"), toml);
    ASSERT_TRUE(lab_daemon) << lab_daemon.error();
    const pid_t daemon = lab_daemon->pid();

    auto console = ConsoleHarness::attach(lab_daemon->socket());
    ASSERT_TRUE(console) << console.error();
    auto client = console->client();
    client.set_time_limit(std::chrono::seconds(55));

    Exchange page = client.get("/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(fmt::format("<span>Daemon {}</span>", daemon)), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<span>Database ok</span>"), std::string::npos);

    const Exchange scan = client.post("/scan", {{"csrf_token", client.token()}});
    ASSERT_EQ(scan.status, 303) << scan.body;
    EXPECT_EQ(scan.one("location"), "/");
    page = client.get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<p class=\"notice\" role=\"status\">scan completed</p>"), std::string::npos) << page.body;

    page = client.get("/events?kind=device_discovered");
    ASSERT_EQ(page.status, 200) << page.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"re(action="/events/(\d+)/acknowledge")re"))) << page.body;
    const std::string id = m[1];
    const Exchange ack = client.post("/events/" + id + "/acknowledge",
                                     {{"csrf_token", client.token()}, {"return_to", "/events?kind=device_discovered"}});
    ASSERT_EQ(ack.status, 303) << ack.body;
    EXPECT_EQ(ack.one("location"), "/events?kind=device_discovered");
    page = client.get("/events?kind=device_discovered");
    EXPECT_NE(page.body.find("<p class=\"notice\" role=\"status\">acknowledged event " + id + " as admin</p>"),
              std::string::npos)
        << page.body;
    const auto row = page.body.find("<td class=\"mono\">" + id + "</td>");
    ASSERT_NE(row, std::string::npos);
    const std::string cells = page.body.substr(row, page.body.find("</tr>", row) - row);
    EXPECT_TRUE(std::regex_search(
        cells, std::regex("<span class=\"acknowledged\">Acknowledged <time[^>]*>[^<]+</time> by admin</span>")))
        << cells;

    const Exchange csv = client.get("/inventory.csv");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.one("content-disposition"), "attachment; filename=\"corvane-inventory.csv\"");
    const auto hosts = lab.pairs("LAB_HOSTS");
    ASSERT_FALSE(hosts.empty());
    for (const auto& [ip, mac] : hosts)
        EXPECT_NE(csv.body.find("," + mac + ","), std::string::npos) << mac << "\n" << csv.body;
}

}  // namespace
}  // namespace corvane::web
