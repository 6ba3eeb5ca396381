/*
 * Checks the topology graph that the reader builds from stored nodes, interfaces, edges and edge
 * evidence. The first test sets the evidence of one edge around the cut at 64 references, the
 * second tries the active flag, the device filter and the limit on three nodes, and the last reads
 * the graph while a second connection keeps replacing it. Node ids are chosen by the tests, so an
 * expectation can be followed back to its insert.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "libs/persistence/read/tests/support.hpp"
#include "libs/persistence/read/topology.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

// One edge between two collector nodes with `inactive_bridge` stale bridge
// entries (newest last observation first) and one older active gateway route.
void seed_edge(ReadDb& db, int inactive_bridge) {
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01"});
    // The link row in topology_edge_evidence ties the route to the edge. The route was last
    // observed at 5, long before the bridge entries added below, so it cannot lead the evidence
    // list by age.
    db.exec(
        "INSERT INTO topology_nodes (id, stable_key, kind, first_observed_ms, last_observed_ms, active)"
        " VALUES (1, 'a', 'collector', 1, 2, 1), (2, 'b', 'collector', 1, 2, 1);"
        "INSERT INTO topology_edges (id, stable_key, kind, local_node_id, remote_node_id, first_observed_ms,"
        " last_observed_ms, active, confidence) VALUES (1, 'e', 'default_route', 1, 2, 1, 2, 1, 'weak');"
        "INSERT INTO gateway_evidence (id, address_family, interface, next_hop, metric, source, first_observed_ms,"
        " last_observed_ms, active, resolution_status, candidate_count, confidence) VALUES (1, 4, 'eth0',"
        " '198.51.100.1', 0, 'linux_proc_ipv4', 1, 5, 1, 'unresolved', 0, 'unknown');"
        "INSERT INTO topology_edge_evidence (edge_id, source_kind, gateway_evidence_id) VALUES (1, 'gateway', 1)");
    // Times run from 1000 to 1006 and repeat from the eighth entry on, so the list also contains
    // ties. Each entry gets its own link row, which makes the evidence total inactive_bridge + 1.
    for (int i = 1; i <= inactive_bridge; ++i) {
        db.exec(
            fmt::format("INSERT INTO bridge_forwarding_evidence (id, advertising_device_id, endpoint_mac_address,"
                        " bridge_port, resolution_status, fdb_status, source_reference, first_observed_ms,"
                        " last_observed_ms, active, confidence) VALUES ({0}, 1, '00:20:00:00:00:{0:02x}', {0},"
                        " 'unresolved', 'learned', 'ref', 1, {1}, 0, 'weak');"
                        "INSERT INTO topology_edge_evidence (edge_id, source_kind, bridge_evidence_id)"
                        " VALUES (1, 'bridge', {0})",
                        i, 1000 + i % 7));
    }
}

TEST(ReadTopologyGraph, EvidenceIsCutAtSixtyFourWithActiveReferencesFirst) {
    struct Case {
        int bridge_rows;
        // count is the total before the cut, listed the length after it.
        std::uint32_t count;
        std::size_t listed;
        bool truncated;
    };
    // 64 bridge entries and the route make 65 references: the count stays 65, 64 are listed and
    // the cut is flagged. With 63 entries the total is exactly 64 and nothing is cut.
    for (const auto& c : {Case{64, 65, 64, true}, Case{63, 64, 64, false}, Case{0, 1, 1, false}}) {
        SCOPED_TRACE(c.bridge_rows);
        ReadDb db;
        seed_edge(db, c.bridge_rows);
        // The false leaves out inactive edges, but not the stale evidence of an active edge: the
        // bridge entries still count.
        auto graph = db.reader().topology_graph(std::nullopt, false, 10);
        ASSERT_TRUE(graph) << graph.error().message();
        ASSERT_EQ(graph->edges.size(), 1u);
        const auto& edge = graph->edges[0];
        EXPECT_EQ(edge.evidence_count, c.count);
        EXPECT_EQ(edge.evidence.size(), c.listed);
        EXPECT_EQ(edge.evidence_truncated, c.truncated);
        // The active gateway route leads although every bridge entry is newer.
        EXPECT_EQ(edge.evidence[0].source, records::TopologyEvidenceSourceKind::gateway);
        EXPECT_EQ(edge.evidence[0].summary, "198.51.100.1 via eth0");
        // Neighbours that the comparator ranks equal pass; the check fails when a reference should
        // be listed before the one ahead of it.
        EXPECT_TRUE(std::is_sorted(edge.evidence.begin(), edge.evidence.end(), records::evidence_listed_before));
        ASSERT_EQ(graph->nodes.size(), 2u);
        EXPECT_TRUE(graph->interfaces.empty());
    }
}

TEST(ReadTopologyGraph, FiltersAndLimits) {
    ReadDb db;
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01"});
    // Edge 1 joins nodes 1 and 2 and is active, last observed at 9. Edge 2 joins nodes 1 and 3 and
    // is inactive but newer, at 20. Device 1 sits on node 2, so just edge 1 touches it.
    db.exec(
        "INSERT INTO topology_nodes (id, stable_key, kind, device_id, first_observed_ms, last_observed_ms, active)"
        " VALUES (1, 'a', 'collector', NULL, 1, 2, 1), (2, 'b', 'device', 1, 1, 2, 1),"
        " (3, 'c', 'collector', NULL, 1, 2, 1);"
        "INSERT INTO topology_edges (id, stable_key, kind, local_node_id, remote_node_id, first_observed_ms,"
        " last_observed_ms, active, confidence) VALUES (1, 'e1', 'default_route', 1, 2, 1, 9, 1, 'weak'),"
        " (2, 'e2', 'default_route', 1, 3, 1, 20, 0, 'weak')");
    auto& reader = db.reader();
    // A limit of 0 still yields one edge, so it does not mean "none". Node 3 is active itself but
    // missing from the result, as its one edge is inactive.
    auto active = reader.topology_graph(std::nullopt, false, 0);
    ASSERT_TRUE(active);
    ASSERT_EQ(active->edges.size(), 1u);
    EXPECT_EQ(active->nodes.size(), 2u);
    auto all = reader.topology_graph(std::nullopt, true, 5000);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->edges.size(), 2u);
    // The active edge leads although the other was observed later.
    EXPECT_EQ(all->edges[0].id, 1);
    EXPECT_EQ(all->nodes.size(), 3u);
    auto of_device = reader.topology_graph(1, true, 10);
    ASSERT_TRUE(of_device);
    EXPECT_EQ(of_device->edges.size(), 1u);
    // An id that no node carries gives an empty graph, whereas 0 is refused as a filter.
    auto nobody = reader.topology_graph(77, true, 10);
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->edges.size(), 0u);
    EXPECT_EQ(nobody->nodes.size(), 0u);
    auto refused = reader.topology_graph(0, true, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "topology device filter must be positive");
}

// A second connection rebuilds the projection over and over, each time with
// fresh node and interface ids, while the reader keeps reading the graph:
// every graph it gets must be whole.
TEST(ReadTopologyGraph, ConcurrentRebuildsNeverShowAnEdgeWithoutItsNodes) {
    ReadDb db;
    auto writer = sqlite::Connection::open(db.path(), sqlite::OpenMode::read_write);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->set_busy_timeout(5000));
    constexpr int rebuilds = 150;
    std::atomic<bool> done{false};
    // A plain string, unlike the atomic flag: the main thread may read it only after join().
    std::string writer_error;
    std::thread rebuilder([&] {
        for (int round = 0; round < rebuilds && writer_error.empty(); ++round) {
            // Round 0 uses ids 1 to 8, round 1 uses 101 to 108, so no node or interface id returns
            // in a later round. A graph mixing two rounds would have an edge whose ends are not
            // among its nodes.
            const std::int64_t base = 1 + round * 100;
            // BEGIN IMMEDIATE takes the write lock before the first delete, and the rebuild
            // commits as one transaction. Edges go first and nodes last, so no row is removed
            // while another still refers to it.
            std::string sql =
                "BEGIN IMMEDIATE; DELETE FROM topology_edges; DELETE FROM topology_interfaces;"
                " DELETE FROM topology_nodes;";
            for (int n = 0; n < 8; ++n) {
                sql += fmt::format(
                    "INSERT INTO topology_nodes (id, stable_key, kind, first_observed_ms,"
                    " last_observed_ms, active) VALUES ({0}, 'n{1}', 'collector', 1, 2, 1);"
                    "INSERT INTO topology_interfaces (id, node_id, stable_key, kind, name,"
                    " first_observed_ms, last_observed_ms, active) VALUES ({0}, {0}, 'i{1}',"
                    " 'collector_interface', 'eth0', 1, 2, 1);",
                    base + n, n);
            }
            // Seven edges chain the eight nodes. Each names an interface at both ends, which the
            // reading loop relies on when it dereferences them.
            for (int n = 0; n + 1 < 8; ++n) {
                sql += fmt::format(
                    "INSERT INTO topology_edges (stable_key, kind, local_node_id, local_interface_id,"
                    " remote_node_id, remote_interface_id, first_observed_ms, last_observed_ms,"
                    " active, confidence) VALUES ('e{}', 'direct_neighbor', {}, {}, {}, {}, 1, 2, 1,"
                    " 'weak');",
                    n, base + n, base + n, base + n + 1, base + n + 1);
            }
            sql += "COMMIT;";
            auto run = writer->exec(sql);
            // A failed statement can leave the transaction open with its lock held, hence the
            // rollback. The stored message then ends the loop.
            if (!run) {
                writer_error = run.error().message();
                (void)writer->exec("ROLLBACK");
            }
        }
        // Set after a failure as well, or the reading loop would not end.
        done = true;
    });
    int reads = 0;
    // Reads at least once, even if the writer has finished before the loop starts.
    while (!done || reads == 0) {
        // The limit is far above the seven edges of a rebuild, so it cannot be the cause of a
        // missing node. Before the first commit the graph may be empty, and then there is nothing
        // to check.
        auto graph = db.reader().topology_graph(std::nullopt, true, 1000);
        ASSERT_TRUE(graph) << graph.error().message();
        std::set<std::int64_t> nodes;
        std::set<std::int64_t> interfaces;
        for (const auto& n : graph->nodes) nodes.insert(n.id);
        for (const auto& i : graph->interfaces) interfaces.insert(i.id);
        for (const auto& e : graph->edges) {
            ASSERT_TRUE(nodes.contains(e.local_node_id) && nodes.contains(e.remote_node_id));
            ASSERT_TRUE(interfaces.contains(*e.local_interface_id) && interfaces.contains(*e.remote_interface_id));
        }
        ++reads;
    }
    rebuilder.join();
    EXPECT_EQ(writer_error, "");
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
