#pragma once
// The host's default routes, read from the kernel's route tables. The
// gateways of these routes are where the topology graph starts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/topology/evidence.hpp"

namespace corvane::topology {

inline constexpr std::string_view linux_ipv4_routes = "/proc/net/route";
inline constexpr std::string_view linux_ipv6_routes = "/proc/net/ipv6_route";

// An unsigned 32-bit hexadecimal field ("+" allowed in front, no "0x");
// "invalid {label} on row {row}" otherwise.
std::expected<std::uint32_t, std::string> parse_hex_u32(std::string_view field, std::string_view label,
                                                        std::size_t row);

// The up default routes of both files, sorted with duplicates removed. A
// missing IPv6 file means no IPv6 routes; any other fault is the error text.
std::expected<std::vector<DefaultRouteObservation>, std::string> read_linux_default_routes(
    const std::filesystem::path& ipv4_file = linux_ipv4_routes,
    const std::filesystem::path& ipv6_file = linux_ipv6_routes);

// The same over file contents already read; no IPv6 text means none.
std::expected<std::vector<DefaultRouteObservation>, std::string> parse_linux_default_routes(
    std::string_view ipv4_text, const std::string* ipv6_text);

}  // namespace corvane::topology
