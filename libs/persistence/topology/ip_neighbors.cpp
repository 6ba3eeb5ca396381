// IP neighbour evidence: a routed-neighbour edge from the advertising
// device's interface to the neighbour's device or address. Incomplete
// entries project nothing.

#include "libs/persistence/topology/rules.hpp"
#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::projection {

// Reads every row before projecting the first, then upserts both ends of a row before its edge,
// because the edge refers to them by their position in the graph. The first invalid row ends the
// rule with an error.
StoreResult<void> project_ip_neighbors(Connection& db, Rules& rules) {
    struct Neighbour {
        std::int64_t id, advertising, interface_index;
        std::string address;
        std::optional<std::int64_t> remote_device;
        Window window;
        std::string confidence;
    };
    // The columns are read in the order selected, with no index given, so the select list and the
    // reads below must change together.
    CORVANE_TRY(auto neighbours, read_rows(db,
                                           "SELECT id, advertising_device_id, interface_index, network_address, "
                                           "remote_device_id, first_observed_ms, last_observed_ms, active, confidence "
                                           "FROM ip_neighbor_evidence WHERE neighbor_state != 'incomplete' ORDER BY id",
                                           [](Columns& columns) -> StoreResult<Neighbour> {
                                               Neighbour row;
                                               CORVANE_TRY(row.id, columns.i64("IP neighbor evidence id"));
                                               CORVANE_TRY(row.advertising, columns.i64("IP neighbor device"));
                                               CORVANE_TRY(row.interface_index, columns.i64("IP neighbor interface"));
                                               CORVANE_TRY(row.address, columns.text("IP neighbor address"));
                                               CORVANE_TRY(row.remote_device,
                                                           columns.optional_i64("IP neighbor remote device"));
                                               // Takes the three columns first_observed_ms,
                                               // last_observed_ms and active in one call, which is
                                               // why confidence is the next one read.
                                               CORVANE_TRY(row.window, read_window(columns));
                                               CORVANE_TRY(row.confidence, columns.text("IP neighbor confidence"));
                                               return row;
                                           }));
    for (const auto& row : neighbours) {
        // A device listed as its own neighbour would give an edge from the device to itself. The
        // test comes before the checks below, so a row skipped here can't fail the rule through a
        // bad index or confidence.
        if (row.remote_device && *row.remote_device == row.advertising) continue;
        if (!u32_range(row.interface_index)) return std::unexpected(store_error("invalid IP neighbor interface index"));
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid IP neighbor confidence"));
        const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
        const std::size_t local_interface =
            rules.managed_interface(local_node, row.advertising, row.interface_index, row.window);
        // Both the optional device and the address are passed on, so a row whose neighbour matches
        // no device still gets a remote end.
        const std::size_t remote = rules.remote_node(row.remote_device, "network_address", row.address, row.window);
        // The key joins the local interface and the remote node, so two rows with the same pair
        // share one edge and each adds its own evidence link. Windows 100 to 200 and 150 to 300 on
        // such rows widen to 100 to 300. The row's confidence travels in the link, and the remote
        // interface stays empty because the evidence names no port at the far end.
        rules.graph.edge(
            {records::routed_neighbor_edge_key(rules.graph.interface_key(local_interface), rules.key(remote)),
             "routed_neighbor", local_node, local_interface, remote, std::nullopt, std::nullopt},
            {Source::ip_neighbor, row.id, row.window, *confidence});
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::projection
