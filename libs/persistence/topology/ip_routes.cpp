// IP route evidence: a routed-path edge from the advertising device (or its
// interface) towards the next hop's device, the next hop's address, or the
// destination prefix. Default routes are the gateway rule's.

#include <fmt/format.h>

#include "libs/persistence/topology/rules.hpp"
#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::projection {

// Upserts the advertising device, then its interface if the route names one, then the remote end,
// and joins them with an edge. The remote end is the most specific thing the row knows: a device,
// else an address, else the prefix itself.
StoreResult<void> project_ip_routes(Connection& db, Rules& rules) {
    struct Route {
        std::int64_t id, advertising, prefix_length;
        std::string destination, next_hop;
        std::optional<std::int64_t> interface_index, next_hop_device;
        Window window;
        std::string confidence;
    };
    CORVANE_TRY(auto routes,
                read_rows(db,
                          "SELECT id, advertising_device_id, destination, prefix_length, next_hop, "
                          "interface_index, next_hop_device_id, first_observed_ms, last_observed_ms, active, "
                          "confidence FROM ip_route_evidence "
                          "WHERE NOT (destination IN ('0.0.0.0','::') AND prefix_length=0) ORDER BY id",
                          [](Columns& columns) -> StoreResult<Route> {
                              Route row;
                              CORVANE_TRY(row.id, columns.i64("IP route evidence id"));
                              CORVANE_TRY(row.advertising, columns.i64("IP route device"));
                              CORVANE_TRY(row.destination, columns.text("IP route destination"));
                              CORVANE_TRY(row.prefix_length, columns.i64("IP route prefix length"));
                              CORVANE_TRY(row.next_hop, columns.text("IP route next hop"));
                              CORVANE_TRY(row.interface_index, columns.optional_i64("IP route interface"));
                              CORVANE_TRY(row.next_hop_device, columns.optional_i64("IP route next hop device"));
                              CORVANE_TRY(row.window, read_window(columns));
                              CORVANE_TRY(row.confidence, columns.text("IP route confidence"));
                              return row;
                          }));
    for (const auto& row : routes) {
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid route confidence"));
        // Comes after the confidence check, so an unreadable confidence fails the rule even on a
        // row that would be skipped. A next hop that is the advertising device itself would give
        // an edge from the device to itself.
        if (row.next_hop_device && *row.next_hop_device == row.advertising) continue;
        const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
        // NULL (as the writer stores it) and 0 both mean the route names no
        // interface.
        std::optional<std::size_t> local_interface;
        if (row.interface_index && *row.interface_index != 0) {
            if (!u32_range(*row.interface_index)) return std::unexpected(store_error("invalid route interface index"));
            local_interface = rules.managed_interface(local_node, row.advertising, *row.interface_index, row.window);
        }
        const std::string prefix = fmt::format("{}/{}", row.destination, row.prefix_length);
        std::size_t remote = 0;
        // A known device wins over the address, so the edge ends at the device's inventory node
        // and not at a separate node for that address.
        if (row.next_hop_device) {
            remote = rules.inventory_node(*row.next_hop_device, row.window);
        } else if (!row.next_hop.empty()) {
            remote = rules.advertised_node("network_address", row.next_hop, row.next_hop, row.window);
        } else {
            // With neither a device nor a next hop address, the prefix stands in as the remote
            // end, so the route still yields an edge.
            remote = rules.advertised_node("network_prefix", prefix, prefix, row.window);
        }
        // Bound only after both ends are in the graph: its keys are references into vector
        // elements, which a later insertion could move. A route without an interface uses the
        // device's own key instead.
        const std::string& local_key =
            local_interface ? rules.graph.interface_key(*local_interface) : rules.key(local_node);
        rules.graph.edge({records::stable_key("routed_path", {local_key, rules.key(remote), prefix}), "routed_path",
                          local_node, local_interface, remote, std::nullopt, std::nullopt},
                         {Source::ip_route, row.id, row.window, *confidence});
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::projection
