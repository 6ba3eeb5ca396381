#pragma once
// Which clients count as one.
//
// Where all clients share a bounded table kept for long (the sessions before
// sign-in, the sign-in throttle), an IPv4 address counts on its own and an
// IPv6 address together with the rest of its /64 (peer_group): a host is
// commonly handed a whole /64 and may send from any address in it, so
// counting addresses would let one host pass for millions.
//
// The console's engine has its own model of a client, an address within its
// prefixes (web/http/clients.hpp).
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d, an IPv4 client on an IPv6
// socket) is its IPv4 address either way; as a /64 it would join every such
// client.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

struct PeerGroup {
    // IPv4: the address in the first four bytes; IPv6: the /64 in the first
    // eight. The rest is zero.
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    friend bool operator==(const PeerGroup&, const PeerGroup&) = default;
};

// The group of an address, from its bytes in network order.
[[nodiscard]] PeerGroup peer_group(const std::array<unsigned char, 16>& v6);
[[nodiscard]] PeerGroup peer_group(const std::array<unsigned char, 4>& v4);
// From an address as a connection reports it ("198.51.100.7", "2001:db8::7",
// "fe80::1%2"); none when the text is no IP address.
[[nodiscard]] std::optional<PeerGroup> peer_group(std::string_view address);

// One text per key: "198.51.100.7", "2001:db8:0:1::/64".
[[nodiscard]] std::string to_string(const PeerGroup& group);

}  // namespace corvane::web
