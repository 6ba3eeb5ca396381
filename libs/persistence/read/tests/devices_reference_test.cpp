// The device list and page held against the reference statement: one SQL text
// for every sort and filter, with the three registry joins on every row and
// a second statement for the total. Random stores are walked page by page to
// the end; every page, cursor and total must be the reference's.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "libs/oui/registry.hpp"
#include "libs/persistence/write/oui.hpp"
#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/devices.hpp"
#include "libs/persistence/read/tests/support.hpp"
#include "libs/records/text.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

using records::DeviceListFilter;
using records::DevicePage;
using records::DevicePageCursor;
using records::DeviceSort;
using sqlite::Connection;
using sqlite::StoreResult;

// The fragments below build on one another and are joined by literal concatenation, so they rely
// on the aliases d, s, a, o36, o28 and o24 set up in REF_FROM. This one turns 00:aa:01:23:40:05
// into 00aa01234005.
#define REF_MAC_HEX "replace(d.mac_address, ':', '')"
// The second hexadecimal digit holds the multicast and locally administered bits as its lowest
// two. Only 0, 4, 8 and C have both clear, so 04:aa:04 may have a vendor while 02:aa:01 and
// 01:00:5e may not.
#define REF_GLOBAL "upper(substr(" REF_MAC_HEX ", 2, 1)) IN ('0', '4', '8', 'C')"
// The longest prefix wins: a MAC starting 00:aa:01:23:4 matches the 36, 28 and 24 bit assignments
// at once and takes the name of the 36 bit one.
#define REF_ORGANIZATION "COALESCE(o36.organization, o28.organization, o24.organization, '')"
// An unnamed device sorts by its MAC address. Names that differ only in ASCII case share a key,
// which leaves their order to the last-seen time and the id.
#define REF_NAME_KEY "lower(COALESCE(d.display_name, d.mac_address))"
// Devices without a usable vendor get an empty key rather than NULL, so they sort first and can
// still be compared with a cursor value.
#define REF_VENDOR_KEY "lower(CASE WHEN " REF_GLOBAL " THEN " REF_ORGANIZATION " ELSE '' END)"
// The inner join on device_state leaves out a device without a state row, while the left joins
// keep devices that lack an address or an assignment. Prefix lengths of 9, 7 and 6 digits are 36,
// 28 and 24 bits, and upper() is needed because the registry prefixes are stored in capitals.
#define REF_FROM                                                                                            \
    " FROM devices d JOIN device_state s ON s.device_id = d.id"                                             \
    " LEFT JOIN addresses a ON a.id = s.current_address_id"                                                 \
    " LEFT JOIN oui_assignments o36 ON o36.prefix_bits = 36 AND o36.prefix_hex = upper(substr(" REF_MAC_HEX \
    ", 1, 9))"                                                                                              \
    " LEFT JOIN oui_assignments o28 ON o28.prefix_bits = 28 AND o28.prefix_hex = upper(substr(" REF_MAC_HEX \
    ", 1, 7))"                                                                                              \
    " LEFT JOIN oui_assignments o24 ON o24.prefix_bits = 24 AND o24.prefix_hex = upper(substr(" REF_MAC_HEX ", 1, 6))"
// Parameters 1 to 6 each switch their condition off when NULL, so one statement serves every
// combination. Search and vendor are substring patterns against lowered columns, whereas the tag,
// state, level and role must be equal. The vendor name counts only for a globally administered
// MAC, so a hidden name cannot be found by searching.
#define REF_WHERE                                                                                             \
    " WHERE (?1 IS NULL OR lower(COALESCE(d.display_name, '')) LIKE ?1 ESCAPE '\\'"                           \
    " OR lower(d.mac_address) LIKE ?1 ESCAPE '\\' OR lower(COALESCE(a.address, '')) LIKE ?1 ESCAPE '\\'"      \
    " OR lower(COALESCE(a.interface, '')) LIKE ?1 ESCAPE '\\'"                                                \
    " OR (" REF_GLOBAL " AND lower(" REF_ORGANIZATION                                                         \
    ") LIKE ?1 ESCAPE '\\')"                                                                                  \
    " OR EXISTS (SELECT 1 FROM device_tags t WHERE t.device_id = d.id AND lower(t.tag) LIKE ?1 ESCAPE '\\'))" \
    " AND (?2 IS NULL OR EXISTS (SELECT 1 FROM device_tags t WHERE t.device_id = d.id AND t.tag = ?2))"       \
    " AND (?3 IS NULL OR (" REF_GLOBAL " AND lower(" REF_ORGANIZATION                                         \
    ") LIKE ?3 ESCAPE '\\'))"                                                                                 \
    " AND (?4 IS NULL OR s.reachable = ?4) AND (?5 IS NULL OR d.monitoring_level = ?5)"                       \
    " AND (?6 IS NULL OR d.role = ?6)"
// For a sort that is not selected its CASE is NULL on every row, so the term ties and has no
// effect. The last-seen sort matches none of the four and falls through to the tail. The id comes
// last to make the order total, without which a cursor could skip or repeat devices.
#define REF_ORDER                                                                                             \
    " ORDER BY CASE WHEN ?7 = 'name' THEN " REF_NAME_KEY " END, CASE WHEN ?7 = 'vendor' THEN " REF_VENDOR_KEY \
    " END, CASE WHEN ?7 = 'state' THEN s.reachable END DESC, CASE WHEN ?7 = 'role' THEN d.role END,"          \
    " s.last_seen_ms DESC, d.id"
// These fifteen columns, 0 to 14, are read by position in device_summary_from_row. The page
// statement appends its two sort keys after them as 15 and 16, so a column added here moves both.
#define REF_COLUMNS                                                                                      \
    "SELECT d.id, d.mac_address, d.display_name, a.address, a.interface, s.reachable, s.snmp_available," \
    " s.last_seen_ms, s.scan_status, COALESCE(o36.organization, o28.organization, o24.organization),"    \
    " COALESCE(o36.registry, o28.registry, o24.registry), COALESCE(o36.prefix_hex, o28.prefix_hex, "     \
    "o24.prefix_hex), d.pinned, d.monitoring_level, d.role"
// The common tail of the order, as a strict comparison. After a cursor at time 2000 and id 120, id
// 121 at 2000 and any device at 1000 qualify, but 120 itself does not.
#define REF_AFTER_TIME "(s.last_seen_ms < ?11 OR (s.last_seen_ms = ?11 AND d.id > ?8))"

// Parameter 8 is the row limit here but the cursor's id in the page statement; only 1 to 7 mean
// the same in both.
constexpr std::string_view reference_list_sql = REF_COLUMNS REF_FROM REF_WHERE REF_ORDER " LIMIT ?8";
// With ?8 NULL there is no cursor and every matching row qualifies. Otherwise the CASE picks the
// comparison that mirrors the ORDER BY of the same sort. The state branch uses less-than because
// reachable is sorted descending, so online devices come first.
constexpr std::string_view reference_page_sql =
    REF_COLUMNS ", " REF_NAME_KEY ", " REF_VENDOR_KEY REF_FROM REF_WHERE
                " AND (?8 IS NULL OR CASE ?7"
                " WHEN 'name' THEN " REF_NAME_KEY " > ?9 OR (" REF_NAME_KEY " = ?9 AND " REF_AFTER_TIME
                ")"
                " WHEN 'vendor' THEN " REF_VENDOR_KEY " > ?9 OR (" REF_VENDOR_KEY " = ?9 AND " REF_AFTER_TIME
                ")"
                " WHEN 'state' THEN s.reachable < ?10 OR (s.reachable = ?10 AND " REF_AFTER_TIME
                ")"
                " WHEN 'role' THEN d.role > ?9 OR (d.role = ?9 AND " REF_AFTER_TIME
                ")"
                " ELSE " REF_AFTER_TIME " END)" REF_ORDER " LIMIT ?12";
// It has no ORDER BY and hence no parameter 7, which is why the binder can leave the sort out.
constexpr std::string_view reference_count_sql = "SELECT COUNT(*)" REF_FROM REF_WHERE;

// Binds parameters 1 to 6, and 7 on request, for all three reference statements. It expects a
// filter that has already been validated; callers bind whatever follows.
StoreResult<void> bind_reference_filter(sqlite::Statement& s, const DeviceListFilter& f, bool with_sort) {
    // Both patterns are held at function scope because the views bound below point into them; a
    // temporary would be gone before the bind call finished with it.
    std::optional<std::string> search;
    std::optional<std::string> vendor;
    if (f.search) search = records::sql_contains_pattern(*f.search);
    if (f.vendor) vendor = records::sql_contains_pattern(*f.vendor);
    CORVANE_TRY_VOID(s.bind_optional(1, std::optional<std::string_view>(search)));
    CORVANE_TRY_VOID(s.bind_optional(2, std::optional<std::string_view>(f.tag)));
    CORVANE_TRY_VOID(s.bind_optional(3, std::optional<std::string_view>(vendor)));
    // Three cases have to stay apart: no filter binds NULL, a filter for unreachable devices binds
    // 0, and one for reachable devices binds 1.
    CORVANE_TRY_VOID(
        s.bind_optional(4, f.reachable ? std::optional<std::int64_t>(*f.reachable ? 1 : 0) : std::nullopt));
    CORVANE_TRY_VOID(s.bind_optional(
        5, f.monitoring_level ? std::optional<std::string_view>(records::text(*f.monitoring_level)) : std::nullopt));
    CORVANE_TRY_VOID(
        s.bind_optional(6, f.role ? std::optional<std::string_view>(records::text(*f.role)) : std::nullopt));
    if (with_sort) CORVANE_TRY_VOID(s.bind(7, records::text(f.sort)));
    return {};
}

// Answers like filtered_devices, without a cursor or a total. Every later step uses the validated
// copy of the filter, never the caller's own, so both sides work from the same checked values.
StoreResult<std::vector<records::DeviceSummary>> reference_list(Connection& db, const DeviceListFilter& filter,
                                                                std::uint32_t limit) {
    auto valid = filter.validated();
    if (!valid) return std::unexpected(sqlite::read::from_records(valid.error()));
    CORVANE_TRY(sqlite::Statement * s, db.prepare(reference_list_sql));
    sqlite::read::Stepping step(s);
    CORVANE_TRY_VOID(bind_reference_filter(*s, *valid, true));
    CORVANE_TRY_VOID(s->bind(8, static_cast<std::int64_t>(sqlite::read::clamp_limit(limit, 1000))));
    std::vector<records::DeviceSummary> out;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        CORVANE_TRY(auto device, sqlite::read::device_summary_from_row(*s));
        out.push_back(std::move(device));
    }
    // Tags take one query per device after the rows are collected. Joining them into the list
    // would repeat a device once for each of its tags and upset the limit.
    for (auto& d : out) {
        CORVANE_TRY(d.tags, sqlite::read::query_device_tags(db, d.id));
    }
    return out;
}

// Builds a page in three stages: the rows after the cursor, the next cursor from the last row
// kept, then the total. Filter, cursor and page size are checked in that order, which decides the
// error reported when several are wrong.
StoreResult<DevicePage> reference_page(Connection& db, const DeviceListFilter& filter,
                                       const std::optional<DevicePageCursor>& cursor, std::uint32_t page_size) {
    auto valid = filter.validated();
    if (!valid) return std::unexpected(sqlite::read::from_records(valid.error()));
    std::optional<DevicePageCursor> after;
    if (cursor) {
        // A cursor is checked against the sort now in force, since a position in one order means
        // nothing in another.
        auto checked = cursor->validated(valid->sort);
        if (!checked) return std::unexpected(sqlite::read::from_records(checked.error()));
        after = *checked;
    }
    CORVANE_TRY_VOID(sqlite::read::check_page_size(page_size));
    DevicePage page;
    // Runs parallel to page.devices. The keys come from SQL so that a cursor carries exactly the
    // value the next statement will compare, with no second version of the folding in C++.
    std::vector<std::pair<std::string, std::string>> keys;
    {
        CORVANE_TRY(sqlite::Statement * s, db.prepare(reference_page_sql));
        sqlite::read::Stepping step(s);
        CORVANE_TRY_VOID(bind_reference_filter(*s, *valid, true));
        CORVANE_TRY_VOID(s->bind_optional(8, after ? std::optional<std::int64_t>(after->id) : std::nullopt));
        CORVANE_TRY_VOID(s->bind_optional(
            9, after && after->primary_value ? std::optional<std::string_view>(*after->primary_value) : std::nullopt));
        // The state sort compares an integer column, so its cursor text "0" or "1" is passed as a
        // number in ?10. A name key that happens to be "1" sets it as well, harmlessly, because
        // only the state branch reads ?10.
        std::optional<std::int64_t> number;
        if (after && (after->primary_value == "0" || after->primary_value == "1"))
            number = *after->primary_value == "1" ? 1 : 0;
        CORVANE_TRY_VOID(s->bind_optional(10, number));
        // Without a cursor the 0 is never looked at, since a NULL ?8 already accepts every row.
        CORVANE_TRY_VOID(s->bind_u64(11, after ? after->last_seen_ms : 0));
        // Asks for one row more than the page holds: for 25 it binds 26, and a 26th row proves
        // that another page exists. Widening before the addition keeps the largest page size from
        // wrapping to 0.
        CORVANE_TRY_VOID(s->bind(12, static_cast<std::int64_t>(page_size) + 1));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            CORVANE_TRY(auto device, sqlite::read::device_summary_from_row(*s));
            CORVANE_TRY(auto name_key, s->column_text(15, "name key"));
            CORVANE_TRY(auto vendor_key, s->column_text(16, "vendor key"));
            page.devices.push_back(std::move(device));
            keys.emplace_back(std::move(name_key), std::move(vendor_key));
        }
    }
    // An exactly full last page brings no extra row, so it gets no cursor and the walk ends
    // without an empty page.
    if (page.devices.size() > page_size) {
        // Drops the extra row from devices only. The keys vector keeps its own extra entry, so the
        // last kept key is at page_size - 1 and not at back().
        page.devices.resize(page_size);
        const auto& last = page.devices.back();
        DevicePageCursor next{valid->sort, std::nullopt, last.last_seen_ms, last.id};
        switch (valid->sort) {
            case DeviceSort::last_seen: break;
            case DeviceSort::name: next.primary_value = keys[page_size - 1].first; break;
            case DeviceSort::vendor: next.primary_value = keys[page_size - 1].second; break;
            case DeviceSort::state: next.primary_value = last.reachable ? "1" : "0"; break;
            case DeviceSort::role: next.primary_value = std::string(records::text(last.role)); break;
        }
        page.next_cursor = next;
    }
    for (auto& d : page.devices) {
        CORVANE_TRY(d.tags, sqlite::read::query_device_tags(db, d.id));
    }
    // The total counts every match of the filter and ignores the cursor, so it is the same on each
    // page of an unchanged store.
    CORVANE_TRY(sqlite::Statement * s, db.prepare(reference_count_sql));
    sqlite::read::Stepping step(s);
    CORVANE_TRY_VOID(bind_reference_filter(*s, *valid, false));
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::unexpected(sqlite::database_error("Query returned no rows"));
    CORVANE_TRY(page.total_matching, s->column_u64(0, "device result count"));
    return page;
}

// Opens a second, read-only connection on the same file, so the reference sees committed rows but
// nothing the reader may hold in memory. It throws on failure because googletest's ASSERT macros
// cannot be used in a function that returns a value.
Connection reference_connection(const ReadDb& db) {
    auto connection = Connection::open(db.path(), sqlite::OpenMode::read_only);
    if (!connection) throw std::runtime_error(connection.error().message());
    return std::move(*connection);
}

constexpr DeviceSort all_sorts[] = {DeviceSort::last_seen, DeviceSort::name, DeviceSort::vendor, DeviceSort::state,
                                    DeviceSort::role};

// Walks every page of `filter` on the reader and on the reference, side by
// side, and checks they agree; returns the ids walked.
std::vector<std::int64_t> walk_both(ReadDb& db, Connection& reference, const DeviceListFilter& filter,
                                    std::uint32_t page_size) {
    std::vector<std::int64_t> walked;
    std::optional<DevicePageCursor> cursor;
    // The bound stops a walk whose cursor never runs out, which would otherwise hang the test.
    for (int pages = 0; pages < 1000; ++pages) {
        auto fast = db.reader().device_page(filter, cursor, page_size);
        auto slow = reference_page(reference, filter, cursor, page_size);
        EXPECT_EQ(fast.has_value(), slow.has_value());
        if (!fast || !slow) {
            // Failing together is agreement as long as the messages match; a failure on one side
            // alone is reported with the message of the side that failed.
            if (!fast && !slow) {
                EXPECT_EQ(fast.error().message(), slow.error().message());
            } else {
                ADD_FAILURE() << (fast ? slow.error().message() : fast.error().message());
            }
            break;
        }
        EXPECT_EQ(*fast, *slow) << "page " << pages;
        // Stops at the first difference, since the pages after it would start from a doubtful
        // cursor and only repeat the failure.
        if (*fast != *slow) break;
        for (const auto& d : fast->devices) walked.push_back(d.id);
        // The reader's cursor drives both sides. The page comparison above has already shown it
        // equal to the reference's.
        cursor = fast->next_cursor;
        if (!cursor) break;
    }
    return walked;
}

struct Registry {
    std::string registry;
    // Capital hexadecimal without colons, its length fixed by the registry: 6 digits for MA-L, 7
    // for MA-M and 9 for MA-S.
    std::string prefix;
    std::string organization;
};

// Nested assignments (MA-S inside MA-M inside MA-L), names equal but for
// case, wildcard characters, and prefixes under locally administered and
// multicast first octets that must never be shown.
const std::vector<Registry> reference_registry = {
    {"MA-L", "00AA01", "Acme Networks"},
    {"MA-M", "00AA012", "ACME NETWORKS"},
    {"MA-S", "00AA01234", "acme networks"},
    {"MA-L", "00AA02", "Beta 50%_off"},
    {"MA-M", "00AA02F", "Gamma"},
    {"MA-L", "00AA03", "gamma"},
    {"MA-S", "00AA03ABC", "Zeta Alpha"},
    {"MA-L", "04AA04", "Delta"},
    {"MA-L", "02AA01", "Local Org"},
    {"MA-L", "01005E", "Multi Org"},
    {"MA-L", "0CAA05",
     "\xC3\x89"
     "cole Acme"},
};

// Fills a store from the generator alone, so a seed always gives the same devices. Adding,
// removing or reordering a draw changes everything drawn after it, including the data of every
// existing seed.
void seed_random(ReadDb& db, std::mt19937& random, int devices) {
    // One transaction: the same rows, without a wait on the disk for each.
    db.exec("BEGIN");
    for (const auto& r : reference_registry) db.add_assignment(r.registry, r.prefix, r.organization);
    // Uses the remainder of the raw output because the standard fixes the sequence of mt19937 but
    // not the algorithm of uniform_int_distribution, which may differ between libraries. n must
    // not be 0.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Prefixes as colon-separated MAC starts, each with room for the rest.
    const char* macs[] = {"00:aa:01:23:4",  // under the MA-S
                          "00:aa:01:2",     // under the MA-M
                          "00:aa:01:f",     // MA-L only
                          "00:aa:02:f",    "00:aa:03:ab:c", "04:aa:04:0", "0c:aa:05:1",
                          "00:bb:00:0",   // unknown
                          "02:aa:01:0",   // locally administered
                          "01:00:5e:0",   // multicast
                          "03:aa:01:0"};  // both bits
    // A null entry leaves the name unset so that the MAC becomes the sort key; the three spellings
    // of alpha produce equal keys.
    const char* names[] = {nullptr, nullptr, "alpha", "Alpha", "ALPHA", "bravo", "host-1", "acme", "Zeta"};
    const char* roles[] = {"unassigned", "router",  "switch", "access_point", "firewall",
                           "server",     "printer", "client", "iot_device",   "other"};
    const char* levels[] = {"observed", "monitored", "critical"};
    const char* tags[] = {"rack-a1", "lab", "Lab-2", "core"};
    for (int i = 1; i <= devices; ++i) {
        std::string mac = macs[pick(std::size(macs))];
        // The remaining hexadecimal digits spell the id, keeping the colons.
        std::size_t needed = 0;
        // In a 17 character MAC every position with remainder 2 modulo 3 is a colon. A 13
        // character start therefore lacks three digits, and a 10 character start lacks five.
        for (std::size_t at = mac.size(); at < 17; ++at) needed += at % 3 == 2 ? 0 : 1;
        // Id 5 after 00:aa:01:23:4 becomes 005 and completes 00:aa:01:23:40:05. The id keeps
        // addresses distinct, provided it fits: with three digits free, ids above 4095 would lose
        // their last digit.
        const std::string digits = fmt::format("{:0{}x}", i, needed);
        for (std::size_t at = mac.size(), k = 0; at < 17; ++at) mac.push_back(at % 3 == 2 ? ':' : digits[k++]);
        SeedDevice d;
        d.id = i;
        d.mac = mac;
        if (const char* name = names[pick(std::size(names))]) d.name = name;
        // Only three times occur, so many devices tie and the order often comes down to the id.
        d.last_seen_ms = 1000 * (1 + pick(3));
        d.reachable = pick(2) == 0;
        d.role = roles[pick(std::size(roles))];
        d.level = levels[pick(std::size(levels))];
        if (pick(3) != 0) d.address = fmt::format("198.51.100.{}", i % 250);
        if (pick(15) == 0) {
            // No state row: never listed nor counted.
            db.exec(
                fmt::format("INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES ({}, {}, 1, 1)",
                            i, read::test_support::quoted(mac)));
            continue;
        }
        db.add_device(d);
        // Two of the six outcomes lie beyond the four tags and leave the device without one.
        const std::size_t tag = pick(6);
        if (tag < std::size(tags)) db.add_tag(i, tags[tag]);
    }
    // Other connections see none of these rows before the commit, so the reference must be queried
    // after it.
    db.exec("COMMIT");
}

std::vector<DeviceListFilter> filters_for(DeviceSort sort) {
    std::vector<DeviceListFilter> out;
    // Applies the change at once and stores the finished filter, which is why the lambdas may
    // capture a loop variable by reference.
    auto add = [&](auto&& change) {
        DeviceListFilter f;
        f.sort = sort;
        change(f);
        out.push_back(f);
    };
    add([](DeviceListFilter&) {});
    // The pair %_ must be matched literally, as in "Beta 50%_off", and not as wildcards. The word
    // local occurs only in the name assigned to a locally administered prefix, so finding it would
    // expose a name that has to stay hidden.
    for (const char* text : {"acme", "ALPHA", "zzz", "00:AA:0", "%_", "rack", "\xC3\x89", "local", "198.51.100.1"})
        add([&](DeviceListFilter& f) { f.search = text; });
    add([](DeviceListFilter& f) { f.tag = "LAB"; });
    for (const char* text : {"acme", "gamma", "multi", "nothing"}) add([&](DeviceListFilter& f) { f.vendor = text; });
    add([](DeviceListFilter& f) { f.reachable = false; });
    add([](DeviceListFilter& f) { f.role = records::DeviceRole::router; });
    add([](DeviceListFilter& f) { f.monitoring_level = records::MonitoringLevel::critical; });
    add([](DeviceListFilter& f) {
        f.search = "a";
        f.reachable = true;
        f.vendor = "acme";
    });
    return out;
}

// Each seed's store with each sort is a case of its own (the store is made
// again for each: the seed makes it the same).
class RandomStores : public testing::TestWithParam<std::tuple<unsigned, DeviceSort>> {};

TEST_P(RandomStores, EverySortAndFilterWalkedToTheEnd) {
    const auto [seed, sort] = GetParam();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    ReadDb db;
    std::mt19937 random(seed);
    // Seeds 1, 2 and 3 give 210, 240 and 270 devices, enough for several pages at either page size
    // when no filter is set.
    seed_random(db, random, 180 + static_cast<int>(seed) * 30);
    Connection reference = reference_connection(db);
    for (const auto& filter : filters_for(sort)) {
        SCOPED_TRACE(fmt::format("sort {} search {} tag {} vendor {}", records::text(sort), filter.search.value_or("-"),
                                 filter.tag.value_or("-"), filter.vendor.value_or("-")));
        for (std::uint32_t page_size : {25u, 100u}) walk_both(db, reference, filter, page_size);
        // Covers a limit of zero, one that cuts the list short, and one larger than any of these
        // stores.
        for (std::uint32_t limit : {0u, 7u, 1000u}) {
            auto fast = db.reader().filtered_devices(filter, limit);
            auto slow = reference_list(reference, filter, limit);
            ASSERT_TRUE(fast && slow);
            EXPECT_EQ(*fast, *slow) << "limit " << limit;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DevicePagesAgainstReference, RandomStores,
                         testing::Combine(testing::Values(1u, 2u, 3u), testing::ValuesIn(all_sorts)),
                         [](const testing::TestParamInfo<std::tuple<unsigned, DeviceSort>>& info) {
                             // The sort's text becomes part of a test name, so it may contain only
                             // letters, digits and underscores.
                             return fmt::format("seed{}_{}", std::get<0>(info.param),
                                                records::text(std::get<1>(info.param)));
                         });

TEST(DevicePagesAgainstReference, RegistryReplacedUnderAnOpenReaderIsSeenAtOnce) {
    ReadDb db;
    db.add_assignment("MA-L", "00AA01", "First Vendor");
    for (int i = 1; i <= 30; ++i) db.add_device({.id = i, .mac = fmt::format("00:aa:01:00:00:{:02x}", i)});
    Connection reference = reference_connection(db);
    DeviceListFilter filter;
    filter.sort = DeviceSort::vendor;
    filter.search = "second";
    // Nothing matches "second" yet. Walking now lets the reader answer from the old registry
    // first, so that anything it keeps would be out of date after the update.
    walk_both(db, reference, filter, 25);
    db.exec("UPDATE oui_assignments SET organization = 'Second Vendor'");
    auto found = db.reader().device_page(filter, std::nullopt, 25);
    ASSERT_TRUE(found) << found.error().message();
    // All 30 devices share the prefix 00AA01, so the single changed name has to bring every one of
    // them into the result.
    EXPECT_EQ(found->total_matching, 30u);
    walk_both(db, reference, filter, 25);
}

// A registry whose names hold tabs and line breaks, taken in through the
// parser: every sort walks all 150 devices to the end, each cursor the store
// built accepted back.
TEST(DevicePagesAgainstReference, CursorWalkOverNamesThatHeldControlCharacters) {
    ReadDb db;
    const std::string csv =
        "Registry,Assignment,Organization Name,Organization Address\n"
        "MA-L,00AA01,Acme\tNetworks,Somewhere\n"
        "MA-L,00AA02,\"Beta\r\nSystems\",\"Two\nLines\"\n"
        "MA-L,00AA03,\"Gamma\x1b[0m Corp\",\n";
    const oui::RegistryFile files[] = {{oui::AssignmentRegistry::ma_l, csv}};
    auto snapshot = oui::snapshot_from_csvs(1, files, false);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    auto replaced = sqlite::replace_oui_registry(db.writer(), *snapshot, 2);
    ASSERT_TRUE(replaced) << replaced.error().message();
    // Spreads the devices evenly over three vendors and two times, one of them 0, so vendor and
    // time ties run across page boundaries. Device 150 gets 00:aa:01:00:00:96.
    for (int i = 1; i <= 150; ++i) {
        db.add_device({.id = i,
                       .mac = fmt::format("00:aa:0{}:00:{:02x}:{:02x}", 1 + i % 3, i / 256, i % 256),
                       .last_seen_ms = static_cast<std::uint64_t>(1000 * (i % 2)),
                       .reachable = i % 4 == 0});
    }
    Connection reference = reference_connection(db);
    for (DeviceSort sort : all_sorts) {
        SCOPED_TRACE(std::string(records::text(sort)));
        DeviceListFilter filter;
        filter.sort = sort;
        // 150 devices at 25 a page make exactly six full pages, so the sixth must come without a
        // cursor.
        auto walked = walk_both(db, reference, filter, 25);
        // Each sort walks in its own order, so the ids are sorted before the ends are checked; the
        // first and last then have to be 1 and 150.
        std::sort(walked.begin(), walked.end());
        ASSERT_EQ(walked.size(), 150u);
        EXPECT_EQ(walked.front(), 1);
        EXPECT_EQ(walked.back(), 150);
    }
    auto first = db.reader().filtered_devices({}, 1000);
    ASSERT_TRUE(first);
    std::set<std::string> vendors;
    // A device without a vendor would add an empty string to the set and fail the comparison
    // below.
    for (const auto& d : *first) vendors.insert(d.vendor.name.value_or(""));
    // The tab, the quoted line break and the escape character each end up as a single space, and
    // the printable rest of the escape sequence stays.
    EXPECT_EQ(vendors, (std::set<std::string>{"Acme Networks", "Beta Systems", "Gamma [0m Corp"}));
}

DeviceListFilter sorted(DeviceSort sort, std::optional<std::string> search = std::nullopt,
                        std::optional<std::string> tag = std::nullopt,
                        std::optional<std::string> vendor = std::nullopt) {
    DeviceListFilter f;
    f.sort = sort;
    f.search = std::move(search);
    f.tag = std::move(tag);
    f.vendor = std::move(vendor);
    return f;
}

// Cursors the store never made, between and beyond the stored keys, with
// and without filters: the reader must answer as the reference does.
TEST(DevicePagesAgainstReference, CraftedCursorsAgreeWithTheReference) {
    ReadDb db;
    std::mt19937 random(4);
    seed_random(db, random, 240);
    Connection reference = reference_connection(db);
    // The values fall before, on, between and after the stored keys: the empty string precedes
    // everything, and the bytes of \xC3\x89 sort after the tilde and all ASCII. The role sort gets
    // the same list, including texts that are no role.
    const std::vector<std::optional<std::string>> texts = {
        "", "a", "alpha", "acme networks", "gamma", "zeta", "\xC3\x89", "~", "client", "router", "unassigned"};
    for (DeviceSort sort : all_sorts) {
        std::vector<std::optional<std::string>> values;
        if (sort == DeviceSort::last_seen)
            values = {std::nullopt};
        else if (sort == DeviceSort::state)
            values = {"0", "1"};
        else
            values = texts;
        for (const auto& filter : {sorted(sort), sorted(sort, "a"), sorted(sort, std::nullopt, std::nullopt, "acme")}) {
            for (const auto& value : values)
                for (std::uint64_t seen : {0u, 1000u, 2000u, 5000u})
                    for (std::int64_t id : {1, 120, 100000}) {
                        // Times 0 and 5000 lie outside the seeded 1000 to 3000, and id 100000 lies
                        // past the 240 devices, so a cursor need not point at an existing row.
                        const DevicePageCursor cursor{sort, value, seen, id};
                        SCOPED_TRACE(fmt::format("sort {} value {} seen {} id {} search {} vendor {}",
                                                 records::text(sort), value.value_or("-"), seen, id,
                                                 filter.search.value_or("-"), filter.vendor.value_or("-")));
                        auto fast = db.reader().device_page(filter, cursor, 25);
                        auto slow = reference_page(reference, filter, cursor, 25);
                        // A cursor may also be refused, but then both sides must refuse it, and
                        // with the same message.
                        ASSERT_EQ(fast.has_value(), slow.has_value());
                        if (fast) {
                            EXPECT_EQ(*fast, *slow);
                        } else {
                            EXPECT_EQ(fast.error().message(), slow.error().message());
                        }
                    }
        }
    }
}

// Counts afresh with one statement. SUM over no rows is NULL, hence the COALESCE calls that turn
// an empty store into zeros. A failed query gives nullopt, which never equals a summary, so the
// caller's comparison fails.
std::optional<records::InventorySummary> reference_inventory(Connection& db) {
    auto s = db.prepare(
        "SELECT COUNT(*), COALESCE(SUM(s.reachable), 0),"
        " COALESCE(SUM(CASE WHEN d.monitoring_level = 'critical' THEN 1 ELSE 0 END), 0),"
        " COALESCE(SUM(CASE WHEN d.role = 'unassigned' THEN 1 ELSE 0 END), 0),"
        " COALESCE(SUM(CASE WHEN d.role IN ('router', 'switch', 'access_point', 'firewall',"
        " 'server') THEN 1 ELSE 0 END), 0)"
        " FROM devices d JOIN device_state s ON s.device_id = d.id");
    if (!s) return std::nullopt;
    sqlite::read::Stepping step(*s);
    auto row = (*s)->step();
    if (!row || !*row) return std::nullopt;
    records::InventorySummary summary;
    summary.total = *(*s)->column_u64(0, "total");
    summary.online = *(*s)->column_u64(1, "online");
    summary.critical = *(*s)->column_u64(2, "critical");
    summary.unassigned = *(*s)->column_u64(3, "unassigned");
    summary.infrastructure = *(*s)->column_u64(4, "infrastructure");
    // Offline is derived and not counted, which relies on reachable being 0 or 1 so that its sum
    // is the number online.
    summary.offline = summary.total - summary.online;
    return summary;
}

// The reader keeps the list's keys between queries: every write of another
// connection (names, state, tags, deletions, the registry) must show in the
// next page, list, count and inventory, as it does for the reference.
TEST(DevicePagesAgainstReference, WritesBetweenPagesAreSeenAtOnce) {
    ReadDb db;
    std::mt19937 random(5);
    seed_random(db, random, 200);
    Connection reference = reference_connection(db);
    // The changes build on each other in this order: device 7 is renamed by the first and removed
    // by the fourth. Tags are inserted from device_state because some seeded devices have no state
    // row.
    const std::vector<std::string> changes = {
        "UPDATE devices SET display_name = 'Aardvark' WHERE id IN (7, 8, 9)",
        "UPDATE device_state SET reachable = 1 - reachable, last_seen_ms = last_seen_ms + 500 WHERE device_id % 3 = 0",
        "INSERT OR IGNORE INTO device_tags (device_id, tag, created_at_ms) SELECT device_id, 'LAB', 1 FROM device_state"
        " WHERE device_id % 5 = 0",
        "DELETE FROM devices WHERE id % 7 = 0",
        "UPDATE devices SET role = 'router', monitoring_level = 'critical' WHERE id % 11 = 0",
        "UPDATE oui_assignments SET organization = 'Aardvark Acme' WHERE prefix_hex = '00AA03'",
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change);
        // These walks leave the reader having answered every sort and filter just before the
        // write. From the second change on, they also check the effect of the one before.
        for (DeviceSort sort : all_sorts) {
            for (const auto& filter : {sorted(sort), sorted(sort, "aardvark"), sorted(sort, std::nullopt, "lab")}) {
                // The first page before the write, the rest after it.
                auto first = db.reader().device_page(filter, std::nullopt, 25);
                ASSERT_TRUE(first) << first.error().message();
                walk_both(db, reference, filter, 25);
            }
        }
        auto inventory = db.reader().inventory_summary();
        ASSERT_TRUE(inventory) << inventory.error().message();
        EXPECT_EQ(*inventory, reference_inventory(reference));
        db.exec(change);
        // Asked straight after the write, with no page query between that could have refreshed
        // what the reader keeps.
        inventory = db.reader().inventory_summary();
        ASSERT_TRUE(inventory) << inventory.error().message();
        EXPECT_EQ(*inventory, reference_inventory(reference));
    }
    // The last change has no following round to walk its result, so the pages are checked once
    // more here.
    for (DeviceSort sort : all_sorts) walk_both(db, reference, sorted(sort), 100);
}

// Names that are not plain UTF-8 (a stray byte, U+FFFE, which SQLite reads as
// U+FFFD) and search texts around them still answer as the reference does.
TEST(DevicePagesAgainstReference, TextsThatBytesCannotCompareAnswerAsTheReference) {
    ReadDb db;
    std::mt19937 random(6);
    seed_random(db, random, 120);
    // Only every ninth device is altered, so ordinary names and these odd ones are compared within
    // the same sort.
    db.exec("UPDATE devices SET display_name = 'x' || char(65534) || 'y' WHERE id % 9 = 1");
    Connection reference = reference_connection(db);
    for (DeviceSort sort : all_sorts)
        for (const char* text : {"\xEF\xBF\xBD", "\xEF\xBF\xBE", "x", "alpha"}) {
            SCOPED_TRACE(fmt::format("sort {} search {}", records::text(sort), text));
            walk_both(db, reference, sorted(sort, text), 25);
        }
    // Plants A, a lone FF byte and B after the reader has already answered. It hits a different
    // ninth of the ids, so the earlier U+FFFE names remain beside the new ones.
    db.exec("UPDATE devices SET display_name = CAST(X'41FF42' AS TEXT) WHERE id % 9 = 2");
    for (DeviceSort sort : all_sorts)
        for (const char* text : {"a", "alpha", "acme"}) {
            SCOPED_TRACE(fmt::format("sort {} search {}", records::text(sort), text));
            walk_both(db, reference, sorted(sort, text), 25);
        }
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
