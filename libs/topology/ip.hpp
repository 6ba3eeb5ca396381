#pragma once
// IP profile: the IP-MIB neighbour table and the IP-FORWARD-MIB route table
// of one router or layer-3 switch.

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

enum class IpNeighborType : std::uint8_t { dynamic, static_ };
enum class IpNeighborState : std::uint8_t { reachable, stale, delay, probe, unknown, incomplete };
enum class IpRouteType : std::uint8_t { local, remote };

std::string_view to_text(IpNeighborType v);
std::string_view to_text(IpNeighborState v);
std::string_view to_text(IpRouteType v);

struct IpNeighborEntry {
    std::uint32_t interface_index = 0;
    std::string network_address;
    std::string physical_address;
    IpNeighborType neighbor_type = IpNeighborType::dynamic;
    IpNeighborState state = IpNeighborState::unknown;
    std::string source_reference;  // "ipNetToPhysicalTable.{index}"

    bool operator==(const IpNeighborEntry&) const = default;
};

struct IpRouteEntry {
    std::string destination;
    std::uint8_t prefix_length = 0;
    std::optional<std::string> next_hop;
    std::optional<std::uint32_t> interface_index;
    IpRouteType route_type = IpRouteType::remote;
    std::uint32_t protocol = 0;
    std::optional<std::int32_t> metric;
    std::string source_reference;  // "inetCidrRouteTable.{index}"

    bool operator==(const IpRouteEntry&) const = default;
};

struct IpProfileSnapshot {
    std::vector<IpNeighborEntry> neighbors;
    std::vector<IpRouteEntry> routes;
    bool neighbors_complete = false;
    bool routes_complete = false;

    bool operator==(const IpProfileSnapshot&) const = default;
};

struct IpProfileParse {
    IpProfileSnapshot snapshot;
    std::vector<std::string> issues;
};

namespace ip {

// The neighbour table (limited by ip_neighbor_limit) and the route table
// (limited by ip_route_limit), both walked.
std::span<const ProfileTable> profile_tables();

// Never fails. Limits of 0 give 1, above 16,384 give 16,384.
IpProfileParse parse_ip_profile(const ValueMap& values, std::size_t neighbor_limit, std::size_t route_limit,
                                bool neighbors_walked, bool routes_walked);

}  // namespace ip
}  // namespace corvane::topology
