// The network-namespace lab into a store file: both switches walked by the
// SNMP collector, the run published to the store, and the topology graph read
// back with the sqlite3 tool.
//
// One test case: every case of a test binary runs in a process of its own and
// each would build the whole lab again.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lab/lab_fixture.hpp"
#include "lab/lab_interface.hpp"
#include "libs/arp/collector.hpp"
#include "libs/collector/runner.hpp"
#include "libs/persistence/store.hpp"
#include "libs/snmp/collector.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::persistence::sqlite {
namespace {

using namespace std::chrono_literals;
using lab::LabEnvironment;
using lab::NetnsScope;

[[maybe_unused]] ::testing::Environment* const topology_lab_environment =
    ::testing::AddGlobalTestEnvironment(new LabEnvironment);

// sqlite3's view of the file, without the trailing line feed.
std::string topology_sqlite3(const std::filesystem::path& file, const std::string& sql) {
    auto out = lab::run_command("sqlite3 -batch " + lab::shell_quote(file.string()) + " " + lab::shell_quote(sql));
    EXPECT_EQ(out.exit_code, 0) << sql;
    while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
    return out.output;
}

std::string kernel_ifindex(const std::string& ns, const std::string& name) {
    const auto out = lab::run_command("ip -n " + lab::shell_quote(ns) + " -o link show dev " + lab::shell_quote(name) +
                                      " | cut -d: -f1");
    return out.exit_code == 0 ? std::to_string(std::stoul(out.output)) : "?";
}

TEST(TopologyLab, SwitchesJoinedByTheirLldpLinkAndStationsAttachedBehindTheBridge) {
    CORVANE_REQUIRE_LAB();
    const auto& d = LabEnvironment::description();

    // One discovery cycle with the store as the sink: the ARP sweep puts
    // every lab station into the inventory, then the SNMP run of the two
    // switches records their evidence and rebuilds the topology.
    collector::CollectorConfig config;
    collector::InterfaceConfig interface = lab::lab_interface(d);
    interface.managed_profile = true;
    interface.lldp_profile = true;
    interface.bridge_profile = true;
    interface.qbridge_profile = true;
    interface.ip_profile = true;
    config.interfaces = {interface};
    auto dir = corvane::test_support::TempDir::create("topology-lab");
    ASSERT_TRUE(dir) << dir.error();
    const auto file = *dir / "corvane.db";
    {
        NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));
        ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
        auto store = SqliteStore::open_internal(file);
        ASSERT_TRUE(store) << store.error().message();
        const arp::ArpCollector arp(arp::SweepTiming{1000ms, 500ms});
        // Past an answer on a loaded machine (the recorded bridge data comes
        // from snmpsim behind snmpd's proxy; one second was missed there).
        const snmp::SnmpCollector snmp(10s);
        auto published = collector::run_discovery_cycle(config, arp, snmp, *store);
        ASSERT_TRUE(published) << published.error().message();
        EXPECT_EQ(*published, 2u);
    }
    const std::string sw1_id =
        topology_sqlite3(file, fmt::format("SELECT id FROM devices WHERE mac_address = '{}'", d.at("LAB_SW1_MAC")));
    const std::string sw2_id =
        topology_sqlite3(file, fmt::format("SELECT id FROM devices WHERE mac_address = '{}'", d.at("LAB_SW2_MAC")));

    // The cable: one direct edge between the two link ports, backed by the
    // LLDP row each switch reported of the other.
    const std::string sw1_link = kernel_ifindex(d.at("LAB_SW1_NS"), d.at("LAB_SW1_LINK_IF"));
    const std::string sw2_link = kernel_ifindex(d.at("LAB_SW2_NS"), d.at("LAB_SW2_LINK_IF"));
    EXPECT_EQ(topology_sqlite3(file,
                               "SELECT ln.display_hint, li.kind, li.interface_index, rn.display_hint, rn.device_id, "
                               "ri.kind, ri.interface_index, e.active, e.confidence FROM topology_edges e "
                               "JOIN topology_nodes ln ON ln.id = e.local_node_id JOIN topology_nodes rn ON "
                               "rn.id = e.remote_node_id JOIN topology_interfaces li ON li.id = "
                               "e.local_interface_id JOIN topology_interfaces ri ON ri.id = e.remote_interface_id "
                               "WHERE e.kind = 'direct_neighbor'"),
              fmt::format("sw1|managed_interface|{}|sw2|{}|managed_interface|{}|1|strong", sw1_link, sw2_id, sw2_link));
    EXPECT_EQ(topology_sqlite3(file,
                               "SELECT l.advertising_device_id, l.remote_device_id, l.remote_resolution FROM "
                               "topology_edge_evidence v JOIN topology_edges e ON e.id = v.edge_id JOIN "
                               "lldp_neighbor_evidence l ON l.id = v.lldp_evidence_id WHERE e.kind = "
                               "'direct_neighbor' ORDER BY l.advertising_device_id"),
              fmt::format("{0}|{1}|chassis_mac\n{1}|{0}|chassis_mac", sw1_id, sw2_id));

    // Every lab station, an inventory device since the sweep, hangs off
    // sw1's eth0 in its VLAN; sw2, already joined by LLDP, is not drawn as an
    // attached endpoint.
    const std::string eth0 = kernel_ifindex(d.at("LAB_SW1_NS"), "eth0");
    const auto hosts = d.pairs("LAB_HOSTS");
    for (const auto& [ip, mac] : hosts) {
        SCOPED_TRACE(ip);
        const std::string vlan = ip == "198.51.100.111" || ip == "198.51.100.112" ? "20" : "1";
        EXPECT_EQ(topology_sqlite3(file, fmt::format("SELECT ln.device_id, li.interface_index, e.vlan_id, "
                                                     "group_concat(v.source_kind) FROM topology_edges e "
                                                     "JOIN topology_nodes ln ON ln.id = e.local_node_id "
                                                     "JOIN topology_interfaces li ON li.id = e.local_interface_id "
                                                     "JOIN topology_nodes rn ON rn.id = e.remote_node_id "
                                                     "JOIN topology_edge_evidence v ON v.edge_id = e.id "
                                                     "WHERE e.kind = 'endpoint_attachment' AND rn.device_id = "
                                                     "(SELECT id FROM devices WHERE mac_address = '{}') "
                                                     "GROUP BY e.id",
                                                     mac)),
                  fmt::format("{}|{}|{}|qbridge", sw1_id, eth0, vlan));
    }
    EXPECT_EQ(topology_sqlite3(file,
                               "SELECT COUNT(*) FROM topology_edges e JOIN topology_nodes rn ON rn.id = "
                               "e.remote_node_id WHERE e.kind = 'endpoint_attachment' AND rn.device_id = " +
                                   sw2_id),
              "0");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
