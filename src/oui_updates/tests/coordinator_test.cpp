// The registry update coordinator over a real store file, with downloads of
// the test's own: stored status, back-off and log lines. Nothing here goes
// to the network.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "src/oui_updates/coordinator.hpp"
#include "src/oui_updates/log.hpp"
#include "src/oui_updates/tests/held_download.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::oui_updates {
namespace {

using namespace std::chrono_literals;
using test_support::HeldDownload;
// The start of the fixture's clock, in milliseconds like every time here. Tests move the clock by
// assigning to now, so back-off times can be checked exactly and without waiting.
constexpr std::uint64_t t0 = 1'700'000'000'000;
constexpr std::uint64_t minute = 60'000;

// `l` MA-L, `m` MA-M and `s` MA-S assignments with distinct prefixes.
oui::RegistrySnapshot snapshot(std::uint64_t l, std::uint64_t m, std::uint64_t s, char digest = 'a') {
    oui::RegistrySnapshot snap;
    auto add = [&](oui::AssignmentRegistry registry, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) snap.assignments.push_back({"Org", "Addr", i + 1, registry});
    };
    add(oui::AssignmentRegistry::ma_l, l);
    add(oui::AssignmentRegistry::ma_m, m);
    add(oui::AssignmentRegistry::ma_s, s);
    snap.sha256 = std::string(64, digest);
    snap.retrieved_at_ms = t0;
    snap.ma_l_count = l;
    snap.ma_m_count = m;
    snap.ma_s_count = s;
    return snap;
}

// Joins a store on disk, a clock the test sets and a captured log. The store and the coordinator
// read the same now, so one assignment moves both.
class Coordination : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = corvane::test_support::TempDir::create("corvane-oui-updates");
        ASSERT_TRUE(d) << d.error();
        dir.emplace(std::move(*d));
        auto s = persistence::sqlite::SqliteStore::open_internal(dir->path() / "corvane.db", std::nullopt,
                                                                 [this] { return now; });
        ASSERT_TRUE(s) << s.error().message();
        store.emplace(std::move(*s));
        config.oui_registry = {collector::OuiUpdatePolicy::connected, 24};
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        // Level and message only, without a timestamp, so that whole log texts can be compared.
        sink->set_pattern("%l %v");
        log().sinks().push_back(sink);
        log().set_level(spdlog::level::info);
    }
    // The logger outlives the fixture and the sink writes into lines, so the sink must be taken
    // out before lines is destroyed.
    void TearDown() override { std::erase(log().sinks(), sink); }

    Coordinator coordinator(DownloadFunction download) {
        return Coordinator(std::move(download), [this] { return now; });
    }
    // Connected, no registry yet: an update is due at `now`.
    void connect() { ASSERT_TRUE(store->configure_oui_updates(config.oui_registry, now)); }
    // Polls until the result is recorded; the download runs on its own
    // thread (up to a minute, far past it on a loaded machine).
    void settle(Coordinator& c) {
        // Returns as soon as poll has taken the result; the deadline only keeps a stuck download
        // from hanging the suite. A failed assertion in here leaves this helper, not the calling
        // test.
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             c.running() && std::chrono::steady_clock::now() < until;) {
            ASSERT_TRUE(c.poll(*store));
            if (c.running()) std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(c.running());
    }
    records::OuiUpdateStatus status() { return store->oui_registry_status()->update; }
    // Reads the file from a separate process, which sees only what was committed. A failing query
    // returns its error as text, so the comparison fails and shows the reason. Results end in the
    // newline sqlite3 prints.
    std::string sql(const std::string& query) {
        auto r = corvane::test_support::run_program({"sqlite3", "-readonly", store->path().string(), query});
        return r && r->exit_status == 0 ? r->out : "error: " + (r ? r->err : r.error());
    }
    std::string log_text() {
        log().flush();
        return lines.str();
    }

    std::uint64_t now = t0;
    // Declared before the store so that it is destroyed after it: the database is closed before
    // its directory goes.
    std::optional<corvane::test_support::TempDir> dir;
    std::optional<persistence::sqlite::SqliteStore> store;
    collector::CollectorConfig config;
    std::ostringstream lines;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

TEST_F(Coordination, IsolatedPolicyStartsNothingAndRefusesTheOperator) {
    connect();                                                          // a next attempt is stored...
    config.oui_registry.policy = collector::OuiUpdatePolicy::isolated;  // ...but the live policy forbids it
    int calls = 0;
    auto c = coordinator([&]() -> DownloadResult {
        ++calls;
        return snapshot(1, 0, 0);
    });
    // Comparing the whole status afterwards shows that neither the quiet skip nor the refusal
    // wrote anything.
    const auto before = status();
    ASSERT_TRUE(c.start_if_due(config, *store));
    auto refused = c.start(config, *store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Error: OUI registry updates are disabled by the isolated appliance policy");
    EXPECT_FALSE(c.running());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(log_text(), "");
}

TEST_F(Coordination, ADueSnapshotIsActivatedAndTheNextAttemptFollowsTheInterval) {
    connect();
    ASSERT_EQ(status().next_attempt_at_ms, t0);  // due exactly now: equality admits it
    HeldDownload gate;
    auto c = coordinator(gate.function());
    ASSERT_TRUE(c.start_if_due(config, *store));
    ASSERT_TRUE(c.running());
    // The thread starts at its own pace; without this wait the call count below could still be 0.
    ASSERT_TRUE(gate.wait_called());
    EXPECT_EQ(status().last_attempt_status, "running");
    EXPECT_EQ(status().next_attempt_at_ms, std::nullopt);

    // Still running: polls record nothing, and no second download starts.
    ASSERT_TRUE(c.poll(*store));
    // The stored next attempt is empty now, and running() alone already stops the call.
    ASSERT_TRUE(c.start_if_due(config, *store));
    EXPECT_TRUE(c.running());
    EXPECT_EQ(gate.calls(), 1);

    now = t0 + 5 * minute;
    // The clock has moved five minutes since the start, so the finish time checked below must come
    // from the poll that recorded the result.
    gate.release(snapshot(1000, 200, 34));
    settle(c);
    auto after = status();
    EXPECT_EQ(after.last_attempt_status, "success");
    EXPECT_EQ(after.last_attempt_finished_at_ms, now);
    EXPECT_EQ(after.consecutive_failures, 0u);
    ASSERT_TRUE(after.next_attempt_at_ms);
    // One interval later plus a jitter below min(interval x 180 s, 6 h).
    EXPECT_GE(*after.next_attempt_at_ms, now + 24 * 60 * minute);
    // For 24 hours the jitter term is 24 x 3 = 72 minutes, well below the 6 hour cap, so the next
    // attempt lies between 24 h and 25 h 12 min from now.
    EXPECT_LT(*after.next_attempt_at_ms, now + 24 * 60 * minute + 24 * 3 * minute);
    // 1000 + 200 + 34 assignments, counted in the table itself.
    EXPECT_EQ(sql("SELECT count(*) FROM oui_assignments"), "1234\n");
    // Plain decimal sum, the same words although the scheduler started it.
    EXPECT_EQ(log_text(),
              "info scheduled IEEE registry update started\n"
              "info activated 1234 IEEE assignments from scheduled registry update\n");

    // Not due again before the stored time.
    now = *after.next_attempt_at_ms - 1;
    ASSERT_TRUE(c.start_if_due(config, *store));
    EXPECT_FALSE(c.running());
}

TEST_F(Coordination, FailedDownloadsBackOffAndAreLogged) {
    connect();
    struct Case {
        std::string name;
        DownloadFunction download;
        std::string stored;
    };
    // Both cases run against one store, so the second starts with one failure already counted.
    // Swapping them would leave the waits as they are, since the wait depends on the count and not
    // on the kind of failure.
    std::vector<Case> cases = {
        {"error",
         [] { return DownloadResult(std::unexpected(oui::RegistryError::download_failure("HTTP 503 from host"))); },
         "IEEE registry download failed: HTTP 503 from host"},
        {"throwing", []() -> DownloadResult { throw std::runtime_error("out of memory"); },
         "registry update worker disconnected"},
    };
    // Back-off from the previous failure count: 15 min, then 30 min.
    const std::uint64_t waits[] = {15, 30};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Empties the captured log, so that each case is compared with its own two lines only.
        lines.str("");
        // A new coordinator for each case: the failure count and the next attempt carry over
        // through the store alone.
        auto c = coordinator(cases[i].download);
        ASSERT_TRUE(c.start_if_due(config, *store));
        ASSERT_TRUE(c.running());
        settle(c);
        auto after = status();
        EXPECT_EQ(after.last_attempt_status, "failed");
        EXPECT_EQ(after.last_error_message, cases[i].stored);
        EXPECT_EQ(after.consecutive_failures, i + 1);
        // The first round stores count 1 and a wait of 15 minutes, the second count 2 and 30
        // minutes.
        EXPECT_EQ(after.next_attempt_at_ms, now + waits[i] * minute);
        EXPECT_EQ(log_text(), "info scheduled IEEE registry update started\nwarning IEEE registry update failed: " +
                                  cases[i].stored + "\n");
        // One millisecond early: nothing starts.
        now = *after.next_attempt_at_ms - 1;
        ASSERT_TRUE(c.start_if_due(config, *store));
        EXPECT_FALSE(c.running());
        // Brings the clock to exactly the due time, from which the next case can start.
        now += 1;
    }
}

TEST_F(Coordination, AnOperatorStartWhileOneRunsIsRefusedWithoutTouchingTheStore) {
    HeldDownload gate;
    auto c = coordinator(gate.function());
    ASSERT_TRUE(c.start(config, *store));  // the operator needs no due time
    ASSERT_TRUE(gate.wait_called());
    // The clock is moved on before the second start, so a write by the refused call would show as
    // a changed time in this comparison.
    const auto running = status();
    now += minute;
    auto again = c.start(config, *store);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Error: an OUI registry update is already running");
    EXPECT_EQ(status(), running);
    EXPECT_EQ(gate.calls(), 1);
    gate.release(snapshot(3, 0, 0));
    settle(c);
    EXPECT_EQ(status().last_attempt_status, "success");
}

// Here the coordinator is idle and the refusal comes from the store, as the "observation sink
// error" in front of the message shows. The coordinator's own check gives the same words without
// it.
TEST_F(Coordination, AStoredRunningStatusRefusesTheStart) {
    ASSERT_TRUE(store->mark_oui_update_started(now));
    int calls = 0;
    auto c = coordinator([&]() -> DownloadResult {
        ++calls;
        return snapshot(1, 0, 0);
    });
    auto refused = c.start(config, *store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Error: observation sink error: an OUI registry update is already running");
    EXPECT_FALSE(c.running());
    EXPECT_EQ(calls, 0);
}

TEST_F(Coordination, AFailedActivationKeepsThePreviousRegistry) {
    // The registry that has to survive, marked by digest 'b' and holding two assignments.
    ASSERT_TRUE(store->replace_oui_registry(snapshot(2, 0, 0, 'b')));
    auto broken = snapshot(2, 0, 0, 'c');
    // The download itself succeeds; the repeated prefix makes the store reject the snapshot, which
    // leads poll into its activation branch.
    broken.assignments.push_back(broken.assignments.front());  // one prefix twice
    // Copies broken on the download thread, so it must not be changed before settle returns.
    auto c = coordinator([&] { return DownloadResult(broken); });
    ASSERT_TRUE(c.start(config, *store));
    settle(c);
    auto after = status();
    EXPECT_EQ(after.last_attempt_status, "failed");
    ASSERT_TRUE(after.last_error_message);
    // rfind from position 0 tests for a prefix. The rest of the message is SQLite's own wording
    // and is left open.
    EXPECT_EQ(after.last_error_message->rfind("observation sink error: SQLite error: ", 0), 0u)
        << *after.last_error_message;
    EXPECT_EQ(log_text(), "warning IEEE registry activation failed: " + *after.last_error_message + "\n");
    // The join pairs the one metadata row with each assignment, so digest 'b' and two rows give
    // "b2". A partly applied snapshot would change the letter or the number.
    EXPECT_EQ(sql("SELECT substr(sha256, 1, 1) || count(*) FROM oui_registry_metadata, oui_assignments"), "b2\n");
}

// The coordinator is destroyed while its download is still held back. A destructor that waited for
// the thread would hang here, because the release comes only after the block.
TEST_F(Coordination, ADroppedCoordinatorDoesNotWaitForItsDownload) {
    HeldDownload gate;
    {
        auto c = coordinator(gate.function());
        ASSERT_TRUE(c.start(config, *store));
        ASSERT_TRUE(gate.wait_called());
    }
    // The stop left "running" behind; the next start records it failed.
    EXPECT_EQ(status().last_attempt_status, "running");
    gate.release(snapshot(1, 0, 0));  // the orphaned thread finds nobody listening
    now += minute;
    ASSERT_TRUE(fail_interrupted_update(*store, now));
    auto after = status();
    EXPECT_EQ(after.last_attempt_status, "failed");
    EXPECT_EQ(after.last_attempt_finished_at_ms, now);
    EXPECT_EQ(after.last_error_message, "the previous registry update was interrupted before the daemon stopped");
    EXPECT_EQ(after.consecutive_failures, 1u);
    // Anything but "running" is left alone.
    ASSERT_TRUE(fail_interrupted_update(*store, now + minute));
    // The second call passed a time one minute later, so an update by mistake would show as a new
    // finish time or a second failure.
    EXPECT_EQ(status(), after);
}

}  // namespace
}  // namespace corvane::oui_updates
