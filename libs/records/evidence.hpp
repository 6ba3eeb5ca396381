#pragma once
// Topology evidence records of the store: the host's default routes (gateway
// evidence), LLDP neighbours and BRIDGE-MIB forwarding entries, each with the
// inventory device it resolves to; the keyset cursor of evidence pages; and
// the resolution rules the store applies when it records them. The
// enumerations of the evidence model are the collectors' own (corvane_topology).

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/records/error.hpp"
#include "libs/topology/bridge.hpp"
#include "libs/topology/evidence.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/lldp.hpp"

namespace corvane::records {

using UnixMs = std::uint64_t;

// ---------------------------------------------------------------- gateway

enum class GatewayResolution : std::uint8_t { resolved_current, resolved_historical, unresolved, ambiguous, on_link };

struct GatewayEvidence {
    std::int64_t id = 0;
    std::uint8_t address_family = 4;
    std::string interface;
    std::string next_hop;
    std::uint32_t metric = 0;
    topology::DefaultRouteSource source = topology::DefaultRouteSource::linux_proc_ipv4;
    UnixMs first_observed_ms = 0;
    UnixMs last_observed_ms = 0;
    bool active = false;
    std::optional<std::int64_t> device_id;
    GatewayResolution resolution = GatewayResolution::unresolved;
    std::uint32_t candidate_count = 0;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::unknown;
    friend bool operator==(const GatewayEvidence&, const GatewayEvidence&) = default;
};

// "invalid gateway resolution in SQLite: {}" for anything but an exact text.
std::expected<GatewayResolution, Error> gateway_resolution_from_database(std::string_view stored);

// One recorded address of a device equal to the next hop (same family, same
// text), and whether it is that device's current address. A device may hold
// the address more than once.
struct GatewayHolder {
    std::int64_t device_id = 0;
    bool current = false;
};

// Fields 10 to 13 of a gateway record.
struct GatewayOutcome {
    std::optional<std::int64_t> device_id;
    GatewayResolution resolution = GatewayResolution::unresolved;
    std::uint32_t candidate_count = 0;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::unknown;
    friend bool operator==(const GatewayOutcome&, const GatewayOutcome&) = default;
};

// Whether the next hop is the unspecified address of its family; fails with
// "invalid default-route next hop" when it is no IPv4 or IPv6 address. The
// store checks every route of a snapshot with it before changing anything.
std::expected<bool, Error> next_hop_is_unspecified(std::string_view next_hop);

// Resolves one route's next hop against the devices holding its address. An
// unspecified next hop is on_link whatever the holders.
std::expected<GatewayOutcome, Error> resolve_gateway(std::string_view next_hop, std::span<const GatewayHolder> holders);

// ---------------------------------------------------------------- LLDP

enum class LldpRemoteResolution : std::uint8_t {
    chassis_mac,
    management_address_current,
    management_address_historical,
    ambiguous,
    unresolved,
};

// Exact texts only; the row reader reports "invalid LLDP remote resolution in
// SQLite: {}" for none.
std::optional<LldpRemoteResolution> parse_lldp_remote_resolution(std::string_view stored);

struct LldpNeighborRecord {
    std::int64_t id = 0;
    std::int64_t advertising_device_id = 0;
    std::uint32_t local_port_number = 0;
    topology::LldpIdentifierSubtype local_port_subtype = topology::LldpIdentifierSubtype::interface_name;
    std::string local_port_value;
    std::optional<std::uint32_t> local_interface_index;
    topology::LldpIdentifierSubtype remote_chassis_subtype = topology::LldpIdentifierSubtype::mac_address;
    std::string remote_chassis_value;
    topology::LldpIdentifierSubtype remote_port_subtype = topology::LldpIdentifierSubtype::interface_name;
    std::string remote_port_value;
    std::optional<std::int64_t> remote_device_id;
    LldpRemoteResolution remote_resolution = LldpRemoteResolution::unresolved;
    std::vector<topology::LldpManagementAddress> management_addresses;
    std::optional<std::string> remote_system_name;
    std::optional<std::string> remote_system_description;
    std::optional<std::string> remote_port_description;
    std::optional<std::string> capabilities_supported;
    std::optional<std::string> capabilities_enabled;
    std::string source_reference;
    UnixMs first_observed_ms = 0;
    UnixMs last_observed_ms = 0;
    bool active = false;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::strong;
    friend bool operator==(const LldpNeighborRecord&, const LldpNeighborRecord&) = default;
};

// The keyset position after the last record of an evidence page (LLDP and
// bridge forwarding pages alike).
struct EvidencePageCursor {
    UnixMs last_observed_ms = 0;
    std::int64_t id = 0;
    friend bool operator==(const EvidencePageCursor&, const EvidencePageCursor&) = default;

    // The same cursor when id is positive, else "evidence cursor must contain
    // a positive ID". last_observed_ms is not examined.
    std::expected<EvidencePageCursor, Error> validated() const;
};

struct LldpNeighborPage {
    std::vector<LldpNeighborRecord> neighbors;
    std::optional<EvidencePageCursor> next_cursor;
    friend bool operator==(const LldpNeighborPage&, const LldpNeighborPage&) = default;
};

// What the store knows when it resolves one neighbour.
struct LldpRemoteCandidates {
    // The device whose MAC address is the neighbour's chassis MAC (see
    // lldp_chassis_mac); none for other chassis subtypes.
    std::optional<std::int64_t> mac_device;
    // Devices whose current address, resp. any recorded address, equals one
    // of the neighbour's management network addresses; repeats allowed.
    std::vector<std::int64_t> current;
    std::vector<std::int64_t> historical;
};

struct LldpRemoteOutcome {
    std::optional<std::int64_t> device_id;
    LldpRemoteResolution resolution = LldpRemoteResolution::unresolved;
    friend bool operator==(const LldpRemoteOutcome&, const LldpRemoteOutcome&) = default;
};

// The chassis MAC to look up: for subtype mac_address the identifier as 17
// lower-case characters with colons (colons and hyphens anywhere, 12
// hexadecimal digits, as inventory MAC addresses are normalised); none for
// other subtypes or a value that is no MAC address.
std::optional<std::string> lldp_chassis_mac(topology::LldpIdentifierSubtype subtype, std::string_view value);

// The management addresses that count as address candidates: those that carry
// a network address, in the given order.
std::vector<std::string> lldp_candidate_addresses(std::span<const topology::LldpManagementAddress> addresses);

// Resolution of one neighbour. Address candidates count only from a complete
// walk; otherwise only the MAC match decides.
LldpRemoteOutcome resolve_lldp_remote(const LldpRemoteCandidates& candidates, bool walk_complete);

// The pair to store for a reported neighbour: a neighbour already stored keeps
// its pair unless the walk was complete.
LldpRemoteOutcome lldp_remote_for_report(const std::optional<LldpRemoteOutcome>& stored,
                                         const LldpRemoteCandidates& candidates, bool walk_complete);

// ---------------------------------------------------------------- bridge forwarding

enum class BridgeRemoteResolution : std::uint8_t { inventory_mac, advertising_device, unresolved };

// Exact texts only; the row reader reports "invalid bridge resolution in
// SQLite" for none.
std::optional<BridgeRemoteResolution> parse_bridge_remote_resolution(std::string_view stored);

struct BridgeForwardingRecord {
    std::int64_t id = 0;
    std::int64_t advertising_device_id = 0;
    std::string endpoint_mac_address;
    std::uint32_t bridge_port = 0;
    std::optional<std::uint32_t> interface_index;
    std::optional<std::int64_t> remote_device_id;
    BridgeRemoteResolution remote_resolution = BridgeRemoteResolution::unresolved;
    topology::BridgeFdbStatus fdb_status = topology::BridgeFdbStatus::learned;
    std::string source_reference;
    UnixMs first_observed_ms = 0;
    UnixMs last_observed_ms = 0;
    bool active = false;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::weak;
    topology::ConfirmationState confirmation = topology::ConfirmationState::unreviewed;
    friend bool operator==(const BridgeForwardingRecord&, const BridgeForwardingRecord&) = default;
};

struct BridgeForwardingPage {
    std::vector<BridgeForwardingRecord> entries;
    std::optional<EvidencePageCursor> next_cursor;
    friend bool operator==(const BridgeForwardingPage&, const BridgeForwardingPage&) = default;
};

struct BridgeRemoteOutcome {
    std::optional<std::int64_t> device_id;
    BridgeRemoteResolution resolution = BridgeRemoteResolution::unresolved;
    topology::EvidenceConfidence confidence = topology::EvidenceConfidence::weak;
    friend bool operator==(const BridgeRemoteOutcome&, const BridgeRemoteOutcome&) = default;
};

// mac_device: the inventory device whose MAC is the entry's endpoint MAC.
// Strong exactly when the entry maps to an interface index.
BridgeRemoteOutcome resolve_bridge_remote(std::int64_t advertising_device_id, std::optional<std::int64_t> mac_device,
                                          std::optional<std::uint32_t> interface_index);

// ---------------------------------------------------------------- paging

// The page sizes an evidence page query accepts.
inline constexpr std::array<std::uint32_t, 3> evidence_page_sizes = {25, 50, 100};

// Turns the rows of a page query (up to page_size + 1, newest first) into the
// page: drops the extra row and gives the cursor of the last row kept when
// there was one, else none.
template <class Row>
std::optional<EvidencePageCursor> finish_evidence_page(std::vector<Row>& rows, std::size_t page_size) {
    if (rows.size() <= page_size) return std::nullopt;
    rows.resize(page_size);
    if (rows.empty()) return std::nullopt;
    return EvidencePageCursor{rows.back().last_observed_ms, rows.back().id};
}

// Whether a record lies after the cursor in the page order (descending
// last_observed_ms, then id).
template <class Row>
bool after_cursor(const Row& row, const EvidencePageCursor& cursor) {
    if (row.last_observed_ms != cursor.last_observed_ms) return row.last_observed_ms < cursor.last_observed_ms;
    return row.id < cursor.id;
}

}  // namespace corvane::records

// ---------------------------------------------------------------- JSON forms

template <>
struct corvane::json::Enum<corvane::records::GatewayResolution> {
    using E = corvane::records::GatewayResolution;
    static constexpr std::array names = {
        std::pair{E::resolved_current, std::string_view{"resolved_current"}},
        std::pair{E::resolved_historical, std::string_view{"resolved_historical"}},
        std::pair{E::unresolved, std::string_view{"unresolved"}},
        std::pair{E::ambiguous, std::string_view{"ambiguous"}},
        std::pair{E::on_link, std::string_view{"on_link"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::LldpRemoteResolution> {
    using E = corvane::records::LldpRemoteResolution;
    static constexpr std::array names = {
        std::pair{E::chassis_mac, std::string_view{"chassis_mac"}},
        std::pair{E::management_address_current, std::string_view{"management_address_current"}},
        std::pair{E::management_address_historical, std::string_view{"management_address_historical"}},
        std::pair{E::ambiguous, std::string_view{"ambiguous"}},
        std::pair{E::unresolved, std::string_view{"unresolved"}},
    };
};

template <>
struct corvane::json::Enum<corvane::records::BridgeRemoteResolution> {
    using E = corvane::records::BridgeRemoteResolution;
    static constexpr std::array names = {
        std::pair{E::inventory_mac, std::string_view{"inventory_mac"}},
        std::pair{E::advertising_device, std::string_view{"advertising_device"}},
        std::pair{E::unresolved, std::string_view{"unresolved"}},
    };
};

template <>
struct corvane::json::Record<corvane::records::GatewayEvidence> {
    using R = corvane::records::GatewayEvidence;
    static constexpr std::string_view name = "GatewayEvidence";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("address_family", &R::address_family),
        field("interface", &R::interface),
        field("next_hop", &R::next_hop),
        field("metric", &R::metric),
        field("source", &R::source),
        field("first_observed_ms", &R::first_observed_ms),
        field("last_observed_ms", &R::last_observed_ms),
        field("active", &R::active),
        field("device_id", &R::device_id),
        field("resolution", &R::resolution),
        field("candidate_count", &R::candidate_count),
        field("confidence", &R::confidence),
    };
};

template <>
struct corvane::json::Record<corvane::records::LldpNeighborRecord> {
    using R = corvane::records::LldpNeighborRecord;
    static constexpr std::string_view name = "LldpNeighborRecord";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("advertising_device_id", &R::advertising_device_id),
        field("local_port_number", &R::local_port_number),
        field("local_port_subtype", &R::local_port_subtype),
        field("local_port_value", &R::local_port_value),
        field("local_interface_index", &R::local_interface_index),
        field("remote_chassis_subtype", &R::remote_chassis_subtype),
        field("remote_chassis_value", &R::remote_chassis_value),
        field("remote_port_subtype", &R::remote_port_subtype),
        field("remote_port_value", &R::remote_port_value),
        field("remote_device_id", &R::remote_device_id),
        field("remote_resolution", &R::remote_resolution),
        field("management_addresses", &R::management_addresses),
        field("remote_system_name", &R::remote_system_name),
        field("remote_system_description", &R::remote_system_description),
        field("remote_port_description", &R::remote_port_description),
        field("capabilities_supported", &R::capabilities_supported),
        field("capabilities_enabled", &R::capabilities_enabled),
        field("source_reference", &R::source_reference),
        field("first_observed_ms", &R::first_observed_ms),
        field("last_observed_ms", &R::last_observed_ms),
        field("active", &R::active),
        field("confidence", &R::confidence),
    };
};

template <>
struct corvane::json::Record<corvane::records::EvidencePageCursor> {
    using R = corvane::records::EvidencePageCursor;
    static constexpr std::string_view name = "EvidencePageCursor";
    static constexpr auto fields = Fields{
        field("last_observed_ms", &R::last_observed_ms),
        field("id", &R::id),
    };
};

template <>
struct corvane::json::Record<corvane::records::LldpNeighborPage> {
    using R = corvane::records::LldpNeighborPage;
    static constexpr std::string_view name = "LldpNeighborPage";
    static constexpr auto fields = Fields{
        field("neighbors", &R::neighbors),
        field("next_cursor", &R::next_cursor),
    };
};

template <>
struct corvane::json::Record<corvane::records::BridgeForwardingRecord> {
    using R = corvane::records::BridgeForwardingRecord;
    static constexpr std::string_view name = "BridgeForwardingRecord";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("advertising_device_id", &R::advertising_device_id),
        field("endpoint_mac_address", &R::endpoint_mac_address),
        field("bridge_port", &R::bridge_port),
        field("interface_index", &R::interface_index),
        field("remote_device_id", &R::remote_device_id),
        field("remote_resolution", &R::remote_resolution),
        field("fdb_status", &R::fdb_status),
        field("source_reference", &R::source_reference),
        field("first_observed_ms", &R::first_observed_ms),
        field("last_observed_ms", &R::last_observed_ms),
        field("active", &R::active),
        field("confidence", &R::confidence),
        field("confirmation", &R::confirmation),
    };
};

template <>
struct corvane::json::Record<corvane::records::BridgeForwardingPage> {
    using R = corvane::records::BridgeForwardingPage;
    static constexpr std::string_view name = "BridgeForwardingPage";
    static constexpr auto fields = Fields{
        field("entries", &R::entries),
        field("next_cursor", &R::next_cursor),
    };
};

// Compiled once, in codec_evidence.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::GatewayEvidence);
CORVANE_JSON_EXTERN_CODEC(corvane::records::LldpNeighborRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::EvidencePageCursor);
CORVANE_JSON_EXTERN_CODEC(corvane::records::LldpNeighborPage);
CORVANE_JSON_EXTERN_CODEC(corvane::records::BridgeForwardingRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::BridgeForwardingPage);
