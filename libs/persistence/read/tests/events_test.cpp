/*
 * Checks the reads behind the event log, the scan history and the notification queue. Events and
 * scans are paged downwards by id: a page's next_before_id is the id of its last row, the
 * following request returns only smaller ids, and an absent value ends the walk. The notification
 * test writes deliveries on both sides of the due time and the attempt limit, then checks the due
 * queue and the per-provider counts against the same rows.
 */
#include "libs/persistence/read/events.hpp"

#include <gtest/gtest.h>

#include "libs/persistence/read/notifications.hpp"
#include "libs/persistence/read/tests/support.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

// A null device_id means no restriction by device, not a search for events that lack one.
records::EventFilter filter(std::optional<std::int64_t> device_id, std::optional<std::int64_t> before_id = {}) {
    records::EventFilter f;
    f.device_id = device_id;
    f.before_id = before_id;
    return f;
}

// Values follow from the id: event 3 occurs at 300 and has the details {"n":3}, where the doubled
// braces are fmt escapes for literal ones. The two acknowledgement columns are set together or
// both left NULL.
void add_event(ReadDb& db, std::int64_t id, std::optional<std::int64_t> device, const std::string& kind,
               bool acknowledged = false) {
    db.exec(
        fmt::format("INSERT INTO events (id, kind, severity, occurred_at_ms, device_id, details_json,"
                    " acknowledged_at_ms, acknowledged_by) VALUES ({}, {}, 'info', {}, {}, '{{\"n\":{}}}', {}, {})",
                    id, quoted(kind), 100 * id, device ? std::to_string(*device) : "NULL", id,
                    acknowledged ? "7" : "NULL", acknowledged ? "'admin'" : "NULL"));
}

TEST(ReadEvents, PageKeepsTheLimitAndPointsPastItsLastEvent) {
    ReadDb db;
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01"});
    db.add_device({.id = 2, .mac = "00:10:00:00:00:02", .name = "printer"});
    // Odd ids go to device 1 and even ids to device 2, so device 2 owns 2, 4 and 6. Only event 6
    // is acknowledged.
    for (int i = 1; i <= 6; ++i) add_event(db, i, i % 2 ? 1 : 2, "device_discovered", i == 6);
    add_event(db, 7, std::nullopt, "scan_failed");
    auto& reader = db.reader();

    auto page = reader.events(filter(2), 2);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->events.size(), 2u);
    EXPECT_EQ(page->events[0].id, 6);
    EXPECT_EQ(page->events[1].id, 4);
    EXPECT_EQ(page->next_before_id, 4);
    EXPECT_EQ(page->events[0].device_name, "printer");
    EXPECT_EQ(page->events[0].device_mac_address, "00:10:00:00:00:02");
    EXPECT_EQ(page->events[0].acknowledged_by, "admin");

    // Passing 4 back excludes event 4 itself, so only event 2 is left and the walk ends.
    auto rest = reader.events(filter(2, 4), 2);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->events.size(), 1u);
    EXPECT_EQ(rest->events[0].id, 2);
    EXPECT_FALSE(rest->next_before_id);

    // Exactly `limit` matches: no cursor.
    auto exact = reader.events(filter(2), 3);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->events.size(), 3u);
    EXPECT_FALSE(exact->next_before_id);

    auto open = filter(std::nullopt);
    open.acknowledged = false;
    // Seven events less the acknowledged one leaves six, including the one without a device.
    auto unacknowledged = reader.events(open, 1000);
    ASSERT_TRUE(unacknowledged);
    EXPECT_EQ(unacknowledged->events.size(), 6u);

    // An event without a device must still be returned, with its device fields empty, so the
    // device lookup may not drop the row.
    auto without_device = reader.event(7);
    ASSERT_TRUE(without_device);
    ASSERT_TRUE(*without_device);
    EXPECT_FALSE((*without_device)->device_id);
    EXPECT_FALSE((*without_device)->device_mac_address);
    auto none = reader.event(0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto wrong_kind = filter(std::nullopt);
    // Kinds are compared with exact case. The capital D is refused with an error instead of giving
    // an empty page.
    wrong_kind.kind = "Device_discovered";
    auto refused = reader.events(wrong_kind, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unsupported event kind filter");
}

// Event 1 is valid and event 2 is not, yet no partial page is returned. Only the start of the
// message is pinned.
TEST(ReadEvents, DetailsThatAreNotJsonFailTheWholePage) {
    ReadDb db;
    add_event(db, 1, std::nullopt, "scan_failed");
    db.exec(
        "INSERT INTO events (id, kind, severity, occurred_at_ms, details_json) VALUES (2, 'scan_failed', 'info',"
        " 5, '{not json')");
    auto page = db.reader().events({}, 10);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().text().starts_with("invalid event details in SQLite: ")) << page.error().text();
}

// The two reads order the same runs differently. Run 1 has the lowest id but the latest finish
// time, so it falls off the first page by id and yet leads the recent list.
TEST(ReadScans, PagesByIdAndRecentByFinishTimeWithIssues) {
    ReadDb db;
    for (int i = 1; i <= 26; ++i)
        db.exec(
            fmt::format("INSERT INTO scan_runs (id, interface, collector, status, started_at_ms, finished_at_ms,"
                        " result_count, issue_count) VALUES ({}, 'eth0', 'arp', 'success', 1, {}, 3, 0)",
                        i, i == 1 ? 1000 : 50));
    db.exec(
        "INSERT INTO scan_issues (scan_run_id, target, message) VALUES (25, NULL, 'first'), (25, '198.51.100.2',"
        " 'second')");
    auto& reader = db.reader();
    auto page = reader.scan_page(std::nullopt, 25);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->scans.size(), 25u);
    EXPECT_EQ(page->scans.front().id, 26);
    EXPECT_EQ(page->next_before_id, 2);
    // The page starts at run 26, so index 1 is run 25, the one given issues. Its first issue has a
    // NULL target, which must stay absent.
    ASSERT_EQ(page->scans[1].issues.size(), 2u);
    EXPECT_FALSE(page->scans[1].issues[0].target);
    EXPECT_EQ(page->scans[1].issues[1].message, "second");
    auto last = reader.scan_page(2, 25);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->scans.size(), 1u);
    EXPECT_FALSE(last->next_before_id);

    auto recent = reader.recent_scans(3);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 3u);
    EXPECT_EQ((*recent)[0].id, 1);
    // Runs 2 to 26 all finished at 50, and the tie goes to the higher id.
    EXPECT_EQ((*recent)[1].id, 26);
    EXPECT_EQ((*recent)[2].id, 25);

    // Naming the pair type once lets the second entry be plain braces. Zero and negative cursors
    // are both refused with the cursor message, whatever page size comes with them.
    for (auto [cursor, size] : {std::pair<std::int64_t, std::uint32_t>{0, 30}, {-1, 25}}) {
        auto refused = reader.scan_page(cursor, size);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "scan cursor must be a positive ID");
    }
}

TEST(ReadNotifications, DueDeliveriesAndProviderCountsAroundTheRetryCeiling) {
    ReadDb db;
    add_event(db, 1, std::nullopt, "scan_failed");
    add_event(db, 2, std::nullopt, "scan_failed");
    // Both tables are cleared after the events are added, so rows they already hold cannot change
    // the counts.
    db.exec(
        "DELETE FROM notification_policy; INSERT INTO notification_policy (channel, minimum_severity) VALUES"
        " ('webhook', 'info'), ('email', 'warning');"
        "DELETE FROM notification_deliveries;"
        "INSERT INTO notification_deliveries (event_id, channel, status, attempts, next_attempt_at_ms, last_error)"
        " VALUES (1, 'webhook', 'failed', 9, 500, 'boom'), (1, 'email', 'pending', 0, 500, NULL),"
        " (2, 'webhook', 'failed', 10, 400, 'gave up'), (2, 'email', 'pending', 0, 501, NULL),"
        " (2, 'telegram', 'pending', 0, 1, NULL)");
    auto due = sqlite::read::query_pending_notifications(db.writer(), 500, 10);
    ASSERT_TRUE(due) << due.error().message();
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& p : *due) got.emplace_back(p.event.id, p.channel);
    // At time 500 a delivery due at exactly 500 is included and one due at 501 is not. The webhook
    // delivery with 10 attempts is left out although its time has passed, while 9 attempts still
    // qualify. The earliest due time comes first. Telegram is listed here without a policy row,
    // but does not appear among the providers below.
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{{2, "telegram"}, {1, "email"}, {1, "webhook"}}));
    EXPECT_EQ((*due)[2].attempts, 9u);

    auto providers = db.reader().notification_providers();
    ASSERT_TRUE(providers) << providers.error().message();
    ASSERT_EQ(providers->size(), 2u);
    const auto& email = (*providers)[0];
    const auto& webhook = (*providers)[1];
    EXPECT_EQ(email.provider, "email");
    // Pending counts include the delivery due at 501, so this number is not the number due now.
    EXPECT_EQ(email.pending_deliveries, 2u);
    EXPECT_FALSE(email.last_error);
    EXPECT_EQ(webhook.retrying_deliveries, 1u);
    EXPECT_EQ(webhook.exhausted_deliveries, 1u);
    // The exhausted delivery has the earlier time, 400, but no retry is left for it, so the next
    // retry is 500.
    EXPECT_EQ(webhook.next_retry_at_ms, 500u);
    EXPECT_EQ(webhook.last_error, "boom");
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
