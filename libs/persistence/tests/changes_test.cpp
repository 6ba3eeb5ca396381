// The operator's changes on a store file, checked with the sqlite3 tool:
// deletion cascades, monitoring levels, identity edits, acknowledgements.

#include <gtest/gtest.h>

#include <string>

#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

// Switches 1 and 3 are LLDP neighbours (conditions on both ports), station 2
// is expected behind switch 1 with an open move event, station 4 behind
// switch 3; device 5 is LLDP-expected behind 3 only.
struct ChangesSite : test_support::StoreFile {
    // The rows are inserted without column lists, so they must match the column count and order of
    // these tables; a schema change there has to be repeated here. The last value of a condition
    // row is the id of its event, or NULL where none was raised: 12 for station 2's outage, 10 for
    // its move, 11 for the lost adjacency on port 1/5.
    ChangesSite() {
        sql("INSERT INTO devices(id, mac_address, first_seen_ms, last_seen_ms, monitoring_level) VALUES"
            " (1, '02:00:00:00:00:01', 1, 1, 'monitored'), (2, '02:00:00:00:00:02', 1, 1, 'critical'),"
            " (3, '02:00:00:00:00:03', 1, 1, 'monitored'), (4, '02:00:00:00:00:04', 1, 1, 'monitored'),"
            " (5, '02:00:00:00:00:05', 1, 1, 'monitored');"
            "INSERT INTO events(id, kind, severity, occurred_at_ms, device_id, details_json) VALUES"
            " (10, 'device_attachment_moved', 'warning', 5, 2, '{}'),"
            " (11, 'lldp_adjacency_lost', 'warning', 5, 1, '{}'),"
            " (12, 'device_unavailable', 'warning', 5, 2, '{}');"
            "INSERT INTO device_availability_conditions VALUES (2, 3, 4, 12), (4, 1, 4, NULL);"
            "INSERT INTO topology_attachment_expectations VALUES"
            " (2, 1, 7, NULL, 'bridge', 1, 2, 2, 2), (4, 3, 9, 10, 'qbridge', 1, 2, 2, 2);"
            "INSERT INTO topology_attachment_move_conditions VALUES (2, 3, 4, NULL, 'bridge', 2, 3, 4, 10);"
            "INSERT INTO topology_lldp_adjacency_expectations VALUES"
            " (1, 5, 3, 'local', 'p5', 'mac', 'c3', 'local', 'p7', 1, 2, 2, 2),"
            " (3, 7, 1, 'local', 'p7', 'mac', 'c1', 'local', 'p5', 1, 2, 2, 2),"
            " (3, 8, 5, 'local', 'p8', 'mac', 'c5', 'local', 'p1', 1, 2, 2, 2);"
            "INSERT INTO topology_lldp_adjacency_conditions VALUES"
            " (1, 5, 'lost', NULL, NULL, NULL, NULL, NULL, 1, 3, 3, 11),"
            " (3, 7, 'lost', NULL, NULL, NULL, NULL, NULL, 1, 3, 3, NULL);");
    }
    // Every condition and expectation row, as "table:key" words.
    std::string conditions() {
        // The number t fixes the order of the tables and k sorts as text within each one, so the
        // result can be compared as a plain string. A table without rows adds no word.
        return sql(
            "SELECT group_concat(k, ' ') FROM (SELECT k FROM ("
            " SELECT 1 AS t, 'avail:' || device_id AS k FROM device_availability_conditions"
            " UNION ALL SELECT 2, 'attach:' || device_id FROM topology_attachment_expectations"
            " UNION ALL SELECT 3, 'move:' || device_id FROM topology_attachment_move_conditions"
            " UNION ALL SELECT 4, 'lldp:' || advertising_device_id || '/' || local_interface_index"
            "  FROM topology_lldp_adjacency_expectations"
            " UNION ALL SELECT 5, 'lldpcond:' || advertising_device_id || '/' || local_interface_index"
            "  FROM topology_lldp_adjacency_conditions) ORDER BY t, k)");
    }
};

// Must list the constructor's rows in exactly the order conditions() gives them: by table, then by
// key.
constexpr const char* everything =
    "avail:2 avail:4 attach:2 attach:4 move:2 lldp:1/5 lldp:3/7 lldp:3/8 lldpcond:1/5 lldpcond:3/7";

TEST(DeviceChanges, DeletingASwitchDropsTheExpectationsBehindItAndKeepsItsEvents) {
    ChangesSite site;
    ASSERT_EQ(site.conditions(), everything);
    // Port 1/5 is switch 1's own row, while 3/7 belongs to switch 3 and merely names switch 1 as
    // its neighbour, so the deletion has to look at both ends. Station 2's availability condition
    // does not depend on the switch and stays.
    auto r = site.store.delete_device(1);
    ASSERT_TRUE(r) << r.error().text();
    // Station 2's expectation (and move condition) rested on switch 1; both
    // LLDP ports facing each other go; 3/8 and station 4 are untouched.
    EXPECT_EQ(site.conditions(), "avail:2 avail:4 attach:4 lldp:3/8");
    // Event 11 belonged to switch 1: its row survives with a NULL device_id, shown as '-'. Events
    // 10 and 12 still point to station 2.
    EXPECT_EQ(
        site.sql(
            "SELECT group_concat(id || ':' || ifnull(device_id, '-'), ' ') FROM (SELECT * FROM events ORDER BY id)"),
        "10:2 11:- 12:2");

    // Deleting the same id again is an error rather than a silent success, and it removes nothing
    // further: 5 devices less 1 leaves 4.
    auto again = site.store.delete_device(1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "device 1 was not found");
    EXPECT_EQ(site.sql("SELECT count(*) FROM devices"), "4");
}

TEST(DeviceChanges, MonitoringLevelObservedEndsTheDevicesConditionsOnBothSides) {
    // left is the conditions() text expected after the change, and stored is the level as the
    // devices table spells it.
    struct Case {
        std::int64_t device;
        records::MonitoringLevel level;
        std::string left;
        std::string stored;
    };
    // Setting switch 3 to observed ends its LLDP rows but leaves station 4's attachment behind it,
    // unlike a deletion. Setting station 2 to observed ends its own availability, attachment and
    // move rows and touches no LLDP port. Going from critical to monitored, or from monitored to
    // critical, removes nothing.
    const Case cases[] = {
        // The neighbour's port towards 3 goes as well as 3's own ports.
        {3, records::MonitoringLevel::observed, "avail:2 avail:4 attach:2 attach:4 move:2", "observed"},
        {2, records::MonitoringLevel::observed, "avail:4 attach:4 lldp:1/5 lldp:3/7 lldp:3/8 lldpcond:1/5 lldpcond:3/7",
         "observed"},
        {2, records::MonitoringLevel::monitored, everything, "monitored"},
        {4, records::MonitoringLevel::critical, everything, "critical"},
    };
    // Each case needs a new site, because a level change removes rows that the next case expects
    // to find.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ChangesSite site;
        auto r = site.store.update_monitoring_level(c.device, c.level);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.level);
        EXPECT_EQ(site.conditions(), c.left);
        EXPECT_EQ(site.sql("SELECT monitoring_level FROM devices WHERE id = " + std::to_string(c.device)), c.stored);
        // Ending a condition does not delete the event it refers to, so all three events remain.
        EXPECT_EQ(site.sql("SELECT count(*) FROM events"), "3");
    }
    ChangesSite site;
    auto unknown = site.store.update_monitoring_level(42, records::MonitoringLevel::observed);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "device 42 was not found");
    EXPECT_EQ(site.conditions(), everything);
}

TEST(DeviceChanges, IdentityEditReplacesTagsAndKeepsTheRoleWhenNoneIsGiven) {
    ChangesSite site;
    // Both tags start with creation time 1, so a later value shows that the tag was written again.
    site.sql(
        "UPDATE devices SET role = 'printer' WHERE id = 2;"
        "INSERT INTO device_tags VALUES (2, 'old', 1), (2, 'keep', 1)");
    site.now = 1'700'000'123'000;

    // notes and role are left unset here: notes is expected to be NULL, shown as '-', while role
    // must keep the stored 'printer'.
    records::DeviceIdentityUpdate update;
    update.display_name = "  Front desk  ";
    update.tags = {"Keep", "new"};
    update.pinned = true;
    auto r = site.store.update_device_identity(2, update);
    ASSERT_TRUE(r) << r.error().text();
    // The returned record carries the trimmed name, the same text that the row holds.
    EXPECT_EQ(r->display_name, "Front desk");
    EXPECT_EQ(site.sql("SELECT display_name || '|' || ifnull(notes, '-') || '|' || pinned || '|' || role"
                       " FROM devices WHERE id = 2"),
              "Front desk|-|1|printer");
    // "Keep" is stored in lower case and gets the new time although 'keep' existed before, so the
    // edit replaces the whole tag set instead of merging it. 'old' is gone because it was not in
    // the update.
    EXPECT_EQ(site.sql("SELECT group_concat(tag || '@' || created_at_ms, ' ') FROM"
                       " (SELECT * FROM device_tags WHERE device_id = 2 ORDER BY tag)"),
              "keep@1700000123000 new@1700000123000");

    update.role = records::DeviceRole::server;
    // An empty tag list means no tags, not unchanged tags; in this it differs from an unset role.
    update.tags.clear();
    ASSERT_TRUE(site.store.update_device_identity(2, update));
    EXPECT_EQ(site.sql("SELECT role FROM devices WHERE id = 2"), "server");
    EXPECT_EQ(site.sql("SELECT count(*) FROM device_tags WHERE device_id = 2"), "0");

    auto unknown = site.store.update_device_identity(42, update);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "device 42 was not found");
}

TEST(EventAcknowledgement, FirstAcknowledgementWinsAndIdentitiesAreChecked) {
    ChangesSite site;
    site.now = 1'700'000'500'000;
    auto first = site.store.acknowledge_event(10, "  alice  ");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(*first);
    // The clock moves on so that an overwrite by the second call would show as 1700000501000
    // instead of 1700000500000.
    site.now += 1000;
    auto second = site.store.acknowledge_event(10, "bob");
    ASSERT_TRUE(second) << second.error().text();
    // A repeated acknowledgement is no error; false tells the caller that the first one was kept.
    EXPECT_FALSE(*second);
    EXPECT_EQ(site.sql("SELECT acknowledged_at_ms || ' ' || acknowledged_by FROM events WHERE id = 10"),
              "1700000500000 alice");

    // An unknown event is reported as an error, which keeps it apart from the false of an event
    // already acknowledged.
    auto unknown = site.store.acknowledge_event(99, "alice");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "event 99 was not found");

    // The values are empty, blank, one byte too long, or hold a character that is not printable: a
    // tab, U+0085 encoded as C2 85, DEL, and FF, which cannot occur in UTF-8. The U+0085 literal
    // is split because a following b would be read as another hex digit of the escape.
    const std::string refused[] = {"",
                                   " \t ",
                                   std::string(129, 'a'),
                                   "a\tb",
                                   "a\xC2\x85"
                                   "b",
                                   "a\x7F",
                                   "\xFF"};
    // Every attempt uses event 11, which must stay unacknowledged: had one of them been recorded,
    // the valid call after the loop would return false.
    for (const auto& identity : refused) {
        SCOPED_TRACE(identity);
        auto r = site.store.acknowledge_event(11, identity);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "acknowledgement identity must be 1-128 printable UTF-8 bytes");
    }
    // The argument is 130 bytes long but 128 once the spaces are trimmed, so the limit applies to
    // the trimmed text.
    auto longest = site.store.acknowledge_event(11, " " + std::string(128, 'x') + " ");
    ASSERT_TRUE(longest) << longest.error().text();
    EXPECT_TRUE(*longest);
    // The name has three characters in four bytes; printable characters outside ASCII are accepted
    // and stored unchanged.
    auto accented = site.store.acknowledge_event(12, "Zoë");
    ASSERT_TRUE(accented && *accented);
    EXPECT_EQ(site.sql("SELECT acknowledged_by FROM events WHERE id = 12"), "Zoë");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
