/*
 * Collects the topology in memory and writes it to the projection tables in one go. Nodes,
 * interfaces and edges are merged by their keys, and callers refer to them by the position that
 * node and interface return, which holds because the vectors only grow. Evidence accumulates on
 * the edges until write is called, which first derives the final windows and confidences from it.
 * Rows are then inserted as nodes, interfaces, edges and evidence, so that each insert can use the
 * row ids of the ones before.
 */
#include "libs/persistence/topology/graph.hpp"

#include <algorithm>

#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::projection {

namespace {

using topology::EvidenceConfidence;

// Each source fills its own id column, and a column name cannot be bound as a parameter, hence one
// statement per source. All take the edge id first and the evidence id second.
constexpr NamedSql evidence_insert(Source source) {
    switch (source) {
        case Source::gateway:
            return {"gateway",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, gateway_evidence_id) "
                    "VALUES (?1, 'gateway', ?2)"};
        case Source::lldp:
            return {"lldp",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, lldp_evidence_id) "
                    "VALUES (?1, 'lldp', ?2)"};
        case Source::bridge:
            return {"bridge",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, bridge_evidence_id) "
                    "VALUES (?1, 'bridge', ?2)"};
        case Source::qbridge:
            return {"qbridge",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, qbridge_evidence_id) "
                    "VALUES (?1, 'qbridge', ?2)"};
        case Source::ip_neighbor:
            return {"ip_neighbor",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, ip_neighbor_evidence_id) "
                    "VALUES (?1, 'ip_neighbor', ?2)"};
        case Source::ip_route:
            return {"ip_route",
                    "INSERT INTO topology_edge_evidence (edge_id, source_kind, ip_route_evidence_id) "
                    "VALUES (?1, 'ip_route', ?2)"};
    }
    // Reached only by a value that matches no case; a new source needs its own case above.
    return {};
}

// An absent value never erases a stored one, so the last text given wins and the result depends on
// call order.
void keep_new_text(std::optional<std::string>& stored, std::optional<std::string> incoming) {
    if (incoming) stored = std::move(incoming);
}

}  // namespace

// Takes the span covering both windows: 100 to 200 inactive, widened with 150 to 300 active,
// becomes 100 to 300 active.
void widen(Window& into, const Window& with) {
    into.first = std::min(into.first, with.first);
    into.last = std::max(into.last, with.last);
    into.active = into.active || with.active;
}

// On a repeated key only the hint and window change; kind, device and identity stay as first
// given. The index copies the key before the node is moved into the vector.
std::size_t Graph::node(Node incoming) {
    auto [it, inserted] = node_index_.try_emplace(incoming.key, nodes_.size());
    if (inserted) {
        nodes_.push_back(std::move(incoming));
    } else {
        Node& stored = nodes_[it->second];
        keep_new_text(stored.display_hint, std::move(incoming.display_hint));
        widen(stored.window, incoming.window);
    }
    return it->second;
}

// Merges like node, updating name, description and window. The owning node and port details remain
// those of the first call.
std::size_t Graph::interface(Interface incoming) {
    auto [it, inserted] = interface_index_.try_emplace(incoming.key, interfaces_.size());
    if (inserted) {
        interfaces_.push_back(std::move(incoming));
    } else {
        Interface& stored = interfaces_[it->second];
        keep_new_text(stored.name, std::move(incoming.name));
        keep_new_text(stored.description, std::move(incoming.description));
        widen(stored.window, incoming.window);
    }
    return it->second;
}

// A repeated key adds only its evidence; the endpoints and VLAN of the first call stand. Since
// each call appends a link, no edge is ever without evidence, which finalize relies on when it
// takes the front entry.
void Graph::edge(Edge incoming, EvidenceLink link) {
    auto [it, inserted] = edge_index_.try_emplace(incoming.key, edges_.size());
    if (inserted) edges_.push_back(std::move(incoming));
    edges_[it->second].evidence.push_back(link);
}

// An edge's window and activity are its evidence's; its confidence the
// strongest among the active rows, or among all when none is active. Nodes
// and interfaces take theirs from the edges that touch them.
void Graph::finalize() {
    // The first edge replaces the window given at creation, and later edges widen it. A node
    // created with 100 to 900 whose only edge spans 400 to 500 ends with 400 to 500; one that no
    // edge touches keeps its own.
    auto touch = [](Window& window, bool& touched, const Window& edge) {
        if (!touched) {
            window = edge;
            touched = true;
        } else {
            widen(window, edge);
        }
    };
    for (Edge& edge : edges_) {
        Window window{edge.evidence.front().window.first, edge.evidence.front().window.last, false};
        for (const auto& link : edge.evidence) widen(window, link.window);
        // Taking the minimum yields the strongest confidence only while the enum orders stronger
        // values before weaker ones, with unknown last. If any link is active the window is active
        // and inactive links are passed over; otherwise all links match.
        auto confidence = EvidenceConfidence::unknown;
        for (const auto& link : edge.evidence)
            if (link.window.active == window.active) confidence = std::min(confidence, link.confidence);
        edge.window = window;
        edge.confidence = confidence;
        touch(nodes_[edge.local_node].window, nodes_[edge.local_node].touched, window);
        touch(nodes_[edge.remote_node].window, nodes_[edge.remote_node].touched, window);
        for (auto side : {edge.local_interface, edge.remote_interface})
            if (side) touch(interfaces_[*side].window, interfaces_[*side].touched, window);
    }
}

// Stops at the first failed statement, leaving the rows already inserted for the caller's
// transaction to undo.
StoreResult<void> Graph::write(Connection& db) {
    finalize();
    std::vector<std::int64_t> node_ids;
    node_ids.reserve(nodes_.size());
    CORVANE_TRY(Statement * node_insert,
                db.prepare("INSERT INTO topology_nodes (stable_key, kind, device_id, identity_subtype, "
                           "identity_value, display_hint, first_observed_ms, last_observed_ms, active) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (const Node& node : nodes_) {
        CORVANE_TRY_VOID(node_insert->bind_all(node.key, node.kind, node.device_id, node.identity_subtype,
                                               node.identity_value, node.display_hint, node.window.first,
                                               node.window.last, node.window.active));
        CORVANE_TRY_VOID(node_insert->run());
        // Position i here holds the row id of nodes_[i], which turns the graph's positions into
        // database ids. It must be read before the next insert.
        node_ids.push_back(db.last_insert_rowid());
    }
    std::vector<std::int64_t> interface_ids;
    interface_ids.reserve(interfaces_.size());
    CORVANE_TRY(Statement * interface_insert,
                db.prepare("INSERT INTO topology_interfaces (node_id, stable_key, kind, interface_index, "
                           "port_subtype, port_value, name, description, first_observed_ms, last_observed_ms, "
                           "active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    for (const Interface& interface : interfaces_) {
        CORVANE_TRY_VOID(interface_insert->bind_all(
            node_ids[interface.node], interface.key, interface.kind, interface.interface_index, interface.port_subtype,
            interface.port_value, interface.name, interface.description, interface.window.first, interface.window.last,
            interface.window.active));
        CORVANE_TRY_VOID(interface_insert->run());
        interface_ids.push_back(db.last_insert_rowid());
    }
    CORVANE_TRY(Statement * edge_insert,
                db.prepare("INSERT INTO topology_edges (stable_key, kind, local_node_id, local_interface_id, "
                           "remote_node_id, remote_interface_id, vlan_id, first_observed_ms, last_observed_ms, "
                           "active, confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
    // An edge side without an interface is stored as NULL.
    auto interface_id = [&](std::optional<std::size_t> index) {
        return index ? std::optional<std::int64_t>{interface_ids[*index]} : std::optional<std::int64_t>{};
    };
    for (const Edge& edge : edges_) {
        CORVANE_TRY_VOID(edge_insert->bind_all(
            edge.key, edge.kind, node_ids[edge.local_node], interface_id(edge.local_interface),
            node_ids[edge.remote_node], interface_id(edge.remote_interface), edge.vlan_id, edge.window.first,
            edge.window.last, edge.window.active, topology::to_text(edge.confidence)));
        CORVANE_TRY_VOID(edge_insert->run());
        // Saved before the evidence inserts, which can change the last row id.
        const std::int64_t edge_id = db.last_insert_rowid();
        for (const auto& link : edge.evidence)
            CORVANE_TRY_VOID(execute(db, evidence_insert(link.source).sql, edge_id, link.evidence_id));
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::projection
