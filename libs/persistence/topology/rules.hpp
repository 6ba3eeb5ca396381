#pragma once
// What every evidence source's projection shares: the node and interface
// rules, the bounds on advertised text, the window columns, and the LLDP
// links that the forwarding rules defer to. Each source has its own file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "libs/persistence/connection.hpp"
#include "libs/persistence/topology/graph.hpp"
#include "libs/persistence/topology/inventory.hpp"

namespace corvane::persistence::sqlite::projection {

// What a neighbour advertises is not bounded on the wire as the projection's
// columns are; an over-long value is cut on a character boundary rather than
// refusing the whole run.
inline constexpr std::size_t max_advertised_bytes = 1024;

std::string advertised_text(std::string_view value);
std::optional<std::string> advertised_text(std::optional<std::string> value);

bool u32_range(std::int64_t value);

// first_observed_ms, last_observed_ms, active: the next three columns.
StoreResult<Window> read_window(Columns& row);

struct Rules {
    const Inventory& inventory;
    Graph& graph;

    std::size_t device_node(std::int64_t device, std::optional<std::string> hint, const Window& window);
    // A device node labelled as the inventory names the device.
    std::size_t inventory_node(std::int64_t device, const Window& window);
    std::size_t advertised_node(std::string_view subtype, std::string_view value, std::optional<std::string> hint,
                                const Window& window);
    std::size_t managed_interface(std::size_t node, std::int64_t device, std::int64_t index, const Window& window);
    std::size_t advertised_port(std::size_t node, std::string_view subtype, std::string_view value,
                                std::optional<std::string> description, const Window& window);
    // The remote side shared by the forwarding and IP rules: the named
    // inventory device, else the advertised node of (subtype, value).
    std::size_t remote_node(std::optional<std::int64_t> device, std::string_view subtype, std::string_view value,
                            const Window& window);

    const std::string& key(std::size_t node) const { return graph.node_key(node); }
};

// (lower device id, higher device id, active) of every LLDP row that names
// its remote device, with the neighbours of each (device, active) for the
// shadowing test.
struct LinkSet {
    std::set<std::tuple<std::int64_t, std::int64_t, bool>> links;
    std::map<std::pair<std::int64_t, bool>, std::set<std::int64_t>> neighbours;

    void add(std::int64_t a, std::int64_t b, bool active);
    bool holds(std::int64_t a, std::int64_t b, bool active) const;
};

// One per evidence source, run in this order.
StoreResult<void> project_default_routes(Connection& db, Rules& rules);
StoreResult<LinkSet> project_lldp(Connection& db, Rules& rules);
StoreResult<void> project_forwarding(Connection& db, Rules& rules, const LinkSet& links);
StoreResult<void> project_ip_neighbors(Connection& db, Rules& rules);
StoreResult<void> project_ip_routes(Connection& db, Rules& rules);

}  // namespace corvane::persistence::sqlite::projection
