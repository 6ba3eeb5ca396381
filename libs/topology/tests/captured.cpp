/*
 * Runs one captured LLDP walk through the parsers and checks it against the setup of the capture.
 * The managed walk is parsed first, because its interfaces are what the LLDP parser resolves the
 * local port against. After that come the neighbour, its evidence and the keys of the evidence
 * JSON. An ASSERT that fails returns from this helper only; the calling test goes on.
 */
#include "libs/topology/tests/captured.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/topology/json.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/tests/support.hpp"

namespace corvane::topology::test_support {
namespace {

// A file that can't be opened gives an empty string and no error; the checks of the caller have to
// catch that.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the order in which the object holds its keys.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    return keys;
}

}  // namespace

void check_lldp_capture(const std::string& dir) {
    std::string env = read(dir + "/capture.env");
    // Also stops the helper when capture.env could not be read, before substr would throw on a
    // text that is too short.
    ASSERT_TRUE(env.starts_with("DEVICE_MAC=")) << env;
    // "DEVICE_MAC=" has 11 characters and a MAC in colon form 17; what follows is ignored.
    std::string mac = env.substr(11, 17);

    auto managed = managed::parse_managed_profile(texts_of(load_walk(read(dir + "/managed.walk"))), 128);
    // The message is evaluated only on failure, when the list has a first element.
    EXPECT_TRUE(managed.issues.empty()) << managed.issues.front();
    auto values = load_walk(read(dir + "/lldp.walk"));
    auto r = lldp::parse_lldp_profile(values, mac, managed.snapshot.interfaces, 64, 1700000000000, true);
    EXPECT_TRUE(r.issues.empty()) << r.issues.front();
    EXPECT_TRUE(r.snapshot.complete);
    ASSERT_TRUE(r.snapshot.local_chassis_identifier);
    EXPECT_EQ(r.snapshot.local_chassis_identifier->canonical_value, mac);

    // An exact count, so that element 0 can be read below.
    ASSERT_EQ(r.snapshot.neighbors.size(), 1u);
    const auto& n = r.snapshot.neighbors[0];
    ASSERT_EQ(r.snapshot.local_ports.size(), 1u);
    const auto& port = r.snapshot.local_ports[0];
    EXPECT_EQ(port.local_port_number, n.local_port_number);
    EXPECT_EQ(port.resolution_confidence, EvidenceConfidence::strong);
    ASSERT_TRUE(port.resolved_interface_index);
    // The port resolved to the veth the capture set up, by its MAC.
    const ManagedInterfaceSnapshot* veth = nullptr;
    for (const auto& row : managed.snapshot.interfaces)
        if (row.interface_index == *port.resolved_interface_index) veth = &row;
    ASSERT_NE(veth, nullptr);
    ASSERT_TRUE(veth->name);
    // Only the start and end of the name are fixed, so an interface name with something in between
    // passes too.
    EXPECT_TRUE(veth->name->starts_with("cvtopo-") && veth->name->ends_with("a0")) << *veth->name;
    EXPECT_EQ(n.evidence.local.interface_index, port.resolved_interface_index);

    EXPECT_EQ(n.remote_system_name, "cvtopo-b");
    EXPECT_EQ(n.evidence.remote.chassis_id_subtype, LldpIdentifierSubtype::mac_address);
    EXPECT_EQ(n.evidence.remote.mac_address, "00:00:5e:00:53:02");
    EXPECT_EQ(n.evidence.local.mac_address, mac);
    ASSERT_TRUE(n.evidence.source_reference);
    EXPECT_TRUE(n.evidence.source_reference->starts_with("lldpRemTable."));
    // The reference ends in local port and remote index, e.g. ".2.1" for port 2 and index 1; the
    // part between the table name and these is left open.
    EXPECT_TRUE(n.evidence.source_reference->ends_with("." + std::to_string(n.local_port_number) + "." +
                                                       std::to_string(n.remote_index)));
    ASSERT_FALSE(n.management_addresses.empty());
    EXPECT_EQ(n.management_addresses[0].network_address, "198.51.100.2");

    // The evidence JSON carries every endpoint key, in order, nulls included.
    auto evidence = json::to_value(n.evidence);
    const std::vector<std::string> observation_keys = {"kind",    "source",           "local",         "remote",
                                                       "vlan_id", "source_reference", "observed_at_ms"};
    const std::vector<std::string> endpoint_keys = {
        "device_id", "chassis_id_subtype", "chassis_id",  "port_id_subtype",
        "port_id",   "interface_index",    "mac_address", "network_address"};
    // Vectors compare in order, so a moved key fails just like a missing one.
    EXPECT_EQ(keys_of(evidence), observation_keys);
    ASSERT_NE(evidence.find("local"), nullptr);
    EXPECT_EQ(keys_of(*evidence.find("local")), endpoint_keys);
    EXPECT_EQ(keys_of(*evidence.find("remote")), endpoint_keys);
    // find must return the key here: it is present with a null value, not absent.
    EXPECT_TRUE(evidence.find("local")->find("device_id")->is_null());
    EXPECT_TRUE(evidence.find("remote")->find("network_address")->is_null());
}

}  // namespace corvane::topology::test_support
