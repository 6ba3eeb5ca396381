#pragma once
// The topology canvas's fixed geometry: one 230 x 104 box per node in columns
// by hop count from the collector, one cubic Bezier path per edge with
// parallel edges spread into lanes 16 px apart. A pure function of the set of
// nodes and edges: the order the graph lists them in never changes the
// picture.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/records/topology.hpp"

namespace corvane::web::topology {

inline constexpr std::int32_t node_width = 230;
inline constexpr std::int32_t node_height = 104;
inline constexpr std::int32_t min_canvas_width = 900;
inline constexpr std::int32_t min_canvas_height = 420;

struct NodePlacement {
    std::int32_t x = 0;  // top-left corner of the box
    std::int32_t y = 0;
    friend bool operator==(const NodePlacement&, const NodePlacement&) = default;
};

struct EdgePlacement {
    std::string path;  // "M sx sy C c1x c1y, c2x c2y, ex ey"
    std::uint64_t lane = 0;
    std::uint64_t lane_count = 0;
    std::int32_t label_x = 0;
    std::int32_t label_y = 0;
    friend bool operator==(const EdgePlacement&, const EdgePlacement&) = default;
};

struct CanvasLayout {
    std::map<std::int64_t, NodePlacement> nodes;  // every node
    std::map<std::int64_t, EdgePlacement> edges;  // every edge between two nodes of the graph
    std::int32_t width = min_canvas_width;
    std::int32_t height = min_canvas_height;
    friend bool operator==(const CanvasLayout&, const CanvasLayout&) = default;
};

[[nodiscard]] CanvasLayout layout_graph(const records::TopologyGraph& graph);

// Breadth-first ranks from `roots` (all at `start_rank`), neighbours taken in
// ascending id order; nodes already ranked are left alone.
void assign_component_ranks(const std::vector<std::int64_t>& roots, std::uint64_t start_rank,
                            const std::map<std::int64_t, std::set<std::int64_t>>& adjacency,
                            std::map<std::int64_t, std::uint64_t>& ranks);

}  // namespace corvane::web::topology
