#pragma once
// The vocabulary of topology evidence: kinds and sources, confidence and review
// state, the two endpoints of an observation with their validation, and the
// kernel default-route observation. Plain values and pure functions.
//
// The enumerations travel in JSON and in the store as their snake_case texts
// (to_text / parse_*); their JSON field tables are in libs/topology/json.hpp.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/topology/error.hpp"

namespace corvane::topology {

using UnixMs = std::uint64_t;

enum class EvidenceKind : std::uint8_t {
    default_gateway,
    advertised_neighbor,
    mac_forwarding,
    vlan_forwarding,
    ip_neighbor,
};

enum class EvidenceSource : std::uint8_t {
    linux_default_route,
    lldp_mib,
    bridge_mib,
    q_bridge_mib,
    ip_mib,
};

// Strongest first.
enum class EvidenceConfidence : std::uint8_t { strong, weak, unknown };

enum class ConfirmationState : std::uint8_t { unreviewed, confirmed, rejected };

enum class LldpIdentifierSubtype : std::uint8_t {
    chassis_component,
    interface_alias,
    port_component,
    mac_address,
    network_address,
    interface_name,
    agent_circuit_id,
    locally_assigned,
};

enum class DefaultRouteSource : std::uint8_t { linux_proc_ipv4, linux_proc_ipv6 };

std::string_view to_text(EvidenceKind v);
std::string_view to_text(EvidenceSource v);
std::string_view to_text(EvidenceConfidence v);
std::string_view to_text(ConfirmationState v);
std::string_view to_text(LldpIdentifierSubtype v);
std::string_view to_text(DefaultRouteSource v);

// Exact, case-sensitive matches of the texts above; anything else gives none
// (the caller names the stored text in its own error).
std::optional<EvidenceConfidence> parse_evidence_confidence(std::string_view text);
std::optional<ConfirmationState> parse_confirmation_state(std::string_view text);
std::optional<LldpIdentifierSubtype> parse_lldp_identifier_subtype(std::string_view text);
std::optional<DefaultRouteSource> parse_default_route_source(std::string_view text);

// The one source that serves each kind.
EvidenceSource allowed_source(EvidenceKind kind);

// LLDP-MIB LldpChassisIdSubtype / LldpPortIdSubtype numbers (1 to 7).
std::optional<LldpIdentifierSubtype> chassis_id_subtype_from_number(std::uint32_t n);
std::optional<LldpIdentifierSubtype> port_id_subtype_from_number(std::uint32_t n);

// One side of an evidence observation: a node (device, LLDP chassis, MAC or
// network address) and optionally a port on it.
struct TopologyEndpoint {
    std::optional<std::int64_t> device_id{};
    std::optional<LldpIdentifierSubtype> chassis_id_subtype{};
    std::optional<std::string> chassis_id{};
    std::optional<LldpIdentifierSubtype> port_id_subtype{};
    std::optional<std::string> port_id{};
    std::optional<std::uint32_t> interface_index{};
    std::optional<std::string> mac_address{};
    std::optional<std::string> network_address{};

    // The normalised endpoint (texts trimmed, MAC and network address in
    // canonical form) or the message of the first rule broken.
    std::expected<TopologyEndpoint, TopologyError> validated() const;

    bool operator==(const TopologyEndpoint&) const = default;
};

struct TopologyEvidenceObservation {
    EvidenceKind kind = EvidenceKind::advertised_neighbor;
    EvidenceSource source = EvidenceSource::lldp_mib;
    TopologyEndpoint local;
    TopologyEndpoint remote;
    std::optional<std::uint16_t> vlan_id;
    std::optional<std::string> source_reference;
    UnixMs observed_at_ms = 0;

    // The normalised observation, endpoints included, or the first message.
    std::expected<TopologyEvidenceObservation, TopologyError> validated() const;

    bool operator==(const TopologyEvidenceObservation&) const = default;
};

// One default route of the host. Ordered field by field, so a std::set of
// them is the host's route snapshot.
struct DefaultRouteObservation {
    std::uint8_t address_family = 4;
    std::string interface;
    std::string next_hop;
    std::uint32_t metric = 0;
    DefaultRouteSource source = DefaultRouteSource::linux_proc_ipv4;

    auto operator<=>(const DefaultRouteObservation&) const = default;
    bool operator==(const DefaultRouteObservation&) const = default;
};

}  // namespace corvane::topology
