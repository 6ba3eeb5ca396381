// Evidence from the network-namespace lab into a store file: both switches
// walked by the SNMP collector, their evidence written and the topology
// rebuilt, then the graph read back with the sqlite3 tool.
//
// One test case: every case of a test binary runs in a process of its own and
// each would build the whole lab again.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lab/lab_fixture.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/topology.hpp"
#include "libs/persistence/write/evidence.hpp"
#include "libs/snmp/collector.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::persistence::sqlite {
namespace {

using namespace std::chrono_literals;
using lab::LabEnvironment;
using lab::NetnsScope;

[[maybe_unused]] ::testing::Environment* const lab_environment =
    ::testing::AddGlobalTestEnvironment(new LabEnvironment);

// sqlite3's view of the file, without the trailing line feed.
std::string sqlite3_cli(const std::filesystem::path& file, const std::string& sql) {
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

    collector::InterfaceConfig interface;
    interface.name = d.at("LAB_MGMT_IF");
    interface.snmp_community = d.at("LAB_SNMP_COMMUNITY");
    interface.snmp_port = static_cast<std::uint16_t>(std::stoul(d.at("LAB_SNMP_PORT")));
    interface.managed_profile = true;
    interface.lldp_profile = true;
    interface.bridge_profile = true;
    interface.qbridge_profile = true;
    interface.ip_profile = true;
    interface.devices.push_back({d.at("LAB_SW1_MAC"), d.at("LAB_SW1_IP"), {}});
    interface.devices.push_back({d.at("LAB_SW2_MAC"), d.at("LAB_SW2_IP"), {}});
    std::expected<collector::CollectionOutput, collector::CollectorError> output;
    {
        NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));
        ASSERT_TRUE(in_mgmt.ok()) << in_mgmt.error();
        output = snmp::SnmpCollector(1s).collect(interface);
    }
    ASSERT_TRUE(output) << output.error().message();
    ASSERT_EQ(output->observations.size(), 2u);

    // Devices 1 (sw1) and 2 (sw2), one observation each, as a recorded run
    // leaves them; then the run's evidence and rebuild in one transaction.
    auto dir = test_support::TempDir::create("topology-lab");
    ASSERT_TRUE(dir) << dir.error();
    const auto file = *dir / "corvane.db";
    auto store = SqliteStore::open_internal(file);
    ASSERT_TRUE(store) << store.error().message();
    auto& db = store->connection();
    auto tx = Transaction::begin(db, TransactionMode::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        db.exec("INSERT INTO scan_runs (id, interface, collector, status, started_at_ms, finished_at_ms, "
                "result_count, issue_count) VALUES (1, 'lab0', 'snmp', 'success', 1000, 2000, 2, 0)"));
    for (std::int64_t id = 1; id <= 2; ++id) {
        const auto& obs = std::get<collector::SnmpObservation>(output->observations[static_cast<std::size_t>(id - 1)]);
        ASSERT_TRUE(
            db.exec(fmt::format("INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES "
                                "({0}, '{1}', 2000, 2000); INSERT INTO observations (id, scan_run_id, "
                                "device_id, kind, observed_at_ms) VALUES ({0}, 1, {0}, 'snmp', 2000)",
                                id, obs.mac_address)));
    }
    for (std::int64_t id = 1; id <= 2; ++id) {
        const auto& obs = std::get<collector::SnmpObservation>(output->observations[static_cast<std::size_t>(id - 1)]);
        auto written = write::write_snmp_evidence(db, id, id, obs, 2000);
        ASSERT_TRUE(written) << written.error().message();
    }
    auto rebuilt = rebuild_topology_projection(db, 2000);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    ASSERT_TRUE(tx->commit());

    // The cable: one direct edge between the two link ports, backed by the
    // LLDP row each switch reported of the other.
    const std::string sw1_link = kernel_ifindex(d.at("LAB_SW1_NS"), d.at("LAB_SW1_LINK_IF"));
    const std::string sw2_link = kernel_ifindex(d.at("LAB_SW2_NS"), d.at("LAB_SW2_LINK_IF"));
    EXPECT_EQ(sqlite3_cli(file,
                          "SELECT ln.display_hint, li.kind, li.interface_index, rn.display_hint, rn.device_id, "
                          "ri.kind, ri.interface_index, e.active, e.confidence FROM topology_edges e "
                          "JOIN topology_nodes ln ON ln.id = e.local_node_id JOIN topology_nodes rn ON "
                          "rn.id = e.remote_node_id JOIN topology_interfaces li ON li.id = "
                          "e.local_interface_id JOIN topology_interfaces ri ON ri.id = e.remote_interface_id "
                          "WHERE e.kind = 'direct_neighbor'"),
              fmt::format("sw1|managed_interface|{}|sw2|2|managed_interface|{}|1|strong", sw1_link, sw2_link));
    EXPECT_EQ(sqlite3_cli(file,
                          "SELECT l.advertising_device_id, l.remote_device_id, l.remote_resolution FROM "
                          "topology_edge_evidence v JOIN topology_edges e ON e.id = v.edge_id JOIN "
                          "lldp_neighbor_evidence l ON l.id = v.lldp_evidence_id WHERE e.kind = "
                          "'direct_neighbor' ORDER BY l.advertising_device_id"),
              "1|2|chassis_mac\n2|1|chassis_mac");

    // Every lab station hangs off sw1's eth0 in its VLAN; sw2, already
    // joined by LLDP, is not drawn as an attached endpoint.
    const std::string eth0 = kernel_ifindex(d.at("LAB_SW1_NS"), "eth0");
    const auto hosts = d.pairs("LAB_HOSTS");
    for (const auto& [ip, mac] : hosts) {
        SCOPED_TRACE(ip);
        const std::string vlan = ip == "198.51.100.111" || ip == "198.51.100.112" ? "20" : "1";
        EXPECT_EQ(sqlite3_cli(file, fmt::format("SELECT ln.device_id, li.interface_index, e.vlan_id, "
                                                "group_concat(v.source_kind) FROM topology_edges e "
                                                "JOIN topology_nodes ln ON ln.id = e.local_node_id "
                                                "JOIN topology_interfaces li ON li.id = e.local_interface_id "
                                                "JOIN topology_nodes rn ON rn.id = e.remote_node_id "
                                                "JOIN topology_edge_evidence v ON v.edge_id = e.id "
                                                "WHERE e.kind = 'endpoint_attachment' AND rn.identity_value = '{}' "
                                                "GROUP BY e.id",
                                                mac)),
                  fmt::format("1|{}|{}|qbridge", eth0, vlan));
    }
    EXPECT_EQ(sqlite3_cli(file,
                          "SELECT COUNT(*) FROM topology_edges e JOIN topology_nodes rn ON rn.id = "
                          "e.remote_node_id WHERE e.kind = 'endpoint_attachment' AND rn.device_id IS NOT NULL"),
              "0");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
