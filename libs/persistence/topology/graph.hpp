#pragma once
// The projection's graph in memory. Upserts merge into it exactly as the
// table upserts would (first kind and identity kept, a later non-NULL text
// replaces, windows widen, activity only rises); rows are written once, in
// first-upsert order, after every rule ran and the windows were aggregated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/topology/evidence.hpp"

namespace corvane::persistence::sqlite::projection {

struct Window {
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool active = false;
};

struct Node {
    std::string key;
    std::string_view kind;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> identity_subtype;
    std::optional<std::string> identity_value;
    std::optional<std::string> display_hint;
    Window window;
    bool touched = false;
};

struct Interface {
    std::string key;
    std::size_t node = 0;
    std::string_view kind;
    std::optional<std::int64_t> interface_index;
    std::optional<std::string> port_subtype;
    std::optional<std::string> port_value;
    std::optional<std::string> name;
    std::optional<std::string> description;
    Window window;
    bool touched = false;
};

// The evidence table an edge's row comes from.
enum class Source { gateway, lldp, bridge, qbridge, ip_neighbor, ip_route };

struct EvidenceLink {
    Source source = Source::gateway;
    std::int64_t evidence_id = 0;
    Window window;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::unknown;
};

struct Edge {
    std::string key;
    std::string_view kind;
    std::size_t local_node = 0;
    std::optional<std::size_t> local_interface;
    std::size_t remote_node = 0;
    std::optional<std::size_t> remote_interface;
    std::optional<std::int64_t> vlan_id;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::unknown;
    Window window{};
    std::vector<EvidenceLink> evidence{};
};

void widen(Window& into, const Window& with);

class Graph {
public:
    std::size_t node(Node incoming);
    std::size_t interface(Interface incoming);
    // The edge's endpoints, VLAN and confidence are those of its first upsert.
    void edge(Edge incoming, EvidenceLink link);

    const std::string& node_key(std::size_t node) const { return nodes_[node].key; }
    const std::string& interface_key(std::size_t interface) const { return interfaces_[interface].key; }

    StoreResult<void> write(Connection& db);

private:
    void finalize();

    std::vector<Node> nodes_;
    std::vector<Interface> interfaces_;
    std::vector<Edge> edges_;
    std::unordered_map<std::string, std::size_t> node_index_;
    std::unordered_map<std::string, std::size_t> interface_index_;
    std::unordered_map<std::string, std::size_t> edge_index_;
};

}  // namespace corvane::persistence::sqlite::projection
