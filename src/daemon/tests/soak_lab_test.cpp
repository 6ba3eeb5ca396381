// SIGKILL of the real daemon at random instants while it collects, ten
// times over one database: after each kill the file is sound, every recorded
// scan run holds exactly its observations and issues, and the restarted
// daemon answers `status`.

#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include <fmt/format.h>

#include "src/daemon/tests/lab_daemon.hpp"
#include "src/setup.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::daemon {
namespace {

using test_support::sqlite;
constexpr int kills = 10;

// Starts the daemon and waits until it answers `status`.
void start_answering(const test_support::Wire& wire, const test_support::DaemonFiles& files, pid_t& pid) {
    pid = test_support::spawn_in(wire.daemon, files.daemon_args());
    ASSERT_GT(pid, 0);
    auto ready = test_support::wait_ready(files.socket);
    ASSERT_TRUE(ready) << ready.error();
    auto answered = corvane::test_support::run_program(
        {corvane::test_support::corvane_program(), "status", "--socket", files.socket.string()});
    ASSERT_TRUE(answered && answered->exited_zero()) << (answered ? answered->describe() : answered.error());
}

TEST(DaemonSoakLab, SigkillDuringCyclesLeavesEveryRecordedRunWhole) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    if (!corvane::test_support::program_installed("sqlite3")) GTEST_SKIP() << "SKIPPED: sqlite3 is not installed";
    auto wire = test_support::wire("sk");
    ASSERT_TRUE(wire) << wire.error();
    auto dir = corvane::test_support::TempDir::create("corvane-soak");
    ASSERT_TRUE(dir) << dir.error();
    const auto files = test_support::files_in(dir->path());
    // Cycles back to back; a community makes every SNMP run carry an issue
    // (the host runs no agent), so both counts are exercised.
    auto config = commissioning::build_config(wire->interface, 1);
    config.interfaces[0].snmp_community = "public";
    config.interfaces[0].default_oids = {"1.3.6.1.2.1.1.1.0"};
    ASSERT_TRUE(dir->write("corvane.toml", *config.to_toml()));

    // The seed is printed so that a failing schedule can be replayed.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::cout << "kill schedule seed " << seed << "\n";
    // A cycle takes about 2.5 s here (ARP window and grace, one SNMP
    // time-out): each kill lands somewhere in the first two cycles or the
    // requested one.
    std::uniform_int_distribution<int> instant_ms(1, 5000);
    int interrupted = 0;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round + 1));
        pid_t pid = -1;
        ASSERT_NO_FATAL_FAILURE(start_answering(*wire, files, pid));

        corvane::test_support::RunOptions until_kill;
        until_kill.time_limit = std::chrono::milliseconds(instant_ms(random));
        auto scan = corvane::test_support::run_program(
            {corvane::test_support::corvane_program(), "scan", "run", "--socket", files.socket.string()}, until_kill);
        if (scan && scan->timed_out) ++interrupted;
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_EQ(test_support::wait_exit(pid), -1);

        EXPECT_EQ(sqlite(files.database, "PRAGMA integrity_check"), "ok\n");
        EXPECT_EQ(sqlite(files.database, "PRAGMA foreign_key_check"), "");
        EXPECT_EQ(sqlite(files.database,
                         "SELECT count(*) FROM scan_runs r"
                         " WHERE result_count != (SELECT count(*) FROM observations WHERE scan_run_id = r.id)"
                         " OR issue_count != (SELECT count(*) FROM scan_issues WHERE scan_run_id = r.id)"),
                  "0\n");
    }
    // Retention would prune observations apart from their runs only past a
    // cap or an age; the soak stays far below every one of them.
    EXPECT_EQ(sqlite(files.database,
                     "SELECT (SELECT count(*) FROM observations) < max_observations"
                     " AND (SELECT count(*) FROM scan_runs) < max_scan_runs FROM retention_policy"),
              "1\n");
    const std::string runs = sqlite(files.database, "SELECT count(*) FROM scan_runs");
    EXPECT_NE(runs, "0\n");
    // Both counts were put to the test: the host was seen, and SNMP failed on it.
    EXPECT_EQ(sqlite(files.database, "SELECT sum(result_count) > 0 AND sum(issue_count) > 0 FROM scan_runs"), "1\n");
    std::cout << "scan runs recorded: " << runs << "scan requests cut off by the kill: " << interrupted << " of "
              << kills << "\n";

    // After the last kill the daemon still starts, answers and stops cleanly.
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_answering(*wire, files, pid));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(test_support::wait_exit(pid), 0);
    EXPECT_EQ(sqlite(files.database, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace corvane::daemon
