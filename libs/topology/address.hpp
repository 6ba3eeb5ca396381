#pragma once
// Canonical IP address texts: dotted decimal for IPv4; for IPv6 the RFC 5952
// form (lower-case hexadecimal, leading zeros dropped, the longest run of two
// or more zero groups, the first of equal runs, as "::"), with a dotted
// tail only for IPv4-mapped addresses. glibc's inet_ntop writes other forms
// (it also dots IPv4-compatible addresses), so these are our own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::topology::address {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

std::string ipv4_text(const Ipv4& a);
std::string ipv6_text(const Ipv6& a);

// Dotted decimal: four parts 0 to 255, no leading zeros.
std::optional<Ipv4> parse_ipv4(std::string_view s);
// RFC 4291 text; a trailing dotted IPv4 part is allowed; no zone, brackets
// or prefix length.
std::optional<Ipv6> parse_ipv6(std::string_view s);

// The canonical text of an IPv4 or IPv6 address text, or none.
std::optional<std::string> canonical_ip_text(std::string_view s);

}  // namespace corvane::topology::address
