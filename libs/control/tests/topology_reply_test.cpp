// The topology graph answer within the response limit: the cut itself over
// small graphs at every budget, and the whole query through the service at
// the largest graph the store can hold.

#include "libs/control/topology_reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/control/tests/service_support.hpp"

namespace corvane::control {
namespace {

using records::TopologyEdgeRecord;
using records::TopologyGraph;

std::size_t line_size(const TopologyGraph& graph) { return encode_response(Response::ok(graph)).size() + 1; }

// `edges` edges in a chain of nodes, each with an interface at its local end
// and `references` references of one size out of `count`.
TopologyGraph chain(int edges, int references, std::uint32_t count) {
    TopologyGraph graph;
    for (int i = 0; i <= edges; ++i) {
        records::TopologyNodeRecord node;
        node.id = 10 + i;
        node.stable_key = fmt::format("node-{}", i);
        graph.nodes.push_back(node);
    }
    for (int i = 0; i < edges; ++i) {
        records::TopologyInterfaceRecord interface;
        interface.id = 100 + i;
        interface.node_id = 10 + i;
        interface.stable_key = fmt::format("interface-{}", i);
        graph.interfaces.push_back(interface);
        TopologyEdgeRecord edge;
        edge.id = 1000 + i;
        edge.stable_key = fmt::format("edge-{}", i);
        edge.local_node_id = 10 + i;
        edge.local_interface_id = 100 + i;
        edge.remote_node_id = 11 + i;
        edge.evidence_count = count;
        edge.evidence_truncated = count > static_cast<std::uint32_t>(references);
        for (int r = 0; r < references; ++r) {
            records::TopologyEvidenceReference reference;
            reference.evidence_id = 10 + r;
            reference.summary = fmt::format("198.51.100.{} via eth0", 100 + r);
            edge.evidence.push_back(reference);
        }
        graph.edges.push_back(edge);
    }
    return graph;
}

// What every cut keeps: the leading edges, each with a prefix of its
// references and its count, and exactly the nodes and interfaces they name.
void expect_cut_of(const TopologyGraph& cut, const TopologyGraph& whole) {
    ASSERT_LE(cut.edges.size(), whole.edges.size());
    std::set<std::int64_t> nodes;
    std::set<std::int64_t> interfaces;
    for (std::size_t i = 0; i < cut.edges.size(); ++i) {
        const auto& edge = cut.edges[i];
        auto expected = whole.edges[i];
        ASSERT_LE(edge.evidence.size(), expected.evidence.size());
        const bool shortened = edge.evidence.size() < expected.evidence.size();
        expected.evidence.resize(edge.evidence.size());
        expected.evidence_truncated = expected.evidence_truncated || shortened;
        EXPECT_EQ(edge, expected) << "edge " << i;
        nodes.insert({edge.local_node_id, edge.remote_node_id});
        for (auto side : {edge.local_interface_id, edge.remote_interface_id})
            if (side) interfaces.insert(*side);
    }
    auto expected_nodes = whole.nodes;
    std::erase_if(expected_nodes, [&](const auto& n) { return !nodes.contains(n.id); });
    EXPECT_EQ(cut.nodes, expected_nodes);
    auto expected_interfaces = whole.interfaces;
    std::erase_if(expected_interfaces, [&](const auto& n) { return !interfaces.contains(n.id); });
    EXPECT_EQ(cut.interfaces, expected_interfaces);
}

std::size_t references_of(const TopologyGraph& graph) {
    std::size_t n = 0;
    for (const auto& edge : graph.edges) n += edge.evidence.size();
    return n;
}

TEST(TopologyReply, EveryBudgetGivesTheLargestCutThatFits) {
    const auto whole = chain(3, 4, 6);
    const std::size_t needed = line_size(whole);
    const std::size_t empty = line_size(TopologyGraph{});
    std::size_t previous_edges = 0;
    std::size_t previous_references = 0;
    for (std::size_t budget = 0; budget <= needed + 2; ++budget) {
        SCOPED_TRACE(budget);
        const auto cut = fit_topology_reply(whole, budget);
        if (budget >= empty) {
            EXPECT_LE(line_size(cut), budget);
        }
        expect_cut_of(cut, whole);
        // A byte more never keeps fewer edges, nor fewer references unless
        // it made room for one more edge.
        EXPECT_GE(cut.edges.size(), previous_edges);
        if (cut.edges.size() == previous_edges) {
            EXPECT_GE(references_of(cut), previous_references);
        }
        previous_edges = cut.edges.size();
        previous_references = references_of(cut);
    }
    // Exactly enough keeps everything; a byte less gives up one reference,
    // the last edge's last, taken last in rank order.
    EXPECT_EQ(fit_topology_reply(whole, needed), whole);
    const auto short_by_one = fit_topology_reply(whole, needed - 1);
    ASSERT_EQ(short_by_one.edges.size(), 3u);
    EXPECT_EQ(short_by_one.edges[2].evidence.size(), 3u);
    EXPECT_EQ(references_of(short_by_one), 11u);
    EXPECT_TRUE(short_by_one.edges[2].evidence_truncated);
    EXPECT_EQ(short_by_one.edges[2].evidence_count, 6u);
}

// The first `edges` edges of `graph` with the nodes and interfaces they name.
TopologyGraph leading(const TopologyGraph& graph, std::size_t edges) {
    TopologyGraph out = graph;
    out.edges.resize(edges);
    std::set<std::int64_t> nodes;
    std::set<std::int64_t> interfaces;
    for (const auto& edge : out.edges) {
        nodes.insert({edge.local_node_id, edge.remote_node_id});
        if (edge.local_interface_id) interfaces.insert(*edge.local_interface_id);
    }
    std::erase_if(out.nodes, [&](const auto& n) { return !nodes.contains(n.id); });
    std::erase_if(out.interfaces, [&](const auto& n) { return !interfaces.contains(n.id); });
    return out;
}

// References of one size: a cut is fair (an earlier edge holds as many as a
// later one, or one more) and leaves no room for one more reference, nor for
// the next edge without any.
TEST(TopologyReply, ReferencesAreSharedByRankAndTheLastEdgesGoFirst) {
    const auto whole = chain(5, 64, 70);
    const std::size_t needed = line_size(whole);
    auto bare = whole;
    for (auto& edge : bare.edges) edge.evidence.clear();
    std::set<std::size_t> edge_counts;
    for (std::size_t budget = line_size(leading(bare, 1)); budget <= needed; budget += 37) {
        SCOPED_TRACE(budget);
        const auto cut = fit_topology_reply(whole, budget);
        EXPECT_LE(line_size(cut), budget);
        expect_cut_of(cut, whole);
        ASSERT_GE(cut.edges.size(), 1u);
        edge_counts.insert(cut.edges.size());
        if (cut.edges.size() < whole.edges.size()) {
            EXPECT_GT(line_size(leading(bare, cut.edges.size() + 1)), budget);
        }
        std::vector<std::size_t> listed;
        for (const auto& edge : cut.edges) listed.push_back(edge.evidence.size());
        EXPECT_TRUE(std::ranges::is_sorted(listed, std::greater<>{}));
        EXPECT_LE(listed.front() - listed.back(), 1u);
        for (std::size_t i = 0; i < cut.edges.size(); ++i) {
            EXPECT_EQ(cut.edges[i].evidence_count, 70u);
            if (listed[i] == whole.edges[i].evidence.size()) continue;
            auto more = cut;
            more.edges[i].evidence.push_back(whole.edges[i].evidence[listed[i]]);
            EXPECT_GT(line_size(more), budget) << "edge " << i << " had room for another reference";
        }
    }
    // The sweep went from one edge to all five.
    EXPECT_EQ(edge_counts, (std::set<std::size_t>{1, 2, 3, 4, 5}));
}

// ------------------------------------------------------------ through the service

constexpr int worst_edges = 1000;
constexpr int references_per_edge = 65;  // one more than an edge lists

// `bytes` bytes of SQL text: the row number in six digits, then `fill`.
std::string text_of(std::size_t bytes, std::string_view fill) {
    return fmt::format("printf('%06d', i) || replace(hex(zeroblob({})), '00', {})", bytes - 6, fill);
}

// A thousand edges, each between two nodes of its own through an interface
// at either end, each edge backed by 65 default-route items whose summaries
// are as long as the store lets them be. With `longest`, every bounded text
// of the nodes, interfaces and edges has its longest stored length, of bytes
// the JSON writer spells in six.
std::string worst_case_sql(bool longest) {
    const std::string_view fill = longest ? "char(1)" : "'x'";
    const std::string_view time = "9223372036854775807";
    auto sized = [&](std::size_t bytes, std::size_t plain) { return text_of(longest ? bytes : plain, fill); };
    std::string sql = "BEGIN; DELETE FROM topology_edges; DELETE FROM topology_interfaces; DELETE FROM topology_nodes;";
    sql += fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
        " INSERT INTO topology_nodes (id, stable_key, kind, identity_subtype, identity_value, display_hint,"
        " first_observed_ms, last_observed_ms, active) SELECT i, {1}, 'advertised', {2}, {3}, {4}, {5}, {5}, 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
        " INSERT INTO topology_interfaces (id, node_id, stable_key, kind, port_subtype, port_value, name, description,"
        " first_observed_ms, last_observed_ms, active) SELECT i, i, {6}, 'advertised_port', {2}, {3}, {7}, {4}, {5},"
        " {5}, 1 FROM n;",
        2 * worst_edges, sized(2048, 40), sized(64, 11), sized(1024, 17), sized(1024, 24), time, sized(4096, 80),
        sized(255, 12));
    sql += fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
        " INSERT INTO topology_edges (id, stable_key, kind, local_node_id, local_interface_id, remote_node_id,"
        " remote_interface_id, vlan_id, first_observed_ms, last_observed_ms, active, confidence)"
        " SELECT i, {1}, 'endpoint_attachment', 2 * i - 1, 2 * i - 1, 2 * i, 2 * i, 4094, {2}, {2}, 1, 'unknown'"
        " FROM n;",
        worst_edges, sized(8192, 160), time);
    // The longest summary whose every part the store bounds: "%s via %s"
    // over a 45-byte next hop and a 255-byte interface name.
    sql += fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
        " INSERT INTO gateway_evidence (id, address_family, interface, next_hop, metric, source, first_observed_ms,"
        " last_observed_ms, active, resolution_status, candidate_count, confidence)"
        " SELECT i, 6, {1}, {2}, i, 'linux_proc_ipv6', {3}, {3}, 1, 'unresolved', 0, 'unknown' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})"
        " INSERT INTO topology_edge_evidence (edge_id, source_kind, gateway_evidence_id)"
        " SELECT (i - 1) / {4} + 1, 'gateway', i FROM n; COMMIT;",
        worst_edges * references_per_edge, text_of(255, fill), text_of(45, fill), time, references_per_edge);
    return sql;
}

TEST(TopologyReply, TheLargestGraphTheStoreHoldsIsAnsweredWithinTheLimit) {
    struct Case {
        std::string name;
        bool longest;
        bool all_edges;  // every edge still answered
    };
    const Case cases[] = {
        {"a thousand edges, 65 long references each", false, true},
        {"and every text at its longest", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ServiceRig rig(1);
        ASSERT_TRUE(rig.store->connection().exec(worst_case_sql(c.longest)));
        auto response = rig.answer(R"({"version":1,"command":"topology_graph","include_stale":true,"limit":1000})");
        ASSERT_EQ(test_support::summary(response), "ok topology_graph");
        const std::string line = encode_response(response) + "\n";
        EXPECT_LE(line.size(), max_response_bytes);
        auto read_back = decode_response(line);
        ASSERT_TRUE(read_back) << read_back.error();
        const auto& graph = std::get<TopologyGraph>(*read_back->data());

        ASSERT_GE(graph.edges.size(), 1u);
        if (c.all_edges) {
            EXPECT_EQ(graph.edges.size(), static_cast<std::size_t>(worst_edges));
        }
        std::set<std::int64_t> nodes;
        for (std::size_t i = 0; i < graph.edges.size(); ++i) {
            const auto& edge = graph.edges[i];
            const auto id = static_cast<std::int64_t>(i) + 1;
            ASSERT_EQ(edge.id, id);
            nodes.insert({edge.local_node_id, edge.remote_node_id});
            EXPECT_EQ(edge.evidence_count, static_cast<std::uint32_t>(references_per_edge));
            EXPECT_TRUE(edge.evidence_truncated);
            if (c.all_edges) {
                EXPECT_GE(edge.evidence.size(), 1u) << "edge " << id;
            }
            for (std::size_t r = 0; r < edge.evidence.size(); ++r)
                ASSERT_EQ(edge.evidence[r].evidence_id, (id - 1) * references_per_edge + 1 + static_cast<int>(r));
        }
        std::set<std::int64_t> listed;
        for (const auto& node : graph.nodes) listed.insert(node.id);
        EXPECT_EQ(listed, nodes);
        EXPECT_EQ(graph.interfaces.size(), nodes.size());
    }
}

}  // namespace
}  // namespace corvane::control
