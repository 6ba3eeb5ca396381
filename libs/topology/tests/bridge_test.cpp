/*
 * Feeds small SNMP walks, written inline as text, to the parsers of the BRIDGE-MIB and
 * Q-BRIDGE-MIB tables. The two table tests load each fixture with load_walk, parse it and compare
 * the snapshot as compact JSON and the issues as an exact list. Column prefixes and row helpers
 * build the fixtures, so a case spells out little more than index, port and status. Further tests
 * cover the port mapping limit and the small helper functions.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/topology/bridge.hpp"
#include "libs/topology/detail.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/qbridge.hpp"
#include "libs/topology/tests/support.hpp"

namespace corvane::topology {
namespace {

using test_support::load_walk;

// Ends with a dot, so that a bridge port can be appended as the index.
const std::string port_col = "1.3.6.1.2.1.17.1.4.1.2.";
// The column number comes next: 1 is the address, 2 the port and 3 the status.
const std::string fdb = "1.3.6.1.2.1.17.4.3.1.";

// One dot1dTpFdbTable row: address (as hex of the index), port, status.
std::string fdb_row(const std::string& index, const std::string& port, const std::string& status) {
    // "0.17.34.51.68.85" becomes "00 11 22 33 44 55 ", with a blank at the end. std::stoi throws
    // on an empty or non-numeric part, so an index like "0.17..51.68.85" must be written by hand
    // in a fixture and not passed through here.
    std::string hex;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = index.find('.', start);
        // At the last part `dot` is npos; the count is then larger than what is left, and substr
        // takes the rest.
        hex += fmt::format("{:02X} ", std::stoi(index.substr(start, dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The address column is made from the index, so the two agree in rows built here. Cases about
    // a conflict write the column themselves.
    return fdb + "1." + index + " = Hex-STRING: " + hex + "\n" + fdb + "2." + index + " = INTEGER: " + port + "\n" +
           fdb + "3." + index + " = INTEGER: " + status + "\n";
}

// One walk and its full expected result. `limit` bounds the forwarding rows only; the default is
// well above the row count of these fixtures, so only cases that set it reach it.
struct BridgeCase {
    std::string name;
    std::string fixture;
    std::string snapshot;  // compact JSON
    std::vector<std::string> issues = {};
    std::size_t limit = 100;
    bool walks_complete = true;
};

// The cases pin down what clears `complete`: an incomplete walk, an invalid index or value, a
// missing column, an unsupported status, an address conflict or a reached limit. Group and
// all-zero addresses, port 0 and the statuses 1, 2 and 4 are dropped without an issue and leave it
// set. Port 0 is judged before the status: the row with port 0 and status 9 gives no issue, while
// port 1 with status 7 does.
TEST(TopologyBridge, Table) {
    // Rows are taken in the text order of their OIDs, which decides what a limit cuts off: ".10"
    // comes before ".2" and ".9", so with a limit of 2 the row ending in 9 is lost. In the address
    // checks, row 1 has five octets and row 2 ends in 99, so both conflict with their index; row 3
    // matches in dashed text form, and row 4 has no address column at all and is still accepted.
    const std::vector<BridgeCase> cases = {
        {"empty", "", R"({"ports":[],"forwarding_entries":[],"complete":true})"},
        {"empty, walks incomplete", "", R"({"ports":[],"forwarding_entries":[],"complete":false})", {}, 100, false},
        {"port mappings",
         port_col + "5 = TEXT:  12 \n" + port_col + "6 = INTEGER: 0\n" + port_col + "5.1 = INTEGER: 3\n" + port_col +
             "7 = TEXT: 12a\n" + "1.3.6.1.2.1.17.1.4.1.2 = INTEGER: 1\n" + port_col + "05 = INTEGER: 13\n",
         R"({"ports":[{"bridge_port":5,"interface_index":12}],"forwarding_entries":[],"complete":false})",
         // "05" then "5": the later OID in map order wins.
         {"BRIDGE-MIB port mapping is invalid: 1.3.6.1.2.1.17.1.4.1.2.5.1",
          "BRIDGE-MIB port mapping contains a zero index: 1.3.6.1.2.1.17.1.4.1.2.6",
          "BRIDGE-MIB port mapping is invalid: 1.3.6.1.2.1.17.1.4.1.2.7"}},
        {"entry with and without a mapping",
         port_col + "1 = INTEGER: 10\n" + fdb_row("0.17.34.51.68.85", "1", "3") + fdb_row("0.17.34.51.68.86", "2", "5"),
         R"({"ports":[{"bridge_port":1,"interface_index":10}],"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:55","bridge_port":1,"interface_index":10,"status":"learned",)"
         R"("source_reference":"dot1dTpFdbTable.0.17.34.51.68.85"},)"
         R"({"mac_address":"00:11:22:33:44:56","bridge_port":2,"interface_index":null,"status":"management",)"
         R"("source_reference":"dot1dTpFdbTable.0.17.34.51.68.86"}],"complete":true})"},
        {"bad MAC indexes, once per column",
         fdb_row("0.17.34.51.68", "1", "3") + fdb + "2.0.17.34.51.68.256 = INTEGER: 1\n" + fdb +
             "3.0.17..51.68.85 = INTEGER: 3\n",
         R"({"ports":[],"forwarding_entries":[],"complete":false})",
         {"BRIDGE-MIB forwarding OID has an invalid MAC index: 1.3.6.1.2.1.17.4.3.1.1.0.17.34.51.68",
          "BRIDGE-MIB forwarding OID has an invalid MAC index: 1.3.6.1.2.1.17.4.3.1.2.0.17.34.51.68",
          "BRIDGE-MIB forwarding OID has an invalid MAC index: 1.3.6.1.2.1.17.4.3.1.2.0.17.34.51.68.256",
          "BRIDGE-MIB forwarding OID has an invalid MAC index: 1.3.6.1.2.1.17.4.3.1.3.0.17..51.68.85",
          "BRIDGE-MIB forwarding OID has an invalid MAC index: 1.3.6.1.2.1.17.4.3.1.3.0.17.34.51.68"}},
        {"silent drops leave complete alone",
         fdb_row("1.0.94.0.0.251", "1", "3") + fdb_row("0.0.0.0.0.0", "1", "3") + fdb_row("0.17.34.51.68.1", "1", "4") +
             fdb_row("0.17.34.51.68.2", "0", "3") + fdb_row("0.17.34.51.68.3", "0", "9") +
             fdb_row("0.17.34.51.68.4", "1", "1") + fdb_row("0.17.34.51.68.5", "1", "2"),
         R"({"ports":[],"forwarding_entries":[],"complete":true})"},
        {"unsupported status and missing columns",
         fdb_row("0.17.34.51.68.1", "1", "7") + fdb + "2.0.17.34.51.68.2 = INTEGER: 1\n" + fdb +
             "2.0.17.34.51.68.3 = TEXT: x\n" + fdb + "3.0.17.34.51.68.3 = INTEGER: 3\n",
         R"({"ports":[],"forwarding_entries":[],"complete":false})",
         {"BRIDGE-MIB forwarding row 0.17.34.51.68.1 has unsupported status 7",
          "BRIDGE-MIB forwarding row 0.17.34.51.68.2 is missing its port or status",
          "BRIDGE-MIB forwarding row 0.17.34.51.68.3 is missing its port or status"}},
        {"address column checks",
         fdb + "1.0.17.34.51.68.1 = Hex-STRING: 00 11 22 33 44\n" + fdb +
             "1.0.17.34.51.68.2 = Hex-STRING: 00 11 22 33 44 99\n" + fdb +
             "1.0.17.34.51.68.3 = TEXT: 00-11-22-33-44-03\n" + fdb + "2.0.17.34.51.68.1 = INTEGER: 1\n" + fdb +
             "2.0.17.34.51.68.2 = INTEGER: 1\n" + fdb + "2.0.17.34.51.68.3 = INTEGER: 1\n" + fdb +
             "2.0.17.34.51.68.4 = INTEGER: 1\n" + fdb + "3.0.17.34.51.68.1 = INTEGER: 3\n" + fdb +
             "3.0.17.34.51.68.2 = INTEGER: 3\n" + fdb + "3.0.17.34.51.68.3 = INTEGER: 3\n" + fdb +
             "3.0.17.34.51.68.4 = INTEGER: 3\n",
         R"({"ports":[],"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:03","bridge_port":1,"interface_index":null,"status":"learned",)"
         R"("source_reference":"dot1dTpFdbTable.0.17.34.51.68.3"},)"
         R"({"mac_address":"00:11:22:33:44:04","bridge_port":1,"interface_index":null,"status":"learned",)"
         R"("source_reference":"dot1dTpFdbTable.0.17.34.51.68.4"}],"complete":false})",
         {"BRIDGE-MIB forwarding row 0.17.34.51.68.1 address conflicts with its index",
          "BRIDGE-MIB forwarding row 0.17.34.51.68.2 address conflicts with its index"}},
        {"row limit 2 of three, in text order",
         fdb_row("0.17.34.51.68.9", "1", "3") + fdb_row("0.17.34.51.68.10", "1", "3") +
             fdb_row("0.17.34.51.68.2", "1", "3"),
         R"({"ports":[],"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:0a","bridge_port":1,"interface_index":null,"status":"learned",)"
         R"("source_reference":"dot1dTpFdbTable.0.17.34.51.68.10"},)"
         R"({"mac_address":"00:11:22:33:44:02","bridge_port":1,"interface_index":null,"status":"learned",)"
         R"("source_reference":"dot1dTpFdbTable.0.17.34.51.68.2"}],"complete":false})",
         {"BRIDGE-MIB forwarding row limit of 2 was reached"},
         2},
        {"limit 0 is 1",
         fdb_row("0.17.34.51.68.1", "1", "3") + fdb_row("0.17.34.51.68.2", "1", "3"),
         R"({"ports":[],"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:01","bridge_port":1,"interface_index":null,"status":"learned",)"
         R"("source_reference":"dot1dTpFdbTable.0.17.34.51.68.1"}],"complete":false})",
         {"BRIDGE-MIB forwarding row limit of 1 was reached"},
         0},
    };
    for (const auto& c : cases) {
        // EXPECT failures do not stop the loop, so the trace tells which case a failure belongs
        // to.
        SCOPED_TRACE(c.name);
        auto r = bridge::parse_bridge_profile(load_walk(c.fixture), c.limit, c.walks_complete);
        // Comparing text also fixes the order of the entries and keys, and that an unmapped port
        // is written as null and not left out.
        EXPECT_EQ(json::to_compact(r.snapshot), c.snapshot);
        // The order counts here as well; it follows the OID text, not the order of the fixture
        // lines.
        EXPECT_EQ(r.issues, c.issues);
    }
}

// Two ports more than the mapping limit of 1024. A single issue is expected for both, so the
// message must not be repeated for each port that is left out.
TEST(TopologyBridge, PortMappingLimit) {
    std::string fixture;
    for (int port = 1; port <= 1026; ++port) fixture += port_col + std::to_string(port) + " = INTEGER: 1\n";
    fixture += port_col + "1 = INTEGER: 99\n";  // replaces, never counted against the limit
    // The limit of 1 is for forwarding rows; 1024 mappings must come through in spite of it.
    auto r = bridge::parse_bridge_profile(load_walk(fixture), 1, true);
    EXPECT_EQ(r.snapshot.ports.size(), 1024u);
    EXPECT_EQ(r.issues, std::vector<std::string>{"BRIDGE-MIB port mapping limit of 1024 was reached"});
    EXPECT_FALSE(r.snapshot.complete);
    // Port 1 carries the value of the last fixture line, 99, and not the 1 from the loop.
    EXPECT_EQ(r.snapshot.ports.front().interface_index, 99u);
}

// Edge cases of the helpers that are hard to see through the whole parser.
TEST(TopologyBridge, Helpers) {
    EXPECT_EQ(bridge::canonical_index_mac("0.17.34.51.68.85"), "00:11:22:33:44:55");
    // A plus sign is accepted in an index part, and 255 is the largest value that fits an octet.
    EXPECT_EQ(bridge::canonical_index_mac("+0.17.34.51.68.255"), "00:11:22:33:44:ff");
    EXPECT_EQ(bridge::canonical_index_mac(""), std::nullopt);
    // Exactly six parts make a MAC index; a seventh is refused, not ignored.
    EXPECT_EQ(bridge::canonical_index_mac("0.17.34.51.68.85.1"), std::nullopt);
    EXPECT_TRUE(bridge::is_unicast_endpoint("00:11:22:33:44:55"));
    // The lowest bit of the first octet marks a group address: 01 has it set, 00 does not.
    EXPECT_FALSE(bridge::is_unicast_endpoint("01:00:5e:00:00:fb"));
    EXPECT_FALSE(bridge::is_unicast_endpoint("00:00:00:00:00:00"));
    // The first octet must be there and fit in one byte; "100" is 256 in hexadecimal.
    EXPECT_FALSE(bridge::is_unicast_endpoint(":11"));
    EXPECT_FALSE(bridge::is_unicast_endpoint("100:11"));
    // With no octets the text is compared, and dashes count the same as colons.
    EXPECT_TRUE(bridge::address_matches({"00-11-22-33-44-55", std::nullopt}, "00:11:22:33:44:55"));
    // When octets are present they decide: the text matches, but five octets are not a MAC.
    EXPECT_FALSE(
        bridge::address_matches({"00:11:22:33:44:55", Octets{0, 0x11, 0x22, 0x33, 0x44}}, "00:11:22:33:44:55"));
    EXPECT_FALSE(bridge::address_matches({"junk", std::nullopt}, "00:11:22:33:44:55"));
    EXPECT_EQ(parse_bridge_fdb_status("management"), BridgeFdbStatus::management);
    // The names are matched exactly, capital letters included.
    EXPECT_EQ(parse_bridge_fdb_status("Learned"), std::nullopt);
    // The upper bound. Together with the "limit 0 is 1" case above, it keeps the row limit within
    // 1 to 16384.
    EXPECT_EQ(bridge::effective_limit(100000), 16384u);
    auto bad = json::from_text<BridgeFdbStatus>(R"("self")");
    // error() may only be read when there is no value, so this has to stop the test.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "unknown variant `self`, expected one of `learned`, `management`");
}

// The index that follows is a time mark and a VLAN: "7.10" is VLAN 10 at time mark 7. The value is
// the filtering database that the VLAN uses.
const std::string vlan_col = "1.3.6.1.2.1.17.7.1.4.2.1.3.";
// As with fdb, the column number comes next, but the row index starts with the filtering database.
const std::string qfdb = "1.3.6.1.2.1.17.7.1.2.2.1.";

// Index "5.0.17.34.51.68.85" is database 5 and MAC 00:11:22:33:44:55. Column 1, the address, is
// left out, so these rows also show that an entry needs only port and status; the conflict case
// adds the column itself.
std::string qfdb_row(const std::string& index, const std::string& port, const std::string& status) {
    return qfdb + "2." + index + " = INTEGER: " + port + "\n" + qfdb + "3." + index + " = INTEGER: " + status + "\n";
}

// By default only bridge port 1 is mapped, to interface 10, so a row on port 2 gets a null
// interface without being an error.
struct QCase {
    std::string name;
    std::string fixture;
    std::string snapshot;
    std::vector<std::string> issues = {};
    std::size_t limit = 100;
    std::vector<BridgePortMapping> ports = {{1, 10}};
};

// Unlike the BRIDGE-MIB parser, this one clears `complete` without writing an issue for a reached
// limit, an address conflict or status 6. Status 6 counts even on port 0, where the other parser
// drops a row with an unsupported status silently. Keep these differences in mind when sharing
// code between the two.
TEST(TopologyQBridge, Table) {
    // For a VLAN listed more than once, the largest time mark wins: marks 0, 7 and 3 give
    // databases 5, 6 and 8, and 6 is used. "0.10" and "00.10" are the same mark and VLAN; "0.10"
    // sorts first, so its database 5 stays and the other value is reported as a conflict. VLAN 0
    // and 4095 are refused. A database that no VLAN uses still yields entries, with an empty
    // vlan_ids.
    const std::vector<QCase> cases = {
        {"vlans share a database",
         vlan_col + "0.10 = Gauge32: 5\n" + vlan_col + "0.20 = Gauge32: 5\n" +
             qfdb_row("5.0.17.34.51.68.85", "1", "3") + qfdb_row("6.0.17.34.51.68.86", "2", "5"),
         R"({"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:55","filtering_database_id":5,"vlan_ids":[10,20],"bridge_port":1,)"
         R"("interface_index":10,"status":"learned","source_reference":"dot1qTpFdbTable.5.0.17.34.51.68.85"},)"
         R"({"mac_address":"00:11:22:33:44:56","filtering_database_id":6,"vlan_ids":[],"bridge_port":2,)"
         R"("interface_index":null,"status":"management","source_reference":"dot1qTpFdbTable.6.0.17.34.51.68.86"}],)"
         R"("complete":true})"},
        {"VLAN indexes and values",
         vlan_col + "0.10.1 = Gauge32: 5\n" + vlan_col + "0.0 = Gauge32: 5\n" + vlan_col + "0.4095 = Gauge32: 5\n" +
             vlan_col + "0.11 = TEXT: 5x\n" + vlan_col + " = Gauge32: 1\n",
         R"({"forwarding_entries":[],"complete":false})",
         {"Q-BRIDGE-MIB VLAN index is invalid: 1.3.6.1.2.1.17.7.1.4.2.1.3.",
          "Q-BRIDGE-MIB VLAN index is invalid: 1.3.6.1.2.1.17.7.1.4.2.1.3.0.0",
          "Q-BRIDGE-MIB VLAN index is invalid: 1.3.6.1.2.1.17.7.1.4.2.1.3.0.10.1",
          "Q-BRIDGE-MIB VLAN FDB value is invalid: 1.3.6.1.2.1.17.7.1.4.2.1.3.0.11",
          "Q-BRIDGE-MIB VLAN index is invalid: 1.3.6.1.2.1.17.7.1.4.2.1.3.0.4095"}},
        {"largest time mark wins",
         vlan_col + "0.10 = Gauge32: 5\n" + vlan_col + "7.10 = Gauge32: 6\n" + vlan_col + "3.10 = Gauge32: 8\n" +
             qfdb_row("6.0.17.34.51.68.85", "1", "3"),
         R"({"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:55","filtering_database_id":6,"vlan_ids":[10],"bridge_port":1,)"
         R"("interface_index":10,"status":"learned","source_reference":"dot1qTpFdbTable.6.0.17.34.51.68.85"}],)"
         R"("complete":true})"},
        {"conflict at one time mark keeps the first",
         vlan_col + "0.10 = Gauge32: 5\n" + vlan_col + "00.10 = Gauge32: 6\n" +
             qfdb_row("5.0.17.34.51.68.85", "1", "3"),
         R"({"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:55","filtering_database_id":5,"vlan_ids":[10],"bridge_port":1,)"
         R"("interface_index":10,"status":"learned","source_reference":"dot1qTpFdbTable.5.0.17.34.51.68.85"}],)"
         R"("complete":false})",
         {"Q-BRIDGE-MIB VLAN 10 has conflicting FDB values at time mark 0"}},
        {"forwarding indexes",
         qfdb_row("0.17.34.51.68.85", "1", "3") + qfdb + "2.x.0.17.34.51.68.85 = INTEGER: 1\n" + qfdb +
             "2.7 = INTEGER: 1\n",
         R"({"forwarding_entries":[],"complete":false})",
         {"Q-BRIDGE-MIB forwarding index is invalid: 1.3.6.1.2.1.17.7.1.2.2.1.2.0.17.34.51.68.85",
          "Q-BRIDGE-MIB forwarding index is invalid: 1.3.6.1.2.1.17.7.1.2.2.1.2.7",
          "Q-BRIDGE-MIB forwarding index is invalid: 1.3.6.1.2.1.17.7.1.2.2.1.2.x.0.17.34.51.68.85",
          "Q-BRIDGE-MIB forwarding index is invalid: 1.3.6.1.2.1.17.7.1.2.2.1.3.0.17.34.51.68.85"}},
        {"limit without an issue",
         qfdb_row("1.0.17.34.51.68.1", "1", "3") + qfdb_row("1.0.17.34.51.68.2", "1", "3"),
         R"({"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:01","filtering_database_id":1,"vlan_ids":[],"bridge_port":1,)"
         R"("interface_index":10,"status":"learned","source_reference":"dot1qTpFdbTable.1.0.17.34.51.68.1"}],)"
         R"("complete":false})",
         {},
         1},
        {"status 6 clears complete, status 4 does not", qfdb_row("1.0.17.34.51.68.1", "1", "4"),
         R"({"forwarding_entries":[],"complete":true})"},
        {"status 6", qfdb_row("1.0.17.34.51.68.1", "0", "6"), R"({"forwarding_entries":[],"complete":false})"},
        {"address conflict without an issue",
         qfdb + "1.1.0.17.34.51.68.1 = Hex-STRING: 00 11 22 33 44 02\n" + qfdb_row("1.0.17.34.51.68.1", "1", "3"),
         R"({"forwarding_entries":[],"complete":false})"},
        {"row without port",
         qfdb + "3.1.0.17.34.51.68.1 = INTEGER: 3\n",
         R"({"forwarding_entries":[],"complete":false})",
         {"Q-BRIDGE-MIB forwarding row 1.0.17.34.51.68.1 is incomplete"}},
        {"no port mappings",
         qfdb_row("1.0.17.34.51.68.1", "1", "3"),
         R"({"forwarding_entries":[)"
         R"({"mac_address":"00:11:22:33:44:01","filtering_database_id":1,"vlan_ids":[],"bridge_port":1,)"
         R"("interface_index":null,"status":"learned","source_reference":"dot1qTpFdbTable.1.0.17.34.51.68.1"}],)"
         R"("complete":true})",
         {},
         100,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port mappings are passed in directly, so a case doesn't depend on the bridge parser.
        // The walks always count as complete here; a false `complete` therefore comes from the
        // rows or the limit.
        auto r = qbridge::parse_qbridge_profile(load_walk(c.fixture), c.ports, c.limit, true);
        EXPECT_EQ(json::to_compact(r.snapshot), c.snapshot);
        EXPECT_EQ(r.issues, c.issues);
    }
}

}  // namespace
}  // namespace corvane::topology
