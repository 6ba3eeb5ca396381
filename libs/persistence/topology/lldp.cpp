// LLDP evidence: a direct-neighbour edge per neighbour row, oriented by the
// endpoints' order, with the remote port matched among the remote device's
// managed interfaces where the inventory knows it.

#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/topology/rules.hpp"
#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::projection {

// Works in two passes over the rows: the first collects the device pairs that LLDP links, the
// second builds the edges. The returned links are an input to the forwarding rule, so this rule
// has to run before that one.
StoreResult<LinkSet> project_lldp(Connection& db, Rules& rules) {
    struct Row {
        std::int64_t id, advertising;
        std::string local_subtype, local_value;
        std::optional<std::int64_t> local_index;
        std::string chassis_subtype, chassis_value, port_subtype, port_value;
        std::optional<std::int64_t> remote_device;
        std::optional<std::string> system_name, port_description;
        Window window;
        std::string confidence;
    };
    // The reads below follow the select list column by column, with read_window taking the three
    // columns before confidence. A column added to one side only would shift all those after it.
    CORVANE_TRY(auto rows, read_rows(db,
                                     "SELECT id, advertising_device_id, local_port_subtype, local_port_value, "
                                     "local_interface_index, remote_chassis_subtype, remote_chassis_value, "
                                     "remote_port_subtype, remote_port_value, remote_device_id, remote_system_name, "
                                     "remote_port_description, first_observed_ms, last_observed_ms, active, confidence "
                                     "FROM lldp_neighbor_evidence ORDER BY id",
                                     [](Columns& columns) -> StoreResult<Row> {
                                         Row row;
                                         CORVANE_TRY(row.id, columns.i64("LLDP evidence id"));
                                         CORVANE_TRY(row.advertising, columns.i64("LLDP advertising device"));
                                         CORVANE_TRY(row.local_subtype, columns.text("LLDP local port subtype"));
                                         CORVANE_TRY(row.local_value, columns.text("LLDP local port"));
                                         CORVANE_TRY(row.local_index, columns.optional_i64("LLDP local interface"));
                                         CORVANE_TRY(row.chassis_subtype, columns.text("LLDP chassis subtype"));
                                         CORVANE_TRY(row.chassis_value, columns.text("LLDP chassis"));
                                         CORVANE_TRY(row.port_subtype, columns.text("LLDP remote port subtype"));
                                         CORVANE_TRY(row.port_value, columns.text("LLDP remote port"));
                                         CORVANE_TRY(row.remote_device, columns.optional_i64("LLDP remote device"));
                                         CORVANE_TRY(row.system_name, columns.optional_text("LLDP system name"));
                                         CORVANE_TRY(row.port_description,
                                                     columns.optional_text("LLDP port description"));
                                         CORVANE_TRY(row.window, read_window(columns));
                                         CORVANE_TRY(row.confidence, columns.text("LLDP confidence"));
                                         return row;
                                     }));
    // Filled in a pass of its own, so it also covers rows the edge loop skips. Rows whose
    // neighbour matches no device add nothing, since a link needs two device ids.
    LinkSet links;
    for (const Row& row : rows)
        if (row.remote_device) links.add(row.advertising, *row.remote_device, row.window.active);

    for (const Row& row : rows) {
        // A subtype that can't be parsed ends the whole rule with an error, not just this row.
        CORVANE_TRY(auto local_subtype, read::parse_lldp_subtype(row.local_subtype));
        CORVANE_TRY(auto chassis_subtype, read::parse_lldp_subtype(row.chassis_subtype));
        CORVANE_TRY(auto port_subtype, read::parse_lldp_subtype(row.port_subtype));
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid LLDP confidence in SQLite"));
        // The keys and the upserts below share these texts, made from the parsed values and not
        // from the stored columns.
        const auto local_subtype_text = topology::to_text(local_subtype);
        const auto chassis_subtype_text = topology::to_text(chassis_subtype);
        const auto port_subtype_text = topology::to_text(port_subtype);

        // Every key first: a port that hears its own LLDPDU would give an
        // edge from an interface to itself, which the edge table refuses.
        const std::string local_node_key = records::device_node_key(row.advertising);
        // Has to precede the cast below: 4294967298 cut to 32 bits would become 2 and name another
        // port of the device.
        if (row.local_index && !u32_range(*row.local_index))
            return std::unexpected(store_error("invalid LLDP local interface index in SQLite"));
        // A reported index gives the managed interface's key. Without one, the port is known only
        // by the subtype and value the device advertised.
        const std::string local_interface_key =
            row.local_index
                ? records::managed_interface_key(local_node_key, static_cast<std::uint32_t>(*row.local_index))
                : records::advertised_port_key(local_node_key, local_subtype_text, row.local_value);
        const std::string remote_node_key = row.remote_device
                                                ? records::device_node_key(*row.remote_device)
                                                : records::advertised_node_key(chassis_subtype_text, row.chassis_value);
        // Stays empty when the neighbour is no known device, or when its port matches none or
        // several of that device's interfaces. The remote port is then keyed by what it
        // advertised.
        std::optional<std::int64_t> remote_index;
        if (row.remote_device) {
            CORVANE_TRY(remote_index,
                        rules.inventory.remote_interface_index(*row.remote_device, port_subtype, row.port_value));
        }
        // The cast relies on the range check in remote_interface_index. Using the managed key
        // where possible lets this port coincide with the one the remote device reports as its own
        // local port.
        const std::string remote_interface_key =
            remote_index ? records::managed_interface_key(remote_node_key, static_cast<std::uint32_t>(*remote_index))
                         : records::advertised_port_key(remote_node_key, port_subtype_text, row.port_value);
        const std::string a = records::endpoint_text(local_node_key, local_interface_key);
        const std::string b = records::endpoint_text(remote_node_key, remote_interface_key);
        // Nothing of this row is in the graph yet, so skipping it leaves no stray node or
        // interface. Only identical endpoints are dropped: a device that hears itself on a
        // different port, say index 2 hearing index 3, still gets an edge.
        if (a == b) continue;

        // The upserts from here on take the same branches as the keys above. If the two differed,
        // the edge's key would name other endpoints than the nodes and interfaces it refers to.
        const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
        const std::size_t local_interface =
            row.local_index
                ? rules.managed_interface(local_node, row.advertising, *row.local_index, row.window)
                : rules.advertised_port(local_node, local_subtype_text, row.local_value, std::nullopt, row.window);
        std::size_t remote_node = 0;
        if (row.remote_device) {
            // The operator's name for the device wins over what the neighbour
            // advertises.
            auto found = rules.inventory.devices.find(*row.remote_device);
            // A device missing from the inventory, or one without a display name, falls back to
            // the advertised system name, which may itself be absent.
            std::optional<std::string> hint = found != rules.inventory.devices.end() && found->second.display_name
                                                  ? found->second.display_name
                                                  : row.system_name;
            remote_node = rules.device_node(*row.remote_device, std::move(hint), row.window);
        } else {
            remote_node = rules.advertised_node(chassis_subtype_text, row.chassis_value, row.system_name, row.window);
        }
        // A remote index is found only when the remote device is set, so both dereferences have a
        // value.
        const std::size_t remote_interface =
            remote_index ? rules.managed_interface(remote_node, *row.remote_device, *remote_index, row.window)
                         : rules.advertised_port(remote_node, port_subtype_text, row.port_value, row.port_description,
                                                 row.window);
        // Orientation depends on the two endpoint texts, not on who reported the row. When port 2
        // of device 4 and port 7 of device 9 hear each other, their two rows hold the same pair
        // with a and b swapped.
        const bool advertiser_local = records::is_local_endpoint(a, b);
        // One flag picks all four ends, so that each interface stays with its own node. The last
        // value is the VLAN, which this evidence doesn't carry.
        Edge edge{records::direct_neighbor_edge_key(a, b),
                  "direct_neighbor",
                  advertiser_local ? local_node : remote_node,
                  advertiser_local ? local_interface : remote_interface,
                  advertiser_local ? remote_node : local_node,
                  advertiser_local ? remote_interface : local_interface,
                  std::nullopt};
        // The link keeps the row's own id, window and confidence, so evidence from both sides of a
        // cable stays distinct even where it supports the same edge.
        rules.graph.edge(std::move(edge), {Source::lldp, row.id, row.window, *confidence});
    }
    return links;
}

}  // namespace corvane::persistence::sqlite::projection
