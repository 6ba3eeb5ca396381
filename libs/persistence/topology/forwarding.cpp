// Forwarding evidence: BRIDGE-MIB and Q-BRIDGE-MIB rows as endpoint
// attachments, a Q-BRIDGE row standing in for its BRIDGE-MIB twin, with the
// links LLDP already explains and the sightings further down left out.

#include "libs/persistence/topology/rules.hpp"
#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::projection {

namespace {

using topology::EvidenceConfidence;

// One shape for both forwarding tables; vlan_id stays empty for BRIDGE-MIB rows. The indexes below
// hold views of mac and pointers to whole rows, so the row vectors must stay unchanged while those
// are in use.
struct ForwardingRow {
    std::int64_t id = 0;
    std::int64_t advertising = 0;
    std::string mac;
    std::int64_t interface_index = 0;
    std::int64_t bridge_port = 0;
    std::optional<std::int64_t> remote_device;
    std::optional<std::int64_t> vlan_id;
    Window window;
    std::string confidence;
};

// Reads by position, so both queries must keep this column order. The VLAN comes last because only
// the Q-BRIDGE query selects it.
StoreResult<ForwardingRow> read_forwarding(Columns& columns, bool with_vlan) {
    ForwardingRow row;
    CORVANE_TRY(row.id, columns.i64("forwarding evidence id"));
    CORVANE_TRY(row.advertising, columns.i64("forwarding advertising device"));
    CORVANE_TRY(row.mac, columns.text("forwarding endpoint MAC address"));
    CORVANE_TRY(row.interface_index, columns.i64("forwarding interface index"));
    CORVANE_TRY(row.bridge_port, columns.i64("forwarding bridge port"));
    CORVANE_TRY(row.remote_device, columns.optional_i64("forwarding remote device"));
    CORVANE_TRY(row.window, read_window(columns));
    CORVANE_TRY(row.confidence, columns.text("forwarding confidence"));
    if (with_vlan) {
        CORVANE_TRY(row.vlan_id, columns.optional_i64("forwarding VLAN"));
    }
    return row;
}
// (switch, MAC, active) to the interfaces it is seen on: the index behind the
// shadowing test.
using Sightings = std::map<std::tuple<std::int64_t, std::string_view, bool>, std::set<std::int64_t>>;

// A switch's sighting of M through port P is shadowed when an LLDP neighbour
// D of the switch is also seen through P, and D sees M on a port of its own
// that does not lead back to the switch: M hangs further down, at D.
bool bridge_row_is_shadowed(const ForwardingRow& row, const Sightings& sightings, const Inventory& inventory,
                            const LinkSet& links) {
    // The test needs the switch's own MAC to find which of a neighbour's ports lead back to it.
    // Without an inventory entry nothing can be proven and the row is kept.
    auto own = inventory.devices.find(row.advertising);
    if (own == inventory.devices.end()) return false;
    const std::string& own_mac = own->second.mac_address;
    // Activity is part of the lookup here and in the sightings, so active rows are judged only by
    // active links and sightings, and inactive rows by inactive ones.
    auto neighbours = links.neighbours.find({row.advertising, row.window.active});
    if (neighbours == links.neighbours.end()) return false;
    auto seen = [&](std::int64_t device, std::string_view mac) -> const std::set<std::int64_t>* {
        auto it = sightings.find({device, mac, row.window.active});
        return it == sightings.end() ? nullptr : &it->second;
    };
    // For example, switch 1 sees M on interface 5 and also sees neighbour 2 there. If 2 sees
    // switch 1 on 24 and M on 3, then 3 does not lead back and the row is shadowed. If 2 sees M
    // only on 24, M lies on the switch's side and the row stays.
    for (std::int64_t neighbour : neighbours->second) {
        if (neighbour == row.advertising) continue;
        auto device = inventory.devices.find(neighbour);
        if (device == inventory.devices.end()) continue;
        const auto* towards_neighbour = seen(row.advertising, device->second.mac_address);
        if (!towards_neighbour || !towards_neighbour->contains(row.interface_index)) continue;
        const auto* back = seen(neighbour, own_mac);
        // With no known port back to the switch, the neighbour's port for M cannot be told apart
        // from the uplink, so this neighbour proves nothing.
        if (!back || back->empty()) continue;
        const auto* endpoint = seen(neighbour, row.mac);
        if (!endpoint) continue;
        for (std::int64_t port : *endpoint)
            if (!back->contains(port)) return true;
    }
    return false;
}

// Adds one attachment edge with this row as its evidence. The VLAN is part of the key, so the same
// endpoint on one interface in VLANs 10 and 20 gives two edges, while a BRIDGE-MIB row passes no
// VLAN.
void project_attachment(Rules& rules, const ForwardingRow& row, std::optional<std::uint16_t> vlan,
                        EvidenceConfidence confidence, Source source) {
    const std::size_t local_node = rules.inventory_node(row.advertising, row.window);
    const std::size_t local_interface =
        rules.managed_interface(local_node, row.advertising, row.interface_index, row.window);
    const std::size_t remote = rules.remote_node(row.remote_device, "mac_address", row.mac, row.window);
    rules.graph.edge(
        {records::endpoint_attachment_edge_key(rules.graph.interface_key(local_interface), rules.key(remote), vlan),
         "endpoint_attachment", local_node, local_interface, remote, std::nullopt,
         vlan ? std::optional<std::int64_t>{*vlan} : std::nullopt},
        {source, row.id, row.window, confidence});
}

}  // namespace

// The links must be complete before this runs, since both passes consult them to drop rows.
// BRIDGE-MIB rows are filtered and projected first, then Q-BRIDGE rows; the shadowing test applies
// only to the former.
StoreResult<void> project_forwarding(Connection& db, Rules& rules, const LinkSet& links) {
    CORVANE_TRY(auto bridge_rows,
                read_rows(db,
                          "SELECT id, advertising_device_id, endpoint_mac_address, interface_index, "
                          "bridge_port, remote_device_id, first_observed_ms, last_observed_ms, active, "
                          "confidence FROM bridge_forwarding_evidence "
                          "WHERE interface_index IS NOT NULL ORDER BY id",
                          [](Columns& columns) { return read_forwarding(columns, false); }));
    // Only Q-BRIDGE rows that project (one VLAN and a known interface) are
    // read; they alone may stand in for their BRIDGE-MIB twin.
    CORVANE_TRY(auto vlan_rows, read_rows(db,
                                          "SELECT id, advertising_device_id, endpoint_mac_address, interface_index, "
                                          "bridge_port, remote_device_id, first_observed_ms, last_observed_ms, active, "
                                          "confidence, vlan_id FROM vlan_forwarding_evidence "
                                          "WHERE interface_index > 0 AND vlan_id IS NOT NULL ORDER BY id",
                                          [](Columns& columns) { return read_forwarding(columns, true); }));

    // Twins match on bridge port, not interface index, and on activity: an active Q-BRIDGE row
    // leaves an inactive BRIDGE-MIB row for the same port in place. A Q-BRIDGE row displaces its
    // twin even when the loop further down skips it.
    std::set<std::tuple<std::int64_t, std::string_view, std::int64_t, bool>> twins;
    for (const auto& row : vlan_rows) twins.emplace(row.advertising, row.mac, row.bridge_port, row.window.active);
    std::vector<std::pair<const ForwardingRow*, EvidenceConfidence>> list;
    for (const auto& row : bridge_rows) {
        if (twins.contains({row.advertising, row.mac, row.bridge_port, row.window.active})) continue;
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid bridge confidence in SQLite"));
        list.emplace_back(&row, *confidence);
    }
    // Filled completely before any row is tested, because the test looks up rows of other switches
    // that may come later in the list. It must also include rows the next loop skips as LLDP
    // links, since those show which interface a neighbour is seen through.
    Sightings sightings;
    for (const auto& [row, confidence] : list)
        sightings[{row->advertising, row->mac, row->window.active}].insert(row->interface_index);

    for (const auto& [row, confidence] : list) {
        // Rows without a known device pass both tests, as there is no device to compare with the
        // switch itself or its links.
        if (row->remote_device) {
            if (*row->remote_device == row->advertising) continue;
            if (links.holds(row->advertising, *row->remote_device, row->window.active)) continue;
        }
        if (bridge_row_is_shadowed(*row, sightings, rules.inventory, links)) continue;
        // The query excludes only NULL, so zero is caught here. Rows skipped above are never
        // checked and cannot fail the rebuild.
        if (!u32_range(row->interface_index) || row->interface_index == 0)
            return std::unexpected(store_error("invalid bridge interface index in SQLite"));
        project_attachment(rules, *row, std::nullopt, confidence, Source::bridge);
    }

    for (const auto& row : vlan_rows) {
        if (row.remote_device) {
            if (*row.remote_device == row.advertising) continue;
            if (links.holds(row.advertising, *row.remote_device, row.window.active)) continue;
        }
        // The query has already dropped zero and negative indexes, which leaves the upper bound to
        // check.
        if (!u32_range(row.interface_index))
            return std::unexpected(store_error("invalid VLAN forwarding interface index"));
        // The bounds make the cast to 16 bits below lossless; the query guarantees that a value is
        // present.
        if (*row.vlan_id < 1 || *row.vlan_id > 65535) return std::unexpected(store_error("invalid VLAN ID"));
        auto confidence = topology::parse_evidence_confidence(row.confidence);
        if (!confidence) return std::unexpected(store_error("invalid VLAN confidence"));
        project_attachment(rules, row, static_cast<std::uint16_t>(*row.vlan_id), *confidence, Source::qbridge);
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::projection
