// Event fan-out into the delivery queue and the retry schedule, on a
// controlled clock.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/persistence/write/events.hpp"
#include "libs/persistence/write/notifications.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using collector::EventSeverity;
using test_support::sqlite3_cli;
using test_support::TempDir;

// Follows events from insertion to the delivery rows made for each channel, and from there through
// failure, retry and success. The configuration has to be applied before an event is inserted,
// since the channels set at that moment decide which rows appear. Times are passed in as
// arguments, counted from this base in milliseconds, so due times can be checked to the exact
// millisecond. The last test needs no store: it checks how error texts are shortened and stripped.
constexpr std::uint64_t notifications_t0 = 1'700'000'000'000;

struct NotificationsFixture : test_support::StoreFile {
    // Writes through the store's own connection and returns the new event id, which the tests use
    // together with a channel name to address one delivery.
    std::int64_t event(EventSeverity severity, std::int64_t at = static_cast<std::int64_t>(notifications_t0)) {
        json::Object o;
        o.push_back(detail("n", json::Value(1)));
        return insert_event(store.connection(), "scan_failed", severity, at, std::nullopt, std::nullopt,
                            json::Value(std::move(o)))
            .value();
    }
};

// Each argument is a channel's minimum severity; nullopt leaves that channel out of the
// configuration. For email only the threshold is set, and its other settings keep their defaults.
collector::CollectorConfig channels(std::optional<EventSeverity> webhook, std::optional<EventSeverity> email,
                                    std::optional<EventSeverity> telegram) {
    collector::CollectorConfig c;
    if (webhook) c.notifications.webhook = collector::WebhookNotificationConfig{"https://x.invalid/", "t", *webhook};
    if (email) {
        c.notifications.email.emplace();
        c.notifications.email->minimum_severity = *email;
    }
    if (telegram) c.notifications.telegram = collector::TelegramNotificationConfig{"t", "1", *telegram};
    return c;
}

TEST(DeliveryFanOut, EachChannelGetsTheEventsAtOrAboveItsMinimumSeverity) {
    NotificationsFixture f;
    // One channel per minimum severity.
    ASSERT_TRUE(f.store.apply_config(channels(EventSeverity::info, EventSeverity::warning, EventSeverity::critical)));
    // Indexed by the severity's numeric value, so this order must match the enum. Info reaches
    // only the webhook, warning also email, and critical all three.
    const char* expected[3] = {"webhook", "email,webhook", "email,telegram,webhook"};
    for (auto severity : {EventSeverity::info, EventSeverity::warning, EventSeverity::critical}) {
        std::int64_t id = f.event(severity);
        // The inner ORDER BY makes the joined names alphabetical. The filter also covers the
        // starting values: a row with another status, attempt count or due time would drop out of
        // the list and fail the comparison.
        EXPECT_EQ(f.sql(fmt::format("SELECT group_concat(channel) FROM (SELECT channel FROM notification_deliveries"
                                    " WHERE event_id = {} AND status = 'pending' AND attempts = 0"
                                    " AND next_attempt_at_ms = {} ORDER BY channel)",
                                    id, notifications_t0)),
                  expected[static_cast<int>(severity)])
            << collector::event_severity_text(severity);
    }
    // No channel: no delivery.
    ASSERT_TRUE(f.store.apply_config(collector::CollectorConfig{}));
    // A critical event would pass any of the thresholds used above, so the count of 0 comes from
    // the missing channels alone.
    std::int64_t id = f.event(EventSeverity::critical);
    EXPECT_EQ(f.sql(fmt::format("SELECT COUNT(*) FROM notification_deliveries WHERE event_id = {}", id)), "0");
}

TEST(DeliveryQueue, RetriesFollowTheDoublingScheduleAndStopAfterTenAttempts) {
    NotificationsFixture f;
    ASSERT_TRUE(f.store.apply_config(channels(EventSeverity::info, std::nullopt, std::nullopt)));
    // An event written in the past is due at once.
    std::int64_t id = f.event(EventSeverity::info, static_cast<std::int64_t>(notifications_t0 - 5'000));
    auto due = f.store.pending_notifications(notifications_t0, 32).value();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].event.id, id);
    EXPECT_EQ(due[0].channel, "webhook");
    EXPECT_EQ(due[0].attempts, 0u);

    std::uint64_t clock = notifications_t0;
    const std::uint64_t minute = 60'000;
    // Minutes to wait after failures one to nine, doubling each time. The tenth failure has no
    // entry because it ends the retries.
    const std::uint64_t waits[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
    for (std::uint64_t wait : waits) {
        ASSERT_TRUE(f.store.mark_notification_failed(id, "webhook", clock, "timed out"));
        // Checks both sides of the due time. The first failure at t0 makes the row due at t0 +
        // 60,000: nothing is returned at t0 + 59,999, one row at t0 + 60,000. The second failure
        // then counts from that later time, giving t0 + 180,000.
        EXPECT_TRUE(f.store.pending_notifications(clock + wait * minute - 1, 32).value().empty());
        clock += wait * minute;
        ASSERT_EQ(f.store.pending_notifications(clock, 32).value().size(), 1u) << wait;
    }
    ASSERT_TRUE(f.store.mark_notification_failed(id, "webhook", clock, "timed out"));
    EXPECT_EQ(f.sql("SELECT status, attempts, last_error FROM notification_deliveries"), "failed|10|timed out");
    // Asking with a far later time shows that the row has left the queue for good and isn't just
    // waiting longer.
    EXPECT_TRUE(f.store.pending_notifications(UINT64_C(9'000'000'000'000'000), 100).value().empty());
}

TEST(DeliveryQueue, MarksRefuseWhatIsNotPendingAndUnknownChannels) {
    NotificationsFixture f;
    ASSERT_TRUE(f.store.apply_config(channels(EventSeverity::info, EventSeverity::info, std::nullopt)));
    std::int64_t id = f.event(EventSeverity::info);
    ASSERT_TRUE(f.store.mark_notification_delivered(id, "email", notifications_t0 + 7));
    // A successful delivery counts as an attempt too, so attempts goes from 0 to 1 while
    // last_error stays NULL.
    EXPECT_EQ(f.sql("SELECT status, attempts, delivered_at_ms, last_error IS NULL FROM notification_deliveries"
                    " WHERE channel = 'email'"),
              fmt::format("delivered|1|{}|1", notifications_t0 + 7));
    // Two ways of not being pending give the same error: the email row is already delivered, and
    // id + 1 belongs to no event. The webhook row of the real event stays pending for the checks
    // below.
    for (auto r : {f.store.mark_notification_delivered(id, "email", notifications_t0),
                   f.store.mark_notification_failed(id, "email", notifications_t0, "x"),
                   f.store.mark_notification_delivered(id + 1, "webhook", notifications_t0)})
        EXPECT_EQ(r.error().text(), "notification delivery was not pending");
    // Channel names are case-sensitive, and a wrong one gets its own error instead of looking like
    // a missing row.
    EXPECT_EQ(f.store.mark_notification_failed(id, "Email", notifications_t0, "x").error().text(),
              "unsupported notification channel");
    // The time itself fits a signed 64-bit integer, with 807 to spare. Adding the first wait of
    // 60,000 gives 9223372036854835000, which doesn't, so the due time is what gets refused.
    auto too_late = f.store.mark_notification_failed(id, "webhook", UINT64_C(9'223'372'036'854'775'000), "x");
    ASSERT_FALSE(too_late);
    EXPECT_EQ(too_late.error().text(), "value 9223372036854835000 exceeds SQLite INTEGER");
    // The refused mark leaves the row as it was: the attempt isn't counted and the delivery can
    // still be tried.
    EXPECT_EQ(f.sql("SELECT status, attempts FROM notification_deliveries WHERE channel = 'webhook'"), "pending|0");
}

TEST(DeliveryErrors, StoredTextsAreBoundedAndCarryNoAddressOrCredential) {
    EXPECT_EQ(bounded_error(" \t\n"), "notification delivery failed");
    // "é" (2 bytes) straddles the 512-byte mark.
    std::string text = std::string(511, 'a') + "\xc3\xa9" + std::string(87, 'b');
    // The input has 511 + 2 + 87 = 600 bytes. A plain cut at 512 would keep half of the two-byte
    // character and leave invalid UTF-8, so the whole character goes and 511 bytes remain.
    EXPECT_EQ(bounded_error(text), std::string(511, 'a'));
    struct Case {
        const char* in;
        const char* stored;
    };
    // Whole words are dropped and the rest is joined with single spaces. A label can go with its
    // value: "password hunter2" and "Authorization: Bearer abcdefXYZ" vanish entirely, while
    // "unreachable:" stays although the host after it is removed. A text with nothing left gets
    // the general message, so the stored error isn't empty.
    for (const Case& c : std::vector<Case>{
             {"webhook request to https://hooks.example.invalid/abc?token=s3cr3t failed: HTTP status 500",
              "webhook request to failed: HTTP status 500"},
             {"SMTP login failed for admin@example.invalid with password hunter2", "SMTP login failed for with"},
             {"Authorization: Bearer abcdefXYZ rejected", "rejected"},
             {"telegram bot 123456:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw unauthorized", "telegram bot unauthorized"},
             {"SMTP host unreachable: smtp.example.invalid:587", "SMTP host unreachable:"},
             {"   ", "notification delivery failed"},
         }) {
        EXPECT_EQ(stored_delivery_error(c.in), c.stored) << c.in;
    }
}

}  // namespace
}  // namespace corvane::persistence::sqlite
