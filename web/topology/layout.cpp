/*
 * Places a topology graph on a canvas in three passes: breadth-first hop counts choose each node's
 * column, a sort within the column chooses its row, and the finished boxes give the edge curves
 * their ends. The passes depend on each other in that order, since column sizes set the canvas
 * height and the height centres the rows. Ordered maps and sorted ids stand between the input and
 * the result, so that the order of the graph's lists does not show. No state is kept between
 * calls.
 */
#include "web/topology/layout.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace corvane::web::topology {
namespace {

constexpr std::int32_t margin_x = 72;
constexpr std::int32_t margin_y = 58;
constexpr std::int32_t gap_x = 118;
constexpr std::int32_t gap_y = 72;
constexpr std::int32_t column_pitch = node_width + gap_x;
constexpr std::int32_t row_pitch = node_height + gap_y;
constexpr std::int32_t lane_spacing = 16;
constexpr std::int32_t anchor_x = node_width / 2;
constexpr std::int32_t anchor_y = node_height / 2;
constexpr std::int32_t label_rise = 7;
constexpr std::int32_t vertical_label_shift = 8;

// Length of count boxes with gaps only between them: three node boxes in a column take 3 * 104 + 2
// * 72 = 456. The count has to be at least 1, as 0 would give a negative length.
std::int32_t span(std::int32_t count, std::int32_t box, std::int32_t gap) { return box * count + gap * (count - 1); }

// Joins the facing sides of two boxes along the axis on which they lie further apart; a tie is
// horizontal. The offset shifts both ends across that axis, which keeps parallel edges apart. From
// (72, 158) to (420, 158) with offset 0 the curve runs from (302, 210) to (420, 210).
EdgePlacement place_edge(NodePlacement local, NodePlacement remote, std::int32_t offset) {
    const std::int32_t dx = remote.x - local.x;
    const std::int32_t dy = remote.y - local.y;
    EdgePlacement out;
    if (std::abs(dx) < std::abs(dy)) {
        const std::int32_t sx = local.x + anchor_x + offset;
        const std::int32_t ex = remote.x + anchor_x + offset;
        const std::int32_t sy = dy >= 0 ? local.y + node_height : local.y;
        const std::int32_t ey = dy >= 0 ? remote.y : remote.y + node_height;
        // Both control points sit at the middle height, each straight above or below its own end,
        // so the curve leaves and enters the boxes at a right angle.
        const std::int32_t my = (sy + ey) / 2;
        out.path = fmt::format("M {} {} C {} {}, {} {}, {} {}", sx, sy, sx, my, ex, my, ex, ey);
        out.label_x = (sx + ex) / 2 + vertical_label_shift;
        out.label_y = my - label_rise;
    } else {
        const std::int32_t sy = local.y + anchor_y + offset;
        const std::int32_t ey = remote.y + anchor_y + offset;
        const std::int32_t sx = dx >= 0 ? local.x + node_width : local.x;
        const std::int32_t ex = dx >= 0 ? remote.x : remote.x + node_width;
        const std::int32_t mx = (sx + ex) / 2;
        out.path = fmt::format("M {} {} C {} {}, {} {}, {} {}", sx, sy, mx, sy, mx, ey, ex, ey);
        out.label_x = mx;
        out.label_y = (sy + ey) / 2 - label_rise;
    }
    return out;
}

}  // namespace

void assign_component_ranks(const std::vector<std::int64_t>& roots, std::uint64_t start_rank,
                            const std::map<std::int64_t, std::set<std::int64_t>>& adjacency,
                            std::map<std::int64_t, std::uint64_t>& ranks) {
    std::deque<std::int64_t> queue;
    for (auto root : roots) {
        // The ranks map doubles as the visited set. A node ranked by this or an earlier call keeps
        // its rank, and cycles and self-loops end here.
        if (ranks.contains(root)) continue;
        ranks[root] = start_rank;
        queue.push_back(root);
    }
    while (!queue.empty()) {
        const std::int64_t node = queue.front();
        queue.pop_front();
        const std::uint64_t next = ranks[node] + 1;
        auto it = adjacency.find(node);
        if (it == adjacency.end()) continue;
        for (auto neighbour : it->second) {
            if (ranks.contains(neighbour)) continue;
            ranks[neighbour] = next;
            queue.push_back(neighbour);
        }
    }
}

CanvasLayout layout_graph(const records::TopologyGraph& graph) {
    CanvasLayout layout;
    // Leaves the minimum canvas, and keeps the fallback root below from reading the first entry of
    // an empty map.
    if (graph.nodes.empty()) return layout;

    std::map<std::int64_t, const records::TopologyNodeRecord*> nodes;
    // The map points into graph.nodes and walks in id order. If an id occurs twice, emplace keeps
    // the first record.
    for (const auto& node : graph.nodes) nodes.emplace(node.id, &node);

    std::map<std::int64_t, std::set<std::int64_t>> adjacency;
    for (const auto& [id, node] : nodes) adjacency[id];
    for (const auto& edge : graph.edges) {
        // An edge with an unknown end must not enter the adjacency: the search would rank an id
        // that has no record, and nodes.at in the sort key would throw.
        if (!nodes.contains(edge.local_node_id) || !nodes.contains(edge.remote_node_id)) continue;
        adjacency[edge.local_node_id].insert(edge.remote_node_id);
        adjacency[edge.remote_node_id].insert(edge.local_node_id);
    }

    std::vector<std::int64_t> roots;
    for (const auto& [id, node] : nodes)
        if (node->kind == records::TopologyNodeKind::collector) roots.push_back(id);
    if (roots.empty()) roots.push_back(nodes.begin()->first);

    std::map<std::int64_t, std::uint64_t> ranks;
    assign_component_ranks(roots, 0, adjacency, ranks);
    // Reads ranks by reference, so each call sees the components added since the last one.
    auto largest_rank = [&ranks] {
        std::uint64_t largest = 0;
        for (const auto& [id, rank] : ranks) largest = std::max(largest, rank);
        return largest;
    };
    // Components without a collector follow, each in columns of its own.
    for (const auto& [id, node] : nodes) {
        // Ids come in ascending order, so the smallest id of a remaining component becomes its
        // root. Starting one past the largest rank also leaves no column empty.
        if (ranks.contains(id)) continue;
        assign_component_ranks({id}, largest_rank() + 1, adjacency, ranks);
    }

    std::vector<std::vector<std::int64_t>> columns(static_cast<std::size_t>(largest_rank() + 1));
    for (const auto& [id, rank] : ranks) columns[static_cast<std::size_t>(rank)].push_back(id);
    auto key = [&nodes](std::int64_t id) {
        const auto* node = nodes.at(id);
        static const std::string none;
        return std::tuple<records::TopologyNodeKind, const std::string&, std::int64_t>(
            node->kind, node->display_hint ? *node->display_hint : none, id);
    };
    std::size_t fullest = 0;
    for (auto& column : columns) {
        std::stable_sort(column.begin(), column.end(), [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
        fullest = std::max(fullest, column.size());
    }

    const auto column_count = static_cast<std::int32_t>(columns.size());
    const auto row_count = static_cast<std::int32_t>(fullest);
    // Four columns need 2 * 72 + 4 * 230 + 3 * 118 = 1418; two need only 722 and get the minimum
    // of 900.
    layout.width = std::max(min_canvas_width, 2 * margin_x + span(column_count, node_width, gap_x));
    layout.height = std::max(min_canvas_height, 2 * margin_y + span(row_count, node_height, gap_y));

    for (std::size_t k = 0; k < columns.size(); ++k) {
        const auto n = static_cast<std::int32_t>(columns[k].size());
        // Each column is centred vertically by itself, while columns start at the left margin even
        // on a wider canvas.
        const std::int32_t top = (layout.height - span(n, node_height, gap_y)) / 2;
        for (std::int32_t i = 0; i < n; ++i) {
            layout.nodes[columns[k][static_cast<std::size_t>(i)]] =
                NodePlacement{margin_x + column_pitch * static_cast<std::int32_t>(k), top + row_pitch * i};
        }
    }

    // Lanes: every edge of the graph, grouped by its unordered pair of ends.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>> groups;
    for (const auto& edge : graph.edges) {
        // minmax puts the smaller id first, so A to B and B to A land in one group and do not draw
        // over each other.
        groups[std::minmax(edge.local_node_id, edge.remote_node_id)].push_back(edge.id);
    }
    std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> lanes;  // edge id -> lane, count
    for (auto& [pair, ids] : groups) {
        // Lanes follow the edge ids and not the order of the list.
        std::sort(ids.begin(), ids.end());
        for (std::size_t i = 0; i < ids.size(); ++i) lanes[ids[i]] = {i, ids.size()};
    }

    for (const auto& edge : graph.edges) {
        auto local = layout.nodes.find(edge.local_node_id);
        auto remote = layout.nodes.find(edge.remote_node_id);
        if (local == layout.nodes.end() || remote == layout.nodes.end()) continue;
        const auto [lane, count] = lanes.at(edge.id);
        // Spreads the lanes evenly around the centre line: one edge gets 0, two get -8 and 8,
        // three get -16, 0 and 16.
        const std::int32_t offset = lane_spacing * static_cast<std::int32_t>(lane) -
                                    (lane_spacing / 2) * (static_cast<std::int32_t>(count) - 1);
        EdgePlacement placement = place_edge(local->second, remote->second, offset);
        placement.lane = lane;
        placement.lane_count = count;
        layout.edges[edge.id] = std::move(placement);
    }
    return layout;
}

}  // namespace corvane::web::topology
