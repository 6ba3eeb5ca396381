/*
 * Turns the daemon's status, device list and topology graph into the ready-to-render load of the
 * topology page. load_topology makes the three requests in turn, has the graph laid out, and
 * passes the results to build_topology_load, which does no I/O and takes the clock as an argument.
 * That function joins graph, devices and layout by id through lookup maps, then fills nodes,
 * edges, devices absent from the graph, the selected edge and the link counts. The helpers above
 * it choose labels, scopes and sort ranks, so text fallbacks are settled here and views carry
 * finished strings.
 */
#include "web/topology/topology_page.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "libs/control/client.hpp"
#include "libs/json/record.hpp"
#include "libs/sys/version.hpp"
#include "libs/text/utf8.hpp"
#include "web/core/control_client.hpp"
#include "web/core/forms.hpp"
#include "web/core/frame.hpp"
#include "web/http/blocking.hpp"

namespace corvane::web::topology_page {
namespace {

using records::TopologyEdgeKind;
using records::TopologyInterfaceKind;
using records::TopologyNodeKind;

constexpr std::string_view em_dash = "\xe2\x80\x94";
constexpr std::string_view ellipsis = "\xe2\x80\xa6";

// Longest canvas lines in Unicode scalar values, not bytes. The ellipsis that truncate_label adds
// counts towards the limit.
constexpr std::size_t label_limit = 28;
constexpr std::size_t detail_limit = 31;
constexpr std::size_t meta_limit = 34;

// Scopes are passed around as string_view, which is sound because these constants live for the
// whole program.
constexpr std::string_view infrastructure_scope = "infrastructure";
constexpr std::string_view endpoint_scope = "endpoint";
constexpr std::string_view other_scope = "other";

// The fixed words for one edge kind. The key ends up in the CSS class, short_word on the canvas,
// kind_label in the edge details, and evidence_kind groups kinds that rest on the same sort of
// evidence: routed_neighbor and routed_path share "ip".
struct EdgeKindText {
    std::string_view key;
    std::string_view kind_label;
    std::string_view short_word;
    std::string_view evidence_kind;
};

EdgeKindText edge_kind_text(TopologyEdgeKind kind) {
    switch (kind) {
        case TopologyEdgeKind::default_route: return {"default_route", "Default route", "Route", "gateway"};
        case TopologyEdgeKind::direct_neighbor: return {"direct_neighbor", "Direct LLDP neighbor", "LLDP", "lldp"};
        case TopologyEdgeKind::endpoint_attachment:
            return {"endpoint_attachment", "Observed endpoint attachment", "FDB", "fdb"};
        case TopologyEdgeKind::routed_neighbor: return {"routed_neighbor", "IP neighbor", "IP neighbor", "ip"};
        case TopologyEdgeKind::routed_path: return {"routed_path", "Routed path", "Route", "ip"};
    }
    // Reached only for a value outside the enumerators. With no default case in the switch, a
    // compiler can warn when a new kind is not handled.
    return {"default_route", "Default route", "Route", "gateway"};
}

std::string_view source_word(records::TopologyEvidenceSourceKind source) {
    using S = records::TopologyEvidenceSourceKind;
    switch (source) {
        case S::gateway: return "gateway";
        case S::lldp: return "LLDP";
        case S::bridge: return "BRIDGE-MIB";
        case S::q_bridge: return "Q-BRIDGE-MIB";
        case S::ip_neighbor: return "IP-MIB neighbor";
        case S::ip_route: return "IP-FORWARD-MIB route";
    }
    return "gateway";
}

// Replaces underscores only, so a word without them comes back unchanged. Case is kept.
std::string spaced(std::string_view word) {
    std::string out(word);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

std::string role_text(records::DeviceRole role) { return spaced(json::enum_text(role)); }

std::string vendor_text(const records::DeviceSummary& device) {
    return formatting::vendor_label(device.vendor.status, device.vendor.name);
}

// Null means either that the node has no device id or that the id is not in the device list.
// Callers must handle null and cannot tell the two cases apart.
const records::DeviceSummary* device_of(const records::TopologyNodeRecord& node, const DeviceMap& devices) {
    if (!node.device_id) return nullptr;
    auto it = devices.find(*node.device_id);
    return it == devices.end() ? nullptr : it->second;
}

// Picks the first name available. For a listed device the order is its own display name, the
// node's hint, then the MAC address. Without a listed device only the hint is left, and failing
// that a text built from the node id, so a device or advertised node with no optional fields still
// has a label.
std::string node_label(const records::TopologyNodeRecord& node, const records::DeviceSummary* device) {
    switch (node.kind) {
        case TopologyNodeKind::collector: return node.display_hint.value_or("Corvane collector");
        case TopologyNodeKind::device:
            if (device) {
                if (device->display_name) return *device->display_name;
                if (node.display_hint) return *node.display_hint;
                return device->mac_address;
            }
            if (node.display_hint) return *node.display_hint;
            return fmt::format("Device node {}", node.id);
        case TopologyNodeKind::advertised:
            if (node.display_hint) return *node.display_hint;
            if (node.identity_value) return *node.identity_value;
            return fmt::format("Advertised identity {}", node.id);
    }
    return {};
}

// Used for the visible lines and for search_text alike, so a search for the words shown on the
// node finds it.
constexpr std::string_view unresolved_detail = "Resolved inventory device";
constexpr std::string_view unresolved_meta = "Inventory details unavailable";

// Builds one canvas node from its record, the device behind it (null if not listed), the label and
// scope worked out earlier, and its position. The switch sets the words that depend on the kind,
// and the code after it combines them, so a new kind must set kind_word, status_word, detail, meta
// and search_text.
TopologyNodeView node_view(const records::TopologyNodeRecord& node, const records::DeviceSummary* device,
                           std::string label, std::string_view scope, topology::NodePlacement placement) {
    TopologyNodeView view;
    std::string_view kind_word;
    std::string_view status_word;
    std::string detail;
    std::string meta;
    switch (node.kind) {
        case TopologyNodeKind::collector:
            kind_word = "collector";
            status_word = "online";
            view.kind_label = "Collector";
            detail = "Local observation point";
            meta = "Evidence root";
            view.search_text = label;
            break;
        case TopologyNodeKind::device:
            kind_word = "device";
            view.kind_label = "Observed device";
            if (device) {
                status_word = device->reachable ? "online" : "offline";
                detail = role_text(device->role);
                const std::string vendor = vendor_text(*device);
                meta = fmt::format("{}{}{}", device->current_address.value_or("No address"), middle_dot, vendor);
                std::string tags;
                for (const auto& tag : device->tags) {
                    if (!tags.empty()) tags += ' ';
                    tags += tag;
                }
                // Search sees the full label and also the MAC address, monitoring level and tags,
                // which the node's visible lines do not show. The enum words go in as
                // json::enum_text gives them, while the detail line has its underscores replaced
                // by spaces.
                view.search_text = fmt::format(
                    "{} {} {} {} {} {} {}", label, device->mac_address, device->current_address.value_or(""), vendor,
                    json::enum_text(device->role), json::enum_text(device->monitoring_level), tags);
            } else {
                // Not among the listed devices (or none recorded): its state is not known here.
                status_word = "unknown";
                detail = unresolved_detail;
                meta = unresolved_meta;
                view.search_text = fmt::format("{} {} {}", label, unresolved_detail, unresolved_meta);
            }
            break;
        case TopologyNodeKind::advertised:
            kind_word = "advertised";
            status_word = "unknown";
            view.kind_label = "Unresolved identity";
            detail = node.identity_subtype ? spaced(*node.identity_subtype) : std::string("unknown identity");
            meta = node.identity_value.value_or("No identity value");
            view.search_text =
                fmt::format("{} {} {}", label, node.identity_subtype.value_or(""), node.identity_value.value_or(""));
            break;
    }
    // Status and activity are independent: a reachable device whose node is no longer active gets
    // both topology-node-online and topology-node-stale.
    view.css_class = fmt::format("topology-node topology-node-{} topology-node-{} topology-node-{}", kind_word,
                                 status_word, node.active ? "active" : "stale");
    // Only a device node with an id links to a device page. Other nodes link to a fragment on this
    // page made from the node id, which is a different number from the device id.
    view.href = node.kind == TopologyNodeKind::device && node.device_id ? fmt::format("/devices/{}", *node.device_id)
                                                                        : fmt::format("#node-{}", node.id);
    view.label_line = truncate_label(label, label_limit);
    view.detail_line = truncate_label(detail, detail_limit);
    view.meta_line = truncate_label(meta, meta_limit);
    // Moves the label away, so this has to stay below the search text and the truncated line that
    // read it.
    view.label = std::move(label);
    view.scope = scope;
    view.id = node.id;
    view.device_id = node.device_id;
    view.x = placement.x;
    view.y = placement.y;
    view.active = node.active;
    return view;
}

// Lists the distinct evidence labels, then the edge's own claim count. The two may differ, as
// repeated labels merge: references LLDP #7, LLDP #7 and gateway #3 with a count of 5 give "LLDP
// #7, gateway #3", the separator, and "5 claim(s)".
std::string evidence_summary(const records::TopologyEdgeRecord& edge) {
    std::vector<std::string> labels;
    labels.reserve(edge.evidence.size());
    for (const auto& reference : edge.evidence) labels.push_back(topology_evidence_label(reference));
    // std::unique removes only neighbouring duplicates, so the sort must come first. It also makes
    // the text independent of the order in which references arrive. The order is by byte, which
    // puts capitals before small letters.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    std::string summary;
    if (labels.empty()) {
        summary = fmt::format("{} retained claim(s)", edge.evidence_count);
    } else {
        std::string joined;
        for (const auto& label : labels) {
            if (!joined.empty()) joined += ", ";
            joined += label;
        }
        summary = fmt::format("{}{}{} claim(s)", joined, middle_dot, edge.evidence_count);
    }
    if (edge.evidence_truncated) summary += fmt::format("{}references truncated", middle_dot);
    return summary;
}

// Lower ranks sort first. Any word other than these two ranks last.
int monitoring_rank(std::string_view monitoring) {
    if (monitoring == "critical") return 0;
    if (monitoring == "monitored") return 1;
    return 2;
}

// Expects the spaced form that role_text produces, hence "access point" with a space. A role not
// named here ranks last with 2.
int role_rank(std::string_view role) {
    if (role == "router" || role == "switch" || role == "server" || role == "firewall" || role == "access point")
        return 0;
    if (role == "printer" || role == "other") return 1;
    return 2;
}

}  // namespace

// Records where each scalar value begins, so a cut never splits a multi-byte character. The result
// has at most max scalars including the ellipsis: with a limit of 28, a label of 30 keeps its
// first 27 and gains the ellipsis, while one of exactly 28 is returned whole.
std::string truncate_label(std::string_view text, std::size_t max) {
    // Scalar values; bytes that are not UTF-8 count one each.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        auto cp = text::decode_utf8(text.substr(at));
        at += cp ? cp->length : 1;
    }
    if (starts.size() <= max) return std::string(text);
    // Without this check max - 1 would wrap round to a huge index below.
    if (max == 0) return {};
    return std::string(text.substr(0, starts[max - 1])) + std::string(ellipsis);
}

// Lowercases scalar by scalar, whatever locale the process runs in. The locale object is made
// once, on the first call, and kept for the life of the process. If the system cannot provide it,
// only ASCII letters change.
std::string lower_case(std::string_view text) {
    static const locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto cp = text::decode_utf8(text.substr(at));
        // A byte that does not decode is copied as it is and skipped singly, so the loop always
        // advances and malformed names keep their bytes.
        if (!cp) {
            out += text[at++];
            continue;
        }
        char32_t c = cp->value;
        if (c_utf8)
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), c_utf8));
        else if (c < 0x80)
            c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
        text::append_utf8(out, c);
        at += cp->length;
    }
    return out;
}

// Gives a dash both for an edge end without an interface and for an id the graph does not list, so
// the caller always has something to show.
std::string topology_interface_label(std::optional<std::int64_t> interface_id, const InterfaceMap& interfaces) {
    if (!interface_id) return std::string(em_dash);
    auto it = interfaces.find(*interface_id);
    if (it == interfaces.end()) return std::string(em_dash);
    const auto& i = *it->second;
    switch (i.kind) {
        case TopologyInterfaceKind::collector_interface:
            if (i.name) return *i.name;
            if (i.port_value) return *i.port_value;
            return "Collector interface";
        // An index is put in front even when no name is known: index 3 with neither name nor
        // description reads "ifIndex 3: unnamed".
        case TopologyInterfaceKind::managed_interface: {
            const std::string text = i.name ? *i.name : i.description ? *i.description : std::string("unnamed");
            if (i.interface_index) return fmt::format("ifIndex {}: {}", *i.interface_index, text);
            return text;
        }
        // Here the advertised port value comes before the name, and it is shown with its subtype
        // because the same value can mean different things under different subtypes.
        case TopologyInterfaceKind::advertised_port: {
            const std::string subtype = i.port_subtype ? spaced(*i.port_subtype) : std::string("advertised");
            const std::string value = i.port_value ? *i.port_value : i.name ? *i.name : std::string("unknown");
            return fmt::format("{}: {}", subtype, value);
        }
    }
    return std::string(em_dash);
}

std::string topology_evidence_label(const records::TopologyEvidenceReference& reference) {
    if (reference.summary)
        return fmt::format("{} #{}: {}", source_word(reference.source), reference.evidence_id, *reference.summary);
    return fmt::format("{} #{}", source_word(reference.source), reference.evidence_id);
}

// Collects two sets, first from device roles and then from edges, and lets infrastructure win
// where a node is in both. A printer that is only the remote end of an endpoint_attachment stays
// an endpoint, but an LLDP edge at the same printer makes it infrastructure. "other" remains for
// nodes that neither their role nor an edge has placed. Stale edges in the graph count like active
// ones.
std::map<std::int64_t, std::string_view> topology_node_scopes(const records::TopologyGraph& graph,
                                                              const DeviceMap& devices) {
    std::set<std::int64_t> infrastructure;
    std::set<std::int64_t> endpoints;
    using records::DeviceRole;
    for (const auto& node : graph.nodes) {
        if (node.kind == TopologyNodeKind::collector) infrastructure.insert(node.id);
        const auto* device = device_of(node, devices);
        if (!device) continue;
        switch (device->role) {
            case DeviceRole::router:
            case DeviceRole::switch_:
            case DeviceRole::access_point:
            case DeviceRole::firewall:
            case DeviceRole::server: infrastructure.insert(node.id); break;
            case DeviceRole::printer:
            case DeviceRole::client:
            case DeviceRole::iot_device: endpoints.insert(node.id); break;
            case DeviceRole::unassigned:
            case DeviceRole::other: break;
        }
    }
    for (const auto& edge : graph.edges) {
        // The local end counts as infrastructure for every edge kind, including
        // endpoint_attachment, where it is the side that observed the endpoint.
        infrastructure.insert(edge.local_node_id);
        if (edge.kind == TopologyEdgeKind::endpoint_attachment)
            endpoints.insert(edge.remote_node_id);
        else
            infrastructure.insert(edge.remote_node_id);
    }
    std::map<std::int64_t, std::string_view> scopes;
    for (const auto& node : graph.nodes) {
        scopes[node.id] = infrastructure.contains(node.id) ? infrastructure_scope
                          : endpoints.contains(node.id)    ? endpoint_scope
                                                           : other_scope;
    }
    return scopes;
}

// Steps depend on each other: the maps come first, edges use the labels, and the selection is
// copied from the finished edge views. Every edge needs both its nodes in graph.nodes if the
// layout has placed it, because the label lookups use at(), which throws for an unknown id.
TopologyLoad build_topology_load(const control::ServiceStatus& status,
                                 const std::vector<records::DeviceSummary>& devices,
                                 const records::TopologyGraph& graph, const topology::CanvasLayout& layout,
                                 bool include_stale, std::optional<std::int64_t> selected_edge, std::uint64_t now_ms) {
    TopologyLoad load;
    load.integrity_check = status.database.integrity_check;
    load.daemon_pid = status.pid;
    load.canvas_width = layout.width;
    load.canvas_height = layout.height;

    // The maps hold pointers into the caller's vectors, which must stay unchanged while this
    // function runs. For a repeated id, emplace keeps the first entry.
    DeviceMap device_map;
    for (const auto& device : devices) device_map.emplace(device.id, &device);
    std::map<std::int64_t, std::string> labels;
    // Covers all graph nodes, placed or not, because edges look up the names of their ends here.
    for (const auto& node : graph.nodes) labels[node.id] = node_label(node, device_of(node, device_map));
    InterfaceMap interface_map;
    for (const auto& i : graph.interfaces) interface_map.emplace(i.id, &i);
    const auto scopes = topology_node_scopes(graph, device_map);

    load.nodes.reserve(graph.nodes.size());
    for (const auto& node : graph.nodes) {
        auto placement = layout.nodes.find(node.id);
        // A node the layout has no position for is left off the canvas. Edges are treated the same
        // way below.
        if (placement == layout.nodes.end()) continue;
        load.nodes.push_back(
            node_view(node, device_of(node, device_map), labels.at(node.id), scopes.at(node.id), placement->second));
    }

    load.edges.reserve(graph.edges.size());
    for (const auto& edge : graph.edges) {
        auto placement = layout.edges.find(edge.id);
        if (placement == layout.edges.end()) continue;
        const auto& p = placement->second;
        const auto kind = edge_kind_text(edge.kind);
        TopologyEdgeView view;
        view.path = p.path;
        view.selected = selected_edge && *selected_edge == edge.id;
        view.confidence = std::string(::corvane::topology::to_text(edge.confidence));
        view.confirmation = std::string(::corvane::topology::to_text(edge.confirmation));
        // The last two parts bring their own leading space, so nothing is left over when they are
        // empty.
        view.css_class =
            fmt::format("topology-edge topology-edge-{} topology-edge-{} topology-edge-{} topology-edge-{}{}{}",
                        kind.key, view.confidence, view.confirmation, edge.active ? "active" : "stale",
                        p.lane_count > 1 ? " parallel" : "", view.selected ? " selected" : "");
        // Keeps the stale setting in the link, otherwise selecting an edge would switch the page
        // back to the view without stale links.
        view.href = include_stale ? fmt::format("/topology?include_stale=true&edge={}#edge-details", edge.id)
                                  : fmt::format("/topology?edge={}#edge-details", edge.id);
        // Lanes count from zero, so of two parallel LLDP edges lane 0 reads "LLDP 1/2" and lane 1
        // "LLDP 2/2". A single edge shows just the word.
        view.label = p.lane_count > 1 ? fmt::format("{} {}/{}", kind.short_word, p.lane + 1, p.lane_count)
                                      : std::string(kind.short_word);
        view.kind_label = std::string(kind.kind_label);
        view.local_label = labels.at(edge.local_node_id);
        view.local_interface = topology_interface_label(edge.local_interface_id, interface_map);
        view.remote_label = labels.at(edge.remote_node_id);
        view.remote_interface = topology_interface_label(edge.remote_interface_id, interface_map);
        view.evidence_summary = evidence_summary(edge);
        view.last_observed = formatting::time_view_at(edge.last_observed_ms, now_ms);
        view.vlan = edge.vlan_id ? std::to_string(*edge.vlan_id) : std::string(em_dash);
        view.evidence_kind = kind.evidence_kind;
        view.id = edge.id;
        view.local_node_id = edge.local_node_id;
        view.remote_node_id = edge.remote_node_id;
        view.label_x = p.label_x;
        view.label_y = p.label_y;
        view.active = edge.active;
        view.directed = edge.kind == TopologyEdgeKind::default_route;
        load.edges.push_back(std::move(view));
    }

    // Gathers the listed devices that no graph node refers to. The test uses the graph's nodes
    // rather than the canvas, so a missing layout position does not put a device in this list.
    std::set<std::int64_t> placed_devices;
    for (const auto& node : graph.nodes)
        if (node.device_id) placed_devices.insert(*node.device_id);
    for (const auto& device : devices) {
        if (placed_devices.contains(device.id)) continue;
        UnknownTopologyDeviceView view;
        view.name = device.display_name ? *device.display_name : device.mac_address;
        view.role = role_text(device.role);
        view.monitoring = std::string(json::enum_text(device.monitoring_level));
        view.status = device.reachable ? "Online" : "Offline";
        view.address = device.current_address ? *device.current_address : std::string(em_dash);
        view.mac_address = device.mac_address;
        view.vendor = vendor_text(device);
        view.id = device.id;
        load.unknown_devices.push_back(std::move(view));
    }
    {
        // Sorts small keys instead of the views, which lowercases each name once rather than in
        // every comparison. The order is monitoring rank, role rank, name, then id: a critical
        // client (0, 2) comes before a monitored router (1, 0). The last element is the view's old
        // index and takes no part in the comparison.
        std::vector<std::tuple<int, int, std::string, std::int64_t, std::size_t>> keys;
        keys.reserve(load.unknown_devices.size());
        for (std::size_t i = 0; i < load.unknown_devices.size(); ++i) {
            const auto& v = load.unknown_devices[i];
            keys.emplace_back(monitoring_rank(v.monitoring), role_rank(v.role), lower_case(v.name), v.id, i);
        }
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a)) <
                   std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b));
        });
        std::vector<UnknownTopologyDeviceView> sorted;
        sorted.reserve(keys.size());
        // Each index occurs in exactly one key, so no view is moved from twice.
        for (const auto& key : keys) sorted.push_back(std::move(load.unknown_devices[std::get<4>(key)]));
        load.unknown_devices = std::move(sorted);
    }

    // Copies the selected edge into the flat fields of the details panel. An id that matches no
    // placed edge selects nothing, and the fields keep their defaults.
    for (const auto& edge : load.edges) {
        if (!edge.selected) continue;
        load.has_selection = true;
        load.selected_edge_id = edge.id;
        load.selected_kind = edge.kind_label;
        load.selected_state = edge.active ? "active" : "stale";
        load.selected_confidence = edge.confidence;
        load.selected_confirmation = edge.confirmation;
        load.selected_local_label = edge.local_label;
        load.selected_local_interface = edge.local_interface;
        load.selected_remote_label = edge.remote_label;
        load.selected_remote_interface = edge.remote_interface;
        load.selected_evidence = edge.evidence_summary;
        load.selected_last_observed = edge.last_observed;
        load.selected_vlan = edge.vlan;
        break;
    }

    // Counts the graph's edges, not load.edges, so links without a layout position are included.
    for (const auto& edge : graph.edges) (edge.active ? load.active_links : load.stale_links) += 1;
    return load;
}

// Runs the requests one after another on the same client and returns the message of the first that
// fails, so there is never a partly filled load.
std::expected<TopologyLoad, std::string> load_topology(const std::filesystem::path& socket, bool include_stale,
                                                       std::optional<std::int64_t> selected_edge) {
    const control::ControlClient client(socket, std::chrono::seconds(2));
    auto status = control_client::status(client);
    if (!status) return std::unexpected(std::move(status.error()));
    // The list is capped at device_list_limit, so the graph may name a device that is not in it.
    // node_view then shows that node with unknown status instead of failing.
    records::DeviceListFilter filter;
    filter.sort = records::DeviceSort::last_seen;
    auto devices = control_client::request<std::vector<records::DeviceSummary>>(
        client, control::command::DeviceList{filter, device_list_limit}, unexpected_device_response);
    if (!devices) return std::unexpected(std::move(devices.error().message));
    auto graph = control_client::request<records::TopologyGraph>(
        client, control::command::TopologyGraph{std::nullopt, include_stale, topology_edge_limit},
        unexpected_topology_response);
    if (!graph) return std::unexpected(std::move(graph.error().message));
    // One clock reading, taken after the replies, serves all edges, so their relative times agree
    // with each other.
    const std::uint64_t now = formatting::current_timestamp_ms();
    const auto layout = topology::layout_graph(*graph);
    return build_topology_load(*status, *devices, *graph, layout, include_stale, selected_edge, now);
}

}  // namespace corvane::web::topology_page
