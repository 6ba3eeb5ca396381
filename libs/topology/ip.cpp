/*
 * Turns the values walked from the IP neighbour and route tables into typed entries.
 * parse_ip_profile seeds one completeness flag per table and runs the two parsers, which share an
 * issue list. Each parser gathers cells into rows keyed by the index text, then decodes that index
 * again for the addresses it holds. A row that is understood but unwanted is skipped quietly,
 * while a missing required cell or an unlisted code also clears the table's flag, so a caller can
 * tell a filtered table from a damaged one.
 */
#include "libs/topology/ip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "libs/topology/address.hpp"
#include "libs/topology/detail.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology {

std::string_view to_text(IpNeighborType v) { return json::enum_text(v); }
std::string_view to_text(IpNeighborState v) { return json::enum_text(v); }
std::string_view to_text(IpRouteType v) { return json::enum_text(v); }

namespace ip {
namespace {

// Order matters: the position in this array is the column number that the switch in
// parse_neighbors acts on, so 0 is the physical address. Move an entry and its case must move too.
constexpr std::array<std::string_view, 3> neighbor_columns = {
    "1.3.6.1.2.1.4.35.1.4",  // ipNetToPhysicalPhysAddress
    "1.3.6.1.2.1.4.35.1.6",  // ipNetToPhysicalType
    "1.3.6.1.2.1.4.35.1.7",  // ipNetToPhysicalState
};
// The same contract holds for parse_routes, whose cases 0 to 3 follow this order.
constexpr std::array<std::string_view, 4> route_columns = {
    "1.3.6.1.2.1.4.24.7.1.7",   // inetCidrRouteIfIndex
    "1.3.6.1.2.1.4.24.7.1.8",   // inetCidrRouteType
    "1.3.6.1.2.1.4.24.7.1.9",   // inetCidrRouteProto
    "1.3.6.1.2.1.4.24.7.1.12",  // inetCidrRouteMetric1
};

// Each limit is a function of ProfileLimits, so the table itself stays constant while the limit
// can differ from run to run.
constexpr std::array<ProfileTable, 2> tables = {{
    {ReadKind::walk, neighbor_columns, [](const ProfileLimits& l) { return l.ip_neighbors; }, "IP-MIB",
     "IP-MIB neighbor column", true},
    {ReadKind::walk, route_columns, [](const ProfileLimits& l) { return l.ip_routes; }, "IP-FORWARD-MIB",
     "IP-FORWARD-MIB route column", true},
}};

// An empty field means the cell did not arrive or, for the two numbers, did not parse. The address
// keeps the whole WalkValue because either its octets or its text may be needed.
struct NeighborRow {
    std::optional<WalkValue> physical_address;
    std::optional<std::uint32_t> type;
    std::optional<std::uint32_t> state;
};

// The metric is signed, unlike the other cells, so that a negative value can be read and then
// dropped.
struct RouteRow {
    std::optional<std::uint32_t> interface_index;
    std::optional<std::uint32_t> type;
    std::optional<std::uint32_t> protocol;
    std::optional<std::int32_t> metric;
};

std::size_t clamp_limit(std::size_t limit) { return std::clamp<std::size_t>(limit, 1, 16384); }

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const ProfileTable> profile_tables() { return tables; }

std::optional<std::string> parse_inet_address(const std::vector<std::uint32_t>& numbers, std::size_t& position) {
    // The first test keeps the unsigned subtraction from wrapping when position is past the end.
    if (position >= numbers.size() || numbers.size() - position < 2) return std::nullopt;
    const std::uint32_t type = numbers[position];
    const std::uint32_t length = numbers[position + 1];
    const std::size_t start = position + 2;
    // Checked before the loop, so a huge claimed length ends here and no octet is read out of
    // bounds.
    if (numbers.size() - start < length) return std::nullopt;
    Octets octets;
    for (std::size_t i = 0; i < length; ++i) {
        // Index numbers are 32 bits wide; without this test the cast would turn 256 into 0.
        if (numbers[start + i] > 255) return std::nullopt;
        octets.push_back(static_cast<std::uint8_t>(numbers[start + i]));
    }
    position = start + length;
    // Type and length must agree. Other address types, such as the zoned forms, fall through to
    // none.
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
    // This bound only protects the cast, which would turn 300 into 44. The true limit depends on
    // the address family and is tested at the end.
    if (position >= n.size() || n[position] > 255) return std::nullopt;
    const auto prefix = static_cast<std::uint8_t>(n[position++]);
    if (position >= n.size()) return std::nullopt;
    const std::uint32_t policy_length = n[position++];
    if (n.size() - position < policy_length) return std::nullopt;
    position += policy_length;
    std::optional<std::string> next_hop;
    // Type 0 with length 0 is an address left unspecified, so the route has no next hop. The pair
    // must be the last thing in the index.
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

namespace {

// The neighbour rows; `complete` starts as the walks' statement.
std::vector<IpNeighborEntry> parse_neighbors(const ValueMap& values, std::size_t limit,
                                             std::vector<std::string>& issues, bool& complete) {
    // A reached limit is only marked, never reported.
    const GatherRules rules{neighbor_columns, clamp_limit(limit), {}, true};
    // The key check runs the same parser that the loop below dereferences without a test; the two
    // must stay the same.
    auto rows = gather_rows<std::string, NeighborRow>(
        values, rules, issues, complete,
        index_text_key([](std::string_view index) { return parse_neighbor_index(index).has_value(); },
                       "IP-MIB neighbor index is invalid"),
        [](const std::string&, NeighborRow& row, std::size_t column, const WalkValue& value) {
            switch (column) {
                case 0: row.physical_address = value; break;
                case 1: row.type = text::parse_u32(text::trim(value.text)); break;
                case 2: row.state = text::parse_u32(text::trim(value.text)); break;
            }
        });

    std::vector<IpNeighborEntry> neighbors;
    for (const auto& [index, row] : rows) {
        auto [if_index, address] = *parse_neighbor_index(index);
        // One missing cell drops the row, and the flag tells the caller that the list has a gap.
        if (!row.physical_address || !row.type || !row.state) {
            complete = false;
            continue;
        }
        IpNeighborType type;
        // Here continue leaves the switch and moves on to the next row. The codes named in the
        // first group are expected and leave the flag alone; only an unlisted code clears it.
        switch (*row.type) {
            case 1:
            case 2:
            case 5: continue;  // other, invalid, local
            case 3: type = IpNeighborType::dynamic; break;
            case 4: type = IpNeighborType::static_; break;
            default: complete = false; continue;
        }
        IpNeighborState state;
        // Code 6 is the device's own "unknown" and is kept, unlike a code this switch does not
        // list.
        switch (*row.state) {
            case 5:
            case 7: continue;  // invalid, incomplete
            case 1: state = IpNeighborState::reachable; break;
            case 2: state = IpNeighborState::stale; break;
            case 3: state = IpNeighborState::delay; break;
            case 4: state = IpNeighborState::probe; break;
            case 6: state = IpNeighborState::unknown; break;
            default: complete = false; continue;
        }
        std::string physical;
        // Six raw octets are preferred; otherwise the text is tried as a MAC. An address that is
        // neither is skipped without clearing the flag.
        if (row.physical_address->octets && row.physical_address->octets->size() == 6) {
            physical = text::hex_octets(*row.physical_address->octets);
        } else if (auto mac = normalization::normalize_mac(row.physical_address->text)) {
            physical = std::move(*mac);
        } else {
            continue;
        }
        neighbors.push_back(IpNeighborEntry{if_index, std::move(address), std::move(physical), type, state,
                                            fmt::format("ipNetToPhysicalTable.{}", index)});
    }
    return neighbors;
}

// The route rows; `complete` starts as the walks' statement.
std::vector<IpRouteEntry> parse_routes(const ValueMap& values, std::size_t limit, std::vector<std::string>& issues,
                                       bool& complete) {
    const GatherRules rules{route_columns, clamp_limit(limit), {}, true};
    auto rows = gather_rows<std::string, RouteRow>(
        values, rules, issues, complete,
        index_text_key([](std::string_view index) { return parse_route_index(index).has_value(); },
                       "IP-FORWARD-MIB route index is invalid"),
        [](const std::string&, RouteRow& row, std::size_t column, const WalkValue& value) {
            std::string_view t = text::trim(value.text);
            switch (column) {
                case 0: row.interface_index = text::parse_u32(t); break;
                case 1: row.type = text::parse_u32(t); break;
                case 2: row.protocol = text::parse_u32(t); break;
                case 3: row.metric = text::parse_i32(t); break;
            }
        });

    std::vector<IpRouteEntry> routes;
    for (const auto& [index, row] : rows) {
        auto [destination, prefix, next_hop] = *parse_route_index(index);
        // Loopback destinations go first, so a loopback row with missing cells does not mark the
        // table incomplete.
        if (destination == "::1" || (destination.find(':') == std::string::npos && destination.starts_with("127.")))
            continue;
        // Only type and protocol are required; a missing interface or metric just leaves that
        // field empty.
        if (!row.type || !row.protocol) {
            complete = false;
            continue;
        }
        IpRouteType type;
        switch (*row.type) {
            case 1:
            case 2:
            case 5: continue;  // other, reject, blackhole
            case 3: type = IpRouteType::local; break;
            case 4: type = IpRouteType::remote; break;
            default: complete = false; continue;
        }
        // An all-zero next hop means the same as the unspecified form in the index, so both end up
        // as no next hop.
        if (next_hop && (*next_hop == "0.0.0.0" || *next_hop == "::")) next_hop.reset();
        IpRouteEntry entry;
        entry.destination = std::move(destination);
        entry.prefix_length = prefix;
        entry.next_hop = std::move(next_hop);
        // Interface 0 names no interface and is left empty.
        if (row.interface_index && *row.interface_index != 0) entry.interface_index = row.interface_index;
        entry.route_type = type;
        entry.protocol = *row.protocol;
        // The MIB uses -1 for an unused metric; zero is a real metric and is kept.
        if (row.metric && *row.metric >= 0) entry.metric = row.metric;
        entry.source_reference = fmt::format("inetCidrRouteTable.{}", index);
        routes.push_back(std::move(entry));
    }
    return routes;
}

}  // namespace

// A table that was not walked starts as incomplete, yet its values are still parsed. The parsers
// take the flags by reference, and their own code only ever clears them.
IpProfileParse parse_ip_profile(const ValueMap& values, std::size_t neighbor_limit, std::size_t route_limit,
                                bool neighbors_walked, bool routes_walked) {
    IpProfileParse result;
    auto& snapshot = result.snapshot;
    snapshot.neighbors_complete = neighbors_walked;
    snapshot.routes_complete = routes_walked;
    snapshot.neighbors = parse_neighbors(values, neighbor_limit, result.issues, snapshot.neighbors_complete);
    snapshot.routes = parse_routes(values, route_limit, result.issues, snapshot.routes_complete);
    return result;
}

}  // namespace ip
}  // namespace corvane::topology
