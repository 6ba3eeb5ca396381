// The canvas layout: the worked geometry as exact boxes, paths and label
// anchors, and the same picture whatever order the graph lists things in.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "web/topology/layout.hpp"

namespace corvane::web::topology {
namespace {

using records::TopologyEdgeKind;
using records::TopologyNodeKind;

records::TopologyNodeRecord node(std::int64_t id, TopologyNodeKind kind = TopologyNodeKind::device,
                                 std::optional<std::string> hint = std::nullopt) {
    records::TopologyNodeRecord n;
    n.id = id;
    n.kind = kind;
    n.display_hint = std::move(hint);
    return n;
}

records::TopologyEdgeRecord edge(std::int64_t id, std::int64_t local, std::int64_t remote) {
    records::TopologyEdgeRecord e;
    e.id = id;
    e.kind = TopologyEdgeKind::direct_neighbor;
    e.local_node_id = local;
    e.remote_node_id = remote;
    return e;
}

// The arguments follow the field order of EdgePlacement, which the aggregate initialisation relies
// on: path, lane, lane count, then the label's x and y.
EdgePlacement placed(std::string path, std::uint64_t lane, std::uint64_t count, std::int32_t x, std::int32_t y) {
    return EdgePlacement{std::move(path), lane, count, x, y};
}

TEST(LayoutGraph, EmptyGraphIsTheMinimumCanvas) {
    records::TopologyGraph graph;
    // Without nodes the layout returns before it looks at the edges, so this one leaves no trace.
    graph.edges.push_back(edge(1, 1, 2));  // names no node
    const auto layout = layout_graph(graph);
    EXPECT_TRUE(layout.nodes.empty());
    EXPECT_TRUE(layout.edges.empty());
    EXPECT_EQ(layout.width, 900);
    EXPECT_EQ(layout.height, 420);
}

// Two columns need 722 x 220, so the minimum canvas applies. The boxes stand at y = (420 - 104) /
// 2 = 158 and one column pitch of 230 + 118 = 348 apart. The edge runs at 158 + 52 = 210, with its
// label 7 higher.
TEST(LayoutGraph, CollectorAndDeviceSideBySide) {
    records::TopologyGraph graph;
    graph.nodes = {node(1, TopologyNodeKind::collector), node(2)};
    graph.edges = {edge(5, 1, 2)};
    const auto layout = layout_graph(graph);
    EXPECT_EQ(layout.width, 900);
    EXPECT_EQ(layout.height, 420);
    EXPECT_EQ(layout.nodes.at(1), (NodePlacement{72, 158}));
    EXPECT_EQ(layout.nodes.at(2), (NodePlacement{420, 158}));
    EXPECT_EQ(layout.edges.at(5), placed("M 302 210 C 361 210, 361 210, 420 210", 0, 1, 361, 203));
}

// Nodes 2 and 3 are both one hop from the collector and share a column of height 280, which starts
// at (420 - 280) / 2 = 70. Their edge has dx = 0 and dy = 176, so it leaves the bottom at 70 + 104
// = 174, at x = 420 + 115 = 535, and its label moves 8 to the right.
TEST(LayoutGraph, OneColumnGivesTheVerticalForm) {
    records::TopologyGraph graph;
    graph.nodes = {node(1, TopologyNodeKind::collector), node(2), node(3)};
    graph.edges = {edge(10, 1, 2), edge(11, 1, 3), edge(12, 2, 3)};
    const auto layout = layout_graph(graph);
    EXPECT_EQ(layout.nodes.at(2), (NodePlacement{420, 70}));
    EXPECT_EQ(layout.nodes.at(3), (NodePlacement{420, 246}));
    EXPECT_EQ(layout.edges.at(12), placed("M 535 174 C 535 210, 535 210, 535 246", 0, 1, 543, 203));
    // Upwards: leaves the top of the local box, enters the bottom of the remote one.
    graph.edges[2] = edge(12, 3, 2);
    // Only the two ends change places; the middle height and the label stay as they were.
    EXPECT_EQ(layout_graph(graph).edges.at(12), placed("M 535 246 C 535 210, 535 210, 535 174", 0, 1, 543, 203));
}

TEST(LayoutGraph, WithoutCollectorTheSmallestIdIsTheRoot) {
    records::TopologyGraph graph;
    // Listed with 9 first, so a root taken from the list order would fail. From 4 the hops are 0
    // for 4, 1 for 9 and 2 for 7.
    graph.nodes = {node(9), node(4), node(7)};
    graph.edges = {edge(1, 9, 4), edge(2, 9, 7)};
    const auto layout = layout_graph(graph);
    EXPECT_EQ(layout.nodes.at(4).x, 72);
    EXPECT_EQ(layout.nodes.at(9).x, 420);
    EXPECT_EQ(layout.nodes.at(7).x, 768);
}

TEST(LayoutGraph, IsolatedNodesTakeColumnsOfTheirOwnInIdOrder) {
    records::TopologyGraph graph;
    graph.nodes = {node(8), node(1, TopologyNodeKind::collector), node(3), node(5)};
    graph.edges = {edge(1, 3, 99)};  // an unknown end joins nothing
    const auto layout = layout_graph(graph);
    // Four columns: 2 * 72 + 4 * 230 + 3 * 118 = 1418, past the minimum width.
    EXPECT_EQ(layout.width, 1418);
    EXPECT_EQ(layout.height, 420);
    EXPECT_EQ(layout.nodes.at(1), (NodePlacement{72, 158}));
    EXPECT_EQ(layout.nodes.at(3), (NodePlacement{420, 158}));
    EXPECT_EQ(layout.nodes.at(5), (NodePlacement{768, 158}));
    EXPECT_EQ(layout.nodes.at(8), (NodePlacement{1116, 158}));
    EXPECT_TRUE(layout.edges.empty());
}

// Kind is compared first, so the advertised node comes last in its column although its hint "a" is
// the smallest there. Collectors 7 and 2 share the hint "b" and fall back to their ids. Node 1 has
// no edge and still stands in column 0, because every collector is a root.
TEST(LayoutGraph, ColumnsSortByKindHintAndId) {
    records::TopologyGraph graph;
    graph.nodes = {node(7, TopologyNodeKind::collector, "b"), node(2, TopologyNodeKind::collector, "b"),
                   node(1, TopologyNodeKind::collector, "c"), node(4, TopologyNodeKind::advertised, "a"),
                   node(5, TopologyNodeKind::device, "z"),    node(6, TopologyNodeKind::device)};
    graph.edges = {edge(1, 7, 3), edge(2, 2, 3), edge(3, 7, 4), edge(4, 7, 5), edge(5, 7, 6)};
    // Joins the list after the edges that name it; the graph is read only when layout_graph is
    // called.
    graph.nodes.push_back(node(3, TopologyNodeKind::device, "switch"));
    const auto layout = layout_graph(graph);
    // Column 0: the three collectors, by hint then id.
    EXPECT_EQ(layout.height, 116 + 104 * 4 + 72 * 3);
    EXPECT_EQ(layout.nodes.at(2).x, 72);
    EXPECT_LT(layout.nodes.at(2).y, layout.nodes.at(7).y);
    EXPECT_LT(layout.nodes.at(7).y, layout.nodes.at(1).y);
    // Column 1: devices (no hint before "switch" before "z"), then the advertisement.
    EXPECT_EQ(layout.nodes.at(6), (NodePlacement{420, 58}));
    EXPECT_EQ(layout.nodes.at(3), (NodePlacement{420, 234}));
    EXPECT_EQ(layout.nodes.at(5), (NodePlacement{420, 410}));
    EXPECT_EQ(layout.nodes.at(4), (NodePlacement{420, 586}));
    // Column 0 holds three boxes: centred, rounded down.
    EXPECT_EQ(layout.nodes.at(2).y, (layout.height - (104 * 3 + 72 * 2)) / 2);
}

TEST(LayoutGraph, ParallelEdgesShareOneGroupWhateverTheirDirection) {
    records::TopologyGraph graph;
    graph.nodes = {node(1, TopologyNodeKind::collector), node(2)};
    graph.edges = {edge(9, 2, 1), edge(4, 1, 2)};
    const auto layout = layout_graph(graph);
    // Lanes go by id, so edge 4 takes lane 0 although it is listed second. Its offset is 16 * 0 -
    // 8 * 1 = -8, which puts the line at 210 - 8 = 202.
    EXPECT_EQ(layout.edges.at(4), placed("M 302 202 C 361 202, 361 202, 420 202", 0, 2, 361, 195));
    // Right to left from the remote box, 8 px below the centre line.
    EXPECT_EQ(layout.edges.at(9), placed("M 420 218 C 361 218, 361 218, 302 218", 1, 2, 361, 211));
}

// A loop has |dx| == |dy| == 0: the horizontal form, right side to left side.
TEST(LayoutGraph, EqualDistancesAndSelfLoopsAreHorizontal) {
    records::TopologyGraph graph;
    // Collector alone in column 0, two devices in column 1: (72, 158) and
    // (420, 70)/(420, 246); dx = 348 and dy = 88, so the edge is horizontal.
    graph.nodes = {node(1, TopologyNodeKind::collector), node(2), node(3)};
    graph.edges = {edge(1, 1, 2), edge(2, 1, 3), edge(3, 2, 2)};
    const auto layout = layout_graph(graph);
    // The ends lie at 158 + 52 = 210 and 70 + 52 = 122; the label takes their middle, 166, less 7.
    EXPECT_EQ(layout.edges.at(1), placed("M 302 210 C 361 210, 361 122, 420 122", 0, 1, 361, 159));
    // The path runs from the right side at 420 + 230 = 650 back to the left side at 420. Node 2
    // being its own neighbour does not disturb the ranks, as it is already ranked when the search
    // meets it.
    EXPECT_EQ(layout.edges.at(3), placed("M 650 122 C 535 122, 535 122, 420 122", 0, 1, 535, 115));
}

TEST(LayoutGraph, TwentyEdgeGroupReachesNegativeCoordinates) {
    records::TopologyGraph graph;
    graph.nodes = {node(1, TopologyNodeKind::collector),
                   node(2, TopologyNodeKind::collector),
                   node(3, TopologyNodeKind::collector),
                   node(10),
                   node(11),
                   node(12)};
    for (std::int64_t i = 0; i < 20; ++i) graph.edges.push_back(edge(100 + i, 1, 10));
    // These two edges keep 11 and 12 in column 1. Without them each would take a column of its
    // own, and node 10 would be centred alone at y = (572 - 104) / 2 = 234 and not at 58.
    graph.edges.push_back(edge(200, 2, 11));
    graph.edges.push_back(edge(201, 3, 12));
    const auto layout = layout_graph(graph);
    ASSERT_EQ(layout.nodes.at(1), (NodePlacement{72, 58}));
    ASSERT_EQ(layout.nodes.at(10), (NodePlacement{420, 58}));
    // Offset 16 * 0 - 8 * 19 = -152.
    EXPECT_EQ(layout.edges.at(100), placed("M 302 -42 C 361 -42, 361 -42, 420 -42", 0, 20, 361, -49));
    // Offset 16 * 19 - 8 * 19 = 152, the mirror image of lane 0 around the centre line at 58 + 52
    // = 110.
    EXPECT_EQ(layout.edges.at(119), placed("M 302 262 C 361 262, 361 262, 420 262", 19, 20, 361, 255));
}

// Lays out one graph, then shuffles its nodes and edges five times and expects an equal result
// each time. The graph mixes a tree, parallel edges, a self-loop, separate components and an edge
// without a second node, so that each pass of the layout has an order it could depend on.
TEST(LayoutGraph, ShuffledInputGivesTheSameLayout) {
    records::TopologyGraph graph;
    graph.nodes.push_back(node(1, TopologyNodeKind::collector, "collector"));
    for (std::int64_t id = 2; id < 60; ++id)
        graph.nodes.push_back(
            node(id, id % 7 == 0 ? TopologyNodeKind::advertised : TopologyNodeKind::device,
                 id % 3 == 0 ? std::optional<std::string>(fmt::format("n{}", id % 5)) : std::nullopt));
    std::int64_t edge_id = 1;
    // Node id hangs on id / 3 + 1, which is smaller than id: 2 on 1, then 3 to 5 on 2, and 6 to 8
    // on 3. Nodes 2 to 39 thus form one tree under the collector.
    for (std::int64_t id = 2; id < 40; ++id) graph.edges.push_back(edge(edge_id++, id / 3 + 1, id));
    // The tree already joins 1 and 2, so the edge from 2 makes a group of two lanes. The others
    // bring nodes 3 to 9 up to one hop from the collector.
    for (std::int64_t id = 2; id < 10; ++id) graph.edges.push_back(edge(edge_id++, id, 1));  // parallel, reversed
    graph.edges.push_back(edge(edge_id++, 45, 46));  // a component without a collector
    graph.edges.push_back(edge(edge_id++, 47, 47));
    graph.edges.push_back(edge(edge_id++, 48, 500));
    const auto expected = layout_graph(graph);
    // The fixed seed makes the generator give the same numbers on each run, so a failing round can
    // be repeated.
    std::mt19937 random(36);
    for (int round = 0; round < 5; ++round) {
        // Each round shuffles the order left by the round before it.
        std::shuffle(graph.nodes.begin(), graph.nodes.end(), random);
        std::shuffle(graph.edges.begin(), graph.edges.end(), random);
        EXPECT_EQ(layout_graph(graph), expected) << "round " << round;
    }
    // Guards against layouts that are equal because they lack something: node 1 and nodes 2 to 59
    // make 59.
    EXPECT_EQ(expected.nodes.size(), 59u);
    // The one edge left out is the edge from 48 to 500, as no node has that id; the self-loop on
    // 47 counts.
    EXPECT_EQ(expected.edges.size(), graph.edges.size() - 1);
}

}  // namespace
}  // namespace corvane::web::topology
