#pragma once
// Address value types shared by the ARP frame code, the reply filter and the sweep.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::arp {

// IPv4 addresses are held in host byte order so that ordering is numeric.
using Ipv4Address = std::uint32_t;
using MacAddress = std::array<std::uint8_t, 6>;

struct Ipv4Network {
    Ipv4Address address = 0;  // any address of the network (the own address for a sweep)
    std::uint8_t prefix_length = 0;

    friend bool operator==(const Ipv4Network&, const Ipv4Network&) = default;
};

// Dotted decimal, e.g. "198.51.100.7".
std::string format_ipv4(Ipv4Address address);
// Six two-digit lower-case hexadecimal groups joined by ':'.
std::string format_mac(const MacAddress& mac);
// Strict dotted-quad reader (four decimal octets, nothing else).
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
// Six hexadecimal pairs separated by ':' (either case).
std::optional<MacAddress> parse_mac(std::string_view text);

}  // namespace corvane::arp
