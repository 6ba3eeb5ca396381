#pragma once
// The topology projection as clients see it: nodes, interfaces and edges with
// their stable keys, the references from an edge to the evidence behind it,
// and the graph answer. Ids are only valid until the store's next rebuild;
// stable keys are what a client recognises an element by across rebuilds.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/records/error.hpp"
#include "libs/topology/evidence.hpp"
#include "libs/topology/json.hpp"

namespace corvane::records {

using UnixMs = std::uint64_t;

enum class TopologyNodeKind : std::uint8_t { collector, device, advertised };

enum class TopologyInterfaceKind : std::uint8_t { collector_interface, managed_interface, advertised_port };

enum class TopologyEdgeKind : std::uint8_t {
    default_route,
    direct_neighbor,
    endpoint_attachment,
    routed_neighbor,
    routed_path,
};

// The evidence families behind edges. JSON writes the snake_case texts; the
// store writes "qbridge" for q_bridge (see evidence_source_stored_text).
enum class TopologyEvidenceSourceKind : std::uint8_t { gateway, lldp, bridge, q_bridge, ip_neighbor, ip_route };

struct TopologyNodeRecord {
    std::int64_t id = 0;
    std::string stable_key;
    TopologyNodeKind kind = TopologyNodeKind::device;
    std::optional<std::int64_t> device_id;
    std::optional<std::string> identity_subtype;
    std::optional<std::string> identity_value;
    std::optional<std::string> display_hint;
    UnixMs first_observed_ms = 0;
    UnixMs last_observed_ms = 0;
    bool active = false;
    friend bool operator==(const TopologyNodeRecord&, const TopologyNodeRecord&) = default;
};

struct TopologyInterfaceRecord {
    std::int64_t id = 0;
    std::int64_t node_id = 0;
    std::string stable_key;
    TopologyInterfaceKind kind = TopologyInterfaceKind::managed_interface;
    std::optional<std::uint32_t> interface_index;
    std::optional<std::string> port_subtype;
    std::optional<std::string> port_value;
    std::optional<std::string> name;
    std::optional<std::string> description;
    UnixMs first_observed_ms = 0;
    UnixMs last_observed_ms = 0;
    bool active = false;
    friend bool operator==(const TopologyInterfaceRecord&, const TopologyInterfaceRecord&) = default;
};

struct TopologyEvidenceReference {
    TopologyEvidenceSourceKind source = TopologyEvidenceSourceKind::gateway;
    std::int64_t evidence_id = 0;
    bool active = false;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::unknown;
    UnixMs first_observed_ms = 0;
    UnixMs last_observed_ms = 0;
    // Left out of the JSON object when absent.
    std::optional<std::string> summary;
    friend bool operator==(const TopologyEvidenceReference&, const TopologyEvidenceReference&) = default;
};

struct TopologyEdgeRecord {
    std::int64_t id = 0;
    std::string stable_key;
    TopologyEdgeKind kind = TopologyEdgeKind::default_route;
    std::int64_t local_node_id = 0;
    std::optional<std::int64_t> local_interface_id;
    std::int64_t remote_node_id = 0;
    std::optional<std::int64_t> remote_interface_id;
    std::optional<std::uint16_t> vlan_id;
    UnixMs first_observed_ms = 0;
    UnixMs last_observed_ms = 0;
    bool active = false;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::unknown;
    topology::ConfirmationState confirmation = topology::ConfirmationState::unreviewed;
    std::uint32_t evidence_count = 0;
    bool evidence_truncated = false;
    std::vector<TopologyEvidenceReference> evidence;
    friend bool operator==(const TopologyEdgeRecord&, const TopologyEdgeRecord&) = default;
};

struct TopologyGraph {
    std::vector<TopologyNodeRecord> nodes;
    std::vector<TopologyInterfaceRecord> interfaces;
    std::vector<TopologyEdgeRecord> edges;
    friend bool operator==(const TopologyGraph&, const TopologyGraph&) = default;
};

// ---------------------------------------------------------------- stored texts

// Exact, case-sensitive; anything else gives none and the row reader names
// the column in its own error.
std::optional<TopologyNodeKind> parse_topology_node_kind(std::string_view stored);
std::optional<TopologyInterfaceKind> parse_topology_interface_kind(std::string_view stored);
std::optional<TopologyEdgeKind> parse_topology_edge_kind(std::string_view stored);

// The stored form of an evidence family: the JSON text except "qbridge" for
// q_bridge; "q_bridge" is not a stored form.
std::string_view evidence_source_stored_text(TopologyEvidenceSourceKind source);
std::optional<TopologyEvidenceSourceKind> parse_evidence_source_stored(std::string_view stored);

// ---------------------------------------------------------------- stable keys

// The fixed key and label of the collector node.
inline constexpr std::string_view collector_node_key = "collector:local";
inline constexpr std::string_view collector_display_hint = "Corvane collector";

// The kind text, then per part "|", the part's byte length in decimal, ":"
// and the part. Parts carry their length, so a key stays unambiguous whatever
// bytes the parts hold.
std::string stable_key(std::string_view kind, std::initializer_list<std::string_view> parts);

std::string device_node_key(std::int64_t device_id);
std::string advertised_node_key(std::string_view identity_subtype, std::string_view identity_value);

std::string collector_interface_key(std::string_view interface_name);
std::string managed_interface_key(std::string_view node_key, std::uint32_t interface_index);
std::string advertised_port_key(std::string_view node_key, std::string_view port_subtype, std::string_view port_value);

// One end of a direct LLDP link: a node's key and its interface's key.
std::string endpoint_text(std::string_view node_key, std::string_view interface_key);

// Whether the end with endpoint text `a` is the local end of the link to the
// end with text `b`: the byte-wise smaller text is local (a proper prefix is
// the smaller).
bool is_local_endpoint(std::string_view a, std::string_view b);

std::string default_route_edge_key(std::string_view collector_interface_key, std::string_view gateway_node_key);
// The two endpoint texts in either order; the smaller goes first.
std::string direct_neighbor_edge_key(std::string_view endpoint_a, std::string_view endpoint_b);
// vlan_id only for an entry learned from Q-BRIDGE-MIB.
std::string endpoint_attachment_edge_key(std::string_view switch_interface_key, std::string_view endpoint_node_key,
                                         std::optional<std::uint16_t> vlan_id);
std::string routed_neighbor_edge_key(std::string_view local_interface_key, std::string_view neighbor_node_key);
// local_key: the local interface's key, or the local device node's key when
// the route names no interface.
std::string routed_path_edge_key(std::string_view local_key, std::string_view remote_node_key,
                                 std::string_view destination, std::uint8_t prefix_length);

// The label of a device node: display name, else SNMP system name, else MAC
// address; empty texts count as absent.
std::string device_display_hint(const std::optional<std::string>& display_name,
                                const std::optional<std::string>& sys_name, std::string_view mac_address);

// ---------------------------------------------------------------- evidence summaries

std::string gateway_evidence_summary(std::string_view next_hop, std::string_view interface);
std::string lldp_evidence_summary(std::string_view chassis_id, std::string_view port_id);
std::string bridge_evidence_summary(std::string_view mac_address, std::uint32_t bridge_port);
// vlan: the VLAN id in decimal or, for an entry that names no single VLAN, its
// stored VLAN list (see q_bridge_vlan_text).
std::string q_bridge_evidence_summary(std::string_view mac_address, std::string_view vlan, std::uint32_t bridge_port);
std::string q_bridge_vlan_text(std::optional<std::uint16_t> vlan_id, std::string_view stored_vlan_list);
std::string ip_neighbor_evidence_summary(std::string_view network_address, std::string_view physical_address,
                                         std::uint32_t interface_index);
// A route without a next hop reads "on-link".
std::string ip_route_evidence_summary(std::string_view destination, std::uint8_t prefix_length,
                                      std::optional<std::string_view> next_hop);

// ---------------------------------------------------------------- edge evidence

inline constexpr std::size_t max_listed_evidence = 64;

// The listing order of an edge's evidence: active first, newest last
// observation first, lowest evidence id first.
bool evidence_listed_before(const TopologyEvidenceReference& a, const TopologyEvidenceReference& b);

// The strongest confidence among the active items, or among all items when
// none is active; unknown for no items.
topology::EvidenceConfidence edge_confidence(std::span<const TopologyEvidenceReference> evidence);

// What an edge takes from its evidence.
struct EdgeEvidence {
    UnixMs first_observed_ms = 0;  // earliest first observation
    UnixMs last_observed_ms = 0;   // latest last observation
    bool active = false;           // any item active
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::unknown;
    std::uint32_t evidence_count = 0;
    bool evidence_truncated = false;
    std::vector<TopologyEvidenceReference> evidence;  // the first 64 in listing order
    friend bool operator==(const EdgeEvidence&, const EdgeEvidence&) = default;
};

// Fails with "too many topology evidence records" beyond the u32 count.
std::expected<EdgeEvidence, Error> edge_evidence(std::vector<TopologyEvidenceReference> evidence);

// The stored evidence count of an edge as the record's u32.
std::expected<std::uint32_t, Error> evidence_count_from_database(std::int64_t stored);

}  // namespace corvane::records

// ---------------------------------------------------------------- JSON forms

template <>
struct corvane::json::Enum<corvane::records::TopologyNodeKind> {
    using E = corvane::records::TopologyNodeKind;
    static constexpr std::array names = {
        std::pair{E::collector, std::string_view{"collector"}},
        std::pair{E::device, std::string_view{"device"}},
        std::pair{E::advertised, std::string_view{"advertised"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::TopologyInterfaceKind> {
    using E = corvane::records::TopologyInterfaceKind;
    static constexpr std::array names = {
        std::pair{E::collector_interface, std::string_view{"collector_interface"}},
        std::pair{E::managed_interface, std::string_view{"managed_interface"}},
        std::pair{E::advertised_port, std::string_view{"advertised_port"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::TopologyEdgeKind> {
    using E = corvane::records::TopologyEdgeKind;
    static constexpr std::array names = {
        std::pair{E::default_route, std::string_view{"default_route"}},
        std::pair{E::direct_neighbor, std::string_view{"direct_neighbor"}},
        std::pair{E::endpoint_attachment, std::string_view{"endpoint_attachment"}},
        std::pair{E::routed_neighbor, std::string_view{"routed_neighbor"}},
        std::pair{E::routed_path, std::string_view{"routed_path"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::TopologyEvidenceSourceKind> {
    using E = corvane::records::TopologyEvidenceSourceKind;
    static constexpr std::array names = {
        std::pair{E::gateway, std::string_view{"gateway"}},
        std::pair{E::lldp, std::string_view{"lldp"}},
        std::pair{E::bridge, std::string_view{"bridge"}},
        std::pair{E::q_bridge, std::string_view{"q_bridge"}},
        std::pair{E::ip_neighbor, std::string_view{"ip_neighbor"}},
        std::pair{E::ip_route, std::string_view{"ip_route"}},
    };
};

template <>
struct corvane::json::Record<corvane::records::TopologyNodeRecord> {
    using R = corvane::records::TopologyNodeRecord;
    static constexpr std::string_view name = "TopologyNodeRecord";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("stable_key", &R::stable_key),
        field("kind", &R::kind),
        field("device_id", &R::device_id),
        field("identity_subtype", &R::identity_subtype),
        field("identity_value", &R::identity_value),
        field("display_hint", &R::display_hint),
        field("first_observed_ms", &R::first_observed_ms),
        field("last_observed_ms", &R::last_observed_ms),
        field("active", &R::active),
    };
};

template <>
struct corvane::json::Record<corvane::records::TopologyInterfaceRecord> {
    using R = corvane::records::TopologyInterfaceRecord;
    static constexpr std::string_view name = "TopologyInterfaceRecord";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("node_id", &R::node_id),
        field("stable_key", &R::stable_key),
        field("kind", &R::kind),
        field("interface_index", &R::interface_index),
        field("port_subtype", &R::port_subtype),
        field("port_value", &R::port_value),
        field("name", &R::name),
        field("description", &R::description),
        field("first_observed_ms", &R::first_observed_ms),
        field("last_observed_ms", &R::last_observed_ms),
        field("active", &R::active),
    };
};

template <>
struct corvane::json::Record<corvane::records::TopologyEvidenceReference> {
    using R = corvane::records::TopologyEvidenceReference;
    static constexpr std::string_view name = "TopologyEvidenceReference";
    static constexpr auto fields = Fields{
        field("source", &R::source),
        field("evidence_id", &R::evidence_id),
        field("active", &R::active),
        field("confidence", &R::confidence),
        field("first_observed_ms", &R::first_observed_ms),
        field("last_observed_ms", &R::last_observed_ms),
        field("summary", &R::summary).omit_when_none(),
    };
};

template <>
struct corvane::json::Record<corvane::records::TopologyEdgeRecord> {
    using R = corvane::records::TopologyEdgeRecord;
    static constexpr std::string_view name = "TopologyEdgeRecord";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("stable_key", &R::stable_key),
        field("kind", &R::kind),
        field("local_node_id", &R::local_node_id),
        field("local_interface_id", &R::local_interface_id),
        field("remote_node_id", &R::remote_node_id),
        field("remote_interface_id", &R::remote_interface_id),
        field("vlan_id", &R::vlan_id),
        field("first_observed_ms", &R::first_observed_ms),
        field("last_observed_ms", &R::last_observed_ms),
        field("active", &R::active),
        field("confidence", &R::confidence),
        field("confirmation", &R::confirmation),
        field("evidence_count", &R::evidence_count),
        field("evidence_truncated", &R::evidence_truncated),
        field("evidence", &R::evidence),
    };
};

template <>
struct corvane::json::Record<corvane::records::TopologyGraph> {
    using R = corvane::records::TopologyGraph;
    static constexpr std::string_view name = "TopologyGraph";
    static constexpr auto fields = Fields{
        field("nodes", &R::nodes),
        field("interfaces", &R::interfaces),
        field("edges", &R::edges),
    };
};

// Compiled once, in codec_topology.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::TopologyNodeRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::TopologyInterfaceRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::TopologyEvidenceReference);
CORVANE_JSON_EXTERN_CODEC(corvane::records::TopologyEdgeRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::TopologyGraph);
