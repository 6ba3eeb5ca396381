// The monitoring pages against the real daemon: `corvane daemon` in the
// lab's management namespace and `corvane-web serve` on loopback in that
// namespace, as the same user. The overview shows the daemon, "Run scan now"
// runs a cycle, an event is acknowledged, and the export lists the lab.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include <fmt/format.h>

#include "lab/lab_fixture.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/tests/browser/console_harness.hpp"

namespace corvane::web {
namespace {

// Registered during static initialisation, so googletest knows the environment before the tests
// run. Googletest takes ownership of the object, and nothing here deletes it.
[[maybe_unused]] auto* const lab_environment = ::testing::AddGlobalTestEnvironment(new corvane::lab::LabEnvironment);

using testing::ConsoleHarness;
using testing::Exchange;

TEST(MonitoringLab, RealDaemonThroughTheConsole) {
    CORVANE_REQUIRE_LAB();
    const auto& lab = corvane::lab::LabEnvironment::description();
    // Declared ahead of the process guard below and so destroyed after it: the daemon has been
    // stopped and reaped before the directory with its config and database goes away.
    auto dir = test_support::TempDir::create("web-monitoring-lab");
    ASSERT_TRUE(dir) << dir.error();
    auto config = dir->write("collector.toml", fmt::format("network_poll_interval_secs = 3600\n\n"
                                                           "[[interfaces]]\n"
                                                           "name = \"{}\"\n"
                                                           "snmp_community = \"{}\"\n",
                                                           lab.at("LAB_MGMT_IF"), lab.at("LAB_SNMP_COMMUNITY")));
    ASSERT_TRUE(config) << config.error();
    ::chmod(config->c_str(), 0600);
    const auto socket = dir->path() / "run" / "corvane.sock";

    // Everything below runs in the management namespace: the daemon, serve
    // and curl are forked from this thread.
    corvane::lab::NetnsScope in_mgmt(lab.at("LAB_MGMT_NS"));
    // Has to hold before the first fork, because a child starts in the network namespace of the
    // thread that forks it.
    ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
    const pid_t daemon =
        test_support::start_program({corvane::test_support::corvane_program(), "daemon", config->string(), "--database",
                                     (dir->path() / "var" / "corvane.db").string(), "--socket", socket.string(),
                                     "--backup-directory", (dir->path() / "backups").string()});
    // A pid of 0 or -1 handed to kill would signal a whole process group or every process it may
    // reach, so the guard below is built only for a positive one.
    ASSERT_GT(daemon, 0);
    // A failing ASSERT returns from the test body at once, so the daemon is ended by a destructor
    // and not by a last statement. The waitpid blocks until the process is gone, which leaves no
    // zombie behind.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } stop{daemon};
    // The pid alone does not tell whether the daemon answers yet, so the console is attached only
    // after this second program has exited with zero.
    auto ready = test_support::run_program({corvane::test_support::corvane_program(), "wait-ready", "--socket",
                                            socket.string(), "--timeout-seconds", "30"});
    ASSERT_TRUE(ready && ready->exited_zero()) << (ready ? ready->describe() : ready.error());

    auto console = ConsoleHarness::attach(socket);
    ASSERT_TRUE(console) << console.error();
    auto client = console->client();
    client.set_time_limit(std::chrono::seconds(55));

    Exchange page = client.get("/");
    ASSERT_EQ(page.status, 200) << page.body;
    // The page must name the pid forked above, which ties the answer to this daemon and not to
    // another one on the machine.
    EXPECT_NE(page.body.find(fmt::format("<span>Daemon {}</span>", daemon)), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<span>Database ok</span>"), std::string::npos);

    // The client hands back the 303 itself and not the page behind it, so the outcome of the scan
    // is read with a request of its own.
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
    // The match holds iterators into page.body, so the id is copied out before page is assigned
    // again below.
    const std::string id = m[1];
    const Exchange ack = client.post("/events/" + id + "/acknowledge",
                                     {{"csrf_token", client.token()}, {"return_to", "/events?kind=device_discovered"}});
    ASSERT_EQ(ack.status, 303) << ack.body;
    EXPECT_EQ(ack.one("location"), "/events?kind=device_discovered");
    page = client.get("/events?kind=device_discovered");
    EXPECT_NE(page.body.find("<p class=\"notice\" role=\"status\">acknowledged event " + id + " as admin</p>"),
              std::string::npos)
        << page.body;
    // Cuts the text from the id's cell to the end of its table row, so that another event's
    // acknowledgement cannot satisfy the check.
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
    // Without hosts the loop below would pass having checked nothing.
    ASSERT_FALSE(hosts.empty());
    // The commas on both sides make the MAC address match a whole field and not a part of a longer
    // one.
    for (const auto& [ip, mac] : hosts)
        EXPECT_NE(csv.body.find("," + mac + ","), std::string::npos) << mac << "\n" << csv.body;
}

}  // namespace
}  // namespace corvane::web
