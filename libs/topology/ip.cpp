#include "libs/topology/ip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "libs/topology/address.hpp"
#include "libs/topology/bridge.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology {

std::string_view to_text(IpNeighborType v) { return json::enum_text(v); }
std::string_view to_text(IpNeighborState v) { return json::enum_text(v); }
std::string_view to_text(IpRouteType v) { return json::enum_text(v); }

namespace ip {
namespace {

constexpr std::array<std::string_view, 3> neighbor_columns = {
    "1.3.6.1.2.1.4.35.1.4",  // ipNetToPhysicalPhysAddress
    "1.3.6.1.2.1.4.35.1.6",  // ipNetToPhysicalType
    "1.3.6.1.2.1.4.35.1.7",  // ipNetToPhysicalState
};
constexpr std::array<std::string_view, 4> route_columns = {
    "1.3.6.1.2.1.4.24.7.1.7",   // inetCidrRouteIfIndex
    "1.3.6.1.2.1.4.24.7.1.8",   // inetCidrRouteType
    "1.3.6.1.2.1.4.24.7.1.9",   // inetCidrRouteProto
    "1.3.6.1.2.1.4.24.7.1.12",  // inetCidrRouteMetric1
};

struct NeighborRow {
    std::optional<BridgeValue> physical_address;
    std::optional<std::uint32_t> type;
    std::optional<std::uint32_t> state;
};

struct RouteRow {
    std::optional<std::uint32_t> interface_index;
    std::optional<std::uint32_t> type;
    std::optional<std::uint32_t> protocol;
    std::optional<std::int32_t> metric;
};

std::size_t clamp_limit(std::size_t limit) { return std::clamp<std::size_t>(limit, 1, 16384); }

}  // namespace

std::optional<std::string> parse_inet_address(const std::vector<std::uint32_t>& numbers, std::size_t& position) {
    if (position >= numbers.size() || numbers.size() - position < 2) return std::nullopt;
    const std::uint32_t type = numbers[position];
    const std::uint32_t length = numbers[position + 1];
    const std::size_t start = position + 2;
    if (numbers.size() - start < length) return std::nullopt;
    Octets octets;
    for (std::size_t i = 0; i < length; ++i) {
        if (numbers[start + i] > 255) return std::nullopt;
        octets.push_back(static_cast<std::uint8_t>(numbers[start + i]));
    }
    position = start + length;
    if (type == 1 && length == 4) {
        address::Ipv4 a{};
        std::copy(octets.begin(), octets.end(), a.begin());
        return address::ipv4_text(a);
    }
    if (type == 2 && length == 16) {
        address::Ipv6 a{};
        std::copy(octets.begin(), octets.end(), a.begin());
        return address::ipv6_text(a);
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::string>> parse_neighbor_index(std::string_view index) {
    auto numbers = text::dotted_u32s(index);
    if (!numbers || numbers->empty() || (*numbers)[0] == 0) return std::nullopt;
    std::size_t position = 1;
    auto address = parse_inet_address(*numbers, position);
    if (!address || position != numbers->size()) return std::nullopt;
    return std::pair{(*numbers)[0], std::move(*address)};
}

std::optional<std::tuple<std::string, std::uint8_t, std::optional<std::string>>> parse_route_index(
    std::string_view index) {
    auto numbers = text::dotted_u32s(index);
    if (!numbers) return std::nullopt;
    const auto& n = *numbers;
    std::size_t position = 0;
    auto destination = parse_inet_address(n, position);
    if (!destination) return std::nullopt;
    if (position >= n.size() || n[position] > 255) return std::nullopt;
    const auto prefix = static_cast<std::uint8_t>(n[position++]);
    if (position >= n.size()) return std::nullopt;
    const std::uint32_t policy_length = n[position++];
    if (n.size() - position < policy_length) return std::nullopt;
    position += policy_length;
    std::optional<std::string> next_hop;
    if (n.size() - position >= 2 && n[position] == 0 && n[position + 1] == 0) {
        if (n.size() - position != 2) return std::nullopt;
    } else {
        next_hop = parse_inet_address(n, position);
        if (!next_hop || position != n.size()) return std::nullopt;
    }
    const bool v6 = destination->find(':') != std::string::npos;
    if (prefix > (v6 ? 128 : 32)) return std::nullopt;
    return std::tuple{std::move(*destination), prefix, std::move(next_hop)};
}

IpProfileParse parse_ip_profile(const ValueMap& values, std::size_t neighbor_limit, std::size_t route_limit,
                                bool neighbors_walked, bool routes_walked) {
    IpProfileParse result;
    auto& snapshot = result.snapshot;
    auto& issues = result.issues;
    snapshot.neighbors_complete = neighbors_walked;
    snapshot.routes_complete = routes_walked;
    const std::size_t n_limit = clamp_limit(neighbor_limit);
    const std::size_t r_limit = clamp_limit(route_limit);

    std::map<std::string, NeighborRow> neighbors;
    for (const auto& [key, value] : values) {
        auto cell = text::match_column(key, neighbor_columns);
        if (!cell) continue;
        const std::string_view index = cell->index;
        if (!parse_neighbor_index(index)) {
            issues.push_back(fmt::format("IP-MIB neighbor index is invalid: {}", key));
            snapshot.neighbors_complete = false;
            continue;
        }
        auto it = neighbors.find(std::string(index));
        if (it == neighbors.end()) {
            if (neighbors.size() >= n_limit) {
                snapshot.neighbors_complete = false;
                continue;
            }
            it = neighbors.emplace(std::string(index), NeighborRow{}).first;
        }
        auto& row = it->second;
        switch (cell->column) {
            case 0: row.physical_address = value; break;
            case 1: row.type = text::parse_u32(text::trim(value.text)); break;
            case 2: row.state = text::parse_u32(text::trim(value.text)); break;
        }
    }
    for (const auto& [index, row] : neighbors) {
        auto [if_index, address] = *parse_neighbor_index(index);
        if (!row.physical_address || !row.type || !row.state) {
            snapshot.neighbors_complete = false;
            continue;
        }
        IpNeighborType type;
        switch (*row.type) {
            case 1:
            case 2:
            case 5: continue;  // other, invalid, local
            case 3: type = IpNeighborType::dynamic; break;
            case 4: type = IpNeighborType::static_; break;
            default: snapshot.neighbors_complete = false; continue;
        }
        IpNeighborState state;
        switch (*row.state) {
            case 5:
            case 7: continue;  // invalid, incomplete
            case 1: state = IpNeighborState::reachable; break;
            case 2: state = IpNeighborState::stale; break;
            case 3: state = IpNeighborState::delay; break;
            case 4: state = IpNeighborState::probe; break;
            case 6: state = IpNeighborState::unknown; break;
            default: snapshot.neighbors_complete = false; continue;
        }
        std::string physical;
        if (row.physical_address->octets && row.physical_address->octets->size() == 6) {
            physical = text::hex_octets(*row.physical_address->octets);
        } else if (auto mac = normalization::normalize_mac(row.physical_address->text)) {
            physical = std::move(*mac);
        } else {
            continue;
        }
        snapshot.neighbors.push_back(IpNeighborEntry{if_index, std::move(address), std::move(physical), type, state,
                                                     fmt::format("ipNetToPhysicalTable.{}", index)});
    }

    std::map<std::string, RouteRow> routes;
    for (const auto& [key, value] : values) {
        auto cell = text::match_column(key, route_columns);
        if (!cell) continue;
        const std::string_view index = cell->index;
        if (!parse_route_index(index)) {
            issues.push_back(fmt::format("IP-FORWARD-MIB route index is invalid: {}", key));
            snapshot.routes_complete = false;
            continue;
        }
        auto it = routes.find(std::string(index));
        if (it == routes.end()) {
            if (routes.size() >= r_limit) {
                snapshot.routes_complete = false;
                continue;
            }
            it = routes.emplace(std::string(index), RouteRow{}).first;
        }
        auto& row = it->second;
        std::string_view t = text::trim(value.text);
        switch (cell->column) {
            case 0: row.interface_index = text::parse_u32(t); break;
            case 1: row.type = text::parse_u32(t); break;
            case 2: row.protocol = text::parse_u32(t); break;
            case 3: row.metric = text::parse_i32(t); break;
        }
    }
    for (const auto& [index, row] : routes) {
        auto [destination, prefix, next_hop] = *parse_route_index(index);
        if (destination == "::1" || (destination.find(':') == std::string::npos && destination.starts_with("127.")))
            continue;
        if (!row.type || !row.protocol) {
            snapshot.routes_complete = false;
            continue;
        }
        IpRouteType type;
        switch (*row.type) {
            case 1:
            case 2:
            case 5: continue;  // other, reject, blackhole
            case 3: type = IpRouteType::local; break;
            case 4: type = IpRouteType::remote; break;
            default: snapshot.routes_complete = false; continue;
        }
        if (next_hop && (*next_hop == "0.0.0.0" || *next_hop == "::")) next_hop.reset();
        IpRouteEntry entry;
        entry.destination = std::move(destination);
        entry.prefix_length = prefix;
        entry.next_hop = std::move(next_hop);
        if (row.interface_index && *row.interface_index != 0) entry.interface_index = row.interface_index;
        entry.route_type = type;
        entry.protocol = *row.protocol;
        if (row.metric && *row.metric >= 0) entry.metric = row.metric;
        entry.source_reference = fmt::format("inetCidrRouteTable.{}", index);
        snapshot.routes.push_back(std::move(entry));
    }
    return result;
}

}  // namespace ip
}  // namespace corvane::topology
