// Parses walks captured from real agents (lldpd over AgentX, snmpd, snmpsimd)
// by fixtures/capture.sh; no privileges needed.

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/topology/bridge.hpp"
#include "libs/topology/ip.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/qbridge.hpp"
#include "libs/topology/tests/captured.hpp"
#include "libs/topology/tests/support.hpp"

namespace corvane::topology {
namespace {

using test_support::load_walk;
using test_support::read_fixture;

// Checks the identity and both interfaces of the captured agent, with the interfaces in a fixed
// order: loopback first, then the veth.
TEST(TopologyCaptured, ManagedDevice) {
    auto r = managed::parse_managed_profile(test_support::texts_of(load_walk(read_fixture("managed.walk"))), 128);
    EXPECT_TRUE(r.issues.empty()) << r.issues.front();
    // The identity is optional, so it must be known to exist before the fields are read.
    ASSERT_TRUE(r.snapshot.identity);
    EXPECT_EQ(r.snapshot.identity->sys_name, "cvtopo-a");
    EXPECT_EQ(r.snapshot.identity->sys_description, "Corvane topology capture agent");
    EXPECT_EQ(r.snapshot.identity->sys_object_id, "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(r.snapshot.identity->sys_location, "capture namespace");
    EXPECT_EQ(r.snapshot.identity->sys_contact, "nobody@example.net");
    // Guards the two element accesses below.
    ASSERT_EQ(r.snapshot.interfaces.size(), 2u);
    const auto& lo = r.snapshot.interfaces[0];
    EXPECT_EQ(lo.name, "lo");
    EXPECT_EQ(lo.interface_type, 24u);
    EXPECT_FALSE(lo.physical_address);  // an empty octet string
    const auto& veth = r.snapshot.interfaces[1];
    EXPECT_EQ(veth.name, "cvtopo-a0");
    EXPECT_EQ(veth.description, "cvtopo-a0");
    EXPECT_EQ(veth.interface_type, 6u);
    EXPECT_EQ(veth.physical_address, "00:00:5e:00:53:01");
    EXPECT_EQ(veth.admin_status, InterfaceStatus::up);
}

// The path serves as a directory here: check_lldp_capture appends "/capture.env", "/managed.walk"
// and "/lldp.walk" to it.
TEST(TopologyCaptured, LldpNeighbor) { test_support::check_lldp_capture(test_support::fixture_path("")); }

// Picks out single neighbours and routes by address, so further rows in the walk, or another row
// order, don't break the test.
TEST(TopologyCaptured, IpTables) {
    auto r = ip::parse_ip_profile(load_walk(read_fixture("ip.walk")), 100, 100, true, true);
    EXPECT_TRUE(r.issues.empty()) << r.issues.front();
    // Neighbours and routes have a flag each, so one table can be complete while the other is not.
    EXPECT_TRUE(r.snapshot.neighbors_complete);
    EXPECT_TRUE(r.snapshot.routes_complete);

    // Returns a pointer into r.snapshot, or null if there is no such row; each result is checked
    // with ASSERT before it is used.
    auto neighbor = [&](const std::string& address) -> const IpNeighborEntry* {
        for (const auto& n : r.snapshot.neighbors)
            if (n.network_address == address) return &n;
        return nullptr;
    };
    const auto* peer = neighbor("198.51.100.2");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->physical_address, "00:00:5e:00:53:02");
    EXPECT_EQ(peer->neighbor_type, IpNeighborType::dynamic);
    const auto* fixed = neighbor("198.51.100.3");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->neighbor_type, IpNeighborType::static_);
    // The index reads interface, address type 1 for IPv4, length 4, then the four octets. The
    // interface number is taken from the row itself, so the check holds for whatever number the
    // capture host gave.
    EXPECT_EQ(fixed->source_reference,
              "ipNetToPhysicalTable." + std::to_string(fixed->interface_index) + ".1.4.198.51.100.3");
    // The address is derived from the peer's MAC: 00:00:5e:00:53:02 with ff:fe put in the middle
    // and the 02 bit of the first octet flipped gives 0200:5eff:fe00:5302.
    const auto* link_local = neighbor("fe80::200:5eff:fe00:5302");
    ASSERT_NE(link_local, nullptr);
    EXPECT_EQ(link_local->physical_address, "00:00:5e:00:53:02");

    // Needs the prefix length as well as the destination, since two routes may share a destination
    // and differ only in length.
    auto route = [&](const std::string& destination, std::uint8_t prefix) -> const IpRouteEntry* {
        for (const auto& x : r.snapshot.routes)
            if (x.destination == destination && x.prefix_length == prefix) return &x;
        return nullptr;
    };
    // This /25 is the upper half of the connected /24 checked below; both must be kept as separate
    // routes.
    const auto* via_peer = route("198.51.100.128", 25);
    ASSERT_NE(via_peer, nullptr);
    EXPECT_EQ(via_peer->next_hop, "198.51.100.2");
    EXPECT_EQ(via_peer->route_type, IpRouteType::remote);
    // Ties the two tables together: the route leaves through the interface on which its next hop
    // is a known neighbour.
    EXPECT_EQ(via_peer->interface_index, peer->interface_index);
    const auto* connected = route("198.51.100.0", 24);
    ASSERT_NE(connected, nullptr);
    EXPECT_FALSE(connected->next_hop);  // 0.0.0.0 in the index
    EXPECT_EQ(connected->route_type, IpRouteType::local);
    EXPECT_EQ(route("::1", 128), nullptr);  // loopback routes are left out
    // IPv6 routes other than loopback stay in, so the missing ::1 above is not due to the address
    // family.
    EXPECT_NE(route("fe80::", 64), nullptr);
}

// One walk holds the tables of both MIBs and goes through both parsers.
TEST(TopologyCaptured, BridgeTables) {
    auto values = load_walk(read_fixture("bridge.walk"));
    auto b = bridge::parse_bridge_profile(values, 100, true);
    EXPECT_TRUE(b.issues.empty()) << b.issues.front();
    // The entries follow the text order of their indexes: the last parts run 10, 101, 200, 50. The
    // row ending in 50 has the management status and is kept along with the learned ones.
    EXPECT_EQ(json::to_compact(b.snapshot),
              R"({"ports":[{"bridge_port":1,"interface_index":2},{"bridge_port":2,"interface_index":3},)"
              R"({"bridge_port":3,"interface_index":4}],"forwarding_entries":[)"
              R"({"mac_address":"00:00:5e:00:53:0a","bridge_port":1,"interface_index":2,"status":"learned",)"
              R"("source_reference":"dot1dTpFdbTable.0.0.94.0.83.10"},)"
              R"({"mac_address":"00:00:5e:00:53:65","bridge_port":1,"interface_index":2,"status":"learned",)"
              R"("source_reference":"dot1dTpFdbTable.0.0.94.0.83.101"},)"
              R"({"mac_address":"00:00:5e:00:53:c8","bridge_port":2,"interface_index":3,"status":"learned",)"
              R"("source_reference":"dot1dTpFdbTable.0.0.94.0.83.200"},)"
              R"({"mac_address":"00:00:5e:00:53:32","bridge_port":3,"interface_index":4,"status":"management",)"
              R"("source_reference":"dot1dTpFdbTable.0.0.94.0.83.50"}],"complete":true})");

    // The bridge parse must come first, as its ports give these entries their interface indexes.
    auto q = qbridge::parse_qbridge_profile(values, b.snapshot.ports, 100, true);
    EXPECT_TRUE(q.issues.empty()) << q.issues.front();
    // Database 20 serves two VLANs, so its one entry lists both 20 and 30 and is not repeated per
    // VLAN. The database leads the index: "20.0.0.94.0.83.200" is database 20 and a MAC that ends
    // in c8, which is 200.
    EXPECT_EQ(json::to_compact(q.snapshot),
              R"({"forwarding_entries":[)"
              R"({"mac_address":"00:00:5e:00:53:0a","filtering_database_id":1,"vlan_ids":[1],"bridge_port":1,)"
              R"("interface_index":2,"status":"learned","source_reference":"dot1qTpFdbTable.1.0.0.94.0.83.10"},)"
              R"({"mac_address":"00:00:5e:00:53:65","filtering_database_id":1,"vlan_ids":[1],"bridge_port":1,)"
              R"("interface_index":2,"status":"learned","source_reference":"dot1qTpFdbTable.1.0.0.94.0.83.101"},)"
              R"({"mac_address":"00:00:5e:00:53:c8","filtering_database_id":20,"vlan_ids":[20,30],"bridge_port":2,)"
              R"("interface_index":3,"status":"learned","source_reference":"dot1qTpFdbTable.20.0.0.94.0.83.200"}],)"
              R"("complete":true})");
}

}  // namespace
}  // namespace corvane::topology
