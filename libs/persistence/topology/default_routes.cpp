// Gateway evidence: the collector's default routes, each an edge from the
// collector's interface to the next hop's device or advertised address.

#include "libs/persistence/topology/rules.hpp"
#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::projection {

// Reads the whole table before touching the graph, then projects row by row in id order. That
// order matters where rows share a node or interface, because the graph lets later text replace
// earlier text. A confidence that does not parse ends the projection with an error, leaving
// earlier rows in the in-memory graph.
StoreResult<void> project_default_routes(Connection& db, Rules& rules) {
    struct Row {
        std::int64_t id;
        std::int64_t family;
        std::string interface, next_hop;
        Window window;
        std::optional<std::int64_t> device;
        std::string resolution;
        std::string confidence;
    };
    CORVANE_TRY(auto rows, read_rows(db,
                                     "SELECT id, address_family, interface, next_hop, first_observed_ms, "
                                     "last_observed_ms, active, device_id, resolution_status, confidence "
                                     "FROM gateway_evidence ORDER BY id",
                                     [](Columns& columns) -> StoreResult<Row> {
                                         // The reads go by position and must follow the SELECT
                                         // list; the strings are labels, not column names.
                                         // read_window takes the three columns between next_hop
                                         // and device_id.
                                         Row row;
                                         CORVANE_TRY(row.id, columns.i64("gateway evidence id"));
                                         CORVANE_TRY(row.family, columns.i64("gateway address family"));
                                         CORVANE_TRY(row.interface, columns.text("gateway interface"));
                                         CORVANE_TRY(row.next_hop, columns.text("gateway next hop"));
                                         CORVANE_TRY(row.window, read_window(columns));
                                         CORVANE_TRY(row.device, columns.optional_i64("gateway device"));
                                         CORVANE_TRY(row.resolution, columns.text("gateway resolution"));
                                         CORVANE_TRY(row.confidence, columns.text("gateway confidence"));
                                         return row;
                                     }));
    for (const Row& row : rows) {
        // Skipped before the confidence is parsed, so a bad confidence on an on-link row raises no
        // error.
        if (row.resolution == "on_link") continue;
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid gateway confidence in SQLite"));
        // The key is the same for each row, so all routes leave from one collector node, whose
        // window widens with each call.
        const std::size_t collector =
            rules.graph.node({std::string(records::collector_node_key), "collector", std::nullopt, std::nullopt,
                              std::nullopt, std::string(records::collector_display_hint), row.window});
        const std::size_t interface =
            rules.graph.interface({records::collector_interface_key(row.interface), collector, "collector_interface",
                                   std::nullopt, std::nullopt, std::nullopt, row.interface, std::nullopt, row.window});
        // A row tied to a device ends at that device's node; otherwise the next hop address
        // identifies the remote end. Any family other than 4 is taken as IPv6.
        const std::size_t remote =
            row.device ? rules.inventory_node(*row.device, row.window)
                       : rules.advertised_node(row.family == 4 ? "network_address_ipv4" : "network_address_ipv6",
                                               row.next_hop, row.next_hop, row.window);
        // Rows with the same interface and remote node share a key, so rows 3 and 8 for one such
        // pair give one edge with two pieces of evidence.
        rules.graph.edge({records::default_route_edge_key(rules.graph.interface_key(interface), rules.key(remote)),
                          "default_route", collector, interface, remote, std::nullopt, std::nullopt},
                         {Source::gateway, row.id, row.window, *confidence});
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::projection
