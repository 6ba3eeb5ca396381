/*
 * Builds the texts that identify and describe topology elements, and condenses an edge's evidence
 * into totals and a bounded list. Keys nest: a node key becomes a part of interface keys, both go
 * into an endpoint text, and two endpoint texts make a direct neighbour's edge key. A change to
 * the format of an inner key therefore changes the keys built on it. On the evidence side,
 * edge_evidence takes its totals from the full set first, then sorts and cuts the list.
 */
#include "libs/records/topology.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace corvane::records {

std::optional<TopologyNodeKind> parse_topology_node_kind(std::string_view stored) {
    return json::enum_from_text<TopologyNodeKind>(stored);
}

std::optional<TopologyInterfaceKind> parse_topology_interface_kind(std::string_view stored) {
    return json::enum_from_text<TopologyInterfaceKind>(stored);
}

std::optional<TopologyEdgeKind> parse_topology_edge_kind(std::string_view stored) {
    return json::enum_from_text<TopologyEdgeKind>(stored);
}

std::string_view evidence_source_stored_text(TopologyEvidenceSourceKind source) {
    if (source == TopologyEvidenceSourceKind::q_bridge) return "qbridge";
    return json::enum_text(source);
}

// Walks the JSON names table but compares stored forms, so this stays the inverse of
// evidence_source_stored_text without a second table: "qbridge" gives q_bridge.
std::optional<TopologyEvidenceSourceKind> parse_evidence_source_stored(std::string_view stored) {
    for (const auto& [value, text] : json::Enum<TopologyEvidenceSourceKind>::names)
        if (evidence_source_stored_text(value) == stored) return value;
    return std::nullopt;
}

// ---------------------------------------------------------------- stable keys

std::string stable_key(std::string_view kind, std::initializer_list<std::string_view> parts) {
    std::string key(kind);
    // The length prefix separates parts that contain the delimiters themselves: {"a|b", "c"} gives
    // "|3:a|b|1:c", while {"a", "b|c"} gives "|1:a|3:b|c".
    for (std::string_view part : parts) fmt::format_to(std::back_inserter(key), "|{}:{}", part.size(), part);
    return key;
}

// Device 42 gives "device|2:42". The temporary string lives until the call returns, so the view
// into it stays valid.
std::string device_node_key(std::int64_t device_id) { return stable_key("device", {std::to_string(device_id)}); }

std::string advertised_node_key(std::string_view identity_subtype, std::string_view identity_value) {
    return stable_key("advertised", {identity_subtype, identity_value});
}

// The middle part says how the last one names the interface, here by its "os" name. For eth0 the
// key is "interface|15:collector:local|2:os|4:eth0".
std::string collector_interface_key(std::string_view interface_name) {
    return stable_key("interface", {collector_node_key, "os", interface_name});
}

// Node key "device|2:42" with index 7 gives "interface|11:device|2:42|8:if_index|1:7"; the outer
// length covers the whole inner key.
std::string managed_interface_key(std::string_view node_key, std::uint32_t interface_index) {
    return stable_key("interface", {node_key, "if_index", std::to_string(interface_index)});
}

std::string advertised_port_key(std::string_view node_key, std::string_view port_subtype, std::string_view port_value) {
    return stable_key("interface", {node_key, port_subtype, port_value});
}

std::string endpoint_text(std::string_view node_key, std::string_view interface_key) {
    return stable_key("endpoint", {node_key, interface_key});
}

// Equal texts count as local too. With texts from endpoint_text the node key's length digits are
// compared before the key itself, so "endpoint|11:..." sorts before "endpoint|9:...". The order is
// only a consistent choice of side and says nothing about the devices.
bool is_local_endpoint(std::string_view a, std::string_view b) { return a.compare(b) <= 0; }

std::string default_route_edge_key(std::string_view collector_interface_key, std::string_view gateway_node_key) {
    return stable_key("default_route", {collector_interface_key, gateway_node_key});
}

std::string direct_neighbor_edge_key(std::string_view endpoint_a, std::string_view endpoint_b) {
    // Ordering the ends gives one link the same key whichever end is passed first: "a" and "b" in
    // either order yield "direct_neighbor|1:a|1:b".
    if (is_local_endpoint(endpoint_a, endpoint_b)) return stable_key("direct_neighbor", {endpoint_a, endpoint_b});
    return stable_key("direct_neighbor", {endpoint_b, endpoint_a});
}

std::string endpoint_attachment_edge_key(std::string_view switch_interface_key, std::string_view endpoint_node_key,
                                         std::optional<std::uint16_t> vlan_id) {
    // The VLAN becomes an extra part, so one endpoint seen on the same port in two VLANs has two
    // keys. VLAN 20 appends "|7:vlan:20"; without an id the part is left out altogether.
    if (vlan_id) {
        const std::string vlan = fmt::format("vlan:{}", *vlan_id);
        return stable_key("endpoint_attachment", {switch_interface_key, endpoint_node_key, vlan});
    }
    return stable_key("endpoint_attachment", {switch_interface_key, endpoint_node_key});
}

std::string routed_neighbor_edge_key(std::string_view local_interface_key, std::string_view neighbor_node_key) {
    return stable_key("routed_neighbor", {local_interface_key, neighbor_node_key});
}

std::string routed_path_edge_key(std::string_view local_key, std::string_view remote_node_key,
                                 std::string_view destination, std::uint8_t prefix_length) {
    const std::string prefix = fmt::format("{}/{}", destination, prefix_length);
    return stable_key("routed_path", {local_key, remote_node_key, prefix});
}

std::string device_display_hint(const std::optional<std::string>& display_name,
                                const std::optional<std::string>& sys_name, std::string_view mac_address) {
    if (display_name && !display_name->empty()) return *display_name;
    if (sys_name && !sys_name->empty()) return *sys_name;
    // The last resort is returned as given, even when empty.
    return std::string(mac_address);
}

// ---------------------------------------------------------------- summaries

std::string gateway_evidence_summary(std::string_view next_hop, std::string_view interface) {
    return fmt::format("{} via {}", next_hop, interface);
}

std::string lldp_evidence_summary(std::string_view chassis_id, std::string_view port_id) {
    return fmt::format("{} / {}", chassis_id, port_id);
}

std::string bridge_evidence_summary(std::string_view mac_address, std::uint32_t bridge_port) {
    return fmt::format("{} on bridge port {}", mac_address, bridge_port);
}

std::string q_bridge_evidence_summary(std::string_view mac_address, std::string_view vlan, std::uint32_t bridge_port) {
    return fmt::format("{} on VLAN {}, bridge port {}", mac_address, vlan, bridge_port);
}

std::string q_bridge_vlan_text(std::optional<std::uint16_t> vlan_id, std::string_view stored_vlan_list) {
    // A known id wins over the stored list; the result is meant as the vlan argument of
    // q_bridge_evidence_summary.
    if (vlan_id) return std::to_string(*vlan_id);
    return std::string(stored_vlan_list);
}

std::string ip_neighbor_evidence_summary(std::string_view network_address, std::string_view physical_address,
                                         std::uint32_t interface_index) {
    return fmt::format("{} at {} on ifIndex {}", network_address, physical_address, interface_index);
}

std::string ip_route_evidence_summary(std::string_view destination, std::uint8_t prefix_length,
                                      std::optional<std::string_view> next_hop) {
    return fmt::format("{}/{} via {}", destination, prefix_length, next_hop.value_or("on-link"));
}

// ---------------------------------------------------------------- edge evidence

bool evidence_listed_before(const TopologyEvidenceReference& a, const TopologyEvidenceReference& b) {
    // Each key decides only when the ones before it are equal. Identical items compare false both
    // ways, as the sort requires of its comparison.
    if (a.active != b.active) return a.active;
    if (a.last_observed_ms != b.last_observed_ms) return a.last_observed_ms > b.last_observed_ms;
    return a.evidence_id < b.evidence_id;
}

namespace {

// Declaration order is strongest first.
topology::EvidenceConfidence stronger(topology::EvidenceConfidence a, topology::EvidenceConfidence b) {
    return static_cast<std::uint8_t>(a) <= static_cast<std::uint8_t>(b) ? a : b;
}

}  // namespace

topology::EvidenceConfidence edge_confidence(std::span<const TopologyEvidenceReference> evidence) {
    // Settled over the whole span before the loop, since one active item anywhere rules out the
    // inactive ones. A stronger but inactive item then has no effect on the result.
    const bool any_active = std::ranges::any_of(evidence, &TopologyEvidenceReference::active);
    auto best = topology::EvidenceConfidence::unknown;
    for (const auto& item : evidence)
        if (item.active || !any_active) best = stronger(best, item.confidence);
    return best;
}

std::expected<EdgeEvidence, Error> edge_evidence(std::vector<TopologyEvidenceReference> evidence) {
    // Checked before the cast below, which would otherwise wrap the count silently.
    if (evidence.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(Error::invalid_record("too many topology evidence records"));
    EdgeEvidence out;
    // Taken before the list is cut: 100 items give a count of 100, 64 listed items and
    // evidence_truncated set.
    out.evidence_count = static_cast<std::uint32_t>(evidence.size());
    out.confidence = edge_confidence(evidence);
    if (!evidence.empty()) {
        // The default of 0 would win every minimum, so the search starts from the largest value.
        // With no evidence this is skipped and both times stay 0. The latest time can start from
        // its default 0 because UnixMs is unsigned.
        out.first_observed_ms = std::numeric_limits<UnixMs>::max();
        for (const auto& item : evidence) {
            out.first_observed_ms = std::min(out.first_observed_ms, item.first_observed_ms);
            out.last_observed_ms = std::max(out.last_observed_ms, item.last_observed_ms);
            out.active = out.active || item.active;
        }
    }
    // Sorting must come before the cut, so that the items dropped are the last in listing order,
    // inactive and oldest ones first to go. The source is not compared, so items from two sources
    // can tie on all keys; the stable sort then keeps their input order.
    std::ranges::stable_sort(evidence, evidence_listed_before);
    // Exactly 64 items are kept whole and not marked as truncated.
    if (evidence.size() > max_listed_evidence) {
        evidence.resize(max_listed_evidence);
        out.evidence_truncated = true;
    }
    out.evidence = std::move(evidence);
    return out;
}

std::expected<std::uint32_t, Error> evidence_count_from_database(std::int64_t stored) {
    // Accepts 0 to 4294967295. The sign is tested first, so the conversion to unsigned only sees
    // non-negative values; a negative count gives the same error as one too large.
    if (stored < 0 || static_cast<std::uint64_t>(stored) > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(Error::invalid_record("too many topology evidence records"));
    return static_cast<std::uint32_t>(stored);
}

}  // namespace corvane::records
