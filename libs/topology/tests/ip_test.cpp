/*
 * Checks how walked neighbour and route table cells become an IP snapshot. One test decodes row
 * indexes alone; the other composes walk text with neighbor() and route(), loads it, runs
 * parse_ip_profile and compares the whole snapshot as compact JSON together with the issue list.
 * The cases keep three fates of an unusable row apart: dropped silently, dropped with the table
 * marked incomplete, or marked incomplete and reported as an issue.
 */
#include <gtest/gtest.h>

#include "libs/topology/ip.hpp"
#include "libs/topology/detail.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/tests/support.hpp"

namespace corvane::topology {
namespace {

using test_support::load_walk;

// Both prefixes stop just before the column number, so a cell's OID is the prefix, the column, a
// dot and the row index.
const std::string nbr = "1.3.6.1.2.1.4.35.1.";
const std::string rt = "1.3.6.1.2.1.4.24.7.1.";

// Writes one row as columns 4, 6 and 7. phys brings its own type tag, so a case can give the
// address as octets or as text; the other two are tagged INTEGER here.
std::string neighbor(const std::string& index, const std::string& phys, const std::string& type,
                     const std::string& state) {
    return nbr + "4." + index + " = " + phys + "\n" + nbr + "6." + index + " = INTEGER: " + type + "\n" + nbr + "7." +
           index + " = INTEGER: " + state + "\n";
}

// An empty argument leaves its column out, which is how a case makes a row with missing cells.
// Numbers are passed as text so that forms such as "+10" reach the parser unchanged.
std::string route(const std::string& index, const std::string& if_index, const std::string& type,
                  const std::string& proto, const std::string& metric) {
    std::string out;
    if (!if_index.empty()) out += rt + "7." + index + " = INTEGER: " + if_index + "\n";
    if (!type.empty()) out += rt + "8." + index + " = INTEGER: " + type + "\n";
    if (!proto.empty()) out += rt + "9." + index + " = INTEGER: " + proto + "\n";
    if (!metric.empty()) out += rt + "12." + index + " = INTEGER: " + metric + "\n";
    return out;
}

const std::string mac55 = "Hex-STRING: 00 11 22 33 44 55";

TEST(TopologyIp, IndexDecoding) {
    // The index reads as interface, address type, address length, then that many bytes: 3, 1, 4,
    // 192.168.1.10.
    EXPECT_EQ(ip::parse_neighbor_index("3.1.4.192.168.1.10"),
              (std::pair<std::uint32_t, std::string>{3, "192.168.1.10"}));
    EXPECT_EQ(ip::parse_neighbor_index("2.2.16.254.128.0.0.0.0.0.0.0.0.0.0.0.0.0.1"),
              (std::pair<std::uint32_t, std::string>{2, "fe80::1"}));
    // Interface 0, one byte too few or too many, a byte over 255, a type that does not fit its
    // length, and cut-off indexes. The last claims 4294967295 bytes and has one.
    for (const char* bad : {"0.1.4.192.168.1.10", "3.1.4.192.168.1", "3.1.4.192.168.1.10.7", "3.1.4.192.168.1.300",
                            "3.4.4.192.168.1.10", "3.1.3.192.168.1", "", "3", "3.1.4294967295.1"}) {
        EXPECT_EQ(ip::parse_neighbor_index(bad), std::nullopt) << bad;
    }
    using Route = std::tuple<std::string, std::uint8_t, std::optional<std::string>>;
    // After the destination and prefix length 8 comes a counted list, here 2 followed by 0.0,
    // which is skipped; then the next hop's type, length and bytes. Type 0 with length 0 means no
    // next hop. An all-zero next hop is still returned as an address here; parse_ip_profile is
    // what turns it into null.
    EXPECT_EQ(ip::parse_route_index("1.4.10.0.0.0.8.2.0.0.1.4.10.0.0.1"), (Route{"10.0.0.0", 8, "10.0.0.1"}));
    EXPECT_EQ(ip::parse_route_index("1.4.10.0.0.0.8.2.0.0.0.0"), (Route{"10.0.0.0", 8, std::nullopt}));
    EXPECT_EQ(ip::parse_route_index("1.4.10.0.0.0.8.0.1.4.0.0.0.0"), (Route{"10.0.0.0", 8, "0.0.0.0"}));
    EXPECT_EQ(ip::parse_route_index("2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.3.0.0.7.0.0"),
              (Route{"::", 0, std::nullopt}));
    // Prefix lengths 33 and 129 exceed 32 and 128, and 256 must be refused before it is narrowed
    // to eight bits, where it would turn into 0. In the third index a list count of 5 swallows
    // part of the next hop and leaves 0.0.1, one number too many.
    for (const char* bad : {"1.4.10.0.0.0.33.2.0.0.1.4.10.0.0.1", "1.4.10.0.0.0.8.2.0.0.0.0.1",
                            "1.4.10.0.0.0.8.5.0.0.1.4.10.0.0.1", "1.4.10.0.0.0.8.0.1.4.10.0.0", "1.4.10.0.0.0",
                            "1.4.10.0.0.0.256.0.0.0", "2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.129.0.0.0"}) {
        EXPECT_EQ(ip::parse_route_index(bad), std::nullopt) << bad;
    }
}

// Cases are filled by position, so the limits stay last and only the limit cases need to spell
// them out.
struct IpCase {
    std::string name;
    std::string fixture;
    std::string snapshot;
    // Compared exactly, so the default also demands that no issue is reported.
    std::vector<std::string> issues = {};
    std::size_t neighbor_limit = 100;
    std::size_t route_limit = 100;
};

TEST(TopologyIp, Table) {
    // The end of the snapshot for cases about neighbours only: no routes, both tables complete.
    const std::string none = R"("routes":[],"neighbors_complete":true,"routes_complete":true})";
    // States 1 and 4 are kept, 7 is dropped silently and 9 clears the flag; types 5 and 8 differ
    // in the same way. In "routes", six rows give three: both loopback destinations and the type 5
    // row go without clearing the flag. The rest come out ordered by destination, not in fixture
    // order, with interface 0 and metric -1 as null and "+10" as 10. A reached limit keeps the
    // first row and clears only its own table's flag, with no issue.
    const std::vector<IpCase> cases = {
        {"neighbour from octets", neighbor("3.1.4.192.168.1.10", mac55, "3", "1"),
         R"({"neighbors":[{"interface_index":3,"network_address":"192.168.1.10","physical_address":"00:11:22:33:44:55",)"
         R"("neighbor_type":"dynamic","state":"reachable","source_reference":"ipNetToPhysicalTable.3.1.4.192.168.1.10"}],)" +
             none},
        {"neighbour text with hyphens, static, probe",
         neighbor("3.1.4.192.168.1.10", "TEXT: 00-11-22-33-44-AA", "4", "4"),
         R"({"neighbors":[{"interface_index":3,"network_address":"192.168.1.10","physical_address":"00:11:22:33:44:aa",)"
         R"("neighbor_type":"static","state":"probe","source_reference":"ipNetToPhysicalTable.3.1.4.192.168.1.10"}],)" +
             none},
        {"silent drops",
         neighbor("3.1.4.192.168.1.10", mac55, "3", "7") + neighbor("3.1.4.192.168.1.11", mac55, "5", "1") +
             neighbor("3.1.4.192.168.1.12", "TEXT: junk", "3", "1"),
         R"({"neighbors":[],)" + none},
        {"flag drops",
         neighbor("3.1.4.192.168.1.10", mac55, "3", "9") + neighbor("3.1.4.192.168.1.11", mac55, "8", "1") + nbr +
             "6.3.1.4.192.168.1.12 = INTEGER: 3\n",
         R"({"neighbors":[],"routes":[],"neighbors_complete":false,"routes_complete":true})"},
        {"bad neighbour index",
         nbr + "4.0.1.4.192.168.1.10 = " + mac55 + "\n",
         R"({"neighbors":[],"routes":[],"neighbors_complete":false,"routes_complete":true})",
         {"IP-MIB neighbor index is invalid: 1.3.6.1.2.1.4.35.1.4.0.1.4.192.168.1.10"}},
        {"neighbour limit",
         neighbor("3.1.4.192.168.1.10", mac55, "3", "1") + neighbor("3.1.4.192.168.1.11", mac55, "3", "1"),
         R"({"neighbors":[{"interface_index":3,"network_address":"192.168.1.10","physical_address":"00:11:22:33:44:55",)"
         R"("neighbor_type":"dynamic","state":"reachable","source_reference":"ipNetToPhysicalTable.3.1.4.192.168.1.10"}],)"
         R"("routes":[],"neighbors_complete":false,"routes_complete":true})",
         {},
         1},
        {"routes",
         route("1.4.10.0.0.0.8.2.0.0.1.4.10.0.0.1", "0", "4", "2", "-1") +
             route("1.4.0.0.0.0.0.0.1.4.0.0.0.0", "2", "4", "3", "+10") +
             route("1.4.127.0.0.0.8.0.0.0", "1", "3", "2", "0") +
             route("2.16.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.128.0.0.0", "1", "3", "2", "0") +
             route("1.4.10.9.0.0.16.0.0.0", "", "5", "2", "") + route("1.4.10.8.0.0.16.0.0.0", "3", "3", "2", ""),
         R"({"neighbors":[],"routes":[)"
         R"({"destination":"0.0.0.0","prefix_length":0,"next_hop":null,"interface_index":2,"route_type":"remote",)"
         R"("protocol":3,"metric":10,"source_reference":"inetCidrRouteTable.1.4.0.0.0.0.0.0.1.4.0.0.0.0"},)"
         R"({"destination":"10.0.0.0","prefix_length":8,"next_hop":"10.0.0.1","interface_index":null,"route_type":"remote",)"
         R"("protocol":2,"metric":null,"source_reference":"inetCidrRouteTable.1.4.10.0.0.0.8.2.0.0.1.4.10.0.0.1"},)"
         R"({"destination":"10.8.0.0","prefix_length":16,"next_hop":null,"interface_index":3,"route_type":"local",)"
         R"("protocol":2,"metric":null,"source_reference":"inetCidrRouteTable.1.4.10.8.0.0.16.0.0.0"}],)"
         R"("neighbors_complete":true,"routes_complete":true})"},
        {"route without protocol", route("1.4.10.0.0.0.8.0.0.0", "1", "4", "", ""),
         R"({"neighbors":[],"routes":[],"neighbors_complete":true,"routes_complete":false})"},
        {"route of unknown type", route("1.4.10.0.0.0.8.0.0.0", "1", "6", "2", ""),
         R"({"neighbors":[],"routes":[],"neighbors_complete":true,"routes_complete":false})"},
        {"bad route index",
         rt + "8.1.4.10.0.0.0.33.0.0.0 = INTEGER: 4\n",
         R"({"neighbors":[],"routes":[],"neighbors_complete":true,"routes_complete":false})",
         {"IP-FORWARD-MIB route index is invalid: 1.3.6.1.2.1.4.24.7.1.8.1.4.10.0.0.0.33.0.0.0"}},
        {"route limit",
         route("1.4.10.0.0.0.8.0.0.0", "1", "4", "2", "") + route("1.4.10.1.0.0.16.0.0.0", "1", "4", "2", ""),
         R"({"neighbors":[],"routes":[{"destination":"10.0.0.0","prefix_length":8,"next_hop":null,"interface_index":1,)"
         R"("route_type":"remote","protocol":2,"metric":null,"source_reference":"inetCidrRouteTable.1.4.10.0.0.0.8.0.0.0"}],)"
         R"("neighbors_complete":true,"routes_complete":false})",
         {},
         100,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ip::parse_ip_profile(load_walk(c.fixture), c.neighbor_limit, c.route_limit, true, true);
        EXPECT_EQ(json::to_compact(r.snapshot), c.snapshot);
        EXPECT_EQ(r.issues, c.issues);
    }
    // An unfinished walk makes its table incomplete even with no cells to parse, and leaves the
    // other table alone. A limit of 0 is not reached by an empty walk, so routes stay complete.
    auto walked = ip::parse_ip_profile({}, 0, 0, false, true);
    EXPECT_FALSE(walked.snapshot.neighbors_complete);
    EXPECT_TRUE(walked.snapshot.routes_complete);
}

}  // namespace
}  // namespace corvane::topology
