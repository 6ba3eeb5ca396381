/*
 * Checks what the reader returns for device lists, cursor pages, inventory totals and
 * single-device detail. Each test owns its ReadDb, usually filled through add_device,
 * add_assignment, add_tag or raw SQL, so ids and rows are not shared between tests. Results come
 * in layers: the outer value is tested for an error before it is dereferenced, and a device lookup
 * holds an optional inside that. Filter tests are tables of a filter and the ids it should match,
 * while the paging test compares the reader's order with the in-memory comparison from records.
 */
#include "libs/persistence/read/devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "libs/persistence/read/tests/support.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

using records::DeviceListFilter;
using records::DeviceSort;

// This helper and the five below it set one field and leave the others at their defaults, so a
// table row tests a single condition.
DeviceListFilter search(std::string text) {
    DeviceListFilter f;
    f.search = std::move(text);
    return f;
}
DeviceListFilter vendor(std::string text) {
    DeviceListFilter f;
    f.vendor = std::move(text);
    return f;
}
DeviceListFilter tag(std::string text) {
    DeviceListFilter f;
    f.tag = std::move(text);
    return f;
}
DeviceListFilter reachable(bool value) {
    DeviceListFilter f;
    f.reachable = value;
    return f;
}
DeviceListFilter role(records::DeviceRole value) {
    DeviceListFilter f;
    f.role = value;
    return f;
}
DeviceListFilter level(records::MonitoringLevel value) {
    DeviceListFilter f;
    f.monitoring_level = value;
    return f;
}

// Keeps the order of the input, so a caller can compare order as well as membership.
std::vector<std::int64_t> ids_of(const std::vector<records::DeviceSummary>& devices) {
    std::vector<std::int64_t> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    return ids;
}

// About 60 devices with ties in every sort key: duplicate names in different
// letter case, names absent, shared last-seen times, shared vendors (one in
// two spellings), locally administered and multicast MACs, every role.
void seed_inventory(ReadDb& db) {
    // The first two organisations differ only in letter case, so their devices tie on vendor once
    // case is ignored. The 02AA01 row matches a seeded prefix by its text, but that prefix is
    // locally administered.
    db.add_assignment("MA-L", "00AA01", "Acme Networks");
    db.add_assignment("MA-L", "00AA02", "ACME NETWORKS");
    db.add_assignment("MA-L", "00AA03", "Beta Systems");
    db.add_assignment("MA-L", "02AA01", "Local Only");
    const char* roles[] = {"unassigned", "router",  "switch", "access_point", "firewall",
                           "server",     "printer", "client", "iot_device",   "other"};
    // Names and MAC prefixes share the index i % 5, so devices of one prefix family also share a
    // name. The null entry leaves twelve devices unnamed.
    const char* names[] = {"alpha", "Alpha", "bravo", nullptr, "charlie"};
    for (int i = 1; i <= 60; ++i) {
        SeedDevice d;
        d.id = i;
        // Prefix families: two spellings of one vendor, another vendor,
        // a locally administered one, an unknown one.
        const char* prefixes[] = {"00:aa:01", "00:aa:02", "00:aa:03", "02:aa:01", "00:bb:01"};
        // The last byte is i itself, which keeps the MACs unique. For i = 7 the row is
        // 00:aa:03:00:00:07, named bravo, last seen at 3000, not reachable (7 % 3 is 1), with the
        // role client.
        d.mac = fmt::format("{}:00:00:{:02x}", prefixes[i % 5], i);
        if (names[i % 5] != nullptr) d.name = names[i % 5];
        // Only four distinct times, 0 to 3000, so fifteen devices share each one and a page
        // boundary can fall inside a tie.
        d.last_seen_ms = 1000 * static_cast<std::uint64_t>(i % 4);
        d.reachable = i % 3 == 0;
        d.role = roles[i % 10];
        db.add_device(d);
    }
}

// Follows next_cursor from page to page and compares the ids with a list sorted in memory. A
// device skipped or repeated at a boundary, or a query order that differs from comes_before, makes
// the two lists unequal.
TEST(ReadDevicePage, CursorWalkOverEverySortVisitsEachDeviceOnceInPageOrder) {
    ReadDb db;
    seed_inventory(db);
    auto& reader = db.reader();
    // The limit is far above the 60 seeded rows, so this list is complete and can serve as the
    // reference for each case.
    auto all = reader.filtered_devices({}, 1000);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 60u);

    struct Case {
        DeviceSort sort;
        std::optional<bool> reachable;
    };
    // The last case adds a filter to a sort, to show that the cursor and the filter work together:
    // 40 devices are unreachable, giving pages of 25 and 15.
    const Case cases[] = {{DeviceSort::last_seen, {}}, {DeviceSort::name, {}}, {DeviceSort::vendor, {}},
                          {DeviceSort::state, {}},     {DeviceSort::role, {}}, {DeviceSort::vendor, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(records::text(c.sort)));
        std::vector<records::DeviceSummary> expected;
        for (const auto& d : *all)
            if (!c.reachable || d.reachable == *c.reachable) expected.push_back(d);
        // The expected order comes from comes_before, not from the query under test. Changing the
        // sort rule in only one of the two places fails here.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const auto& a, const auto& b) { return records::comes_before(a, b, c.sort); });

        DeviceListFilter filter;
        filter.sort = c.sort;
        filter.reachable = c.reachable;
        std::optional<records::DevicePageCursor> cursor;
        std::vector<std::int64_t> walked;
        // Sixty devices need three pages of 25, 25 and 10. The bound of ten stops a cursor that
        // does not advance from looping without end.
        for (int pages = 0; pages < 10; ++pages) {
            auto page = reader.device_page(filter, cursor, 25);
            ASSERT_TRUE(page) << page.error().message();
            // The total covers the whole filtered set on every page, not just the rows left after
            // the cursor.
            EXPECT_EQ(page->total_matching, expected.size());
            for (const auto& d : page->devices) walked.push_back(d.id);
            cursor = page->next_cursor;
            if (!cursor) break;
            // The cursor has to be the one derived from the last device on the page, so the next
            // page starts right behind it.
            EXPECT_EQ(*cursor, records::cursor_after(page->devices.back(), c.sort));
        }
        EXPECT_EQ(walked, ids_of(expected));
    }
}

// Feeds cursors and page sizes that must be refused and pins the exact message. Where a request is
// wrong in two ways, the message shows which check comes first.
TEST(ReadDevicePage, RefusalsComeBeforeAnySqlInTheirOrder) {
    ReadDb db;
    auto& reader = db.reader();
    DeviceListFilter by_name;
    by_name.sort = DeviceSort::name;
    records::DevicePageCursor last_seen_cursor{DeviceSort::last_seen, std::nullopt, 5, 3};
    records::DevicePageCursor name_cursor{DeviceSort::name, std::string("x"), 5, 3};
    // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer, which is
    // the widest an SQLite INTEGER can hold.
    records::DevicePageCursor late_cursor{DeviceSort::name, std::string("x"), std::uint64_t{1} << 63, 3};
    struct Case {
        std::optional<records::DevicePageCursor> cursor;
        std::uint32_t page_size;
        std::string error;
    };
    // The filter sorts by name throughout. The first row has both a last_seen cursor and the page
    // size 30, and the cursor mismatch is reported. The second row keeps the size 30 with a
    // matching cursor, so the size message appears. The 1025-byte primary value is one byte over
    // the length that the vendor cursor test below expects to work.
    const Case cases[] = {
        {last_seen_cursor, 30, "device cursor does not match the selected sort"},
        {name_cursor, 30, "page size must be 25, 50, or 100 rows"},
        {std::nullopt, 0, "page size must be 25, 50, or 100 rows"},
        {late_cursor, 25, "value 9223372036854775808 exceeds SQLite INTEGER"},
        {records::DevicePageCursor{DeviceSort::name, std::string(1025, 'a'), 5, 3}, 25,
         "device cursor primary value is invalid"},
    };
    for (const auto& c : cases) {
        auto page = reader.device_page(by_name, c.cursor, c.page_size);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().text(), c.error);
    }
}

// A cursor handed out by one page must be accepted by the next, even when its primary value is
// 1024 bytes long. If the length limit were lowered below that, paging by vendor would stop at
// such an organisation.
TEST(ReadDevicePage, VendorCursorCarriesAnOrganisationOfAThousandBytes) {
    ReadDb db;
    const std::string long_name(1024, 'z');
    db.add_assignment("MA-L", "00CC01", long_name);
    // One device more than a page holds, all with the same vendor, so the second page depends on
    // the tie-break and must contain only id 26.
    for (int i = 1; i <= 26; ++i) db.add_device({.id = i, .mac = fmt::format("00:cc:01:00:00:{:02x}", i)});
    DeviceListFilter filter;
    filter.sort = DeviceSort::vendor;
    auto first = db.reader().device_page(filter, std::nullopt, 25);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->next_cursor);
    EXPECT_EQ(first->next_cursor->primary_value, long_name);
    auto second = db.reader().device_page(filter, first->next_cursor, 25);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->devices.size(), 1u);
    EXPECT_EQ(second->devices[0].id, 26);
    EXPECT_FALSE(second->next_cursor);
}

// The two low bits of the first MAC byte decide whether assignments are consulted: 01 marks
// multicast and 02 marks a locally administered address. For other MACs the longest matching
// prefix wins. Device 1 matches prefixes of 6, 7 and 9 hex digits and takes the 9-digit one.
// Device 2 has 1 where that prefix has C, so it falls back to 7 digits.
TEST(ReadDevices, VendorComesFromTheLongestPrefixOfGloballyAdministeredUnicastMacsOnly) {
    ReadDb db;
    db.add_assignment("MA-L", "00AABB", "Acme 24");
    db.add_assignment("MA-M", "00AABBC", "Acme 28");
    db.add_assignment("MA-S", "00AABBCCD", "Acme 36");
    db.add_assignment("MA-L", "02AABB", "Local Org");
    db.add_assignment("MA-L", "01005E", "Multi Org");
    db.add_device({.id = 1, .mac = "00:aa:bb:cc:dd:01"});
    db.add_device({.id = 2, .mac = "00:aa:bb:c1:00:01"});
    db.add_device({.id = 3, .mac = "00:aa:bb:11:00:01"});
    db.add_device({.id = 4, .mac = "02:aa:bb:cc:dd:02"});
    db.add_device({.id = 5, .mac = "01:00:5e:00:00:01"});
    db.add_device({.id = 6, .mac = "03:00:5e:00:00:01"});
    db.add_device({.id = 7, .mac = "00:11:22:33:44:55"});
    auto devices = db.reader().filtered_devices({}, 100);
    ASSERT_TRUE(devices) << devices.error().message();
    std::map<std::int64_t, records::DeviceVendor> by_id;
    for (const auto& d : *devices) by_id[d.id] = d.vendor;
    using V = records::DeviceVendor;
    EXPECT_EQ(by_id[1], (V{"assigned", "Acme 36", "MA-S", "00AABBCCD"}));
    EXPECT_EQ(by_id[2], (V{"assigned", "Acme 28", "MA-M", "00AABBC"}));
    EXPECT_EQ(by_id[3], (V{"assigned", "Acme 24", "MA-L", "00AABB"}));
    // Devices 4 and 5 have assignments for their first six digits, yet no organisation may be
    // shown. Device 6 starts with 03, which sets both bits, and multicast takes precedence.
    EXPECT_EQ(by_id[4], (V{"locally_administered", {}, {}, {}}));
    EXPECT_EQ(by_id[5], (V{"multicast", {}, {}, {}}));
    EXPECT_EQ(by_id[6], (V{"multicast", {}, {}, {}}));
    EXPECT_EQ(by_id[7], (V{"unknown", {}, {}, {}}));

    struct Case {
        DeviceListFilter filter;
        std::vector<std::int64_t> ids;
    };
    // Filters see only the resolved vendor. "local" and "multi" find nothing, although assignments
    // with those words exist and the vendor kinds of devices 4 to 6 contain them. "acme 3" finds
    // only device 1, since the other two resolve to Acme 28 and Acme 24.
    const Case cases[] = {
        {vendor("ACME"), {1, 2, 3}}, {vendor("local"), {}},   {vendor("multi"), {}},
        {search("local org"), {}},   {search("acme 3"), {1}},
    };
    for (const auto& c : cases) {
        auto found = db.reader().filtered_devices(c.filter, 100);
        ASSERT_TRUE(found) << found.error().message();
        auto ids = ids_of(*found);
        // These cases test membership only, so the ids are sorted to make the comparison
        // independent of the default list order.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.filter.search.value_or("") << c.filter.vendor.value_or("");
    }
}

// In SQL LIKE, % and _ are wildcards, but in a search they must stand for themselves. Device 2 is
// the counterexample: "Sale 50xyoff" would match 0%_O if the two characters were not escaped.
TEST(ReadDevices, FiltersMatchTagsAndLiteralWildcards) {
    ReadDb db;
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01", .name = "Sale 50%_off", .address = "198.51.100.7"});
    db.add_device({.id = 2, .mac = "00:10:00:00:00:02", .name = "Sale 50xyoff"});
    db.add_device({.id = 3, .mac = "00:10:00:00:00:03", .name = "under_score"});
    db.add_device({.id = 4, .mac = "00:10:00:00:00:04", .reachable = false, .role = "printer"});
    db.add_tag(3, "rack-a1");
    db.add_tag(4, "Lab");
    struct Case {
        DeviceListFilter filter;
        std::vector<std::int64_t> ids;
    };
    // Text matches ignore letter case and may start in the middle of a value, as CK-A does in
    // rack-a1. A MAC is searched in its colon form, so the same digits without colons find
    // nothing. The eth0 match relies on what add_device stores for device 1, the only one given an
    // address.
    const Case cases[] = {
        {search("0%_O"), {1}},
        {search("%"), {1}},
        {search("_"), {1, 3}},
        {search("CK-A"), {3}},
        {tag("LAB"), {4}},
        {search("00:10:00:00:00:0"), {1, 2, 3, 4}},
        {search("001000000001"), {}},
        {search("51.100.7"), {1}},
        {search("eth0"), {1}},
        {reachable(false), {4}},
        {role(records::DeviceRole::printer), {4}},
        {level(records::MonitoringLevel::critical), {}},
    };
    for (const auto& c : cases) {
        auto found = db.reader().filtered_devices(c.filter, 100);
        ASSERT_TRUE(found) << found.error().message();
        auto ids = ids_of(*found);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.filter.search.value_or("") << c.filter.tag.value_or("");
    }
    // The filter is written as "lab", but the device comes back with the tag as it was stored.
    auto tagged = db.reader().filtered_devices(tag("lab"), 1);
    ASSERT_TRUE(tagged);
    ASSERT_EQ(tagged->size(), 1u);
    EXPECT_EQ(tagged->front().tags, std::vector<std::string>{"Lab"});
}

TEST(ReadDevices, InventoryTotals) {
    ReadDb db;
    auto empty = db.reader().inventory_summary();
    ASSERT_TRUE(empty);
    // Empty tables are not an error: the summary equals a default-constructed one.
    EXPECT_EQ(*empty, records::InventorySummary{});
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01", .role = "router", .level = "critical"});
    db.add_device({.id = 2, .mac = "00:10:00:00:00:02", .reachable = false});
    db.add_device({.id = 3, .mac = "00:10:00:00:00:03", .reachable = false, .role = "server"});
    // Without a state row a device is not counted.
    db.exec("INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES (4, '00:10:00:00:00:04', 1, 1)");
    auto totals = db.reader().inventory_summary();
    ASSERT_TRUE(totals);
    // The leading total is 3 although the devices table now has four rows.
    EXPECT_EQ(*totals, (records::InventorySummary{3, 1, 2, 1, 1, 2}));
}

TEST(ReadDeviceDetail, DeviceWithoutCurrentAddressHasNoneMarkedCurrent) {
    ReadDb db;
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01", .address = "198.51.100.1"});
    db.add_device({.id = 2, .mac = "00:10:00:00:00:02"});
    // These rows are inserted directly, so they add to the address history without becoming a
    // device's current address.
    db.exec(
        "INSERT INTO addresses (device_id, address, address_family, interface, first_seen_ms, last_seen_ms)"
        " VALUES (1, '198.51.100.9', 4, 'eth1', 1, 5000), (1, '198.51.100.8', 4, 'eth1', 1, 5000),"
        " (2, '198.51.100.20', 4, 'eth0', 1, 10)");
    auto detail = db.reader().device(1);
    ASSERT_TRUE(detail) << detail.error().message();
    ASSERT_TRUE(*detail);
    std::vector<std::pair<std::string, bool>> addresses;
    for (const auto& a : (*detail)->addresses) addresses.emplace_back(a.address, a.current);
    // The addresses ending in .9 and .8 share a last-seen time of 5000 and come back by address,
    // not in insertion order. Being current does not move .1 to the front.
    EXPECT_EQ(addresses, (std::vector<std::pair<std::string, bool>>{
                             {"198.51.100.8", false}, {"198.51.100.9", false}, {"198.51.100.1", true}}));
    EXPECT_TRUE((*detail)->current_oids.empty());
    EXPECT_FALSE((*detail)->managed_identity);
    EXPECT_FALSE((*detail)->expected_attachment);

    // Device 2 has one known address but no current one. The only entry must not be promoted to
    // current just because it is alone.
    auto without = db.reader().device(2);
    ASSERT_TRUE(without) << without.error().message();
    ASSERT_TRUE(*without);
    ASSERT_EQ((*without)->addresses.size(), 1u);
    EXPECT_FALSE((*without)->addresses[0].current);
    EXPECT_FALSE((*without)->device.current_address);

    // An unknown id is a successful read with an empty optional, so callers can tell it from a
    // database error.
    auto missing = db.reader().device(99);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
