#pragma once
// BRIDGE-MIB profile: bridge port to interface index, and the unicast MACs
// the switch learned on each bridge port. The helpers are shared with the
// Q-bridge parser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/topology/profile_table.hpp"
#include "libs/topology/values.hpp"

namespace corvane::topology {

struct BridgePortMapping {
    std::uint32_t bridge_port = 0;
    std::uint32_t interface_index = 0;

    bool operator==(const BridgePortMapping&) const = default;
};

enum class BridgeFdbStatus : std::uint8_t { learned, management };

std::string_view to_text(BridgeFdbStatus v);
// "learned" or "management" exactly; anything else gives none.
std::optional<BridgeFdbStatus> parse_bridge_fdb_status(std::string_view text);

struct BridgeForwardingEntry {
    std::string mac_address;
    std::uint32_t bridge_port = 0;
    std::optional<std::uint32_t> interface_index;
    BridgeFdbStatus status = BridgeFdbStatus::learned;
    std::string source_reference;  // "dot1dTpFdbTable.{index}"

    bool operator==(const BridgeForwardingEntry&) const = default;
};

struct BridgeProfileSnapshot {
    std::vector<BridgePortMapping> ports;  // ascending bridge_port, at most 1,024
    std::vector<BridgeForwardingEntry> forwarding_entries;
    bool complete = false;

    bool operator==(const BridgeProfileSnapshot&) const = default;
};

struct BridgeProfileParse {
    BridgeProfileSnapshot snapshot;
    std::vector<std::string> issues;
};

namespace bridge {

inline constexpr std::size_t port_mapping_limit = 1024;
inline constexpr std::size_t max_forwarding_limit = 16384;

// dot1dBasePortIfIndex, which the Q-bridge profile reads too.
inline constexpr std::string_view port_if_index_column = "1.3.6.1.2.1.17.1.4.1.2";

// The port mapping and the forwarding table, both walked.
std::span<const ProfileTable> profile_tables();

// Never fails. `limit` is the interface's bridge_forwarding_limit (0 gives 1,
// above 16,384 gives 16,384); `walks_complete` is the collector's statement
// that every walk ended normally and uncut.
BridgeProfileParse parse_bridge_profile(const ValueMap& values, std::size_t limit, bool walks_complete);

}  // namespace bridge
}  // namespace corvane::topology
