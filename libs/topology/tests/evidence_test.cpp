/*
 * Pins the exact results of the topology value types: MAC, text and IP address normalisation,
 * endpoint and observation validation, enum texts, JSON output and the set order of default
 * routes. Most tests walk a table of inputs and compare either the accepted value or the complete
 * error message, so a reworded message fails here. The layers build on each other: an endpoint
 * reports the message normalize_mac gives, and an observation passes its endpoint's message on.
 * Inputs that break two rules at once fix which check runs first.
 */
#include <gtest/gtest.h>

#include <set>

#include "libs/topology/address.hpp"
#include "libs/topology/evidence.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"

namespace corvane::topology {
namespace {

using normalization::normalize_mac;
using normalization::normalize_text;

// Colons and hyphens may stand anywhere, doubled or between single digits, as long as twelve hex
// digits are left; the result is regrouped into lower-case pairs. Dots and a leading space are
// refused, not skipped.
TEST(TopologyNormalizeMac, AcceptsAndRefuses) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The counts sit on both sides of twelve: `aabbccddeef` has eleven digits, `aabbccddeeff0`
    // thirteen. The last input holds ten digits and one two-byte UTF-8 character, which makes
    // twelve bytes without the colons, so a length check alone would let it through.
    const std::vector<Case> cases = {
        {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
        {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"AaBbCcDdEeFf", "aa:bb:cc:dd:ee:ff"},
        {"a:a:b:b:c:c:d:d:e:e:f:f", "aa:bb:cc:dd:ee:ff"},
        {"aa::bb--cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"aabb.ccdd.eeff", std::nullopt},
        {" aa:bb:cc:dd:ee:ff", std::nullopt},
        {"aabbccddeef", std::nullopt},
        {"aabbccddeeff0", std::nullopt},
        {"aabbccddeefg", std::nullopt},
        {"", std::nullopt},
        {"aa:bb:cc:dd:ee:\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = normalize_mac(c.input);
        // The presence checks are ASSERTs because the next line reads the value or the error, and
        // reading the one that is not held is undefined. A failed ASSERT also ends the test, so
        // later rows are not tried.
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << c.input;
            EXPECT_EQ(*r, *c.expected) << c.input;
        } else {
            ASSERT_FALSE(r.has_value()) << c.input;
            EXPECT_EQ(r.error().message(), "topology endpoint MAC address is invalid");
        }
    }
}

// Normalising text has three outcomes: a trimmed value, an accepted absence (no input, or nothing
// but white space) and a refusal.
TEST(TopologyNormalizeText, TrimsAbsentsAndBounds) {
    struct Case {
        std::optional<std::string> input;
        std::size_t maximum;
        std::optional<std::string> expected;  // value when accepted
        // Needed beside `expected`, since an empty `expected` stands both for text accepted as
        // absent and for refused text.
        bool refused;
    };
    // The message is built from the label and the maximum given to normalize_text. One string
    // serves the whole table because each row uses 5; a refused row with another maximum would
    // need its own message.
    const std::string error = "label must be at most 5 printable UTF-8 bytes";
    // Trimming comes before the bound: 300 spaces are absent rather than too long, and the
    // ideographic case shrinks from seven bytes to one. White space that trims away at the ends
    // can still be refused inside, as the tab in "a\tb" is. The literals around "b" are split
    // because a hex escape takes in all hex digits that follow it, and b is one.
    const std::vector<Case> cases = {
        {std::nullopt, 5, std::nullopt, false},
        {" \t \t ", 5, std::nullopt, false},
        {std::string(300, ' '), 5, std::nullopt, false},
        {"abcde", 5, "abcde", false},
        {"abcdef", 5, std::nullopt, true},
        {"\t\n ab \n\t", 5, "ab", false},
        {"a\tb", 5, std::nullopt, true},
        {"a\xc2\x85"
         "b",
         5, std::nullopt, true},  // U+0085 inside: a control character
        {"a\xc2\xa0"
         "b",
         5,
         "a\xc2\xa0"
         "b",
         false},                                       // U+00A0 inside: accepted
        {"\xe3\x80\x80x\xe3\x80\x80", 5, "x", false},  // ideographic space is white space
        {"a\x7f", 5, std::nullopt, true},
        {"\xff\xfe", 5, std::nullopt, true},  // not UTF-8
    };
    for (const auto& c : cases) {
        // An optional view keeps "no input" apart from an empty string. It points into the table's
        // own string, which outlives the call.
        std::optional<std::string_view> in;
        if (c.input) in = *c.input;
        auto r = normalize_text(in, "label", c.maximum);
        if (c.refused) {
            ASSERT_FALSE(r.has_value()) << c.input.value_or("<none>");
            EXPECT_EQ(r.error().message(), error);
        } else {
            ASSERT_TRUE(r.has_value()) << c.input.value_or("<none>");
            EXPECT_EQ(*r, c.expected) << c.input.value_or("<none>");
        }
    }
}

// Accepted addresses come back in one spelling, so equal addresses compare equal as text; anything
// but a bare address, such as a prefix length, zone or brackets, gives nullopt.
TEST(TopologyAddress, CanonicalTexts) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"192.168.1.10", "192.168.1.10"},
        {"0.0.0.0", "0.0.0.0"},
        {"192.168.01.10", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"10.0.0.0/8", std::nullopt},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"0:0:0:0:0:0:0:0", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::ffff:c000:0201", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::c000:201"},  // only mapped addresses keep a dotted tail
        {"fe80::1%eth0", std::nullopt},
        {"[::1]", std::nullopt},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"1:2:3:4:5:6:7:8::", std::nullopt},
        {"1::2::3", std::nullopt},
        {"12345::", std::nullopt},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1.2.3.4::", std::nullopt},
        {":1::", std::nullopt},
        {"fe80::200:5eff:fe00:5302", "fe80::200:5eff:fe00:5302"},
    };
    for (const auto& c : cases) EXPECT_EQ(address::canonical_ip_text(c.input), c.expected) << c.input;
}

// Each endpoint is built so that the expected message can come from one rule only, or so that the
// earlier of two broken rules shows.
TEST(TopologyEndpointValidation, RulesInOrder) {
    struct Case {
        std::string name;
        TopologyEndpoint endpoint;
        std::string error;  // empty: accepted
    };
    using S = LldpIdentifierSubtype;
    // A port and an interface index do not identify a node, hence the first row. Device ID 0 is
    // reported although the 300-byte chassis ID is too long as well. In the two blank rows the
    // text is trimmed to absent before the subtype rule looks at it, and a MAC address or device
    // ID is present so that the missing identity is not what gets reported. The lengths 256 and
    // 255 mark both sides of the chassis bound.
    const std::vector<Case> cases = {
        {"port only",
         {.port_id_subtype = S::interface_name, .port_id = "eth0", .interface_index = 3},
         "topology endpoint requires at least one node identity"},
        {"device id zero before texts",
         {.device_id = 0, .chassis_id = std::string(300, 'x')},
         "topology endpoint device ID must be positive"},
        {"device id negative", {.device_id = -4}, "topology endpoint device ID must be positive"},
        {"blank chassis with subtype",
         {.chassis_id_subtype = S::mac_address, .chassis_id = "   ", .mac_address = "aa:bb:cc:dd:ee:ff"},
         "topology chassis subtype requires a chassis ID"},
        {"blank port with subtype",
         {.device_id = 1, .port_id_subtype = S::interface_name, .port_id = " "},
         "topology port subtype requires a port ID"},
        {"long chassis",
         {.chassis_id = std::string(256, 'c')},
         "topology chassis ID must be at most 255 printable UTF-8 bytes"},
        {"control in port",
         {.device_id = 1, .port_id = "a\nb"},
         "topology port ID must be at most 255 printable UTF-8 bytes"},
        {"bad mac", {.mac_address = "aabb.ccdd.eeff"}, "topology endpoint MAC address is invalid"},
        {"zone", {.network_address = "fe80::1%eth0"}, "topology endpoint network address is invalid"},
        {"leading zero", {.network_address = "192.168.01.10"}, "topology endpoint network address is invalid"},
        {"prefix", {.network_address = "10.0.0.0/8"}, "topology endpoint network address is invalid"},
        {"good", {.chassis_id = std::string(255, 'c')}, ""},
    };
    for (const auto& c : cases) {
        auto r = c.endpoint.validated();
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

// validated() hands back the normalised endpoint as its result, so callers have to use that and
// not the endpoint they called it on.
TEST(TopologyEndpointValidation, Normalises) {
    TopologyEndpoint e{.chassis_id = "  chassis ",
                       .port_id = "\tp1",
                       .mac_address = "AA-BB-CC-DD-EE-FF",
                       .network_address = " 192.168.1.10 "};
    auto r = e.validated();
    // The streamed r.error() is evaluated only when the assertion fails, so it is not touched
    // while r holds a value.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->chassis_id, "chassis");
    EXPECT_EQ(r->port_id, "p1");
    EXPECT_EQ(r->mac_address, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(r->network_address, "192.168.1.10");
    auto v6 = TopologyEndpoint{.network_address = "2001:DB8:0:0:0:0:0:1"}.validated();
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->network_address, "2001:db8::1");
}

// Gives a base with two distinct endpoints, each identified by its MAC address alone, and no VLAN
// ID or source reference set. Tests then change just the field they are about. Whether the source
// suits the kind is left to the caller.
TopologyEvidenceObservation observation(EvidenceKind kind, EvidenceSource source) {
    TopologyEvidenceObservation o;
    o.kind = kind;
    o.source = source;
    o.local.mac_address = "00:11:22:33:44:55";
    o.remote.mac_address = "00:11:22:33:44:66";
    o.observed_at_ms = 1700000000000;
    return o;
}

TEST(TopologyObservationValidation, RulesInOrder) {
    using K = EvidenceKind;
    using Src = EvidenceSource;
    struct Case {
        std::string name;
        TopologyEvidenceObservation o;
        std::string error;
    };
    // Filled block by block because each case alters its own copy of the base observation.
    std::vector<Case> cases;
    {
        auto o = observation(K::mac_forwarding, Src::lldp_mib);
        o.local = {};  // refused before the endpoints are looked at
        cases.push_back({"wrong source", o, "topology evidence source does not support its evidence kind"});
    }
    // 0 and 4095 lie just outside the two ends of the range 1 to 4094; 65535 is the largest value
    // the 16-bit type holds.
    for (std::uint16_t vlan : {0, 4095, 65535}) {
        auto o = observation(K::vlan_forwarding, Src::q_bridge_mib);
        o.vlan_id = vlan;
        cases.push_back({"vlan range", o, "topology VLAN ID must be between 1 and 4094"});
    }
    {
        auto o = observation(K::mac_forwarding, Src::bridge_mib);
        // VLAN ID 0 on MAC forwarding evidence breaks both the range rule and the kind rule, and
        // the range is reported. push_back stored a copy, so o can then be given 10, which is in
        // range and leaves only the kind rule broken.
        o.vlan_id = 0;
        cases.push_back({"range before kind", o, "topology VLAN ID must be between 1 and 4094"});
        o.vlan_id = 10;
        cases.push_back({"vlan on other kind", o, "only VLAN forwarding evidence may carry a VLAN ID"});
    }
    {
        auto o = observation(K::advertised_neighbor, Src::lldp_mib);
        // The same address as the local one in another spelling: the endpoints are compared after
        // normalising, so this pair counts as one endpoint.
        o.remote.mac_address = "00-11-22-33-44-55";
        cases.push_back({"same after normalising", o, "topology evidence endpoints must be distinct"});
    }
    {
        auto o = observation(K::ip_neighbor, Src::ip_mib);
        o.remote.mac_address = "bad";
        cases.push_back({"endpoint message passed on", o, "topology endpoint MAC address is invalid"});
    }
    {
        auto o = observation(K::default_gateway, Src::linux_default_route);
        // One byte over the bound of 512.
        o.source_reference = std::string(513, 'r');
        cases.push_back({"reference", o, "topology source reference must be at most 512 printable UTF-8 bytes"});
    }
    {
        auto o = observation(K::vlan_forwarding, Src::q_bridge_mib);
        // The VLAN rule works one way: other kinds may not carry a VLAN ID, but VLAN forwarding
        // evidence may lack one.
        cases.push_back({"vlan forwarding without vlan", o, ""});
    }
    for (const auto& c : cases) {
        auto r = c.o.validated();
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

// Parsing is exact: a capital letter or a leading space is enough for nullopt.
TEST(TopologyEnums, TextsAndParsers) {
    EXPECT_EQ(parse_evidence_confidence("strong"), EvidenceConfidence::strong);
    EXPECT_EQ(parse_evidence_confidence("Strong"), std::nullopt);
    EXPECT_EQ(parse_evidence_confidence(" strong"), std::nullopt);
    EXPECT_EQ(parse_confirmation_state("rejected"), ConfirmationState::rejected);
    EXPECT_EQ(parse_lldp_identifier_subtype("agent_circuit_id"), LldpIdentifierSubtype::agent_circuit_id);
    EXPECT_EQ(parse_lldp_identifier_subtype("mac"), std::nullopt);
    EXPECT_EQ(parse_default_route_source("linux_proc_ipv6"), DefaultRouteSource::linux_proc_ipv6);
    EXPECT_EQ(to_text(EvidenceKind::vlan_forwarding), "vlan_forwarding");
    EXPECT_EQ(to_text(EvidenceSource::q_bridge_mib), "q_bridge_mib");
    EXPECT_EQ(to_text(ConfirmationState::unreviewed), "unreviewed");
    // Chassis and port subtypes are numbered separately, so the same number can mean different
    // subtypes and each needs its own function. Numbers outside the table, such as 8 and 0 here,
    // give nullopt.
    EXPECT_EQ(chassis_id_subtype_from_number(7), LldpIdentifierSubtype::locally_assigned);
    EXPECT_EQ(chassis_id_subtype_from_number(8), std::nullopt);
    EXPECT_EQ(port_id_subtype_from_number(1), LldpIdentifierSubtype::interface_alias);
    EXPECT_EQ(port_id_subtype_from_number(6), LldpIdentifierSubtype::agent_circuit_id);
    EXPECT_EQ(port_id_subtype_from_number(0), std::nullopt);

    // JSON reading is as strict about case as the parser. The message lists the accepted texts in
    // order, so adding or reordering a confidence level changes it.
    auto bad = json::from_text<EvidenceConfidence>(R"("Strong")");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "unknown variant `Strong`, expected one of `strong`, `weak`, `unknown`");
    auto good = json::from_text<LldpIdentifierSubtype>(R"("interface_name")");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, LldpIdentifierSubtype::interface_name);
}

// Fixes the key names and their order. Absent fields are written as null, not left out, so a
// reader finds the same keys in each endpoint.
TEST(TopologyJson, EndpointAndObservationKeys) {
    EXPECT_EQ(json::to_compact(TopologyEndpoint{}),
              R"({"device_id":null,"chassis_id_subtype":null,"chassis_id":null,"port_id_subtype":null,)"
              R"("port_id":null,"interface_index":null,"mac_address":null,"network_address":null})");
    auto o = observation(EvidenceKind::vlan_forwarding, EvidenceSource::q_bridge_mib);
    o.vlan_id = 20;
    o.local.chassis_id_subtype = LldpIdentifierSubtype::mac_address;
    o.local.chassis_id = "00:11:22:33:44:55";
    o.local.device_id = 7;
    EXPECT_EQ(json::to_compact(o),
              R"({"kind":"vlan_forwarding","source":"q_bridge_mib",)"
              R"("local":{"device_id":7,"chassis_id_subtype":"mac_address","chassis_id":"00:11:22:33:44:55",)"
              R"("port_id_subtype":null,"port_id":null,"interface_index":null,"mac_address":"00:11:22:33:44:55",)"
              R"("network_address":null},)"
              R"("remote":{"device_id":null,"chassis_id_subtype":null,"chassis_id":null,"port_id_subtype":null,)"
              R"("port_id":null,"interface_index":null,"mac_address":"00:11:22:33:44:66","network_address":null},)"
              R"("vlan_id":20,"source_reference":null,"observed_at_ms":1700000000000})");
    // Going through a JSON value first must give the same text as writing directly, key order
    // included.
    EXPECT_EQ(json::to_compact(json::to_value(o)), json::to_compact(o));
}

// The set relies on the ordering for duplicates as well as for iteration: the two equal rows with
// metric 100 collapse, leaving four of five.
TEST(TopologyDefaultRoute, OrderedAsASet) {
    using R = DefaultRouteObservation;
    std::set<R> routes = {
        R{6, "eth0", "fe80::1", 1024, DefaultRouteSource::linux_proc_ipv6},
        R{4, "eth1", "198.51.100.1", 0, DefaultRouteSource::linux_proc_ipv4},
        R{4, "eth0", "198.51.100.1", 100, DefaultRouteSource::linux_proc_ipv4},
        R{4, "eth0", "198.51.100.1", 100, DefaultRouteSource::linux_proc_ipv4},
        R{4, "eth0", "198.51.100.1", 20, DefaultRouteSource::linux_proc_ipv4},
    };
    // An ASSERT, because the iterator steps below need four elements to stand on.
    ASSERT_EQ(routes.size(), 4u);
    // Expected order: family 4 before 6, then eth0 before eth1, then the lower metric. The eth1
    // route has metric 0 and still follows eth0's 20 and 100, which shows that the interface is
    // compared before the metric.
    auto it = routes.begin();
    EXPECT_EQ(it->metric, 20u);
    EXPECT_EQ((++it)->metric, 100u);
    EXPECT_EQ((++it)->interface, "eth1");
    EXPECT_EQ((++it)->address_family, 6);
}

}  // namespace
}  // namespace corvane::topology
