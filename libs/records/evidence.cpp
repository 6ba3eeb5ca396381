/*
 * Decides which inventory device a piece of topology evidence points to: a default route's next
 * hop, an LLDP neighbour or a bridge forwarding entry. The functions keep no state and look
 * nothing up; the caller passes in the matching device ids and gets back an outcome. For LLDP,
 * lldp_chassis_mac and lldp_candidate_addresses extract what to look up, and the ids found then go
 * to resolve_lldp_remote, directly or through lldp_remote_for_report. Conflicting candidates give
 * ambiguous without a device id.
 */
#include "libs/records/evidence.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>

#include "libs/topology/address.hpp"
#include "libs/sys/expected.hpp"
#include "libs/topology/normalization.hpp"

namespace corvane::records {

// ---------------------------------------------------------------- gateway

std::expected<GatewayResolution, Error> gateway_resolution_from_database(std::string_view stored) {
    if (auto r = json::enum_from_text<GatewayResolution>(stored)) return *r;
    return std::unexpected(Error::stored_value("gateway resolution", stored));
}

std::expected<bool, Error> next_hop_is_unspecified(std::string_view next_hop) {
    if (auto v4 = topology::address::parse_ipv4(next_hop))
        return std::ranges::all_of(*v4, [](std::uint8_t b) { return b == 0; });
    if (auto v6 = topology::address::parse_ipv6(next_hop))
        return std::ranges::all_of(*v6, [](std::uint8_t b) { return b == 0; });
    return std::unexpected(Error::invalid_record("invalid default-route next hop"));
}

std::expected<GatewayOutcome, Error> resolve_gateway(std::string_view next_hop,
                                                     std::span<const GatewayHolder> holders) {
    // A next hop that does not parse returns its error here, before the holders are looked at.
    CORVANE_TRY(const bool unspecified, next_hop_is_unspecified(next_hop));
    if (unspecified)
        return GatewayOutcome{std::nullopt, GatewayResolution::on_link, 0, topology::EvidenceConfidence::unknown};

    // Device id -> holds the address as its current one.
    std::map<std::int64_t, bool> devices;
    // Merges repeated holders of one device, so (7, false) and (7, true) count as one device that
    // is current. operator[] starts a new id at false.
    for (const auto& h : holders) devices[h.device_id] = devices[h.device_id] || h.current;

    if (devices.empty())
        return GatewayOutcome{std::nullopt, GatewayResolution::unresolved, 0, topology::EvidenceConfidence::unknown};
    if (devices.size() == 1) {
        const auto& [id, current] = *devices.begin();
        if (current)
            return GatewayOutcome{id, GatewayResolution::resolved_current, 1, topology::EvidenceConfidence::strong};
        return GatewayOutcome{id, GatewayResolution::resolved_historical, 1, topology::EvidenceConfidence::weak};
    }
    // Clamped so that the count cannot wrap when narrowed to 32 bits.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(devices.size(), std::numeric_limits<std::uint32_t>::max()));
    return GatewayOutcome{std::nullopt, GatewayResolution::ambiguous, count, topology::EvidenceConfidence::unknown};
}

// ---------------------------------------------------------------- LLDP

std::optional<LldpRemoteResolution> parse_lldp_remote_resolution(std::string_view stored) {
    return json::enum_from_text<LldpRemoteResolution>(stored);
}

std::expected<EvidencePageCursor, Error> EvidencePageCursor::validated() const {
    if (id <= 0) return std::unexpected(Error::invalid_record("evidence cursor must contain a positive ID"));
    return *this;
}

namespace {

std::set<std::int64_t> distinct(const std::vector<std::int64_t>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

std::optional<std::string> lldp_chassis_mac(topology::LldpIdentifierSubtype subtype, std::string_view value) {
    if (subtype != topology::LldpIdentifierSubtype::mac_address) return std::nullopt;
    // The same normalisation as the inventory's MAC keys, so that a chassis
    // MAC matches whatever separators it was written with.
    auto mac = topology::normalization::normalize_mac(value);
    // A malformed MAC gives none, not an error, so the neighbour can still be resolved by its
    // management addresses.
    if (!mac) return std::nullopt;
    return std::move(*mac);
}

std::vector<std::string> lldp_candidate_addresses(std::span<const topology::LldpManagementAddress> addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses)
        if (a.network_address) out.push_back(*a.network_address);
    return out;
}

LldpRemoteOutcome resolve_lldp_remote(const LldpRemoteCandidates& candidates, bool walk_complete) {
    // An incomplete walk leaves both sets empty, since a lone candidate may only look unique while
    // other addresses are unread. The sets also collapse repeats: {5, 5} is one device.
    const std::set<std::int64_t> current = walk_complete ? distinct(candidates.current) : std::set<std::int64_t>{};
    const std::set<std::int64_t> historical =
        walk_complete ? distinct(candidates.historical) : std::set<std::int64_t>{};

    // Historical addresses are not consulted in this branch. With MAC device 5, current {5} or {}
    // gives chassis_mac, while {5, 8} gives ambiguous.
    if (candidates.mac_device) {
        // A current address of another device contradicts the MAC match.
        for (std::int64_t id : current)
            if (id != *candidates.mac_device) return {std::nullopt, LldpRemoteResolution::ambiguous};
        return {candidates.mac_device, LldpRemoteResolution::chassis_mac};
    }
    // Current addresses outrank historical ones: current {5} with historical {5, 8} still resolves
    // to 5.
    if (current.size() == 1) return {*current.begin(), LldpRemoteResolution::management_address_current};
    if (current.size() > 1) return {std::nullopt, LldpRemoteResolution::ambiguous};
    if (historical.size() == 1) return {*historical.begin(), LldpRemoteResolution::management_address_historical};
    if (historical.size() > 1) return {std::nullopt, LldpRemoteResolution::ambiguous};
    return {std::nullopt, LldpRemoteResolution::unresolved};
}

LldpRemoteOutcome lldp_remote_for_report(const std::optional<LldpRemoteOutcome>& stored,
                                         const LldpRemoteCandidates& candidates, bool walk_complete) {
    // Without this, a partial walk would decide from the MAC alone and could replace a stored
    // address match with unresolved.
    if (stored && !walk_complete) return *stored;
    return resolve_lldp_remote(candidates, walk_complete);
}

// ---------------------------------------------------------------- bridge forwarding

std::optional<BridgeRemoteResolution> parse_bridge_remote_resolution(std::string_view stored) {
    return json::enum_from_text<BridgeRemoteResolution>(stored);
}

BridgeRemoteOutcome resolve_bridge_remote(std::int64_t advertising_device_id, std::optional<std::int64_t> mac_device,
                                          std::optional<std::uint32_t> interface_index) {
    BridgeRemoteOutcome out;
    // Confidence depends on the interface index alone, so an entry with an index is strong even
    // when its MAC matches no device.
    out.confidence = interface_index ? topology::EvidenceConfidence::strong : topology::EvidenceConfidence::weak;
    if (!mac_device) {
        out.resolution = BridgeRemoteResolution::unresolved;
    } else {
        out.device_id = mac_device;
        // Both cases set device_id; the resolution tells the advertising device's own MAC from
        // that of another inventory device.
        out.resolution = *mac_device == advertising_device_id ? BridgeRemoteResolution::advertising_device
                                                              : BridgeRemoteResolution::inventory_mac;
    }
    return out;
}

}  // namespace corvane::records
