/*
 * Turns the evidence enumerations into their texts and back, maps LLDP subtype numbers, and checks
 * and normalises observations. The text functions rest on the Enum tables in json.hpp, so writing
 * and parsing share one list. TopologyEvidenceObservation::validated() first checks source and
 * VLAN against the kind, then has each TopologyEndpoint validate itself, and compares the two once
 * both are in normal form. Validation works on a copy and stops at the first broken rule, so the
 * object it is called on stays unchanged.
 */
#include "libs/topology/evidence.hpp"

#include "libs/sys/expected.hpp"
#include "libs/topology/address.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology {

std::string_view to_text(EvidenceKind v) { return json::enum_text(v); }
std::string_view to_text(EvidenceSource v) { return json::enum_text(v); }
std::string_view to_text(EvidenceConfidence v) { return json::enum_text(v); }
std::string_view to_text(ConfirmationState v) { return json::enum_text(v); }
std::string_view to_text(LldpIdentifierSubtype v) { return json::enum_text(v); }
std::string_view to_text(DefaultRouteSource v) { return json::enum_text(v); }

std::optional<EvidenceConfidence> parse_evidence_confidence(std::string_view text) {
    return json::enum_from_text<EvidenceConfidence>(text);
}
std::optional<ConfirmationState> parse_confirmation_state(std::string_view text) {
    return json::enum_from_text<ConfirmationState>(text);
}
std::optional<LldpIdentifierSubtype> parse_lldp_identifier_subtype(std::string_view text) {
    return json::enum_from_text<LldpIdentifierSubtype>(text);
}
std::optional<DefaultRouteSource> parse_default_route_source(std::string_view text) {
    return json::enum_from_text<DefaultRouteSource>(text);
}

// The pairing is one to one: no two kinds share a source. The switch has no default, so compiler
// switch warnings can point at a kind added without a case.
EvidenceSource allowed_source(EvidenceKind kind) {
    switch (kind) {
        case EvidenceKind::default_gateway: return EvidenceSource::linux_default_route;
        case EvidenceKind::advertised_neighbor: return EvidenceSource::lldp_mib;
        case EvidenceKind::mac_forwarding: return EvidenceSource::bridge_mib;
        case EvidenceKind::vlan_forwarding: return EvidenceSource::q_bridge_mib;
        case EvidenceKind::ip_neighbor: return EvidenceSource::ip_mib;
    }
    // Reached only by a value outside the enumerators, such as a bad cast.
    return EvidenceSource::lldp_mib;
}

// Chassis and port numbers are separate scales: 4 is a MAC address here but a network address in
// port_id_subtype_from_number. Zero and numbers above 7 give none.
std::optional<LldpIdentifierSubtype> chassis_id_subtype_from_number(std::uint32_t n) {
    using S = LldpIdentifierSubtype;
    switch (n) {
        case 1: return S::chassis_component;
        case 2: return S::interface_alias;
        case 3: return S::port_component;
        case 4: return S::mac_address;
        case 5: return S::network_address;
        case 6: return S::interface_name;
        case 7: return S::locally_assigned;
        default: return std::nullopt;
    }
}

// The names from interface_alias to interface_name sit one lower than on the chassis scale, and 6
// is agent_circuit_id, which a chassis cannot have.
std::optional<LldpIdentifierSubtype> port_id_subtype_from_number(std::uint32_t n) {
    using S = LldpIdentifierSubtype;
    switch (n) {
        case 1: return S::interface_alias;
        case 2: return S::port_component;
        case 3: return S::mac_address;
        case 4: return S::network_address;
        case 5: return S::interface_name;
        case 6: return S::agent_circuit_id;
        case 7: return S::locally_assigned;
        default: return std::nullopt;
    }
}

namespace {

using text::view;

}  // namespace

std::expected<TopologyEndpoint, TopologyError> TopologyEndpoint::validated() const {
    TopologyEndpoint out = *this;
    if (out.device_id && *out.device_id < 1)
        return std::unexpected(TopologyError::invalid_endpoint("topology endpoint device ID must be positive"));
    // Reads the original text and writes to the copy. The subtype checks below test the copy, so
    // they judge what normalisation left.
    CORVANE_TRY(out.chassis_id, normalization::normalize_text(view(chassis_id), "topology chassis ID", 255));
    CORVANE_TRY(out.port_id, normalization::normalize_text(view(port_id), "topology port ID", 255));
    // The rule runs one way: an ID without a subtype passes.
    if (!out.chassis_id && out.chassis_id_subtype)
        return std::unexpected(TopologyError::invalid_endpoint("topology chassis subtype requires a chassis ID"));
    if (!out.port_id && out.port_id_subtype)
        return std::unexpected(TopologyError::invalid_endpoint("topology port subtype requires a port ID"));
    if (out.mac_address) {
        CORVANE_TRY(out.mac_address, normalization::normalize_mac(*out.mac_address));
    }
    if (out.network_address) {
        auto canonical = address::canonical_ip_text(text::trim(*out.network_address));
        if (!canonical)
            return std::unexpected(TopologyError::invalid_endpoint("topology endpoint network address is invalid"));
        out.network_address = std::move(*canonical);
    }
    // A port ID or interface index does not count as identity, since it only says where on a node.
    // An endpoint with nothing but interface_index 3 is refused.
    if (!out.device_id && !out.chassis_id && !out.mac_address && !out.network_address)
        return std::unexpected(
            TopologyError::invalid_endpoint("topology endpoint requires at least one node identity"));
    return out;
}

std::expected<TopologyEvidenceObservation, TopologyError> TopologyEvidenceObservation::validated() const {
    if (source != allowed_source(kind))
        return std::unexpected(
            TopologyError::invalid_evidence("topology evidence source does not support its evidence kind"));
    if (vlan_id) {
        // Range comes before kind, so VLAN 5000 on MAC forwarding evidence reports the range. VLAN
        // forwarding evidence without a VLAN ID passes.
        if (*vlan_id < 1 || *vlan_id > 4094)
            return std::unexpected(TopologyError::invalid_evidence("topology VLAN ID must be between 1 and 4094"));
        if (kind != EvidenceKind::vlan_forwarding)
            return std::unexpected(
                TopologyError::invalid_evidence("only VLAN forwarding evidence may carry a VLAN ID"));
    }
    TopologyEvidenceObservation out = *this;
    CORVANE_TRY(out.local, local.validated());
    CORVANE_TRY(out.remote, remote.validated());
    // Compared after normalisation, so two spellings of one address cannot pass as two ends. Every
    // field counts: two different ports of device 7 are still distinct.
    if (out.local == out.remote)
        return std::unexpected(TopologyError::invalid_evidence("topology evidence endpoints must be distinct"));
    CORVANE_TRY(out.source_reference,
                normalization::normalize_text(view(source_reference), "topology source reference", 512));
    return out;
}

}  // namespace corvane::topology
