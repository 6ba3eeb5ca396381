// Stable keys, evidence summaries, the listing and truncation of an edge's
// evidence, edge confidence, and the JSON details of the topology records.

#include <gtest/gtest.h>

#include "libs/records/topology.hpp"

namespace corvane::records {
namespace {

using topology::EvidenceConfidence;

// A key is its kind followed by each part as |length:part. Keys serve as parts of other keys, so
// the lengths nest and a change to one builder changes the keys that contain its result.
TEST(TopologyKeys, BuilderTable) {
    struct Case {
        std::string key;
        std::string expected;
    };
    // This key is 11 bytes long, which is where the 11: in front of it comes from in the nested
    // rows.
    const std::string device42 = device_node_key(42);
    // A minus sign counts towards the length, so -7 has 2. An absent VLAN drops its part
    // altogether, and an empty part still shows as 0:. In the last row 40 and 45 are the byte
    // lengths of the complete inner keys.
    const Case cases[] = {
        {device42, "device|2:42"},
        {device_node_key(-7), "device|2:-7"},
        {advertised_node_key("mac_address", "00:1a:2b:3c:4d:5e"), "advertised|11:mac_address|17:00:1a:2b:3c:4d:5e"},
        {managed_interface_key(device42, 7), "interface|11:device|2:42|8:if_index|1:7"},
        {collector_interface_key("eth0"), "interface|15:collector:local|2:os|4:eth0"},
        {advertised_port_key(device42, "interface_name", "ge-0/0/1"),
         "interface|11:device|2:42|14:interface_name|8:ge-0/0/1"},
        // Lengths count bytes, and separators inside a part change nothing.
        {stable_key("advertised", {"locally_assigned", "a|3:b"}), "advertised|16:locally_assigned|5:a|3:b"},
        {stable_key("advertised", {"x", "caf\xC3\xA9"}), "advertised|1:x|5:caf\xC3\xA9"},
        {stable_key("k", {"", ""}), "k|0:|0:"},
        {stable_key("k", {}), "k"},
        {endpoint_attachment_edge_key("I", "N", std::nullopt), "endpoint_attachment|1:I|1:N"},
        {endpoint_attachment_edge_key("I", "N", 4094), "endpoint_attachment|1:I|1:N|9:vlan:4094"},
        {routed_path_edge_key("L", "R", "198.51.100.0", 24), "routed_path|1:L|1:R|15:198.51.100.0/24"},
        {routed_neighbor_edge_key("L", "R"), "routed_neighbor|1:L|1:R"},
        {default_route_edge_key(collector_interface_key("eth0"),
                                advertised_node_key("network_address_ipv4", "10.0.0.1")),
         "default_route|40:interface|15:collector:local|2:os|4:eth0|45:advertised|20:network_address_ipv4|8:10.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
    // The collector's key is a fixed text without length prefixes, unlike those the builders make.
    EXPECT_EQ(collector_node_key, "collector:local");
    EXPECT_EQ(collector_display_hint, "Corvane collector");
}

TEST(TopologyKeys, PartsThatLookAlikeStayApart) {
    // Without the lengths both would read advertised|a|b|c.
    EXPECT_NE(advertised_node_key("a|b", "c"), advertised_node_key("a", "b|c"));
    // Even a part that imitates a length prefix can't cause a clash: the keys are
    // advertised|3:1:a|1:b and advertised|1:1|5:a|1:b.
    EXPECT_NE(advertised_node_key("1:a", "b"), advertised_node_key("1", "a|1:b"));
}

TEST(TopologyKeys, DirectNeighborTakesTheSmallerEndpointFirst) {
    // An endpoint text joins a node key and the key of an interface on that node, so comparing two
    // such texts orders the ends of a link.
    const std::string a = endpoint_text(device_node_key(1), managed_interface_key(device_node_key(1), 3));
    const std::string b = endpoint_text(device_node_key(2), managed_interface_key(device_node_key(2), 1));
    // The checks below rely on a being the smaller text, so the test stops here if that doesn't
    // hold.
    ASSERT_LT(a, b);
    // Reported from either switch, the link has one key and one local end.
    EXPECT_EQ(direct_neighbor_edge_key(a, b), direct_neighbor_edge_key(b, a));
    // The arguments are given in reverse, yet the key lists the smaller endpoint first.
    EXPECT_EQ(direct_neighbor_edge_key(b, a), stable_key("direct_neighbor", {a, b}));
    EXPECT_TRUE(is_local_endpoint(a, b));
    EXPECT_FALSE(is_local_endpoint(b, a));
    // A proper prefix is the smaller text; bytes compare unsigned.
    EXPECT_TRUE(is_local_endpoint("endpoint|1:x", "endpoint|1:xy"));
    EXPECT_FALSE(is_local_endpoint("endpoint|1:xy", "endpoint|1:x"));
    // 7F is less than C3 only as unsigned bytes; as signed char C3 would be negative and the order
    // would flip.
    EXPECT_TRUE(is_local_endpoint("a\x7F", "a\xC3\xA9"));
}

TEST(TopologyKeys, DeviceDisplayHint) {
    EXPECT_EQ(device_display_hint("core", "sw1", "00:00:00:00:00:01"), "core");
    EXPECT_EQ(device_display_hint(std::nullopt, "sw1", "00:00:00:00:00:01"), "sw1");
    // Empty strings are passed over just like absent ones, so the MAC address is the last resort
    // and the hint isn't blank.
    EXPECT_EQ(device_display_hint(std::string{}, std::string{}, "00:00:00:00:00:01"), "00:00:00:00:00:01");
}

TEST(TopologySummaries, FormatTable) {
    // The VLAN text is the VLAN number when it is known; otherwise the list is shown as it was
    // given, hence VLAN [10,20]. A route without a next hop reads on-link. The largest 32-bit port
    // makes sure that the number isn't printed as signed.
    const std::pair<std::string, std::string> cases[] = {
        {gateway_evidence_summary("10.0.0.1", "eth0"), "10.0.0.1 via eth0"},
        {lldp_evidence_summary("00:1a:2b:3c:4d:5e", "ge-0/0/1"), "00:1a:2b:3c:4d:5e / ge-0/0/1"},
        {bridge_evidence_summary("00:1a:2b:3c:4d:5e", 4294967295u), "00:1a:2b:3c:4d:5e on bridge port 4294967295"},
        {q_bridge_evidence_summary("02:00:00:00:00:01", q_bridge_vlan_text(10, "[10,20]"), 3),
         "02:00:00:00:00:01 on VLAN 10, bridge port 3"},
        {q_bridge_evidence_summary("02:00:00:00:00:01", q_bridge_vlan_text(std::nullopt, "[10,20]"), 3),
         "02:00:00:00:00:01 on VLAN [10,20], bridge port 3"},
        {ip_neighbor_evidence_summary("198.51.100.9", "02:00:00:00:00:09", 12),
         "198.51.100.9 at 02:00:00:00:00:09 on ifIndex 12"},
        {ip_route_evidence_summary("198.51.100.0", 24, "198.51.100.1"), "198.51.100.0/24 via 198.51.100.1"},
        {ip_route_evidence_summary("::", 0, std::nullopt), "::/0 via on-link"},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(TopologyStoredTexts, EvidenceSourceAndKinds) {
    // This source has two spellings: qbridge in stored form and q_bridge in JSON. Each reader
    // takes only its own, so mixing them up would make records unreadable.
    EXPECT_EQ(evidence_source_stored_text(TopologyEvidenceSourceKind::q_bridge), "qbridge");
    EXPECT_EQ(evidence_source_stored_text(TopologyEvidenceSourceKind::ip_route), "ip_route");
    EXPECT_EQ(parse_evidence_source_stored("qbridge"), TopologyEvidenceSourceKind::q_bridge);
    EXPECT_EQ(parse_evidence_source_stored("q_bridge"), std::nullopt);
    // Matching is exact: no folding of case here, and no trimming in the edge kind with a trailing
    // space below.
    EXPECT_EQ(parse_evidence_source_stored("Gateway"), std::nullopt);
    EXPECT_EQ(json::to_compact(TopologyEvidenceSourceKind::q_bridge), "\"q_bridge\"");
    EXPECT_EQ(parse_topology_edge_kind("routed_path"), TopologyEdgeKind::routed_path);
    EXPECT_EQ(parse_topology_edge_kind("routed_path "), std::nullopt);
    EXPECT_EQ(parse_topology_node_kind("advertised"), TopologyNodeKind::advertised);
    EXPECT_EQ(parse_topology_node_kind("Device"), std::nullopt);
    EXPECT_EQ(parse_topology_interface_kind("advertised_port"), TopologyInterfaceKind::advertised_port);
    EXPECT_EQ(parse_topology_interface_kind(""), std::nullopt);
}

// Builds evidence that differs only in what affects ordering and confidence; the source is fixed
// and the summary left empty.
TopologyEvidenceReference item(std::int64_t id, bool active, EvidenceConfidence c, UnixMs first, UnixMs last) {
    return {TopologyEvidenceSourceKind::lldp, id, active, c, first, last, std::nullopt};
}

// If at least one item is active, only active items count; otherwise all do. The strongest of
// those counted wins, and unknown ranks below weak.
TEST(TopologyEdgeEvidence, ConfidenceTable) {
    using C = EvidenceConfidence;
    struct Case {
        std::vector<TopologyEvidenceReference> items;
        C expected;
    };
    // In the second row the inactive strong item is ignored and the result is weak. In the fifth
    // an active item of unknown confidence is enough to shut out inactive strong evidence.
    const Case cases[] = {
        {{}, C::unknown},
        {{item(1, true, C::weak, 0, 1), item(2, false, C::strong, 0, 1)}, C::weak},
        {{item(1, false, C::weak, 0, 1), item(2, false, C::strong, 0, 1)}, C::strong},
        {{item(1, true, C::unknown, 0, 1), item(2, true, C::weak, 0, 1), item(3, true, C::strong, 0, 1)}, C::strong},
        {{item(1, true, C::unknown, 0, 1), item(2, false, C::strong, 0, 1)}, C::unknown},
        {{item(1, false, C::unknown, 0, 1)}, C::unknown},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(edge_confidence(cases[i].items), cases[i].expected) << i;
}

TEST(TopologyEdgeEvidence, TruncatesAtSixtyFourInListingOrder) {
    // 64 is the largest number kept whole; 65 is the first that loses an item.
    for (std::size_t n : {std::size_t{64}, std::size_t{65}}) {
        std::vector<TopologyEvidenceReference> items;
        // Ids count down so that the id order differs from the insertion order;
        // every third item is inactive and newer than all active ones.
        for (std::size_t i = 0; i < n; ++i) {
            // Both sizes get 22 inactive items, at i = 0, 3, ... 63, so the active ones alone stay
            // below the limit and the cut falls among the inactive.
            const bool active = i % 3 != 0;
            // Active items share just five last observation times, 100 to 104, and inactive ones
            // share 500. These ties are what forces the comparison by id.
            items.push_back(item(static_cast<std::int64_t>(1000 - i), active, EvidenceConfidence::weak, 10 + i,
                                 active ? 100 + (i % 5) : 500));
        }
        auto e = edge_evidence(items);
        ASSERT_TRUE(e.has_value());
        // The count is taken before the cut, so it reports 65 while 64 items are listed.
        EXPECT_EQ(e->evidence_count, n);
        EXPECT_EQ(e->evidence_truncated, n > 64);
        ASSERT_EQ(e->evidence.size(), 64u);
        for (std::size_t i = 1; i < e->evidence.size(); ++i) {
            const auto& a = e->evidence[i - 1];
            const auto& b = e->evidence[i];
            // Active items come first even though the inactive ones are newer; time and id decide
            // only within each group.
            ASSERT_TRUE(a.active >= b.active);
            if (a.active == b.active) {
                ASSERT_GE(a.last_observed_ms, b.last_observed_ms);
                if (a.last_observed_ms == b.last_observed_ms) {
                    // Strictly less, because no id occurs twice.
                    ASSERT_LT(a.evidence_id, b.evidence_id);
                }
            }
        }
        // The one left out of 65 is the last in listing order: the inactive
        // item with the highest id.
        if (n == 65) {
            // Inactive ids are 937, 940, ... 1000: 1000 is dropped, 997 is last.
            EXPECT_FALSE(e->evidence.back().active);
            // All inactive items have the same time, so their ids ascend and the cut takes the
            // highest.
            EXPECT_EQ(e->evidence.back().evidence_id, 997);
            for (const auto& r : e->evidence) EXPECT_NE(r.evidence_id, 1000);
        }
        // The earliest time belongs to i = 0, id 1000, the very item dropped out of 65. The time
        // span therefore has to be computed over all the evidence, not over the shortened list.
        EXPECT_EQ(e->first_observed_ms, 10u);
        // The latest time comes from the inactive items, so it can't be read off the front of the
        // list, where an active one stands.
        EXPECT_EQ(e->last_observed_ms, 500u);
        // One active item is enough to make the edge active.
        EXPECT_TRUE(e->active);
    }
}

TEST(TopologyEdgeEvidence, InactiveEdgeTakesTheStrongestOfAll) {
    // The summary draws on both items: the confidence comes from id 4, while both ends of the time
    // span, 3 and 9, come from id 5.
    auto e = edge_evidence(
        {item(5, false, EvidenceConfidence::weak, 3, 9), item(4, false, EvidenceConfidence::strong, 7, 8)});
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->active);
    EXPECT_EQ(e->confidence, EvidenceConfidence::strong);
    EXPECT_EQ(e->first_observed_ms, 3u);
    EXPECT_EQ(e->last_observed_ms, 9u);
    EXPECT_FALSE(e->evidence_truncated);
    // Neither the lower id nor the stronger confidence of the other item moves it to the front.
    EXPECT_EQ(e->evidence.front().evidence_id, 5);  // newer last observation first
}

TEST(TopologyEdgeEvidence, StoredCount) {
    // The largest count that fits 32 bits. The next value, 4294967296, has to be refused, since
    // narrowing it would give 0.
    EXPECT_EQ(evidence_count_from_database(4294967295), 4294967295u);
    auto over = evidence_count_from_database(4294967296);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "too many topology evidence records");
}

TEST(TopologyJson, SummaryIsLeftOutWhenAbsent) {
    TopologyEvidenceReference r = item(3, true, EvidenceConfidence::strong, 1, 2);
    // Compares the whole text, so the order of the members is fixed along with their names.
    EXPECT_EQ(
        json::to_compact(r),
        R"({"source":"lldp","evidence_id":3,"active":true,"confidence":"strong","first_observed_ms":1,"last_observed_ms":2})");
    r.summary = gateway_evidence_summary("10.0.0.1", "eth0");
    EXPECT_EQ(
        json::to_compact(r),
        R"({"source":"lldp","evidence_id":3,"active":true,"confidence":"strong","first_observed_ms":1,"last_observed_ms":2,"summary":"10.0.0.1 via eth0"})");
    // Reading is more lenient than writing: an explicit null, which the writer doesn't produce,
    // counts as absent. The source uses the JSON spelling.
    auto with_null = json::from_text<TopologyEvidenceReference>(
        R"({"source":"q_bridge","evidence_id":3,"active":true,"confidence":"weak","first_observed_ms":1,"last_observed_ms":2,"summary":null})");
    ASSERT_TRUE(with_null.has_value());
    EXPECT_EQ(with_null->source, TopologyEvidenceSourceKind::q_bridge);
    EXPECT_FALSE(with_null->summary.has_value());
    // The stored form is no JSON text.
    auto stored_form = json::from_text<TopologyEvidenceReference>(
        R"({"source":"qbridge","evidence_id":3,"active":true,"confidence":"weak","first_observed_ms":1,"last_observed_ms":2})");
    ASSERT_FALSE(stored_form.has_value());
    // The error lists the accepted JSON names, among them q_bridge, the form this input should
    // have used.
    EXPECT_EQ(stored_form.error().text(),
              "unknown variant `qbridge`, expected one of `gateway`, `lldp`, `bridge`, `q_bridge`, `ip_neighbor`, "
              "`ip_route`");
}

TEST(TopologyJson, EmptyGraphAndNodeWithoutLabel) {
    // Empty lists are written out as [], not dropped. The reader depends on this, as the last
    // check here refuses a graph without edges.
    EXPECT_EQ(json::to_compact(TopologyGraph{}), R"({"nodes":[],"interfaces":[],"edges":[]})");
    auto node = json::from_text<TopologyNodeRecord>(
        R"({"id":1,"stable_key":"device|1:5","kind":"device","device_id":5,"first_observed_ms":1,"last_observed_ms":2,"active":false})");
    ASSERT_TRUE(node.has_value()) << node.error().message();
    // A node without a display hint is accepted and keeps the absence visible instead of turning
    // it into an empty text.
    EXPECT_FALSE(node->display_hint.has_value());
    // 4294967296 is one more than a 32-bit index can hold; it must be an error, not wrap to
    // interface 0.
    auto too_big = json::from_text<TopologyInterfaceRecord>(
        R"({"id":1,"node_id":1,"stable_key":"k","kind":"managed_interface","interface_index":4294967296,"first_observed_ms":1,"last_observed_ms":2,"active":true})");
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().text(), "invalid value: integer `4294967296`, expected u32");
    auto no_edges = json::from_text<TopologyGraph>(R"({"nodes":[],"interfaces":[]})");
    ASSERT_FALSE(no_edges.has_value());
    EXPECT_EQ(no_edges.error().text(), "missing field `edges`");
}

}  // namespace
}  // namespace corvane::records
