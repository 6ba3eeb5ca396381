#pragma once
// Q-BRIDGE-MIB profile: unicast MACs learned per filtering database and
// bridge port, with the VLANs that use each filtering database.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/topology/bridge.hpp"
#include "libs/topology/profile_table.hpp"
#include "libs/topology/values.hpp"

namespace corvane::topology {

struct VlanForwardingEntry {
    std::string mac_address;
    std::uint32_t filtering_database_id = 0;
    std::vector<std::uint16_t> vlan_ids;  // ascending, each once
    std::uint32_t bridge_port = 0;
    std::optional<std::uint32_t> interface_index;
    BridgeFdbStatus status = BridgeFdbStatus::learned;
    std::string source_reference;  // "dot1qTpFdbTable.{index}"

    bool operator==(const VlanForwardingEntry&) const = default;
};

struct QBridgeProfileSnapshot {
    std::vector<VlanForwardingEntry> forwarding_entries;
    bool complete = false;

    bool operator==(const QBridgeProfileSnapshot&) const = default;
};

struct QBridgeProfileParse {
    QBridgeProfileSnapshot snapshot;
    std::vector<std::string> issues;
};

namespace qbridge {

// The bridge port mapping, the VLAN-to-database table and the forwarding
// table, all walked.
std::span<const ProfileTable> profile_tables();

// Never fails. `ports` is what the bridge parser gave for the same map.
QBridgeProfileParse parse_qbridge_profile(const ValueMap& values, const std::vector<BridgePortMapping>& ports,
                                          std::size_t limit, bool walks_complete);

}  // namespace qbridge
}  // namespace corvane::topology
