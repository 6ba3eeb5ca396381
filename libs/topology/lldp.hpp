#pragma once
// LLDP profile: the LLDP-MIB tables of one device become its chassis
// identifier, its LLDP ports and one advertised-neighbour evidence per remote
// system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/topology/evidence.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/profile_table.hpp"
#include "libs/topology/values.hpp"

namespace corvane::topology {

// A decoded chassis or port identifier. Both texts are non-empty.
struct LldpIdentifier {
    LldpIdentifierSubtype subtype = LldpIdentifierSubtype::locally_assigned;
    std::string canonical_value;  // for matching and for evidence endpoints
    std::string display_value;    // for people

    bool operator==(const LldpIdentifier&) const = default;
};

// lldpRemManAddrIfSubtype 1, 2, 3.
enum class LldpManagementInterfaceSubtype : std::uint8_t { unknown, if_index, system_port_number };

std::string_view to_text(LldpManagementInterfaceSubtype v);

struct LldpManagementAddress {
    std::uint32_t address_family = 0;  // IANA address family: 1 IPv4, 2 IPv6
    std::string canonical_value;
    std::optional<std::string> network_address;
    LldpManagementInterfaceSubtype interface_subtype = LldpManagementInterfaceSubtype::unknown;
    std::int32_t interface_id = 0;
    std::optional<std::string> entity_oid;

    bool operator==(const LldpManagementAddress&) const = default;
};

struct LldpLocalPortObservation {
    std::uint32_t local_port_number = 0;
    LldpIdentifier port_identifier;
    std::optional<std::string> description;
    std::optional<std::uint32_t> resolved_interface_index;
    EvidenceConfidence resolution_confidence = EvidenceConfidence::unknown;

    bool operator==(const LldpLocalPortObservation&) const = default;
};

struct LldpNeighborObservation {
    TopologyEvidenceObservation evidence;
    std::uint32_t local_port_number = 0;
    std::uint32_t remote_index = 0;
    std::optional<std::string> remote_system_name;
    std::optional<std::string> remote_system_description;
    std::optional<std::string> remote_port_description;
    std::optional<std::string> capabilities_supported;
    std::optional<std::string> capabilities_enabled;
    std::vector<LldpManagementAddress> management_addresses;

    bool operator==(const LldpNeighborObservation&) const = default;
};

struct LldpProfileSnapshot {
    std::optional<LldpIdentifier> local_chassis_identifier;
    std::vector<LldpLocalPortObservation> local_ports;  // ascending local_port_number
    std::vector<LldpNeighborObservation> neighbors;     // ascending (time mark, local port, remote index)
    bool complete = false;

    bool operator==(const LldpProfileSnapshot&) const = default;
};

struct LldpProfileParse {
    LldpProfileSnapshot snapshot;
    std::vector<std::string> issues;
};

namespace lldp {

// The local chassis (GET), the local-port, remote and management-address
// tables (walked).
std::span<const ProfileTable> profile_tables();
// The same, split: the local chassis and ports, then the remote and
// management-address tables, whose rows lldpd indexes by when the remote
// last changed.
std::span<const ProfileTable> local_profile_tables();
std::span<const ProfileTable> remote_profile_tables();

// The chassis-ID column of the remote table, walked once more after the
// remote and management-address tables.
std::span<const ProfileTable> remote_check_tables();

// Whether a walk of the remote table found a row split across two indexes,
// its identifiers under one and its later columns (the name, the
// description) under another: the agent moved the row between the walks of
// two columns, and a walk taken again may find it whole. The parser leaves
// both halves out and calls the snapshot incomplete.
bool remote_rows_split(const ValueMap& values);

// Whether the remote table changed while `values` were walked, as the walk
// of remote_check_tables() taken after them (`check`) shows: a row gone from
// its index or holding another chassis there, or a row that appeared. A row
// gone before its later columns were walked would read as a neighbour
// without its name; a row that moved or gave its index to another
// neighbour before the management-address walk would lose its addresses or
// take another's. A walk taken again may find the table still. The parser
// leaves such rows, and their addresses, out and calls the snapshot
// incomplete.
bool remote_rows_changed(const ValueMap& values, const ValueMap& check);

// Never fails. `neighbor_limit` is the interface's lldp_neighbor_limit;
// `complete` is the collector's statement that its LLDP reads all ended
// normally; `check` is the check walk, when one was read whole.
LldpProfileParse parse_lldp_profile(const ValueMap& values, std::string_view device_mac,
                                    const std::vector<ManagedInterfaceSnapshot>& interfaces, std::size_t neighbor_limit,
                                    UnixMs observed_at_ms, bool complete, const ValueMap* check = nullptr);

}  // namespace lldp
}  // namespace corvane::topology
