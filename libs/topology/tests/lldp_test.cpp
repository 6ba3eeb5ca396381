/*
 * Builds small SNMP walks as text, lets load_walk turn them into OID-keyed values and checks what
 * the LLDP parser makes of them. Most tests are tables of LldpCase handed to run, which calls
 * parse_lldp_profile and compares the issue list, the complete flag and the neighbour count before
 * a case's own check looks deeper. Fixtures are glued together from the chassis, port and
 * remote-row strings below, and a line added later for the same OID replaces the earlier one,
 * which is how a case spoils a single cell of a good row. Issue lists are compared whole and in
 * order, so a changed fixture or message shows at once. Identifier parsing, row limits, the
 * split-row test and the JSON reader are also exercised directly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>

#include "libs/topology/detail.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/tests/support.hpp"

namespace corvane::topology {
namespace {

using test_support::load_walk;

// The same six octets as the chassis fixture, so the local chassis ID and the local MAC address of
// the evidence read alike. The JSON test expects both in lower case although this text is in upper
// case.
const std::string device_mac = "00:00:5E:00:53:01";

// Two scalars: the subtype, where 4 means a MAC address, and the identifier. The parser needs
// both; LocalTables covers a bad subtype and an absent identifier.
const std::string chassis =
    "1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4\n"
    "1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 00 00 5E 00 53 01\n";
// Local port 1, the last arc of each OID. Column 2 is the subtype (5, an interface name), column 3
// the identifier and column 4 the description. Remote rows attach to it through the middle arc of
// their index, so remote("0.1.1") fits and remote("0.2.1") does not.
const std::string port1 =
    "1.0.8802.1.1.2.1.3.7.1.2.1 = INTEGER: 5\n"
    "1.0.8802.1.1.2.1.3.7.1.3.1 = STRING: \"swp1\"\n"
    "1.0.8802.1.1.2.1.3.7.1.4.1 = STRING: \"uplink\"\n";

// One remote row T.P.R with a MAC chassis and an interface-name port.
std::string remote(const std::string& index, const std::string& mac_hex = "00 00 5E 00 53 02") {
    // Columns 4 and 5 carry the chassis, 6 and 7 the port and 9 the system name. Column 8 and
    // columns 10 to 12 are not written, so the port description, system description and
    // capabilities stay null unless a case adds them.
    const std::string p = "1.0.8802.1.1.2.1.4.1.1.";
    return p + "4." + index + " = INTEGER: 4\n" + p + "5." + index + " = Hex-STRING: " + mac_hex + "\n" + p + "6." +
           index + " = INTEGER: 5\n" + p + "7." + index + " = STRING: \"eth0\"\n" + p + "9." + index +
           " = STRING: \"sw2\"\n";
}

// One management address, whose value lies in the index itself: T.P.R, then family, length and
// octets. In 0.1.1.1.4.198.51.100.2 the row is 0.1.1, the family 1 (IPv4), the length 4 and the
// address 198.51.100.2. Subtype 2 is if_index. The entity OID is written with a leading dot, which
// the parsed value no longer has.
std::string man_addr(const std::string& index, const std::string& if_subtype = "2", const std::string& if_id = "3") {
    const std::string p = "1.0.8802.1.1.2.1.4.2.1.";
    return p + "3." + index + " = INTEGER: " + if_subtype + "\n" + p + "4." + index + " = INTEGER: " + if_id + "\n" +
           p + "5." + index + " = OID: .1.3.6.1.4.1.9\n";
}

// An interface row as the managed side would supply it, holding the three texts a local port can
// be matched against. The two status fields keep their defaults, as these tests do not look at
// them.
ManagedInterfaceSnapshot row(std::uint32_t index, std::optional<std::string> name,
                             std::optional<std::string> description = std::nullopt,
                             std::optional<std::string> phys = std::nullopt) {
    ManagedInterfaceSnapshot r;
    r.interface_index = index;
    r.name = std::move(name);
    r.description = std::move(description);
    r.physical_address = std::move(phys);
    r.interface_type = 6;
    return r;
}

// One table row for run. The defaults describe a walk without issues and without neighbours,
// parsed against a single interface 7 named swp1, so a case states just what differs. Cases use
// designated initializers, which C++ requires in declaration order, so moving a member here breaks
// the tables.
struct LldpCase {
    std::string name;
    std::string fixture;
    std::vector<std::string> issues = {};
    // The expected result, not the input, which is flag. It does not follow from issues: an
    // unsupported local chassis subtype is reported and still leaves the snapshot complete, while
    // a remote row without a matching port makes it incomplete.
    bool complete = true;
    std::size_t neighbors = 0;
    // Extra expectations for the case, run after the common ones. An ASSERT inside leaves the
    // check alone, and run goes on with the next case.
    std::function<void(const LldpProfileParse&)> check = nullptr;
    std::vector<ManagedInterfaceSnapshot> interfaces = {row(7, "swp1")};
    std::size_t limit = 16;
    std::string mac = device_mac;
    // Passed as the last argument of the parser. True is the most it can give: the result is
    // complete when this is set and nothing in the walk was lost in a way that counts, whereas
    // false with an empty walk gives false.
    bool flag = true;
};

void run(const std::vector<LldpCase>& cases) {
    for (const auto& c : cases) {
        // Adds the case name to any failure below it, including those raised inside check or
        // expect_resolution, which would otherwise show just a line shared by many cases.
        SCOPED_TRACE(c.name);
        // The time is a fixed number, so the result does not depend on the clock.
        auto r = lldp::parse_lldp_profile(load_walk(c.fixture), c.mac, c.interfaces, c.limit, 1700000000000, c.flag);
        // These are EXPECT rather than ASSERT, so a wrong issue list does not hide a wrong count,
        // and the remaining cases still run.
        EXPECT_EQ(r.issues, c.issues);
        EXPECT_EQ(r.snapshot.complete, c.complete);
        EXPECT_EQ(r.snapshot.neighbors.size(), c.neighbors);
        if (c.check) c.check(r);
    }
}

// Pins the complete JSON text, and with it the key order, the lower-case MAC addresses and the
// writing of absent values as null. It also shows the joins: local port swp1 matches the interface
// row of that name, so index 7 appears both on the local port and on the local side of the
// evidence.
TEST(TopologyLldp, WholeSnapshotJson) {
    auto r = lldp::parse_lldp_profile(load_walk(chassis + port1 + remote("0.1.1") + man_addr("0.1.1.1.4.198.51.100.2")),
                                      device_mac, {row(7, "swp1")}, 16, 1700000000000, true);
    // Checked on its own, because issues are not part of the snapshot and would not show in the
    // JSON below.
    EXPECT_TRUE(r.issues.empty());
    EXPECT_EQ(json::to_compact(r.snapshot),
              R"({"local_chassis_identifier":{"subtype":"mac_address","canonical_value":"00:00:5e:00:53:01",)"
              R"("display_value":"00:00:5e:00:53:01"},)"
              R"("local_ports":[{"local_port_number":1,"port_identifier":{"subtype":"interface_name",)"
              R"("canonical_value":"swp1","display_value":"swp1"},"description":"uplink",)"
              R"("resolved_interface_index":7,"resolution_confidence":"strong"}],)"
              R"("neighbors":[{"evidence":{"kind":"advertised_neighbor","source":"lldp_mib",)"
              R"("local":{"device_id":null,"chassis_id_subtype":"mac_address","chassis_id":"00:00:5e:00:53:01",)"
              R"("port_id_subtype":"interface_name","port_id":"swp1","interface_index":7,)"
              R"("mac_address":"00:00:5e:00:53:01","network_address":null},)"
              R"("remote":{"device_id":null,"chassis_id_subtype":"mac_address","chassis_id":"00:00:5e:00:53:02",)"
              R"("port_id_subtype":"interface_name","port_id":"eth0","interface_index":null,)"
              R"("mac_address":"00:00:5e:00:53:02","network_address":null},)"
              R"("vlan_id":null,"source_reference":"lldpRemTable.0.1.1","observed_at_ms":1700000000000},)"
              R"("local_port_number":1,"remote_index":1,"remote_system_name":"sw2","remote_system_description":null,)"
              R"("remote_port_description":null,"capabilities_supported":null,"capabilities_enabled":null,)"
              R"("management_addresses":[{"address_family":1,"canonical_value":"198.51.100.2",)"
              R"("network_address":"198.51.100.2","interface_subtype":"if_index","interface_id":3,)"
              R"("entity_oid":"1.3.6.1.4.1.9"}]}],"complete":true})");
    // Without addresses the key is left out.
    auto bare = lldp::parse_lldp_profile(load_walk(chassis + port1 + remote("0.1.1")), device_mac, {}, 16, 1, true);
    // Must stop the test when the count is wrong, as the next line reads the first element.
    ASSERT_EQ(bare.snapshot.neighbors.size(), 1u);
    EXPECT_EQ(json::to_compact(bare.snapshot.neighbors[0]).find("management_addresses"), std::string::npos);
}

// A device MAC that does not parse ends the work early: one issue, no chassis and no ports even
// though the fixture has good ones, and complete simply repeats the flag, so it stays true when
// the flag was true. An empty walk is no error; it gives no issues and again the flag as it came.
TEST(TopologyLldp, DeviceMacAndEmptyMap) {
    run({
        {.name = "bad device mac",
         .fixture = chassis + port1 + remote("0.1.1"),
         .issues = {"topology endpoint MAC address is invalid"},
         .complete = false,
         .check =
             [](const LldpProfileParse& r) {
                 EXPECT_FALSE(r.snapshot.local_chassis_identifier);
                 EXPECT_TRUE(r.snapshot.local_ports.empty());
             },
         .mac = "00:00:5e:00:53",
         .flag = false},
        {.name = "bad device mac keeps the flag",
         .fixture = "",
         .issues = {"topology endpoint MAC address is invalid"},
         .complete = true,
         .mac = "",
         .flag = true},
        {.name = "empty map", .fixture = "", .issues = {}, .complete = false, .flag = false},
        {.name = "empty map, complete", .fixture = "", .issues = {}, .complete = true},
    });
}

// Row limits are held between 1 and 1024. The management-address limit is four times the requested
// number, held between 1 and 4096: 300 gives 1200, and 2000 gives 4096 rather than 8000.
TEST(TopologyLldp, Limits) {
    EXPECT_EQ(lldp::row_limit(0), 1u);
    // Zero gives 1 and not 4, so the factor of four applies to the number as requested and not to
    // a row limit already raised to 1. The last case of this test depends on that.
    EXPECT_EQ(lldp::management_address_limit(0), 1u);
    EXPECT_EQ(lldp::row_limit(300), 300u);
    EXPECT_EQ(lldp::management_address_limit(300), 1200u);
    EXPECT_EQ(lldp::row_limit(2000), 1024u);
    EXPECT_EQ(lldp::management_address_limit(2000), 4096u);
    // Four times SIZE_MAX does not fit in std::size_t; the answer must still be the upper bound.
    EXPECT_EQ(lldp::management_address_limit(SIZE_MAX), 4096u);
    // Reaching a limit keeps the rows already taken, reports the limit in force (1 when 0 was
    // asked for) and makes the snapshot incomplete. In the last case limit 0 allows one management
    // address, so the second of two is cut, while one local port and one remote row still fit
    // within a row limit of 1 and add no issue of their own.
    run({
        {.name = "neighbour limit 1 with two rows",
         .fixture = chassis + port1 + remote("0.1.1") + remote("0.1.2"),
         .issues = {"LLDP neighbor row limit of 1 was reached"},
         .complete = false,
         .neighbors = 1,
         .limit = 1},
        {.name = "limit 0 behaves as 1",
         .fixture = chassis + port1 + remote("0.1.1") + remote("0.1.2") +
                    "1.0.8802.1.1.2.1.3.7.1.2.2 = INTEGER: 5\n1.0.8802.1.1.2.1.3.7.1.3.2 = STRING: \"swp2\"\n",
         .issues = {"LLDP local-port row limit of 1 was reached", "LLDP neighbor row limit of 1 was reached"},
         .complete = false,
         .neighbors = 1,
         .limit = 0},
        {.name = "management-address limit",
         .fixture = chassis + port1 + remote("0.1.1") + man_addr("0.1.1.1.4.198.51.100.2") +
                    man_addr("0.1.1.1.4.198.51.100.3"),
         .issues = {"LLDP management-address row limit of 1 was reached"},
         .complete = false,
         .neighbors = 1,
         .check = [](const LldpProfileParse& r) { EXPECT_EQ(r.snapshot.neighbors[0].management_addresses.size(), 1u); },
         .limit = 0},
    });
}

// Covers how a subtype number and a value become an identifier. The canonical value is built from
// the raw octets when there are some, otherwise from the text; the display value prefers the
// trimmed text. So octets 61 to 66 with the text abcdef under a MAC subtype give 61:62:63:64:65:66
// to compare by and abcdef to show.
TEST(TopologyLldp, Identifiers) {
    // Hides the namespace-level LldpCase inside this test; the two have nothing in common but the
    // name.
    struct LldpCase {
        std::uint32_t subtype;
        WalkValue value;
        // Selects the numbering, which differs between the two kinds: 4 is a MAC address for a
        // chassis but a network address for a port, where a MAC address is 3.
        bool chassis;
        std::string expected;  // canonical value, or the error
        std::string display = "";
        // When false, expected holds the error message and display is not looked at.
        bool ok = true;
    };
    // Wraps the bytes as the optional second part of a WalkValue. Rows with std::nullopt there
    // have text alone, from which the parser must read the MAC address itself, dashes included.
    auto octets = [](std::initializer_list<std::uint8_t> b) { return std::optional<Octets>(Octets(b)); };
    // In a network address the first octet is the family: 1 needs four more octets and 2 needs
    // sixteen, so 1, 192, 168, 1 is refused for having three. With no text to show, the IPv6 row
    // displays its canonical form. Lengths of 1 to 255 bytes pass, hence the pair at 255 and 256.
    // Two blanks keep their text for display, since trimming would leave nothing.
    const std::vector<LldpCase> cases = {
        {4,
         {"00:1a:2b:3c:4d:5e", octets({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})},
         true,
         "00:1a:2b:3c:4d:5e",
         "00:1a:2b:3c:4d:5e"},
        {4, {"00-1A-2B-3C-4D-5E", std::nullopt}, true, "00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E"},
        {4,
         {"abcde", octets({'a', 'b', 'c', 'd', 'e'})},
         true,
         "MAC-address identifier must contain six octets",
         "",
         false},
        {4, {"abcdef", octets({'a', 'b', 'c', 'd', 'e', 'f'})}, true, "61:62:63:64:65:66", "abcdef"},
        {3,
         {"x", octets({0xff, 0, 0, 0, 0, 0, 1})},
         false,
         "MAC-address identifier must contain six octets",
         "",
         false},
        {5, {"01:c0:a8:01:01", octets({1, 192, 168, 1, 1})}, true, "192.168.1.1", "01:c0:a8:01:01"},
        {5,
         {"01:c0:a8:01", octets({1, 192, 168, 1})},
         true,
         "network-address identifier has an unsupported address family or length",
         "",
         false},
        {4,
         {"", octets({2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
         false,
         "2001:db8::1",
         "2001:db8::1"},
        {7, {std::string(255, 'a'), std::nullopt}, true, std::string(255, 'a'), std::string(255, 'a')},
        {7, {std::string(256, 'a'), std::nullopt}, true, "identifier must contain between 1 and 255 bytes", "", false},
        {7, {"", octets({})}, true, "identifier must contain between 1 and 255 bytes", "", false},
        {8, {"x", std::nullopt}, true, "unsupported chassis-ID subtype 8", "", false},
        {0, {"x", std::nullopt}, false, "unsupported port-ID subtype 0", "", false},
        {1, {"  x ", octets({' ', ' ', 'x', ' '})}, true, "  x ", "x"},
        {6, {"00:01:0a", octets({0, 1, 10})}, false, "00:01:0a", "00:01:0a"},
        {7, {"  ", octets({' ', ' '})}, false, "  ", "  "},
    };
    for (const auto& c : cases) {
        auto r = lldp::parse_identifier(c.subtype, c.value, c.chassis);
        if (c.ok) {
            // ASSERT, since the lines below dereference the result; a failure here ends the whole
            // table, so the message names the value.
            ASSERT_TRUE(r.has_value()) << c.value.text << ": " << r.error().message();
            EXPECT_EQ(r->canonical_value, c.expected) << c.value.text;
            EXPECT_EQ(r->display_value, c.display) << c.value.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.value.text;
            EXPECT_EQ(r.error().message(), c.expected);
        }
    }
    // Without the chassis flag, subtype 1 is read in the port numbering, where it means the
    // interface alias.
    auto alias = lldp::parse_identifier(1, {"p", std::nullopt}, false);
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ(alias->subtype, LldpIdentifierSubtype::interface_alias);
    // Blanks around the number and a leading plus are accepted. 4294967296 is 2^32, one more than
    // the type holds, and must give no value rather than wrap to 0.
    EXPECT_EQ(lldp::parse_u32_value(" +42 "), 42u);
    EXPECT_EQ(lldp::parse_u32_value(""), std::nullopt);
    EXPECT_EQ(lldp::parse_u32_value("4294967296"), std::nullopt);
}

// Like port1 but without a description. The id argument includes the type word, as in STRING:
// "swp1" or Hex-STRING: 00 00 5E 00 53 01, so a case can also supply raw octets.
std::string local_port(const std::string& subtype, const std::string& id) {
    return "1.0.8802.1.1.2.1.3.7.1.2.1 = INTEGER: " + subtype + "\n1.0.8802.1.1.2.1.3.7.1.3.1 = " + id + "\n";
}

// Checks that a port's resolved interface also reaches the evidence: the local side of the first
// neighbour must carry the same index, or none when the port did not resolve. Cases without a
// remote row skip that half.
void expect_resolution(const LldpProfileParse& r, std::optional<std::uint32_t> index, EvidenceConfidence confidence) {
    ASSERT_EQ(r.snapshot.local_ports.size(), 1u);
    EXPECT_EQ(r.snapshot.local_ports[0].resolved_interface_index, index);
    EXPECT_EQ(r.snapshot.local_ports[0].resolution_confidence, confidence);
    if (!r.snapshot.neighbors.empty()) {
        EXPECT_EQ(r.snapshot.neighbors[0].evidence.local.interface_index, index);
    }
}

// A port is tied to an interface when exactly one row matches. An interface name or a MAC address
// gives a strong match, a locally assigned identifier a weak one through name or description, and
// an alias is not matched at all, even when a row has that very name. No match and several matches
// both end as no index with unknown confidence; guessing between two rows would put the neighbour
// on the wrong interface.
TEST(TopologyLldp, LocalPortResolution) {
    using C = EvidenceConfidence;
    // In the name and description case, swp1 is the name of row 3 and the description of row 9,
    // which makes two candidates and so no index. In the MAC case the addresses are compared as
    // octets: 00-00-5E-00-53-01 on row 4 matches although it uses dashes, and the text on row 3
    // that is no MAC address is passed over.
    run({
        {.name = "name matches one row",
         .fixture = chassis + local_port("5", "STRING: \"swp1\"") + remote("0.1.1"),
         .neighbors = 1,
         .check = [](auto& r) { expect_resolution(r, 7, C::strong); },
         .interfaces = {row(3, "swp3"), row(7, "swp1")}},
        {.name = "two rows with the name",
         .fixture = chassis + local_port("5", "STRING: \"swp1\"") + remote("0.1.1"),
         .neighbors = 1,
         .check = [](auto& r) { expect_resolution(r, std::nullopt, C::unknown); },
         .interfaces = {row(3, "swp1"), row(7, "swp1")}},
        {.name = "locally assigned by description",
         .fixture = chassis + local_port("7", "STRING: \"Uplink 1\""),
         .check = [](auto& r) { expect_resolution(r, 9, C::weak); },
         .interfaces = {row(3, "swp1"), row(9, "swp9", "Uplink 1")}},
        {.name = "locally assigned, name and description of two rows",
         .fixture = chassis + local_port("7", "STRING: \"swp1\""),
         .check = [](auto& r) { expect_resolution(r, std::nullopt, C::unknown); },
         .interfaces = {row(3, "swp1"), row(9, "x", "swp1")}},
        {.name = "interface alias never resolves",
         .fixture = chassis + local_port("1", "STRING: \"swp1\""),
         .check = [](auto& r) { expect_resolution(r, std::nullopt, C::unknown); }},
        {.name = "MAC port against physical address",
         .fixture = chassis + local_port("3", "Hex-STRING: 00 00 5E 00 53 01") + remote("0.1.1"),
         .neighbors = 1,
         .check = [](auto& r) { expect_resolution(r, 4, C::strong); },
         .interfaces = {row(3, "lo", std::nullopt, "not a mac"), row(4, "eth0", std::nullopt, "00-00-5E-00-53-01")}},
        {.name = "no interface rows",
         .fixture = chassis + local_port("5", "STRING: \"swp1\""),
         .check = [](auto& r) { expect_resolution(r, std::nullopt, C::unknown); },
         .interfaces = {}},
    });
}

// Troubles in the local tables are mostly reported without making the snapshot incomplete. That
// changes when a neighbour is lost with its port, or when a port description is refused.
TEST(TopologyLldp, LocalTables) {
    const std::string p = "1.0.8802.1.1.2.1.3.7.1.";
    // An identifier holding an exception word such as no-such-object counts as absent, so no issue
    // is raised. Of the four index lines three are reported: 0 as a zero index, 1.1 and x as
    // invalid. The bare column OID without an index is passed over in silence. A port with a
    // subtype but no identifier is dropped, and the remote row on it then has nowhere to attach
    // and gets an issue of its own.
    run({
        {.name = "chassis subtype not a number",
         .fixture = "1.0.8802.1.1.2.1.3.1.0 = TEXT: four\n1.0.8802.1.1.2.1.3.2.0 = STRING: \"c\"\n",
         .issues = {"LLDP local chassis subtype is invalid"}},
        {.name = "chassis subtype 8",
         .fixture = "1.0.8802.1.1.2.1.3.1.0 = INTEGER: 8\n1.0.8802.1.1.2.1.3.2.0 = STRING: \"c\"\n",
         .issues = {"LLDP local chassis: unsupported chassis-ID subtype 8"}},
        {.name = "chassis id absent word",
         .fixture = "1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4\n1.0.8802.1.1.2.1.3.2.0 = TEXT: no-such-object\n",
         .check = [](auto& r) { EXPECT_FALSE(r.snapshot.local_chassis_identifier); }},
        {.name = "local-port indexes",
         .fixture =
             p + "2.0 = INTEGER: 5\n" + p + "2.1.1 = INTEGER: 5\n" + p + "2.x = INTEGER: 5\n" + p + "2 = INTEGER: 5\n",
         .issues = {"LLDP local-port OID has zero index: 1.0.8802.1.1.2.1.3.7.1.2.0",
                    "LLDP local-port OID has invalid index: 1.0.8802.1.1.2.1.3.7.1.2.1.1",
                    "LLDP local-port OID has invalid index: 1.0.8802.1.1.2.1.3.7.1.2.x"}},
        {.name = "port without its identifier, and a remote row on it",
         .fixture = chassis + p + "2.1 = INTEGER: 5\n" + remote("0.1.1"),
         .issues = {"LLDP local port 1 is missing its subtype or identifier",
                    "LLDP remote row 0.1.1 has no matching local port"},
         .complete = false},
        {.name = "port with an unsupported subtype",
         .fixture = chassis + local_port("9", "STRING: \"p\""),
         .issues = {"LLDP local port 1: unsupported port-ID subtype 9"}},
        {.name = "refused description keeps the port",
         .fixture = chassis + port1 + p + "4.1 = TEXT: a\tb\n",
         .issues = {"LLDP local port description must be at most 1024 printable UTF-8 bytes"},
         .complete = false,
         .check =
             [](auto& r) {
                 // The port itself must survive a refused description. The tab in the fixture is
                 // what makes the text unprintable.
                 ASSERT_EQ(r.snapshot.local_ports.size(), 1u);
                 EXPECT_FALSE(r.snapshot.local_ports[0].description);  // the later, refused cell left it as it was
             }},
    });
}

// Follows remote rows from index to neighbour. A malformed index is reported and leaves complete
// as it was, while a row that cannot become a neighbour, or a text refused within one, makes the
// snapshot incomplete.
TEST(TopologyLldp, RemoteRows) {
    const std::string p = "1.0.8802.1.1.2.1.4.1.1.";
    std::string many(86, 0);
    // 86 octets that are not printable text, so their canonical form is hexadecimal: 172 digits
    // and 85 colons, 257 bytes. The raw identifier is within its 255-byte bound and parses; it is
    // the evidence built from it that refuses the longer form. Cut to 65 octets, at three
    // characters each, the same string goes one past the 64-byte capability limit.
    std::string many_hex;
    for (int i = 0; i < 86; ++i) many_hex += "01 ";
    // An index needs three arcs. The time mark may be 0, the local port number and the remote
    // index may not. Issues for bad indexes come in text order of the OIDs, not in fixture order,
    // so 9.0.1.1.1 stands before 9.1.1. A row lacking any of its four identifier cells is dropped,
    // and management addresses under it are then reported as having no neighbour.
    run({
        {.name = "time mark 0 and bad indexes",
         .fixture = chassis + port1 + remote("0.1.1") + p + "9.0.0.1 = STRING: \"a\"\n" + p +
                    "9.0.1.0 = STRING: \"b\"\n" + p + "9.1.1 = STRING: \"c\"\n" + p + "9.0.1.1.1 = STRING: \"d\"\n",
         .issues = {"LLDP remote OID has invalid index: 1.0.8802.1.1.2.1.4.1.1.9.0.0.1",
                    "LLDP remote OID has invalid index: 1.0.8802.1.1.2.1.4.1.1.9.0.1.0",
                    "LLDP remote OID has invalid index: 1.0.8802.1.1.2.1.4.1.1.9.0.1.1.1",
                    "LLDP remote OID has invalid index: 1.0.8802.1.1.2.1.4.1.1.9.1.1"},
         .neighbors = 1},
        {.name = "no port subtype: addresses become orphans",
         .fixture = chassis + port1 + p + "4.0.1.1 = INTEGER: 4\n" + p + "5.0.1.1 = Hex-STRING: 00 00 5E 00 53 02\n" +
                    p + "7.0.1.1 = STRING: \"eth0\"\n" + man_addr("0.1.1.1.4.10.0.0.1"),
         .issues = {"LLDP remote row 0.1.1 is missing a mandatory identifier",
                    "LLDP management addresses for remote row 0.1.1 have no matching neighbor"},
         .complete = false},
        {.name = "remote on unknown local port",
         .fixture = chassis + port1 + remote("0.2.1"),
         .issues = {"LLDP remote row 0.2.1 has no matching local port"},
         .complete = false},
        {.name = "bad remote chassis subtype",
         .fixture = chassis + port1 + remote("0.1.1") + p + "4.0.1.1 = INTEGER: 9\n",
         .issues = {"LLDP remote row 0.1.1 chassis: unsupported chassis-ID subtype 9"},
         .complete = false},
        {.name = "bad remote port",
         .fixture = chassis + port1 + remote("0.1.1") + p + "7.0.1.1 = STRING: \"\"\n",
         .issues = {"LLDP remote row 0.1.1 port: identifier must contain between 1 and 255 bytes"},
         .complete = false},
        {.name = "printable MAC chassis is still a MAC",
         .fixture = chassis + port1 + remote("0.1.1", "61 62 63 64 65 66"),
         .neighbors = 1,
         .check =
             [](auto& r) {
                 // Octets 61 to 66 are also the letters abcdef. The subtype decides, so the
                 // evidence must hold the hexadecimal form and the MAC address rather than those
                 // letters.
                 const auto& e = r.snapshot.neighbors[0].evidence;
                 EXPECT_EQ(e.remote.chassis_id, "61:62:63:64:65:66");
                 EXPECT_EQ(e.remote.mac_address, "61:62:63:64:65:66");
             }},
        {.name = "canonical chassis beyond 255 bytes",
         .fixture = chassis + port1 + remote("0.1.1") + p + "4.0.1.1 = INTEGER: 1\n" + p +
                    "5.0.1.1 = Hex-STRING: " + many_hex + "\n",
         .issues = {"LLDP remote row 0.1.1: topology chassis ID must be at most 255 printable UTF-8 bytes"},
         .complete = false},
        {.name = "remote equals local",
         .fixture = chassis + port1 +
                    "1.0.8802.1.1.2.1.4.1.1.4.0.1.1 = INTEGER: 4\n"
                    "1.0.8802.1.1.2.1.4.1.1.5.0.1.1 = Hex-STRING: 00 00 5E 00 53 01\n"
                    "1.0.8802.1.1.2.1.4.1.1.6.0.1.1 = INTEGER: 5\n1.0.8802.1.1.2.1.4.1.1.7.0.1.1 = STRING: \"swp1\"\n",
         .issues = {},
         .complete = true,
         .neighbors = 1,
         .check =
             [](auto& r) {
                 // The local side carries its interface index, so the two sides differ.
                 EXPECT_EQ(r.snapshot.neighbors[0].evidence.local.interface_index, 7u);
             }},
        {.name = "texts and capabilities",
         .fixture = chassis + port1 + remote("0.1.1") + p + "8.0.1.1 = STRING: \" ge-0/0/1 \"\n" + p +
                    "10.0.1.1 = TEXT: " + std::string(513, 'd') + "\n" + p + "11.0.1.1 = Hex-STRING: 00 14\n" + p +
                    "12.0.1.1 = TEXT: no-such-instance\n",
         .issues = {"LLDP remote system description must be at most 512 printable UTF-8 bytes"},
         .complete = false,
         .neighbors = 1,
         .check =
             [](auto& r) {
                 // The neighbour stays although its 513-byte system description was refused; just
                 // that field is empty. Texts are trimmed, capability octets are written as
                 // hexadecimal with colons, and the exception word leaves its field empty without
                 // an issue.
                 const auto& n = r.snapshot.neighbors[0];
                 EXPECT_EQ(n.remote_port_description, "ge-0/0/1");
                 EXPECT_FALSE(n.remote_system_description);
                 EXPECT_EQ(n.capabilities_supported, "00:14");
                 EXPECT_FALSE(n.capabilities_enabled);
             }},
        {.name = "65 capability octets",
         .fixture =
             chassis + port1 + remote("0.1.1") + p + "11.0.1.1 = Hex-STRING: " + many_hex.substr(0, 65 * 3) + "\n",
         .issues = {"LLDP supported capabilities exceeds the 64-byte limit"},
         .complete = false,
         .neighbors = 1},
        {.name = "neighbours ordered numerically",
         .fixture = chassis + port1 + remote("10.1.2") + remote("2.1.10") + remote("2.1.9"),
         .neighbors = 3,
         .check =
             [](auto& r) {
                 // Ordered by time mark, local port and remote index as numbers. Sorted as text,
                 // 10.1.2 would come first and 2.1.10 would precede 2.1.9.
                 std::vector<std::string> refs;
                 for (const auto& n : r.snapshot.neighbors) refs.push_back(*n.evidence.source_reference);
                 EXPECT_EQ(refs, (std::vector<std::string>{"lldpRemTable.2.1.9", "lldpRemTable.2.1.10",
                                                           "lldpRemTable.10.1.2"}));
             }},
    });
}

// One remote row of port 1 whose columns from `from` on (lldpRemTable column
// numbers, 4 to 12) sit under `late` and the rest under `early`: the row as a
// walk a column at a time sees it when the agent moves it to a new index
// between two columns. `from` 0 puts every column under `late`; column `both`
// is under both indexes (it was being walked when the row moved); an empty
// index leaves its columns out, as does an empty `name` the system name.
std::string moved_row(const std::string& early, const std::string& late, int from, int both = 0,
                      const std::string& name = "STRING: \"sw2\"") {
    const std::string p = "1.0.8802.1.1.2.1.4.1.1.";
    const std::vector<std::pair<int, std::string>> columns = {{4, "INTEGER: 4"},
                                                              {5, "Hex-STRING: 00 00 5E 00 53 02"},
                                                              {6, "INTEGER: 5"},
                                                              {7, "STRING: \"eth0\""},
                                                              {8, "STRING: \"sw2 port 1\""},
                                                              {9, name},
                                                              {10, "STRING: \"switch 2\""},
                                                              {11, "Hex-STRING: 00 14"},
                                                              {12, "Hex-STRING: 00 04"}};
    std::string out;
    for (const auto& [column, value] : columns) {
        // An empty text leaves the column out altogether, unlike STRING: "", which is present and
        // empty. The test uses both to show that neither is taken for a split.
        if (value.empty()) continue;
        // With from 8, columns 4 to 7 go under early and 8 to 12 under late, so the identifiers
        // and the system name part ways. With from 9 and both 9, the name stands under each index.
        // With from 13 nothing is late.
        const bool under_early = column < from || column == both;
        if (under_early && !early.empty()) out += fmt::format("{}{}.{} = {}\n", p, column, early, value);
        if (column >= from && !late.empty()) out += fmt::format("{}{}.{} = {}\n", p, column, late, value);
    }
    return out;
}

// A split shows as one row that has identifiers and another row of the same local port that has a
// system name but not a full set of identifiers. Joining the halves could pair one neighbour's
// port with another's name, so both rows are left out under a single issue. Rows on that port that
// are whole in themselves are kept.
TEST(TopologyLldp, RowsSplitByAChangeDuringTheWalk) {
    // The two halves share local port 1 and differ in time mark and remote index. The management
    // address under 21800.1.2 in the first case adds no issue, since its row is already accounted
    // for here.
    const std::string left_out =
        "LLDP remote rows 1000.1.1, 21800.1.2 of local port 1 changed during the walk and were left out";
    struct Case {
        std::string name;
        std::string fixture;
        // Expected from remote_rows_split, which works on the raw walk values. It stays false for
        // a lone late half: a row that has no early counterpart is merely incomplete and gets the
        // usual message on missing identifiers.
        bool split;
        std::vector<std::string> issues;
        // The system name of each neighbour, by source reference.
        std::map<std::string, std::optional<std::string>> neighbors;
    };
    const Case cases[] = {
        {"moved before the port description: identifiers under one index, the name under the next",
         moved_row("1000.1.1", "21800.1.2", 8) + man_addr("21800.1.2.1.4.198.51.100.3"),
         true,
         {left_out},
         {}},
        {"moved among the identifiers", moved_row("1000.1.1", "21800.1.2", 6), true, {left_out}, {}},
        {"moved while the name was walked", moved_row("1000.1.1", "21800.1.2", 9, 9), true, {left_out}, {}},
        {"moved after the last column", moved_row("1000.1.1", "21800.1.2", 13), false, {}, {{"1000.1.1", "sw2"}}},
        {"moved before the first column", moved_row("1000.1.1", "21800.1.2", 0), false, {}, {{"21800.1.2", "sw2"}}},
        {"another neighbour of the port stays",
         moved_row("1000.1.1", "21800.1.2", 8) + remote("500.1.3", "00 00 5E 00 53 03"),
         true,
         {left_out},
         {{"500.1.3", "sw2"}}},
        {"no system name under the identifiers' index is no split",
         moved_row("1000.1.1", "", 13, 0, "") + moved_row("1000.1.2", "", 13, 0, "STRING: \"\""),
         false,
         {},
         {{"1000.1.1", std::nullopt}, {"1000.1.2", std::nullopt}}},
        {"a row that appeared during the walk has no early half",
         remote("500.1.3", "00 00 5E 00 53 03") + moved_row("", "21800.1.2", 8),
         false,
         {"LLDP remote row 21800.1.2 is missing a mandatory identifier"},
         {{"500.1.3", "sw2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a variable because the split check and the parser must judge the same walk.
        const auto values = load_walk(chassis + port1 + c.fixture);
        EXPECT_EQ(lldp::remote_rows_split(values), c.split);
        auto r = lldp::parse_lldp_profile(values, device_mac, {row(7, "swp1")}, 16, 1700000000000, true);
        EXPECT_EQ(r.issues, c.issues);
        // In this table any issue means that a row was lost, so an empty list and a complete
        // snapshot go together. That does not hold for the parser in general, so run takes the two
        // separately.
        EXPECT_EQ(r.snapshot.complete, c.issues.empty());
        // Keyed by the source reference without its table prefix, so lldpRemTable.500.1.3 becomes
        // 500.1.3 as in the cases. Comparing the whole map also catches a neighbour that should
        // not be there.
        std::map<std::string, std::optional<std::string>> neighbors;
        for (const auto& n : r.snapshot.neighbors)
            neighbors[n.evidence.source_reference->substr(std::string_view("lldpRemTable.").size())] =
                n.remote_system_name;
        EXPECT_EQ(neighbors, c.neighbors);
    }
}

// The address is decoded from the row's index, so a bad index and a bad cell are different
// failures. Either way the neighbour itself is kept and the snapshot becomes incomplete.
TEST(TopologyLldp, ManagementAddresses) {
    const std::string p = "1.0.8802.1.1.2.1.4.2.1.";
    // One good neighbour for the addresses to attach to; without it each of them would end in an
    // issue about a missing neighbour.
    const std::string base = chassis + port1 + remote("0.1.1");
    // Among the bad indexes are a length of 0, a length of 32 followed by four octets, a length of
    // 4 followed by three, an octet of 256 and a local port of 0. A well-formed index can still
    // fail later: five octets are too many for IPv4, four too few for IPv6, interface subtype 4 is
    // not supported, and a row with a subtype but no ID is refused.
    run({
        {.name = "good and hexadecimal",
         .fixture = base + man_addr("0.1.1.1.4.10.0.0.1") + man_addr("0.1.1.6.6.0.0.94.0.83.2", "1", "-1") +
                    man_addr("0.1.1.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1", "3", "+4"),
         .neighbors = 1,
         .check =
             [](auto& r) {
                 const auto& a = r.snapshot.neighbors[0].management_addresses;
                 // Addresses come ordered by family, so the IPv6 row of family 2 stands before the
                 // family 6 row that precedes it in the fixture.
                 ASSERT_EQ(a.size(), 3u);
                 EXPECT_EQ(a[0].network_address, "10.0.0.1");
                 EXPECT_EQ(a[1].address_family, 2u);
                 // The index arcs are decimal: 254.128 is fe80 in hexadecimal.
                 EXPECT_EQ(a[1].canonical_value, "fe80::1");
                 EXPECT_EQ(a[1].interface_subtype, LldpManagementInterfaceSubtype::system_port_number);
                 EXPECT_EQ(a[1].interface_id, 4);
                 // Arcs 0.0.94.0.83.2 are the octets 00 00 5e 00 53 02. Family 6 is not an IP
                 // family, so there is a canonical value but no network address.
                 EXPECT_EQ(a[2].canonical_value, "00:00:5e:00:53:02");
                 EXPECT_FALSE(a[2].network_address);
                 EXPECT_EQ(a[2].interface_subtype, LldpManagementInterfaceSubtype::unknown);
                 // The interface ID is signed; the -1 must come through unchanged, and the +4 of
                 // the IPv6 row reads as 4.
                 EXPECT_EQ(a[2].interface_id, -1);
             }},
        {.name = "bad indexes",
         .fixture = base + p + "3.0.1.1.1.0 = INTEGER: 2\n" + p + "3.0.1.1.1.32." + std::string("1.2.3.4") +
                    " = INTEGER: 2\n" + p + "3.0.1.1.1.4.10.0.0 = INTEGER: 2\n" + p +
                    "3.0.1.1.1.4.10.0.0.256 = INTEGER: 2\n" + p + "3.0.0.1.1.4.10.0.0.1 = INTEGER: 2\n",
         .issues =
             {"LLDP remote management-address OID has invalid index: 1.0.8802.1.1.2.1.4.2.1.3.0.0.1.1.4.10.0.0.1",
              "LLDP remote management-address OID has invalid index: 1.0.8802.1.1.2.1.4.2.1.3.0.1.1.1.0",
              "LLDP remote management-address OID has invalid index: 1.0.8802.1.1.2.1.4.2.1.3.0.1.1.1.32.1.2.3.4",
              "LLDP remote management-address OID has invalid index: 1.0.8802.1.1.2.1.4.2.1.3.0.1.1.1.4.10.0.0",
              "LLDP remote management-address OID has invalid index: 1.0.8802.1.1.2.1.4.2.1.3.0.1.1.1.4.10.0.0.256"},
         .complete = false,
         .neighbors = 1},
        {.name = "rows that fail",
         .fixture = base + p + "3.0.1.1.1.4.10.0.0.1 = INTEGER: 2\n" + man_addr("0.1.1.1.4.10.0.0.2", "4") +
                    man_addr("0.1.1.1.5.10.0.0.0.3") + man_addr("0.1.1.2.4.10.0.0.4"),
         // Keyed by octets byte by byte: 10.0.0.0.3 sorts before 10.0.0.1.
         .issues = {"LLDP remote management-address row 0.1.1: IPv4 management address must contain four octets",
                    "LLDP remote management-address row 0.1.1 is missing its interface subtype or ID",
                    "LLDP remote management-address row 0.1.1 has unsupported interface subtype 4",
                    "LLDP remote management-address row 0.1.1: IPv6 management address must contain sixteen octets"},
         .complete = false,
         .neighbors = 1,
         .check = [](auto& r) { EXPECT_TRUE(r.snapshot.neighbors[0].management_addresses.empty()); }},
        {.name = "refused entity OID",
         .fixture =
             base + man_addr("0.1.1.1.4.10.0.0.1") + p + "5.0.1.1.1.4.10.0.0.1 = TEXT: " + std::string(256, '1') + "\n",
         .issues = {"LLDP management-address entity OID must be at most 255 printable UTF-8 bytes"},
         .complete = false,
         .neighbors = 1},
    });
}

}  // namespace
}  // namespace corvane::topology

namespace corvane::topology {
namespace {

// Reads one management address back from JSON, in both accepted shapes: an object with named
// fields or an array with the fields by position.
TEST(TopologyLldp, ManagementAddressReader) {
    // The unknown key is ignored, and the network address and entity OID may be missing. The
    // interface ID may not, as the first refusal below shows.
    auto full = json::from_text<LldpManagementAddress>(
        R"({"address_family":1,"canonical_value":"10.0.0.1","interface_subtype":"if_index","interface_id":-3,"extra":[1]})");
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(full->interface_id, -3);
    EXPECT_FALSE(full->network_address);
    EXPECT_FALSE(full->entity_oid);
    // By position all six elements are needed, with null for an absent one; the five-element array
    // below is refused on its length alone.
    auto array = json::from_text<LldpManagementAddress>(R"([2,"fe80::1","fe80::1","system_port_number",4,null])");
    ASSERT_TRUE(array.has_value()) << array.error().message();
    EXPECT_EQ(array->network_address, "fe80::1");
    EXPECT_EQ(array->interface_subtype, LldpManagementInterfaceSubtype::system_port_number);
    // Messages are compared word for word. Enum names must match exactly as written, so ifIndex is
    // not taken for if_index.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"address_family":1,"canonical_value":"x","interface_subtype":"unknown"})", "missing field `interface_id`"},
        {R"([1,"x",null,"unknown",4])", "invalid length 5, expected struct LldpManagementAddress with 6 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct LldpManagementAddress"},
        {R"({"address_family":1,"canonical_value":"x","interface_subtype":"ifIndex","interface_id":1})",
         "unknown variant `ifIndex`, expected one of `unknown`, `if_index`, `system_port_number`"},
    };
    for (const auto& [text, message] : refusals) {
        auto r = json::from_text<LldpManagementAddress>(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().text(), message) << text;
    }
}

}  // namespace
}  // namespace corvane::topology
