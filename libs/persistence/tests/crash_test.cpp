// A process killed with SIGKILL while it records a large run leaves a sound
// file in which the run is wholly present or wholly absent.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "libs/persistence/write/retention.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::sqlite3_cli;
using test_support::TempDir;

constexpr std::uint32_t run_size = 20'000;

// Child: records one run of new devices starting at `first`, then exits.
[[noreturn]] void record_in_child(const std::filesystem::path& path, std::uint32_t first) {
    auto store = SqliteStore::open_internal(path);
    if (!store) ::_exit(2);
    std::vector<collector::Observation> seen;
    for (std::uint32_t i = first; i < first + run_size; ++i)
        seen.push_back(test_support::arp_sighting("lan0", test_support::test_ipv4(i), test_support::test_mac(i)));
    auto result = store->publish(test_support::scan_run("lan0", collector::unix_time_ms(), std::move(seen)));
    ::_exit(result ? 0 : 3);
}

pid_t spawn(const std::filesystem::path& path, std::uint32_t first) {
    pid_t pid = ::fork();
    if (pid == 0) record_in_child(path, first);
    return pid;
}

// Waits for the child until `deadline`: true once it has ended (its status in
// `status`), false if it still runs then. A run that ends before its kill
// time is not waited out: the span measured under load can be several
// times a later run's.
bool ended_before(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
    using namespace std::chrono_literals;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got != 0) return got == pid;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 5ms));
    }
}

// 16 kills, spread from early in a run to just past its usual end. They are
// dealt to four chains of four (chain c takes kills c, c + 4, ...), each
// with a store and a measured run of its own, so that the chains run
// beside each other; within a chain each kill comes after the last on the
// same store, as before.
constexpr int kills = 16;
constexpr int chains = 4;

class CrashSafety : public testing::TestWithParam<int> {};

TEST_P(CrashSafety, SigkillBeforeAndDuringCommitLeavesTheRunWholeOrAbsent) {
    const int chain = GetParam();
    TempDir dir;
    auto path = dir / "corvane.db";
    // Caps above everything the runs can record: retention pruning devices
    // after the second run would look like a torn run to the checks below.
    auto policy = retention_policy_for(records::RetentionProfile::extended);
    policy.max_devices = policy.max_observations = policy.max_events = 1'000'000;
    ASSERT_TRUE(SqliteStore::open_internal(path, policy));

    // One undisturbed run gives the span over which the kills are spread.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(path, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto span = std::chrono::steady_clock::now() - start;

    int killed = 0;
    int runs = 1;
    for (int i = chain; i < kills; i += chains) {
        ++runs;
        auto spawned = std::chrono::steady_clock::now();
        pid = spawn(path, run_size * static_cast<std::uint32_t>(i + 1));
        // From early in the run to just past its usual end, where the
        // commit happens. The earliest kills come soon enough to interrupt a
        // run even when it goes several times faster than the measured one
        // (which may have shared the machine with other tests).
        if (!ended_before(pid, spawned + span * (i + 1) / (kills - 1), status)) {
            ::kill(pid, SIGKILL);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        if (WIFSIGNALED(status)) ++killed;
        SCOPED_TRACE(i);
        EXPECT_EQ(sqlite3_cli(path, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(sqlite3_cli(path, "PRAGMA foreign_key_check"), "");
        // Every recorded run has all its observations, devices and events.
        EXPECT_EQ(
            sqlite3_cli(path, fmt::format("SELECT COUNT(*) FROM scan_runs r WHERE result_count != {0}"
                                          " OR (SELECT COUNT(*) FROM observations WHERE scan_run_id = r.id) != {0}"
                                          " OR (SELECT COUNT(*) FROM events WHERE scan_run_id = r.id) != {0}",
                                          run_size)),
            "0");
        EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) = (SELECT COUNT(*) FROM scan_runs) * 20000 FROM devices"), "1");
    }
    // The kills must have interrupted runs, not only waited for them: each
    // chain has one of the four earliest.
    EXPECT_GT(killed, 0);
    std::cout << "chain " << chain << ": runs recorded: " << sqlite3_cli(path, "SELECT COUNT(*) FROM scan_runs")
              << " of " << runs << ", killed " << killed << "\n";
}

INSTANTIATE_TEST_SUITE_P(Chains, CrashSafety, testing::Range(0, chains),
                         [](const testing::TestParamInfo<int>& info) { return fmt::format("chain{}", info.param); });

}  // namespace
}  // namespace corvane::persistence::sqlite
