// The dispatcher against a real store file and a fake transport whose
// deliveries the test holds and releases.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>

#include "libs/persistence/write/events.hpp"
#include "src/notifications/dispatcher.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::notifications {
namespace {

using collector::EventSeverity;
namespace store_ns = persistence::sqlite;

// The base for event times. The store's clock stands at t0 + 1000, so events placed less than a
// second after t0 are already due.
constexpr std::uint64_t t0 = 1'700'000'000'000;

// Holds each delivery until the gate opens; records the event ids it saw.
class FakeTransport {
public:
    // The returned function keeps a pointer to this object and runs on the dispatcher's worker
    // thread. The fake must therefore outlive the dispatcher, which the tests ensure by declaring
    // it first.
    DeliverFunction function() {
        return [this](const DeliveryJob& job) -> Outcome {
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so started() counts deliveries that have begun, not those
            // that have finished.
            started_.push_back(job.pending.event.id);
            changed_.notify_all();
            // Waiting releases the mutex, so the test thread can still read started_ or open the
            // gate. Faults and refusals come after the gate too.
            changed_.wait(lock, [&] { return open_; });
            if (throwing.contains(job.pending.event.id)) throw std::runtime_error("fault");
            if (failing.contains(job.pending.event.id)) return std::unexpected(std::string("endpoint said no"));
            return {};
        };
    }
    // The gate never closes again: the held delivery goes on, and later ones pass without waiting.
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns once the worker is inside a delivery, which the tests need before they act on one in
    // progress. There is no time limit here.
    void wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_.size() >= count; });
    }
    std::vector<std::int64_t> started() {
        const std::lock_guard lock(mutex_);
        return started_;
    }

    // Set before the dispatcher starts.
    std::set<std::int64_t> failing;
    // Event ids whose delivery throws instead of returning an error, which ends the worker; an id
    // in failing gives an ordinary failed outcome.
    std::set<std::int64_t> throwing;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<std::int64_t> started_;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvane::test_support::program_installed("sqlite3"))
            GTEST_SKIP() << "SKIPPED: the sqlite3 CLI is not installed";
        auto dir = corvane::test_support::TempDir::create("corvane-dispatch-test");
        ASSERT_TRUE(dir) << dir.error();
        dir_.emplace(std::move(*dir));
        // The store reads its time from now_ through this fixture, so recorded times can be
        // compared exactly.
        auto store =
            store_ns::SqliteStore::open_internal(dir_->path() / "corvane.db", std::nullopt, [this] { return now_; });
        ASSERT_TRUE(store) << store.error().message();
        store_.emplace(std::move(*store));
        config_.notifications.webhook =
            collector::WebhookNotificationConfig{"https://hook.invalid/", "", EventSeverity::info};
        // Has to come before the first event, because an event gets its delivery rows from the
        // channels configured when it is inserted.
        ASSERT_TRUE(store_->apply_config(config_));
    }

    // One event (with a delivery per configured channel) at `at`.
    std::int64_t event(std::uint64_t at = t0) {
        // Critical events against channels that ask for info, so the severity threshold holds none
        // of them back. A failed insert throws from value() and fails the test.
        return store_ns::insert_event(store_->connection(), "scan_failed", EventSeverity::critical,
                                      static_cast<std::int64_t>(at), std::nullopt, std::nullopt,
                                      json::Value(json::Object{}))
            .value();
    }

    // Reads the store file from a separate process, so it sees what was really committed. Columns
    // come back joined by "|", and a failure gives a text that no expectation matches.
    std::string sql(const std::string& query) {
        const auto result =
            corvane::test_support::run_program({"sqlite3", (dir_->path() / "corvane.db").string(), query});
        if (!result || !result->exited_zero()) return "sqlite3 failed";
        std::string out = result->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Pumps until `done` holds; the bound only guards against a hang.
    void pump_until(NotificationDispatcher& d, const collector::NotificationConfig& settings,
                    const std::function<bool()>& done) {
        // 3,000 rounds of 10 ms give at least 30 seconds. The condition is tested before each
        // turn, so one that already holds pumps nothing; callers therefore ask for a started count
        // as well as an empty in-flight set, which is also empty before the first turn.
        for (int i = 0; i < 3000 && !done(); ++i) {
            const auto pumped = d.pump(*store_, settings);
            ASSERT_TRUE(pumped) << pumped.error().message();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(done());
    }

    std::uint64_t now_ = t0 + 1000;
    std::optional<corvane::test_support::TempDir> dir_;
    // Declared after the directory, so the store is closed before the directory object is
    // destroyed.
    std::optional<store_ns::SqliteStore> store_;
    collector::CollectorConfig config_;
};

TEST_F(DispatcherTest, FortyDueRowsGoOutThirtyTwoPerTurnInDueOrder) {
    collector::NotificationConfig webhook_only;
    webhook_only.webhook = config_.notifications.webhook;
    std::vector<std::int64_t> ids;
    // Due times run backwards: the first event is due at t0 + 40 and the last at t0 + 1. Insertion
    // order and due order thus differ, and the order check at the end can tell them apart.
    for (int i = 0; i < 40; ++i) ids.push_back(event(t0 + static_cast<std::uint64_t>(40 - i)));
    FakeTransport fake;
    auto d = NotificationDispatcher::start_with(fake.function());
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE(d->pump(*store_, webhook_only));
    // With the gate still closed no delivery can finish, so the count shows exactly what one turn
    // handed out.
    EXPECT_EQ(d->in_flight().size(), 32U);
    // A second turn finds the same 32 rows in flight and hands out nothing.
    ASSERT_TRUE(d->pump(*store_, webhook_only));
    EXPECT_EQ(d->in_flight().size(), 32U);
    fake.open();
    // The remaining 8 rows need further turns, which also collect the outcomes of the first 32.
    pump_until(*d, webhook_only, [&] { return fake.started().size() == 40 && d->in_flight().empty(); });
    EXPECT_EQ(sql("SELECT count(*) FROM notification_deliveries WHERE channel = 'webhook' AND status = 'delivered'"),
              "40");
    // Due order: the latest-inserted events are due first.
    const auto started = fake.started();
    ASSERT_EQ(started.size(), 40U);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(started[i], ids[39 - i]);
    EXPECT_TRUE(d->shutdown(*store_));
}

TEST_F(DispatcherTest, ARowOfAChannelMissingFromTheLiveSettingsIsLeftUntouched) {
    auto both = config_;
    // The store knows both channels, so each event gets two rows, but the pump is given
    // config_.notifications, which has the webhook alone.
    both.notifications.telegram = collector::TelegramNotificationConfig{"t", "1", EventSeverity::info};
    ASSERT_TRUE(store_->apply_config(both));
    for (int i = 0; i < 3; ++i) event();
    FakeTransport fake;
    fake.open();
    auto d = NotificationDispatcher::start_with(fake.function());
    ASSERT_TRUE(d);
    pump_until(*d, config_.notifications, [&] { return fake.started().size() == 3 && d->in_flight().empty(); });
    // Still no attempts and the original due time: a skipped row is not counted as a failure and
    // not put off.
    EXPECT_EQ(sql("SELECT group_concat(channel || ':' || status || ':' || attempts || ':' || next_attempt_at_ms) FROM"
                  " (SELECT * FROM notification_deliveries WHERE channel = 'telegram' ORDER BY event_id)"),
              fmt::format("telegram:pending:0:{0},telegram:pending:0:{0},telegram:pending:0:{0}", t0));
    EXPECT_TRUE(d->shutdown(*store_));
}

TEST_F(DispatcherTest, OutcomesAreRecordedWithTheRetrySchedule) {
    const auto good = event();
    const auto bad = event();
    FakeTransport fake;
    fake.failing.insert(bad);
    fake.open();
    auto d = NotificationDispatcher::start_with(fake.function());
    ASSERT_TRUE(d);
    // The clock does not move, so the failed row is not due again and the started count stays at
    // 2.
    pump_until(*d, config_.notifications, [&] { return d->in_flight().empty() && fake.started().size() == 2; });
    EXPECT_EQ(sql(fmt::format("SELECT status, attempts, delivered_at_ms FROM notification_deliveries WHERE event_id = "
                              "{} AND channel = 'webhook'",
                              good)),
              fmt::format("delivered|1|{}", now_));
    // The first retry is due 60 seconds after the failure by the store's clock, not after the
    // event: t0 + 61,000, as now_ is t0 + 1000. The transport's error text is stored as it came.
    EXPECT_EQ(sql(fmt::format("SELECT status, attempts, next_attempt_at_ms, last_error FROM notification_deliveries "
                              "WHERE event_id = {} AND channel = 'webhook'",
                              bad)),
              fmt::format("failed|1|{}|endpoint said no", now_ + 60'000));
    EXPECT_TRUE(d->shutdown(*store_));
}

TEST_F(DispatcherTest, AFullQueueStopsTheTurnAndTheRefusedRowIsNotInFlight) {
    collector::NotificationConfig webhook_only;
    webhook_only.webhook = config_.notifications.webhook;
    // All due at t0 + 500, which leaves room for the two later events to be due ahead of them.
    for (int i = 0; i < 32; ++i) event(t0 + 500);
    FakeTransport fake;
    auto d = NotificationDispatcher::start_with(fake.function());
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->pump(*store_, webhook_only));
    // Without this wait the worker might not have taken its row yet, the queue would still hold
    // all 32, and the first of the new rows would be refused as well.
    fake.wait_started(1);  // one held by the worker, 31 waiting
    // Two rows due earlier than all of those: one fits, the second does not.
    const auto first = event(t0);
    const auto second = event(t0 + 1);
    ASSERT_TRUE(d->pump(*store_, webhook_only));
    // One row held by the worker and 32 in the full queue. The refused row must stay out of the
    // set, or later turns would take it for handed out and never send it.
    EXPECT_EQ(d->in_flight().size(), 33U);
    EXPECT_TRUE(d->in_flight().contains({first, "webhook"}));
    EXPECT_FALSE(d->in_flight().contains({second, "webhook"}));
    fake.open();
    // The refused row is picked up by a later turn once the queue drains, which makes 32 + 2
    // deliveries.
    pump_until(*d, webhook_only, [&] { return fake.started().size() == 34 && d->in_flight().empty(); });
    EXPECT_EQ(sql("SELECT count(*) FROM notification_deliveries WHERE channel = 'webhook' AND status = 'delivered'"),
              "34");
    EXPECT_TRUE(d->shutdown(*store_));
}

TEST_F(DispatcherTest, ARowDeletedWhileInFlightIsLoggedAndTheTurnGoesOn) {
    auto both = config_;
    both.notifications.telegram = collector::TelegramNotificationConfig{"t", "1", EventSeverity::info};
    ASSERT_TRUE(store_->apply_config(both));
    const auto id = event();
    FakeTransport fake;
    auto d = NotificationDispatcher::start_with(fake.function());
    ASSERT_TRUE(d);
    // Hands out both rows of the event; the closed gate keeps both outcomes back until the webhook
    // row is gone.
    ASSERT_TRUE(d->pump(*store_, both.notifications));
    fake.wait_started(1);
    // The webhook channel is switched off: its undelivered rows go.
    auto without_webhook = both;
    without_webhook.notifications.webhook.reset();
    ASSERT_TRUE(store_->apply_config(without_webhook));
    ASSERT_EQ(sql(fmt::format(
                  "SELECT count(*) FROM notification_deliveries WHERE event_id = {} AND channel = 'webhook'", id)),
              "0");
    fake.open();
    // An empty in-flight set shows that the entry of the deleted row is cleared too, although its
    // outcome has no row left to update.
    pump_until(*d, without_webhook.notifications, [&] { return fake.started().size() == 2 && d->in_flight().empty(); });
    // A single line of output: the Telegram row is the one left, and its outcome was recorded
    // despite the missing webhook row.
    EXPECT_EQ(sql(fmt::format("SELECT status FROM notification_deliveries WHERE event_id = {}", id)), "delivered");
    EXPECT_TRUE(d->shutdown(*store_));
}

TEST_F(DispatcherTest, AWorkerThatEndedByAFaultDisconnectsThePump) {
    FakeTransport fake;
    fake.throwing.insert(event());
    fake.open();
    auto d = NotificationDispatcher::start_with(fake.function());
    ASSERT_TRUE(d);
    collector::NotificationConfig webhook_only;
    webhook_only.webhook = config_.notifications.webhook;
    std::optional<AppError> failure;
    // A loop of its own, because pump_until asserts that each turn succeeds and here a failed turn
    // is the awaited result. The first turns may still succeed, until the worker has thrown.
    for (int i = 0; i < 3000 && !failure; ++i) {
        if (auto pumped = d->pump(*store_, webhook_only); !pumped) failure = pumped.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "Error: notification worker disconnected");
    // The row was never marked.
    EXPECT_EQ(sql("SELECT status, attempts FROM notification_deliveries WHERE channel = 'webhook'"), "pending|0");
    // Shutdown has to succeed even though the worker ended long before it.
    EXPECT_TRUE(d->shutdown(*store_));
}

TEST_F(DispatcherTest, ShutdownFinishesTheDeliveryInProgressAndLeavesTheQueuedOnesPending) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(event(t0 + static_cast<std::uint64_t>(i)));
    FakeTransport fake;
    auto d = NotificationDispatcher::start_with(fake.function());
    ASSERT_TRUE(d);
    collector::NotificationConfig webhook_only;
    webhook_only.webhook = config_.notifications.webhook;
    ASSERT_TRUE(d->pump(*store_, webhook_only));
    // Makes sure the first event is being delivered, so that stopping finds one delivery in
    // progress and four queued.
    fake.wait_started(1);
    // Stop has to come before the gate opens; the other way round, the worker could finish the
    // first delivery and start the second before it learns of the stop.
    d->stop();
    fake.open();
    ASSERT_TRUE(d->shutdown(*store_));
    EXPECT_EQ(fake.started(), std::vector<std::int64_t>{ids[0]});
    // The outcome of the delivery in progress is still written during shutdown, while the queued
    // rows keep zero attempts and can be sent after a restart.
    EXPECT_EQ(
        sql("SELECT group_concat(status || ':' || attempts) FROM (SELECT status, attempts FROM notification_deliveries"
            " WHERE channel = 'webhook' ORDER BY event_id)"),
        "delivered:1,pending:0,pending:0,pending:0,pending:0");
    // A stopped dispatcher hands out nothing more.
    const auto again = d->pump(*store_, webhook_only);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "notification worker is no longer available");
}

TEST(DispatcherThread, TheWorkerCarriesItsNameCutTo15Bytes) {
    const auto names = [] {
        std::vector<std::string> found;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            // A thread can end between the listing and the read; its entry is then skipped.
            if (auto comm = corvane::test_support::read_file(task.path() / "comm")) found.push_back(*comm);
        }
        return found;
    };
    // Linux keeps 15 bytes of a thread's name, and the comm file adds a line break, so the text
    // compared has 16.
    const auto count = [&] { return std::ranges::count(names(), std::string("corvane-notific\n")); };
    // Threads that already carry the name are counted first, so the checks look at the difference
    // and not at a fixed number.
    const auto before = count();
    {
        // The inner block ends the dispatcher without a shutdown call, so its destructor alone has
        // to stop and join the worker.
        FakeTransport fake;
        auto d = NotificationDispatcher::start_with(fake.function());
        ASSERT_TRUE(d);
        // The worker names itself first thing; wait for it.
        EXPECT_TRUE(corvane::test_support::poll_until([&] { return count() == before + 1; }, std::chrono::seconds(30),
                                                      std::chrono::milliseconds(1)))
            << count() - before << " workers named";
    }
    // A joined thread's task entry can outlive the join by a moment.
    EXPECT_TRUE(corvane::test_support::poll_until([&] { return count() == before; }, std::chrono::seconds(30),
                                                  std::chrono::milliseconds(1)))
        << count() - before << " workers named after the join";
}

TEST(DeliveryTargets, OnlyConfiguredChannelsGetATarget) {
    collector::NotificationConfig settings;
    settings.telegram = collector::TelegramNotificationConfig{"tok", "-1", EventSeverity::warning};
    // The target carries the token and chat id but not the minimum severity.
    EXPECT_EQ(target_for("telegram", settings), DeliveryTarget(TelegramTarget{"tok", "-1"}));
    EXPECT_FALSE(target_for("email", settings));
    EXPECT_FALSE(target_for("webhook", settings));
    // An unknown channel name gives no target, just like a known one that is not configured.
    EXPECT_FALSE(target_for("pager", settings));
}

}  // namespace
}  // namespace corvane::notifications
