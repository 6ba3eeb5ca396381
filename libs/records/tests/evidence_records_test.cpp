// Gateway, LLDP and bridge resolution, stored texts, the evidence cursor and
// page ends, and the JSON details of the evidence records.

#include <gtest/gtest.h>

#include "libs/records/evidence.hpp"

namespace corvane::records {
namespace {

using topology::EvidenceConfidence;

// Feeds literal inputs to the rules that choose a device from stored evidence and compares whole
// outcomes, so a wrong resolution fails even when the device id is right. Gateways are matched by
// next hop, LLDP neighbours by chassis MAC and management address, bridge ports by MAC owner and
// interface index. The later tests cover the layers around these rules: stored texts read back
// into enums, the cursor that splits a listing into pages, and the JSON form. The tests share no
// state and can run in any order.
TEST(GatewayResolutionRule, Table) {
    using R = GatewayResolution;
    using C = EvidenceConfidence;
    struct Case {
        std::string next_hop;
        // A holder pairs a device id with whether the next hop is that device's current address.
        std::vector<GatewayHolder> holders;
        GatewayOutcome expected;
    };
    // Expected values are device id, resolution, candidate count and confidence. The count is of
    // distinct devices: holders 7, 9, 11 and 9 again give 3, not 4. A current holder does not win
    // over another device's past one, so 7 current with 9 past is ambiguous. The last row shows
    // that an IPv4-mapped zero address is not taken as on-link.
    const Case cases[] = {
        {"198.51.100.1", {}, {std::nullopt, R::unresolved, 0, C::unknown}},
        {"198.51.100.1", {{7, true}}, {7, R::resolved_current, 1, C::strong}},
        {"198.51.100.1", {{7, false}}, {7, R::resolved_historical, 1, C::weak}},
        // One device holding the address on two interfaces is one candidate,
        // current when either record is its current address.
        {"198.51.100.1", {{7, false}, {7, true}}, {7, R::resolved_current, 1, C::strong}},
        {"198.51.100.1", {{7, false}, {7, false}}, {7, R::resolved_historical, 1, C::weak}},
        {"198.51.100.1", {{7, true}, {9, false}}, {std::nullopt, R::ambiguous, 2, C::unknown}},
        {"198.51.100.1", {{7, true}, {9, true}, {11, false}, {9, false}}, {std::nullopt, R::ambiguous, 3, C::unknown}},
        // No gateway device to find, even when a device records the address.
        {"0.0.0.0", {{7, true}}, {std::nullopt, R::on_link, 0, C::unknown}},
        {"::", {{7, true}, {8, true}}, {std::nullopt, R::on_link, 0, C::unknown}},
        {"fe80::1", {{3, true}}, {3, R::resolved_current, 1, C::strong}},
        {"::ffff:0.0.0.0", {}, {std::nullopt, R::unresolved, 0, C::unknown}},
    };
    for (const auto& c : cases) {
        auto r = resolve_gateway(c.next_hop, c.holders);
        ASSERT_TRUE(r.has_value()) << c.next_hop;
        EXPECT_EQ(*r, c.expected) << c.next_hop << " with " << c.holders.size() << " holders";
    }
}

TEST(GatewayResolutionRule, NextHopMustBeAnAddress) {
    for (std::string_view bad : {"", "gateway", "198.51.100", "198.51.100.256", " 198.51.100.1", "fe80::1%eth0"}) {
        // With no holders a valid next hop still succeeds as unresolved, so a failure here can
        // come only from the text.
        auto r = resolve_gateway(bad, {});
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "invalid default-route next hop");
        EXPECT_FALSE(next_hop_is_unspecified(bad).has_value());
    }
    EXPECT_EQ(next_hop_is_unspecified("0.0.0.0"), true);
    // Another spelling of "::", so the answer must depend on the address and not on its text.
    EXPECT_EQ(next_hop_is_unspecified("0:0::0"), true);
    EXPECT_EQ(next_hop_is_unspecified("0.0.0.1"), false);
}

// The match is exact in case and spacing, and the error quotes the refused text, which for an
// empty text leaves the message ending in a space.
TEST(GatewayResolutionRule, StoredText) {
    EXPECT_EQ(gateway_resolution_from_database("on_link"), GatewayResolution::on_link);
    for (std::string_view bad : {"On_link", " on_link", "on_link ", ""}) {
        auto r = gateway_resolution_from_database(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "invalid gateway resolution in SQLite: " + std::string(bad));
    }
}

TEST(LldpResolutionRule, Table) {
    using R = LldpRemoteResolution;
    struct Case {
        const char* name;
        // Holds the device found by chassis MAC, then the devices with a reported address as their
        // current one, then those with it at any time. In these rows a device in the second list
        // is also in the third.
        LldpRemoteCandidates candidates;
        bool complete;
        LldpRemoteOutcome expected;
    };
    // Repeated ids count as one device, so current {6, 6} resolves to 6, and the past holder 9 is
    // ignored once a current one exists. A MAC match is contradicted only by a different device's
    // current address; a past address leaves it standing.
    const Case cases[] = {
        {"nothing", {}, true, {std::nullopt, R::unresolved}},
        {"mac only", {5, {}, {}}, true, {5, R::chassis_mac}},
        {"mac and its own current address", {5, {5}, {5}}, true, {5, R::chassis_mac}},
        {"mac vs another's current address", {5, {6}, {6}}, true, {std::nullopt, R::ambiguous}},
        {"mac vs another's past address", {5, {}, {6}}, true, {5, R::chassis_mac}},
        {"one current", {std::nullopt, {6, 6}, {6, 9}}, true, {6, R::management_address_current}},
        {"two current", {std::nullopt, {6, 8}, {6, 8}}, true, {std::nullopt, R::ambiguous}},
        {"one past", {std::nullopt, {}, {9, 9}}, true, {9, R::management_address_historical}},
        {"two past", {std::nullopt, {}, {9, 10}}, true, {std::nullopt, R::ambiguous}},
        // An incomplete walk uses no address: only the MAC decides.
        {"incomplete, address only", {std::nullopt, {6}, {6}}, false, {std::nullopt, R::unresolved}},
        {"incomplete, conflicting address", {5, {6}, {6}}, false, {5, R::chassis_mac}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_lldp_remote(c.candidates, c.complete), c.expected) << c.name;
}

TEST(LldpResolutionRule, StoredPairChangesOnlyWithACompleteWalk) {
    const LldpRemoteOutcome stored{4, LldpRemoteResolution::management_address_current};
    const LldpRemoteCandidates now{std::nullopt, {}, {}};
    // The candidates are now empty, yet an incomplete walk proves nothing about what is gone, so
    // the stored pair is kept. The same input from a complete walk replaces it with unresolved.
    EXPECT_EQ(lldp_remote_for_report(stored, now, false), stored);
    EXPECT_EQ(lldp_remote_for_report(stored, now, true),
              (LldpRemoteOutcome{std::nullopt, LldpRemoteResolution::unresolved}));
    // A new neighbour from an incomplete walk: chassis MAC or nothing.
    EXPECT_EQ(lldp_remote_for_report(std::nullopt, LldpRemoteCandidates{std::nullopt, {6}, {6}}, false),
              (LldpRemoteOutcome{std::nullopt, LldpRemoteResolution::unresolved}));
    // After the remote device was deleted the stored pair may hold no device.
    const LldpRemoteOutcome orphan{std::nullopt, LldpRemoteResolution::chassis_mac};
    // Device 3 now matches by MAC, but the pair stays without a device, because an incomplete walk
    // may not change a stored pair even to fill it.
    EXPECT_EQ(lldp_remote_for_report(orphan, LldpRemoteCandidates{3, {}, {}}, false), orphan);
}

TEST(LldpResolutionRule, ChassisMacAndCandidateAddresses) {
    using S = topology::LldpIdentifierSubtype;
    // Upper or lower case and colons, dashes or no separators all give one lower-case colon form,
    // so the results can be compared as text.
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "00:1A:2b:3c:4d:5e"), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "00-1a-2b-3c-4d-5e"), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "001a2b3c4d5e"), "00:1a:2b:3c:4d:5e");
    // Separators are dropped wherever they stand, as for inventory MAC keys.
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "00:1a-2b:3c:4d:5e"), "00:1a:2b:3c:4d:5e");
    // Only the twelve digits matter: 0, 01, 12, 23, 34, 45 and 5 join to 001122334455, which is
    // then split into pairs again.
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "0:01:12:23:34:45:5"), "00:11:22:33:44:55");
    // Dots are not among the dropped separators. The next two texts fail for having ten digits and
    // for the non-hex letter g.
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "001a.2b3c.4d5e"), std::nullopt);
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "00:1a:2b:3c:4d"), std::nullopt);
    EXPECT_EQ(lldp_chassis_mac(S::mac_address, "00:1a:2b:3c:4d:5g"), std::nullopt);
    // The subtype decides first: a text that looks like a MAC address is no chassis MAC under
    // another subtype.
    EXPECT_EQ(lldp_chassis_mac(S::locally_assigned, "00:1a:2b:3c:4d:5e"), std::nullopt);

    std::vector<topology::LldpManagementAddress> addresses(3);
    addresses[0].network_address = "198.51.100.2";
    addresses[1].canonical_value = "01:02";  // another family: no network address
    addresses[2].network_address = "2001:db8::2";
    // Entries without a network address are skipped and the rest keep their order.
    EXPECT_EQ(lldp_candidate_addresses(addresses), (std::vector<std::string>{"198.51.100.2", "2001:db8::2"}));
}

TEST(BridgeResolutionRule, Table) {
    using R = BridgeRemoteResolution;
    using C = EvidenceConfidence;
    struct Case {
        std::optional<std::int64_t> mac_device;
        std::optional<std::uint32_t> interface_index;
        BridgeRemoteOutcome expected;
    };
    // The two inputs act separately. The MAC owner sets the resolution, with 10 being the
    // advertising device passed below, and the presence of an interface index alone sets the
    // confidence, strong even when no device is found. The largest 32-bit index counts as present,
    // not as a marker for none.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {std::nullopt, R::unresolved, C::weak}},
        {std::nullopt, 3, {std::nullopt, R::unresolved, C::strong}},
        {10, 3, {10, R::advertising_device, C::strong}},
        {11, std::nullopt, {11, R::inventory_mac, C::weak}},
        {11, 4294967295u, {11, R::inventory_mac, C::strong}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_bridge_remote(10, c.mac_device, c.interface_index), c.expected);
}

// Unlike the gateway parser, these return an empty optional for an unknown text instead of an
// error.
TEST(EvidenceStoredTexts, ParsersTakeExactTextsOnly) {
    EXPECT_EQ(parse_bridge_remote_resolution("inventory_mac"), BridgeRemoteResolution::inventory_mac);
    EXPECT_EQ(parse_bridge_remote_resolution("Unresolved"), std::nullopt);
    EXPECT_EQ(parse_bridge_remote_resolution("inventory_mac "), std::nullopt);
    EXPECT_EQ(parse_bridge_remote_resolution(""), std::nullopt);
    EXPECT_EQ(parse_lldp_remote_resolution("management_address_historical"),
              LldpRemoteResolution::management_address_historical);
    EXPECT_EQ(parse_lldp_remote_resolution("Chassis_mac"), std::nullopt);
}

TEST(EvidenceCursor, ValidatedAndPageEnds) {
    // Time 0 is a valid cursor time; only the id has to be positive.
    EXPECT_EQ(EvidencePageCursor({0, 1}).validated(), (EvidencePageCursor{0, 1}));
    for (std::int64_t id : {0LL, -1LL}) {
        auto r = EvidencePageCursor{5, id}.validated();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "evidence cursor must contain a positive ID");
    }

    // Builds rows in listing order, newest first and then by falling id. With 26 rows, rows 24 and
    // 25 have ids 76 and 75 and both have time 38, so the page end falls inside a tie.
    auto rows_of = [](std::size_t n) {
        std::vector<BridgeForwardingRecord> rows(n);
        for (std::size_t i = 0; i < n; ++i) {
            rows[i].id = static_cast<std::int64_t>(100 - i);
            rows[i].last_observed_ms = 50 - i / 2;  // pairs share a time
        }
        return rows;
    };
    // Exactly as many rows as the limit means nothing follows, so no cursor is made and no row is
    // removed.
    auto exact = rows_of(25);
    EXPECT_EQ(finish_evidence_page(exact, 25), std::nullopt);
    EXPECT_EQ(exact.size(), 25u);
    // A row beyond the limit is the sign of a further page. It is cut from the vector in place,
    // and the cursor is taken from the last row kept, here time 38 and id 76.
    auto more = rows_of(26);
    auto cursor = finish_evidence_page(more, 25);
    ASSERT_EQ(more.size(), 25u);
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(*cursor, (EvidencePageCursor{more.back().last_observed_ms, more.back().id}));
    // The row dropped shares its time with the cursor's row and has the
    // smaller id, so it opens the next page.
    const auto all = rows_of(26);
    EXPECT_EQ(all[25].last_observed_ms, cursor->last_observed_ms);
    EXPECT_TRUE(after_cursor(all[25], *cursor));
    // The comparison is strict: the cursor's own row is not after it, or it would be listed twice.
    EXPECT_FALSE(after_cursor(all[24], *cursor));
    EXPECT_FALSE(after_cursor(all[0], *cursor));
}

TEST(EvidenceJson, OptionalAndRequiredMembers) {
    // device_id is left out on purpose: it must read as empty and be written back as an explicit
    // null.
    const std::string gateway =
        R"({"id":1,"address_family":4,"interface":"eth0","next_hop":"0.0.0.0","metric":100,"source":"linux_proc_ipv4",)"
        R"("first_observed_ms":1,"last_observed_ms":2,"active":true,"resolution":"on_link","candidate_count":0,"confidence":"unknown"})";
    auto g = json::from_text<GatewayEvidence>(gateway);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_FALSE(g->device_id.has_value());
    EXPECT_EQ(json::to_compact(*g).find(R"("device_id":null)") != std::string::npos, true);

    std::string without_count = gateway;
    // The 20 characters are the member with its trailing comma, so the remaining text is still
    // valid JSON and only the missing member can cause the error.
    without_count.replace(without_count.find(R"("candidate_count":0,)"), 20, "");
    auto missing = json::from_text<GatewayEvidence>(without_count);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "missing field `candidate_count`");

    auto last_page = json::from_text<LldpNeighborPage>(R"({"neighbors":[]})");
    ASSERT_TRUE(last_page.has_value());
    EXPECT_FALSE(last_page->next_cursor.has_value());
    // A missing list is an error and not an empty page, whereas a missing next_cursor simply means
    // the last page.
    auto no_neighbors = json::from_text<LldpNeighborPage>(R"({"next_cursor":null})");
    ASSERT_FALSE(no_neighbors.has_value());
    EXPECT_EQ(no_neighbors.error().text(), "missing field `neighbors`");

    EXPECT_EQ(json::to_compact(BridgeForwardingPage{}), R"({"entries":[],"next_cursor":null})");
    auto bad_resolution = json::from_text<GatewayResolution>(R"("Resolved_current")");
    ASSERT_FALSE(bad_resolution.has_value());
    EXPECT_EQ(bad_resolution.error().text(),
              "unknown variant `Resolved_current`, expected one of `resolved_current`, `resolved_historical`, "
              "`unresolved`, `ambiguous`, `on_link`");
}

}  // namespace
}  // namespace corvane::records
