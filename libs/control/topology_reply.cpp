/*
 * Cuts a topology graph down to a byte budget for one response line by adding up the compact JSON
 * size of each part instead of encoding the whole graph again. The budget left after an empty
 * response is spent in two passes. The first keeps leading edges, without references, along with
 * the nodes and interfaces they name; the second hands out references in rounds. Both passes draw
 * on the same remaining room, so references get only what the edges left over.
 */
#include "libs/control/topology_reply.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/json/writer.hpp"

namespace corvane::control {

namespace {

class CountingSink final : public json::Sink {
public:
    bool write(std::string_view bytes) override {
        count += bytes.size();
        return true;
    }
    std::size_t count = 0;
};

// The bytes of `value` in the compact form the response is written in.
template <class T>
std::size_t compact_size(const T& value) {
    CountingSink sink;
    {
        // The writer is destroyed before the count is read, so anything it might write at its end
        // is included.
        json::TextWriter writer(sink, json::Style::compact);
        json::write(writer, value);
    }
    return sink.count;
}

// Lifts the references out for the measurement and puts them back, which avoids copying them but
// needs a mutable edge. The empty list's own brackets stay in the size.
std::size_t edge_size_without_references(records::TopologyEdgeRecord& edge) {
    auto references = std::move(edge.evidence);
    edge.evidence.clear();
    const std::size_t size = compact_size(edge);
    edge.evidence = std::move(references);
    return size;
}

// The room one list's members take: each its own bytes, and a comma before
// every one but the first.
class ListRoom {
public:
    // A 40-byte member costs 40 in an empty list and 41 afterwards. Asking changes nothing; take()
    // must follow once the member is accepted.
    std::size_t cost(std::size_t bytes) const { return bytes + (empty_ ? 0 : 1); }
    void take() { empty_ = false; }

private:
    bool empty_ = true;
};

// The ids one edge adds to a list, each with its bytes; an id the graph does
// not hold costs nothing.
struct Additions {
    std::vector<std::int64_t> ids;
    std::size_t bytes = 0;
};

// Prices an edge's ends without committing them: `list` is a copy, so the caller repeats the
// take() calls if the edge fits. New nodes of 50 and 60 bytes cost 111 in an empty list and 112
// otherwise. An edge with both ends on one node pays for it once.
Additions additions(std::initializer_list<std::optional<std::int64_t>> ids, const std::set<std::int64_t>& kept,
                    const std::map<std::int64_t, std::size_t>& sizes, ListRoom list) {
    Additions out;
    for (const auto& id : ids) {
        if (!id || kept.contains(*id) || std::ranges::find(out.ids, *id) != out.ids.end()) continue;
        out.ids.push_back(*id);
        if (auto found = sizes.find(*id); found != sizes.end()) {
            out.bytes += list.cost(found->second);
            list.take();
        }
    }
    return out;
}

}  // namespace

records::TopologyGraph fit_topology_reply(records::TopologyGraph graph, std::size_t line_bytes) {
    // The extra byte is the newline that ends the line.
    const std::size_t frame = encode_response(Response::ok(records::TopologyGraph{})).size() + 1;
    std::size_t room = line_bytes > frame ? line_bytes - frame : 0;

    std::map<std::int64_t, std::size_t> node_sizes;
    for (const auto& node : graph.nodes) node_sizes[node.id] = compact_size(node);
    std::map<std::int64_t, std::size_t> interface_sizes;
    for (const auto& interface : graph.interfaces) interface_sizes[interface.id] = compact_size(interface);

    // The skeleton: leading edges without references, with their ends.
    std::set<std::int64_t> node_ids;
    std::set<std::int64_t> interface_ids;
    ListRoom node_list;
    ListRoom interface_list;
    ListRoom edge_list;
    std::size_t kept = 0;
    for (auto& edge : graph.edges) {
        const auto nodes = additions({edge.local_node_id, edge.remote_node_id}, node_ids, node_sizes, node_list);
        const auto interfaces = additions({edge.local_interface_id, edge.remote_interface_id}, interface_ids,
                                          interface_sizes, interface_list);
        const std::size_t cost = edge_list.cost(edge_size_without_references(edge)) + nodes.bytes + interfaces.bytes;
        // Stopping here, not skipping ahead, keeps the edges a prefix of the ranking, even if a
        // later, smaller edge would fit.
        if (cost > room) break;
        room -= cost;
        edge_list.take();
        for (auto id : nodes.ids) {
            node_ids.insert(id);
            if (node_sizes.contains(id)) node_list.take();
        }
        for (auto id : interfaces.ids) {
            interface_ids.insert(id);
            if (interface_sizes.contains(id)) interface_list.take();
        }
        ++kept;
    }
    if (kept < graph.edges.size()) {
        graph.edges.erase(graph.edges.begin() + static_cast<std::ptrdiff_t>(kept), graph.edges.end());
        std::erase_if(graph.nodes, [&](const auto& node) { return !node_ids.contains(node.id); });
        std::erase_if(graph.interfaces, [&](const auto& interface) { return !interface_ids.contains(interface.id); });
    }

    // References by rank, so that no edge keeps its tenth while another
    // loses its first.
    std::vector<std::size_t> listed(kept, 0);
    std::vector<bool> open(kept, true);
    // Each round offers every open edge one reference. With 100 bytes of room and two edges of
    // 30-byte references, round one leaves 40, round two gives the first edge another for 31, and
    // the 9 left close both: two references and one.
    for (bool any = kept > 0; any;) {
        any = false;
        for (std::size_t i = 0; i < kept; ++i) {
            if (!open[i]) continue;
            const auto& references = graph.edges[i].evidence;
            if (listed[i] == references.size()) {
                open[i] = false;
                continue;
            }
            // The first reference needs no comma, and the list's brackets were paid for with the
            // edge.
            const std::size_t cost = compact_size(references[listed[i]]) + (listed[i] == 0 ? 0 : 1);
            if (cost > room) {
                // Closing is final because room only shrinks and this edge's next reference stays
                // the same size. Other edges may still fit shorter ones.
                open[i] = false;
                continue;
            }
            room -= cost;
            ++listed[i];
            any = true;
        }
    }
    for (std::size_t i = 0; i < kept; ++i) {
        auto& edge = graph.edges[i];
        // An edge that keeps its whole list also keeps the truncation flag it came with. The
        // evidence count is left alone in either case, so it can exceed the references listed.
        if (listed[i] == edge.evidence.size()) continue;
        edge.evidence.erase(edge.evidence.begin() + static_cast<std::ptrdiff_t>(listed[i]), edge.evidence.end());
        edge.evidence_truncated = true;
    }
    return graph;
}

}  // namespace corvane::control
