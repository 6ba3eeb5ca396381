#pragma once
// What each profile parser reads from an agent, and how: the parsers match
// their columns from these tables and the SNMP collector reads exactly what
// they list, so a column cannot be added on one side only.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::topology {

// An interface's configured row limits, as the tables' walks use them.
struct ProfileLimits {
    std::uint64_t managed_interfaces = 0;
    std::uint64_t lldp_neighbors = 0;
    std::uint64_t bridge_forwarding = 0;
    std::uint64_t ip_neighbors = 0;
    std::uint64_t ip_routes = 0;
};

// Scalars are read with GET, columns with a bounded walk.
enum class ReadKind : std::uint8_t { get, walk };

// One group of OIDs read together and reported under one label.
struct ProfileTable {
    ReadKind read = ReadKind::walk;
    std::span<const std::string_view> oids;
    // Walks: the row limit of each walk.
    std::uint64_t (*row_limit)(const ProfileLimits&) = nullptr;
    // A failed read's issue is "{label} GET {oid}: {error}" or
    // "{label} WALK {oid}: {error}".
    std::string_view label;
    // A cut walk's issue is "{cut_subject} {oid} exceeded the {limit}-row
    // limit", without the OID when `cut_names_column` is false.
    std::string_view cut_subject;
    bool cut_names_column = true;
};

}  // namespace corvane::topology
