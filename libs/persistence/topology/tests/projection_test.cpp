/*
 * Seeds evidence as SQL text, rebuilds the topology projection and compares the resulting tables
 * with literal query output. The string builders return complete INSERT statements, so a case can
 * concatenate several rows into one seed. Query output puts '|' between columns and a newline
 * between rows, and '|' also occurs inside stable keys. Table-driven tests create a new store for
 * each case, so no evidence carries over. The last test works on a database file instead and lets
 * the schema migration build the projection.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/persistence/schema/ladder.hpp"
#include "libs/persistence/schema/ladder_detail.hpp"
#include "libs/persistence/topology.hpp"
#include "libs/persistence/write/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::device_mac;
using test_support::EvidenceStore;

// Rows that use this address leave the remote device NULL, so it projects as an advertised node
// and not as a device.
constexpr const char* endpoint_m = "00:11:22:33:44:55";

std::string sql_opt(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "NULL"; }
// The value is quoted but not escaped, so it must not contain an apostrophe.
std::string sql_text(std::optional<std::string> v) { return v ? fmt::format("'{}'", *v) : "NULL"; }

// The bridge port and the interface index are separate numbers, and only the index reaches the
// interface key: port 4 with index 12 gives 8:if_index|2:12. Each row is observed from 100 to 200.
std::string bridge(std::int64_t switch_id, std::string mac, std::int64_t port, std::int64_t if_index,
                   std::optional<std::int64_t> remote = std::nullopt, int active = 1) {
    return fmt::format(
        "INSERT INTO bridge_forwarding_evidence (advertising_device_id, endpoint_mac_address, bridge_port, "
        "interface_index, remote_device_id, resolution_status, fdb_status, source_reference, first_observed_ms, "
        "last_observed_ms, active, confidence) VALUES ({}, '{}', {}, {}, {}, 'unresolved', 'learned', 'r', 100, 200, "
        "{}, 'strong');",
        switch_id, mac, port, if_index, sql_opt(remote), active);
}

// Without a VLAN id the vlan_id column is NULL while the filtering database id falls back to 1.
// The remote device is NULL in each row built here.
std::string vlan(std::int64_t switch_id, std::string mac, std::int64_t port, std::int64_t if_index,
                 std::optional<std::int64_t> vlan_id, int active = 1) {
    return fmt::format(
        "INSERT INTO vlan_forwarding_evidence (advertising_device_id, endpoint_mac_address, filtering_database_id, "
        "vlan_ids_json, vlan_id, bridge_port, interface_index, remote_device_id, resolution_status, fdb_status, "
        "source_reference, first_observed_ms, last_observed_ms, active, confidence) VALUES ({}, '{}', {}, '[]', {}, "
        "{}, {}, NULL, 'unresolved', 'learned', 'q', 100, 200, {}, 'strong');",
        switch_id, mac, vlan_id.value_or(1), sql_opt(vlan_id), port, if_index, active);
}

// One LLDP row as switch_id reports it: the local fields describe its own port, chassis and port
// describe the far end. Tests fill it positionally, so reordering the fields would silently change
// what the rows mean wherever the types still fit.
struct Lldp {
    std::int64_t switch_id;
    // When absent, the reporting end has no interface index to be keyed by, so the row cannot
    // share an edge with a row from the other side that names one.
    std::optional<std::int64_t> local_if;
    std::string local_port;
    std::string chassis;
    std::string port_subtype;
    std::string port;
    std::optional<std::int64_t> remote;
    int active = 1;
    std::optional<std::string> system_name = std::nullopt;
    std::int64_t first = 100;
    std::int64_t last = 200;
    std::string local_subtype = "interface_name";
};

std::string lldp(const Lldp& row) {
    return fmt::format(
        "INSERT INTO lldp_neighbor_evidence (advertising_device_id, local_port_number, local_port_subtype, "
        "local_port_value, local_interface_index, remote_chassis_subtype, remote_chassis_value, remote_port_subtype, "
        "remote_port_value, remote_device_id, remote_system_name, source_reference, first_observed_ms, "
        "last_observed_ms, active, confidence) VALUES ({}, 1, '{}', '{}', {}, 'mac_address', '{}', '{}', '{}', {}, "
        "{}, 'l', {}, {}, {}, 'strong');",
        row.switch_id, row.local_subtype, row.local_port, sql_opt(row.local_if), row.chassis, row.port_subtype,
        row.port, sql_opt(row.remote), sql_text(row.system_name), row.first, row.last, row.active);
}

std::string managed_interface(std::int64_t device, std::int64_t if_index, std::string name) {
    return fmt::format(
        "INSERT INTO managed_interface_current (device_id, interface_index, name, interface_type, admin_status, "
        "operational_status, observed_at_ms) VALUES ({}, {}, '{}', 6, 'up', 'up', 1);",
        device, if_index, name);
}

// The ASSERT macros need a function returning void, and a failure leaves only this helper: the
// calling test carries on and compares whatever is stored. The projection has to be committed here
// to outlive the transaction.
void rebuild(EvidenceStore& store) {
    auto tx = Transaction::begin(store.db(), TransactionMode::immediate);
    ASSERT_TRUE(tx) << tx.error().message();
    auto rebuilt = rebuild_topology_projection(store.db(), 1000);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    ASSERT_TRUE(tx->commit());
}

std::string edges(EvidenceStore& store, const std::string& kind) {
    return store.query(
        fmt::format("SELECT stable_key FROM topology_edges WHERE kind = '{}' ORDER BY stable_key", kind));
}

TEST(TopologyRebuild, StableKeysMatchTheirWrittenForm) {
    EvidenceStore store;
    store.device(7);
    // The two forwarding rows name the same address and interface but different bridge ports, 4
    // and 5. The VLAN row is therefore no twin of the plain one, and both attachment edges are
    // expected below.
    store.seed(bridge(7, endpoint_m, 4, 12) + vlan(7, endpoint_m, 5, 12, 10) +
               "INSERT INTO gateway_evidence (address_family, interface, next_hop, metric, source, first_observed_ms, "
               "last_observed_ms, active, device_id, resolution_status, candidate_count, confidence) VALUES (4, "
               "'eth0', '198.51.100.7', 0, 'linux_proc_ipv4', 100, 200, 1, 7, 'resolved_current', 1, 'strong');");
    rebuild(store);
    // The device has no display name, so its hint is its MAC address. The endpoint's hint is the
    // advertised value itself.
    EXPECT_EQ(store.query("SELECT stable_key, kind, quote(display_hint) FROM topology_nodes ORDER BY stable_key"),
              "advertised|11:mac_address|17:00:11:22:33:44:55|advertised|'00:11:22:33:44:55'\n"
              "collector:local|collector|'Corvane collector'\n"
              "device|1:7|device|'00:00:00:00:00:07'");
    EXPECT_EQ(store.query("SELECT stable_key FROM topology_interfaces ORDER BY stable_key"),
              "interface|10:device|1:7|8:if_index|2:12\ninterface|15:collector:local|2:os|4:eth0");
    // Every component after the kind is prefixed with its length, and nested keys count as one
    // component. For the collector's interface, "interface|" is 10 characters,
    // "15:collector:local|" 19, "2:os|" 5 and "4:eth0" 6, which gives the 40 in front of it. A
    // VLAN adds a last component, so the same attachment with and without one yields two edges.
    EXPECT_EQ(store.query("SELECT stable_key, quote(vlan_id) FROM topology_edges ORDER BY stable_key"),
              "default_route|40:interface|15:collector:local|2:os|4:eth0|10:device|1:7|NULL\n"
              "endpoint_attachment|39:interface|10:device|1:7|8:if_index|2:12|46:advertised|11:mac_address|17:00:11:"
              "22:33:44:55|NULL\n"
              "endpoint_attachment|39:interface|10:device|1:7|8:if_index|2:12|46:advertised|11:mac_address|17:00:11:"
              "22:33:44:55|7:vlan:10|10");
}

// An attachment is dropped when an active LLDP neighbour on that interface sees the same endpoint
// on a port that does not lead back. The cases remove one precondition at a time to show that the
// attachment then stays.
TEST(TopologyRebuild, AttachmentsSeenFurtherDownstreamAreShadowed) {
    // Switches 3 and 4 are LLDP neighbours; M is an endpoint that both see.
    const std::string m = "00:aa:00:00:00:01";
    struct Case {
        std::string name;
        int link_active;
        std::vector<std::string> rows;
        std::vector<std::string> expected;  // attachment edges as switch:ifIndex>remote
    };
    // In the first case switch 3 sees M on interface 1, where it also sees switch 4, while 4 sees
    // M on 5 and switch 3 on 24; only 4:5>M is left. In the second, 4 sees M on 24, towards 3, so
    // neither sighting is further downstream. In the third, 4 has no forwarding row for 3, and its
    // LLDP row alone does not cause shadowing. In the fourth, the inactive link neither shadows M
    // nor hides the switches' sightings of each other.
    const std::vector<Case> cases = {
        {"M behind switch 4",
         1,
         {bridge(3, device_mac(4), 1, 1, 4), bridge(3, m, 2, 1), bridge(4, device_mac(3), 24, 24, 3),
          bridge(4, m, 5, 5)},
         {"4:5>M"}},
        {"M seen by 4 only towards 3",
         1,
         {bridge(3, device_mac(4), 1, 1, 4), bridge(3, m, 2, 1), bridge(4, device_mac(3), 24, 24, 3),
          bridge(4, m, 6, 24)},
         {"3:1>M", "4:24>M"}},
        {"4 never sees 3",
         1,
         {bridge(3, device_mac(4), 1, 1, 4), bridge(3, m, 2, 1), bridge(4, m, 5, 5)},
         {"3:1>M", "4:5>M"}},
        {"the LLDP link is inactive",
         0,
         {bridge(3, device_mac(4), 1, 1, 4), bridge(3, m, 2, 1), bridge(4, device_mac(3), 24, 24, 3),
          bridge(4, m, 5, 5)},
         {"3:1>4", "3:1>M", "4:24>3", "4:5>M"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EvidenceStore store;
        store.device(3);
        store.device(4);
        store.seed(lldp({3, 1, "p1", device_mac(4), "interface_name", "p24", 4, c.link_active}) +
                   lldp({4, 24, "p24", device_mac(3), "interface_name", "p1", 3, c.link_active}));
        for (const auto& row : c.rows) store.seed(row);
        rebuild(store);
        // A remote node without a device id is M, the one endpoint seeded here that is not a
        // device. The sort is textual, which puts 4:24>3 ahead of 4:5>M, and the expected lists
        // follow that order.
        const std::string got = store.query(
            "SELECT group_concat(x, ',') FROM (SELECT ln.device_id || ':' || li.interface_index || '>' || "
            "COALESCE(rn.device_id, 'M') AS x FROM topology_edges e JOIN topology_nodes ln ON ln.id = "
            "e.local_node_id JOIN topology_interfaces li ON li.id = e.local_interface_id JOIN topology_nodes rn ON "
            "rn.id = e.remote_node_id WHERE e.kind = 'endpoint_attachment' ORDER BY x)");
        std::string expected;
        for (const auto& e : c.expected) expected += (expected.empty() ? "" : ",") + e;
        EXPECT_EQ(got, expected);
    }
}

// A Q-BRIDGE row for the same switch, address and bridge port replaces the BRIDGE-MIB row, but
// only under the conditions the cases vary.
TEST(TopologyRebuild, QBridgeTwinSuppressesOnlyWhenItProjects) {
    struct Case {
        std::string name;
        std::string twin;
        std::string expected;  // attachment edges' VLAN, NULL for the BRIDGE-MIB one
    };
    // The active twin leaves just the VLAN 10 edge. The inactive one still projects its own edge
    // yet does not displace the active plain row, so both appear. With interface index 0 the twin
    // yields no edge and the plain row remains. Without a single VLAN id the outcome is one edge
    // whose VLAN is NULL.
    const std::vector<Case> cases = {
        {"active twin", vlan(1, endpoint_m, 4, 12, 10), "10"},
        {"inactive twin", vlan(1, endpoint_m, 4, 12, 10, 0), "NULL,10"},
        {"twin without interface", vlan(1, endpoint_m, 4, 0, 10), "NULL"},
        {"twin of several VLANs", vlan(1, endpoint_m, 4, 12, std::nullopt), "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EvidenceStore store;
        store.device(1);
        store.seed(bridge(1, endpoint_m, 4, 12) + c.twin);
        rebuild(store);
        // quote() turns a NULL into text, which group_concat would otherwise skip. SQLite sorts
        // NULL first, hence "NULL,10".
        EXPECT_EQ(store.query("SELECT group_concat(v, ',') FROM (SELECT quote(vlan_id) AS v FROM topology_edges "
                              "ORDER BY vlan_id)"),
                  c.expected);
    }
}

// Both switches report the same cable, each from its own side, and the two rows must merge into
// one edge that keeps both as evidence.
TEST(TopologyRebuild, LldpLinkReportedByBothEndsIsOneEdgeWithTheOperatorsNames) {
    EvidenceStore store;
    store.device(1);
    store.device(2);
    store.seed("UPDATE devices SET display_name = 'Core' WHERE id = 2;" + managed_interface(1, 3, "ge-0/0/3") +
               managed_interface(2, 7, "eth1"));
    // Switch 2's row comes first, so switch 1's advertised name of 2 is the
    // last one written: the operator's name must still win.
    store.seed(lldp({2, 7, "eth1", device_mac(1), "interface_name", "ge-0/0/3", 1, 1, "sw1", 150, 300}) +
               lldp({1, 3, "ge-0/0/3", device_mac(2), "interface_name", "eth1", 2, 1, "sw2", 100, 200}) +
               // A port hearing its own LLDPDU through a loop.
               lldp({1, 3, "ge-0/0/3", device_mac(1), "interface_name", "ge-0/0/3", 1, 1, "sw1"}));
    rebuild(store);
    // The ends are ordered by key, so device 1 comes first although device 2's row was seeded
    // first. The window spans both rows: the earlier of 150 and 100, the later of 300 and 200.
    // Evidence 3, the looped row, appears nowhere because a device is not its own neighbour.
    EXPECT_EQ(
        store.query("SELECT e.stable_key, e.first_observed_ms, e.last_observed_ms, e.active, "
                    "(SELECT group_concat(lldp_evidence_id) FROM (SELECT lldp_evidence_id FROM "
                    "topology_edge_evidence WHERE edge_id = e.id ORDER BY lldp_evidence_id)) FROM topology_edges e"),
        "direct_neighbor|64:endpoint|10:device|1:1|38:interface|10:device|1:1|8:if_index|1:3|"
        "64:endpoint|10:device|1:2|38:interface|10:device|1:2|8:if_index|1:7|100|300|1|1,2");
    // Switch 1's own row, projected after the row that named it "sw1", gives
    // it its inventory label (its MAC address) again: the last text written
    // wins, except over the operator's name.
    EXPECT_EQ(store.query("SELECT n.stable_key, n.display_hint, i.name FROM topology_edges e JOIN topology_nodes n ON "
                          "n.id IN (e.local_node_id, e.remote_node_id) JOIN topology_interfaces i ON i.node_id = n.id "
                          "ORDER BY n.stable_key"),
              "device|1:1|00:00:00:00:00:01|ge-0/0/3\ndevice|1:2|Core|eth1");
}

// Covers which neighbour and route rows give an edge, and where that edge starts and ends.
TEST(TopologyRebuild, IpNeighboursAndRoutes) {
    EvidenceStore store;
    store.device(1);
    store.device(2);
    auto neighbour = [](std::int64_t if_index, std::string address, std::string state) {
        return fmt::format(
            "INSERT INTO ip_neighbor_evidence (advertising_device_id, interface_index, network_address, "
            "physical_address, neighbor_type, neighbor_state, resolution_status, source_reference, "
            "first_observed_ms, last_observed_ms, active, confidence) VALUES (1, {}, '{}', '00:bb:00:00:00:01', "
            "'dynamic', '{}', 'unresolved', 'n', 100, 200, 1, 'strong');",
            if_index, address, state);
    };
    auto route = [](std::string ref, std::string destination, int length, std::string next_hop,
                    std::optional<std::int64_t> if_index, std::optional<std::int64_t> device) {
        return fmt::format(
            "INSERT INTO ip_route_evidence (advertising_device_id, destination, prefix_length, next_hop, "
            "interface_index, next_hop_device_id, resolution_status, route_type, protocol, source_reference, "
            "first_observed_ms, last_observed_ms, active, confidence) VALUES (1, '{}', {}, '{}', {}, {}, "
            "'unresolved', 'remote', 2, '{}', 100, 200, 1, 'strong');",
            destination, length, next_hop, sql_opt(if_index), sql_opt(device), ref);
    };
    // Of the neighbours, only the stale one projects; the incomplete one is dropped. Route a, with
    // prefix length 0, gives no path, while b has the same destination with length 8 and does, so
    // the length decides. Route e names the advertising device itself as next hop and is dropped
    // as well.
    store.seed(
        neighbour(2, "198.51.100.9", "incomplete") + neighbour(2, "198.51.100.8", "stale") +
        route("a", "0.0.0.0", 0, "198.51.100.1", 2, std::nullopt) +
        route("b", "0.0.0.0", 8, "198.51.100.8", 2, std::nullopt) + route("c", "192.168.5.0", 24, "", 3, std::nullopt) +
        route("d", "10.0.0.0", 8, "198.51.100.2", std::nullopt, 2) + route("e", "10.1.0.0", 16, "198.51.100.3", 2, 1));
    rebuild(store);
    EXPECT_EQ(edges(store, "routed_neighbor"),
              "routed_neighbor|38:interface|10:device|1:1|8:if_index|1:2|45:advertised|15:network_address|12:198.51."
              "100.8");
    // Route d has no interface, so its edge starts at the device node, and its known next-hop
    // device becomes the far end. Route b ends at the advertised next-hop address and c at a node
    // for the prefix. The prefix closes each key, which keeps several routes through one next hop
    // apart.
    EXPECT_EQ(edges(store, "routed_path"),
              "routed_path|10:device|1:1|10:device|1:2|10:10.0.0.0/8\n"
              "routed_path|38:interface|10:device|1:1|8:if_index|1:2|45:advertised|15:network_address|12:198.51.100."
              "8|9:0.0.0.0/8\n"
              "routed_path|38:interface|10:device|1:1|8:if_index|1:3|46:advertised|14:network_prefix|14:192.168.5.0/"
              "24|14:192.168.5.0/24");
}

// Two gateway rows with different metrics fall on the same edge, because the metric is not part of
// the key.
TEST(TopologyRebuild, EdgeConfidenceAndWindowsComeFromTheEvidence) {
    struct Case {
        std::string name;
        int first_active;
        int second_active;
        std::string edge;
        std::string collector;
    };
    // The window always covers both rows, 100 to 400, and one active row makes the edge active.
    // Confidence comes from active evidence when there is some, so an active weak row beats an
    // inactive strong one; with none active the strongest inactive row counts.
    const std::vector<Case> cases = {
        {"active weak and inactive strong", 1, 0, "100|400|1|weak", "100|400|1"},
        {"both inactive", 0, 0, "100|400|0|strong", "100|400|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EvidenceStore store;
        store.device(7);
        auto route = [](int metric, int first, int last, int active, std::string confidence) {
            return fmt::format(
                "INSERT INTO gateway_evidence (address_family, interface, next_hop, metric, source, "
                "first_observed_ms, last_observed_ms, active, device_id, resolution_status, candidate_count, "
                "confidence) VALUES (4, 'eth0', '198.51.100.7', {}, 'linux_proc_ipv4', {}, {}, {}, 7, "
                "'resolved_current', 1, '{}');",
                metric, first, last, active, confidence);
        };
        // The on-link row must leave no trace. Had it counted, the collector's window would start
        // at 1 instead of 100, and the collector would be active even when both other rows are
        // inactive.
        store.seed(route(1, 100, 300, c.first_active, "weak") + route(2, 200, 400, c.second_active, "strong") +
                   "INSERT INTO gateway_evidence (address_family, interface, next_hop, metric, source, "
                   "first_observed_ms, last_observed_ms, active, resolution_status, candidate_count, confidence) "
                   "VALUES (4, 'eth1', '0.0.0.0', 0, 'linux_proc_ipv4', 1, 1, 1, 'on_link', 0, 'unknown');");
        rebuild(store);
        EXPECT_EQ(store.query("SELECT first_observed_ms, last_observed_ms, active, confidence FROM topology_edges"),
                  c.edge);
        EXPECT_EQ(store.query("SELECT COUNT(*) FROM topology_edge_evidence"), "2");
        EXPECT_EQ(store.query("SELECT first_observed_ms, last_observed_ms, active FROM topology_nodes WHERE "
                              "kind = 'collector'"),
                  c.collector);
    }
}

// Everything a rebuild writes except row ids, by stable key.
std::string projection_dump(EvidenceStore& store) {
    // The leading letter tags nodes, interfaces and edges, and sorting by it and the stable key
    // makes dumps comparable as text. Interfaces name their node by key because row ids may differ
    // between rebuilds. All three SELECTs must keep ten columns for the UNION.
    return store.query(
        "SELECT 'n', stable_key, kind, quote(device_id), quote(identity_subtype), quote(identity_value), "
        "quote(display_hint), first_observed_ms, last_observed_ms, active FROM topology_nodes UNION ALL "
        "SELECT 'i', i.stable_key, i.kind, n.stable_key, quote(interface_index), quote(port_value), quote(name), "
        "i.first_observed_ms, i.last_observed_ms, i.active FROM topology_interfaces i JOIN topology_nodes n ON "
        "n.id = i.node_id UNION ALL SELECT 'e', e.stable_key, e.kind, quote(vlan_id), e.confidence, e.confirmation, "
        "(SELECT group_concat(source_kind) FROM topology_edge_evidence WHERE edge_id = e.id), e.first_observed_ms, "
        "e.last_observed_ms, e.active FROM topology_edges e ORDER BY 1, 2");
}

// Mixes LLDP rows with and without a local interface, active and inactive, with both kinds of
// forwarding row and an IPv6 gateway, so that the repeat and failure tests exercise several
// evidence sources at once.
void seed_mixed(EvidenceStore& store) {
    store.device(3);
    store.device(4);
    store.seed(lldp({3, 1, "p1", device_mac(4), "interface_name", "p24", 4}) +
               lldp({4, std::nullopt, "p24", device_mac(3), "locally_assigned", "p1", 3, 0}) +
               bridge(3, device_mac(4), 1, 1, 4) + bridge(3, endpoint_m, 2, 2) + vlan(4, endpoint_m, 5, 5, 20) +
               "INSERT INTO gateway_evidence (address_family, interface, next_hop, metric, source, "
               "first_observed_ms, last_observed_ms, active, resolution_status, candidate_count, confidence) "
               "VALUES (6, 'eth0', 'fe80::1', 0, 'linux_proc_ipv6', 1, 5, 1, 'unresolved', 0, 'unknown');");
}

// The second rebuild starts from filled tables, so leftovers or doubled rows from the first would
// show up in the dump.
TEST(TopologyRebuild, TwoRebuildsGiveTheSameProjection) {
    EvidenceStore store;
    seed_mixed(store);
    rebuild(store);
    const std::string first = projection_dump(store);
    // Checks for a known IPv6 node first, since two empty dumps would also compare equal.
    EXPECT_NE(first.find("advertised|20:network_address_ipv6|7:fe80::1"), std::string::npos) << first;
    rebuild(store);
    EXPECT_EQ(projection_dump(store), first);
}

TEST(TopologyRebuild, AFailingRebuildLeavesThePreviousProjection) {
    EvidenceStore store;
    seed_mixed(store);
    rebuild(store);
    const std::string before = projection_dump(store);
    // The unknown value lands in the remote port subtype. The INSERT accepts it, and it is
    // rejected only when the projection reads the row.
    store.seed(lldp({3, 9, "p9", "x", "no_such_subtype", "p", std::nullopt}));
    {
        // The transaction is left without a commit at the end of this block, before the dump is
        // taken, so the comparison sees what remains after the failed attempt.
        auto tx = Transaction::begin(store.db(), TransactionMode::immediate);
        ASSERT_TRUE(tx);
        auto failed = rebuild_topology_projection(store.db(), 1000);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "invalid LLDP identifier subtype in SQLite: no_such_subtype");
    }
    EXPECT_EQ(projection_dump(store), before);
}

// Publishing a run rebuilds the projection too. The bad LLDP row was stored beforehand and is not
// part of the run, yet publish has to return the same error as a direct rebuild.
TEST(TopologyRebuild, AFailingRebuildFailsTheScanRun) {
    EvidenceStore store;
    seed_mixed(store);
    store.seed(lldp({3, 9, "p9", "x", "no_such_subtype", "p", std::nullopt}));
    collector::SnmpObservation observation;
    observation.interface = "eth0";
    observation.ipv4_address = "198.51.100.3";
    observation.mac_address = device_mac(3);
    collector::ScanRun run{
        "eth0", collector::CollectorKind::snmp, collector::unix_time_ms(), collector::unix_time_ms(), {observation},
        {}};
    auto published = store.store().publish(run);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().text(), "invalid LLDP identifier subtype in SQLite: no_such_subtype");
    EXPECT_EQ(store.query("SELECT (SELECT COUNT(*) FROM scan_runs), (SELECT COUNT(*) FROM observations)"), "1|2");
}

// Evidence is written while the schema is still at version 16, so the edges found afterwards can
// only come from the migration itself.
TEST(TopologyRebuild, MigrationToVersion17ProjectsStoredEvidence) {
    test_support::TempDir dir;
    const auto file = dir / "v16.db";
    {
        // The inner scope closes this connection before the command-line client writes to the same
        // file.
        auto db = Connection::open(file, OpenMode::read_write);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON"));
        auto migrated = schema::detail::migrate_up_to(*db, 1, 16);
        ASSERT_TRUE(migrated) << migrated.error().message();
    }
    test_support::sqlite3_cli(
        file, "INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES (1, '" + device_mac(1) +
                  "', 1, 1), (2, '" + device_mac(2) + "', 1, 1);" +
                  lldp({1, 3, "ge-0/0/3", device_mac(2), "interface_name", "eth1", 2}) +
                  lldp({2, std::nullopt, "eth1", device_mac(1), "interface_name", "ge-0/0/3", 1}) +
                  bridge(1, endpoint_m, 4, 3));
    auto db = Connection::open(file, OpenMode::read_write);
    ASSERT_TRUE(db);
    // SQLite keeps this setting per connection, so the reopened database needs it again.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = ON"));
    auto migrated = schema::migrate(*db, 2);
    ASSERT_TRUE(migrated) << migrated.error().message();
    // The two LLDP rows stay separate edges with one piece of evidence each: the second has no
    // local interface index, so its end on device 2 is keyed differently from the one the first
    // row names.
    EXPECT_EQ(test_support::sqlite3_cli(file,
                                        "SELECT kind, (SELECT COUNT(*) FROM topology_edge_evidence v WHERE "
                                        "v.edge_id = e.id) FROM topology_edges e ORDER BY kind, stable_key"),
              "direct_neighbor|1\ndirect_neighbor|1\nendpoint_attachment|1");
    // Both devices and the endpoint; the two LLDP edges share their device nodes.
    EXPECT_EQ(test_support::sqlite3_cli(file, "SELECT COUNT(*) FROM topology_nodes"), "3");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
