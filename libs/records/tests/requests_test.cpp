// The validation tables of the request records.

#include <gtest/gtest.h>

#include "libs/records/records.hpp"

namespace corvane::records {
namespace {

using Text = std::optional<std::string>;

// Checks both outcomes of validated(): texts that come back trimmed or dropped, and texts that are
// refused with an exact message.
TEST(DeviceListFilterValidation, NormalisesTexts) {
    struct Case {
        DeviceListFilter in;
        // Holds either the filter expected back or the refusal message; the loop below tells the
        // two apart by the alternative in use.
        std::variant<DeviceListFilter, std::string> out;
    };
    // The three fields that are not text get values other than their defaults. Accepted cases
    // compare the whole filter, so a validation that reset `reachable`, `role` or `sort` would be
    // caught.
    auto filter = [](Text search, Text tag, Text vendor) {
        DeviceListFilter f;
        f.search = std::move(search);
        f.tag = std::move(tag);
        f.vendor = std::move(vendor);
        f.reachable = false;
        f.role = DeviceRole::printer;
        f.sort = DeviceSort::vendor;
        return f;
    };
    const std::string b128(128, 'x');
    // 128 bytes of two-byte characters is 64 characters: the limit counts bytes.
    std::string e129;
    for (int i = 0; i < 64; ++i) e129 += "\xC3\xA9";
    // One more byte makes 129 bytes but only 65 characters, so the text is refused by a byte limit
    // and would pass a limit of 128 characters.
    e129 += "x";
    // Blank text becomes no filter at all. Outer whitespace is removed before the control
    // character check, so a lone tab is accepted while `a\tb` is refused; inner spaces, as in `Big
    // Co`, stay as they are. Tags are also lowercased. The bytes C2 85 are U+0085, a control
    // character outside ASCII.
    const std::vector<Case> cases = {
        {filter("   ", std::nullopt, "\t"), filter(std::nullopt, std::nullopt, std::nullopt)},
        {filter("  Acme Printer ", " Rack-1:A_b ", " Big  Co "), filter("Acme Printer", "rack-1:a_b", "Big  Co")},
        {filter(b128, std::nullopt, std::nullopt), filter(b128, std::nullopt, std::nullopt)},
        {filter(b128 + "y", std::nullopt, std::nullopt), std::string("device search must be at most 128 UTF-8 bytes")},
        {filter(e129, std::nullopt, std::nullopt), std::string("device search must be at most 128 UTF-8 bytes")},
        {filter("a\tb", std::nullopt, std::nullopt),
         std::string("device search contains unsupported control characters")},
        {filter(std::nullopt, std::nullopt, std::string(129, 'v')),
         std::string("vendor filter must be at most 128 UTF-8 bytes")},
        {filter(std::nullopt, std::nullopt, "x\xC2\x85y"),
         std::string("vendor filter contains unsupported control characters")},
        {filter(std::nullopt, "two words", std::nullopt),
         std::string("tag filter may contain only ASCII letters, digits, hyphens, underscores, and colons")},
        {filter(std::nullopt, std::string(33, 't'), std::nullopt),
         std::string("tag filter must be at most 32 UTF-8 bytes")},
        // Search is checked first.
        {filter(std::string(129, 's'), "bad tag", std::nullopt),
         std::string("device search must be at most 128 UTF-8 bytes")},
    };
    for (const auto& c : cases) {
        auto r = c.in.validated();
        // get_if() gives null when the case holds a message, so this one test chooses between the
        // accepted and the refused branch.
        if (auto* want = std::get_if<DeviceListFilter>(&c.out)) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, *want);
        } else {
            // The input is printed as JSON because the cases have no names; without it a failure
            // would not tell which filter was wrongly accepted.
            ASSERT_FALSE(r.has_value()) << json::to_compact(c.in);
            EXPECT_EQ(r.error().message(), std::get<std::string>(c.out));
        }
    }
}

TEST(DevicePageCursorValidation, Table) {
    struct Case {
        // The sort of the list request, which the cursor's own sort must equal. A primary value is
        // only meaningful in the ordering it was taken from.
        DeviceSort filter_sort;
        DevicePageCursor cursor;
        std::string refusal;  // empty: accepted
    };
    // Cases with two faults fix the order of the checks: a wrong sort is reported before ID 0, and
    // ID 0 before a bad state value. State takes exactly `0` or `1`, so `2` and ` 0` are refused.
    // For a name, an empty primary value is valid but a missing one is not. The length limit is
    // inclusive: 1024 bytes pass and 1025 fail.
    const std::vector<Case> cases = {
        {DeviceSort::last_seen, {DeviceSort::last_seen, std::nullopt, 5, 1}, ""},
        {DeviceSort::last_seen,
         {DeviceSort::last_seen, "x", 5, 1},
         "last-seen device cursor must not contain a primary value"},
        {DeviceSort::role, {DeviceSort::name, "x", 5, 0}, "device cursor does not match the selected sort"},
        {DeviceSort::state, {DeviceSort::state, "2", 5, 0}, "device cursor must contain a positive ID"},
        {DeviceSort::state, {DeviceSort::state, "2", 5, 3}, "state device cursor has an invalid primary value"},
        {DeviceSort::state,
         {DeviceSort::state, std::nullopt, 5, 3},
         "state device cursor has an invalid primary value"},
        {DeviceSort::state, {DeviceSort::state, "1", 5, 3}, ""},
        {DeviceSort::state, {DeviceSort::state, "0", 5, 3}, ""},
        {DeviceSort::state, {DeviceSort::state, " 0", 5, 3}, "state device cursor has an invalid primary value"},
        {DeviceSort::name, {DeviceSort::name, std::nullopt, 5, 3}, "device cursor is missing its primary value"},
        {DeviceSort::name, {DeviceSort::name, "", 5, 3}, ""},
        {DeviceSort::name, {DeviceSort::name, std::string(1024, 'n'), 5, 3}, ""},
        {DeviceSort::name, {DeviceSort::name, std::string(1025, 'n'), 5, 3}, "device cursor primary value is invalid"},
        {DeviceSort::vendor, {DeviceSort::vendor, std::string(1024, 'v'), 5, 3}, ""},
        {DeviceSort::vendor,
         {DeviceSort::vendor, std::string(1025, 'v'), 5, 3},
         "device cursor primary value is invalid"},
        {DeviceSort::vendor, {DeviceSort::vendor, "a\tb", 5, 3}, "device cursor primary value is invalid"},
        {DeviceSort::vendor, {DeviceSort::vendor, "a\xC2\x9F", 5, 3}, "device cursor primary value is invalid"},
        {DeviceSort::vendor, {DeviceSort::vendor, "  padded  ", 5, 3}, ""},
        {DeviceSort::role, {DeviceSort::role, std::nullopt, 5, 3}, "role device cursor is missing its primary value"},
        {DeviceSort::role, {DeviceSort::role, "Router", 5, 3}, "role device cursor has an invalid primary value"},
        {DeviceSort::role, {DeviceSort::role, "iot_device", 5, 3}, ""},
        // last_seen_ms is the store's to check.
        {DeviceSort::last_seen, {DeviceSort::last_seen, std::nullopt, 18446744073709551615ull, 9}, ""},
    };
    for (const auto& c : cases) {
        auto r = c.cursor.validated(c.filter_sort);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.has_value()) << json::to_compact(c.cursor) << ": " << r.error().message();
            // An accepted cursor comes back unchanged. Unlike the list filter's texts, `  padded
            // ` keeps its spaces, so the value still matches the position it stands for.
            EXPECT_EQ(*r, c.cursor);
        } else {
            ASSERT_FALSE(r.has_value()) << json::to_compact(c.cursor);
            EXPECT_EQ(r.error().message(), c.refusal) << json::to_compact(c.cursor);
        }
    }
}

// Fixes `pinned` and `role`, which no refusal below depends on, so that a case shows just the
// texts and tags it is about. The initialiser is positional and must follow the member order of
// DeviceIdentityUpdate.
DeviceIdentityUpdate update_with(Text name, Text notes, Text url, std::vector<std::string> tags) {
    return DeviceIdentityUpdate{std::move(name), std::move(notes),  std::move(url), true,
                                std::move(tags), DeviceRole::server};
}

TEST(DeviceIdentityUpdateValidation, Refusals) {
    const std::vector<std::pair<DeviceIdentityUpdate, std::string>> cases = {
        {update_with(std::string(129, 'n'), {}, {}, {}), "display name must be at most 128 UTF-8 bytes"},
        {update_with("a\tb", {}, {}, {}), "display name contains unsupported control characters"},
        {update_with({}, std::string(4097, 'n'), {}, {}), "notes must be at most 4096 UTF-8 bytes"},
        {update_with({}, "bell\x07", {}, {}), "notes contains unsupported control characters"},
        {update_with({}, "next\xC2\x85line", {}, {}), "notes contains unsupported control characters"},
        {update_with({}, {}, "ftp://files.example/", {}), "management URL must be an absolute HTTP(S) URL"},
        {update_with({}, {}, "/relative/path", {}), "management URL must be an absolute HTTP(S) URL"},
        {update_with({}, {}, "http://", {}), "management URL must be an absolute HTTP(S) URL"},
        {update_with({}, {}, "http://host:65536/", {}), "management URL must be an absolute HTTP(S) URL"},
        {update_with({}, {}, "http://admin@switch.lan/", {}), "management URL must not contain embedded credentials"},
        {update_with({}, {}, "https://:secret@switch.lan/", {}),
         "management URL must not contain embedded credentials"},
        {update_with({}, {}, "http://switch.lan/?a=1", {}),
         "management URL must not contain a query string or fragment"},
        {update_with({}, {}, "http://switch.lan/#top", {}),
         "management URL must not contain a query string or fragment"},
        {update_with({}, {}, "http://switch.lan/?", {}), "management URL must not contain a query string or fragment"},
        {update_with({}, {}, "http://switch.lan#", {}), "management URL must not contain a query string or fragment"},
        {update_with({}, {}, "http://u@switch.lan/?q", {}), "management URL must not contain embedded credentials"},
        {update_with({}, {}, std::string("http://h/") + std::string(2040, 'p'), {}),
         "management URL must be at most 2048 UTF-8 bytes"},
        {update_with({}, {}, {}, std::vector<std::string>(33, "same")), "a device may have at most 32 tags"},
        {update_with({}, {}, {}, {"ok", ""}),
         "tags must be 1-32 ASCII letters, numbers, hyphens, underscores, or colons"},
        {update_with({}, {}, {}, {"   "}), "tags must be 1-32 ASCII letters, numbers, hyphens, underscores, or colons"},
        {update_with({}, {}, {}, {"two words"}),
         "tags must be 1-32 ASCII letters, numbers, hyphens, underscores, or colons"},
        {update_with({}, {}, {}, {std::string(33, 't')}),
         "tags must be 1-32 ASCII letters, numbers, hyphens, underscores, or colons"},
        {update_with({}, {}, {}, {"caf\xC3\xA9"}),
         "tags must be 1-32 ASCII letters, numbers, hyphens, underscores, or colons"},
        // The first failing step decides.
        {update_with("a\x01", "b\x01", "ftp://x/", {"bad tag"}),
         "display name contains unsupported control characters"},
    };
    for (const auto& [in, message] : cases) {
        // validated() returns its result separately and leaves `in` as it was, so the input can
        // still be printed when a check fails.
        auto r = in.validated();
        ASSERT_FALSE(r.has_value()) << json::to_compact(in);
        EXPECT_EQ(r.error().message(), message) << json::to_compact(in);
    }
}

TEST(DeviceIdentityUpdateValidation, Normalisation) {
    // The name ends in U+3000, a space outside ASCII, which must be trimmed like the ordinary
    // ones. The five tags include two spellings of `rack:1` and one of exactly 32 characters, the
    // longest allowed.
    auto r = update_with("  Core switch \xE3\x80\x80", "\r\nline one\r\n\tline two  ", "   ",
                         {" Rack:1 ", "rack:1", "B-side", "a_b", std::string(32, 'z')})
                 .validated();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->display_name, "Core switch");
    // Just the ends are trimmed. Line breaks and tabs inside notes are kept, whereas a tab inside
    // a display name is refused.
    EXPECT_EQ(r->notes, "line one\r\n\tline two");
    EXPECT_EQ(r->management_url, std::nullopt);
    // Tags are trimmed and lowercased before duplicates are dropped, so ` Rack:1 ` and `rack:1`
    // become one and five inputs give four. The result is in sorted order, not the order of input.
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a_b", "b-side", "rack:1", std::string(32, 'z')}));
    EXPECT_TRUE(r->pinned);
    EXPECT_EQ(r->role, DeviceRole::server);

    // Empty and blank texts both turn into no value and are not errors. The missing role stays
    // missing as well; it is not replaced by `unassigned`.
    auto blank = DeviceIdentityUpdate{"", "  ", "", false, {}, std::nullopt}.validated();
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(*blank, (DeviceIdentityUpdate{std::nullopt, std::nullopt, std::nullopt, false, {}, std::nullopt}));
}

TEST(EventFilterValidation, Table) {
    struct Case {
        EventFilter filter;
        std::string refusal;
    };
    // A device ID is checked before the cursor, and the cursor before kind and severity, as the
    // cases with several faults show. Kind and severity must match exactly: they are neither
    // trimmed nor lowercased, and an empty kind is an unsupported one, not an absent filter.
    const std::vector<Case> cases = {
        {{}, ""},
        {{1, "lldp_adjacency_restored", "critical", true, 1}, ""},
        {{0, {}, {}, {}, {}}, "event device filter must be a positive ID"},
        {{-4, {}, {}, {}, 0}, "event device filter must be a positive ID"},
        {{{}, {}, {}, {}, 0}, "event cursor must be a positive ID"},
        {{{}, "bogus", "bogus", {}, 0}, "event cursor must be a positive ID"},
        {{{}, "Device_Discovered", {}, {}, {}}, "unsupported event kind filter"},
        {{{}, " scan_failed", {}, {}, {}}, "unsupported event kind filter"},
        {{{}, "", {}, {}, {}}, "unsupported event kind filter"},
        {{{}, "scan_failed", "Info", {}, {}}, "unsupported event severity filter"},
        {{{}, {}, "warning ", {}, {}}, "unsupported event severity filter"},
    };
    for (const auto& c : cases) {
        auto r = c.filter.validated();
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.has_value()) << json::to_compact(c.filter);
            EXPECT_EQ(*r, c.filter);
        } else {
            ASSERT_FALSE(r.has_value()) << json::to_compact(c.filter);
            EXPECT_EQ(r.error().message(), c.refusal) << json::to_compact(c.filter);
        }
    }
    // Ties the filter to the shared list of kinds, so a kind that is added to the list but not
    // accepted by validation fails here by name.
    for (auto kind : event_kinds) EXPECT_TRUE((EventFilter{{}, std::string(kind), {}, {}, {}}.validated())) << kind;
}

// Builds the smallest policy that passes, so a test can spoil one value and know that nothing else
// causes the refusal.
RetentionPolicy valid_policy() {
    RetentionPolicy p;
    p.profile = RetentionProfile::default_;
    p.maximum_database_bytes = 256ull * 1024 * 1024;
    // Lists the 19 numeric fields other than the database ceiling. A field added to
    // RetentionPolicy belongs here too; otherwise it keeps its initial value instead of the 1 set
    // below.
    std::uint64_t* values[] = {
        &p.observation_retention_ms,
        &p.scan_run_retention_ms,
        &p.device_retention_ms,
        &p.event_retention_ms,
        &p.topology_evidence_retention_ms,
        &p.max_observations,
        &p.max_scan_runs,
        &p.max_devices,
        &p.max_events,
        &p.max_gateway_evidence,
        &p.max_lldp_evidence,
        &p.max_bridge_evidence,
        &p.max_vlan_evidence,
        &p.max_ip_neighbor_evidence,
        &p.max_ip_route_evidence,
        &p.max_addresses_per_device,
        &p.max_snmp_values,
        &p.max_snmp_oids_per_device,
        &p.prune_batch_size,
    };
    for (auto* v : values) *v = 1;
    return p;
}

TEST(RetentionPolicyValidation, CeilingAndValues) {
    // Confirms that the base policy is accepted and returned unchanged. Without this, the refusals
    // below could come from a fault in the base itself.
    EXPECT_EQ(valid_policy().validate(), valid_policy());
    const std::string ceiling = "retention database ceiling must be a positive whole number of pages";
    const std::string values = "retention policy values must be greater than zero";
    // Zero, one byte more than a whole number of pages, and a size that is not a whole page: all
    // three get the same ceiling message.
    for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{256} * 1024 * 1024 + 1, std::uint64_t{4095}}) {
        auto p = valid_policy();
        p.maximum_database_bytes = bytes;
        p.prune_batch_size = 0;  // the ceiling is checked first
        EXPECT_EQ(p.validate().error().message(), ceiling) << bytes;
    }
    // Each of the other nineteen values in turn.
    const RetentionPolicy base = valid_policy();
    // Going through JSON lets the loop reach the fields by position and name the one that failed,
    // and a field added to the record later is covered without a change here.
    json::Value v = json::to_value(base);
    // Starts at 2 because indexes 0 and 1 are `profile` and `maximum_database_bytes`, which the
    // zero test does not fit: one is an enumeration and the other has its own message.
    for (std::size_t i = 2; i < v.as_object().size(); ++i) {
        // A fresh copy for each round keeps exactly one value at zero; changing `v` itself would
        // leave earlier zeros in place and hide a field that is not checked.
        json::Value zeroed = v;
        zeroed.as_object()[i].value = json::Value(std::uint64_t{0});
        auto p = json::from_value<RetentionPolicy>(zeroed);
        // Reading must accept the zero, which shows that the refusal comes from validate() and not
        // from the JSON reader.
        ASSERT_TRUE(p.has_value());
        auto r = p->validate();
        ASSERT_FALSE(r.has_value()) << zeroed.as_object()[i].key;
        EXPECT_EQ(r.error().message(), values) << zeroed.as_object()[i].key;
    }
}

}  // namespace
}  // namespace corvane::records
