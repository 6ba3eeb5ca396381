#pragma once
// Which clients count as one.
//
// Where all clients share a bounded table kept for long (the sessions before
// sign-in, the sign-in throttle), an IPv4 address counts on its own and an
// IPv6 address together with the rest of its /64 (peer_group): a host is
// commonly handed a whole /64 and may send from any address in it, so
// counting addresses would let one host pass for millions.
//
// The console's engine counts each address on its own (peer_address): on a
// LAN one /64 is the whole segment, and a neighbour's conduct must not cost
// every other user of it. There the /64 (segment_of) has a bound of its own
// beside its addresses' shares (web/http/shares.hpp).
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
    // eight, or with `whole` the whole address. The rest is zero.
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    bool whole = false;  // IPv6 only: one address, not its /64
    friend bool operator==(const PeerGroup&, const PeerGroup&) = default;
};

// The group of an address, from its bytes in network order.
[[nodiscard]] PeerGroup peer_group(const std::array<unsigned char, 16>& v6);
[[nodiscard]] PeerGroup peer_group(const std::array<unsigned char, 4>& v4);
// From an address as a connection reports it ("198.51.100.7", "2001:db8::7",
// "fe80::1%2"); none when the text is no IP address.
[[nodiscard]] std::optional<PeerGroup> peer_group(std::string_view address);

// The key of one whole address (an IPv4 address is its group).
[[nodiscard]] PeerGroup peer_address(const std::array<unsigned char, 16>& v6);
[[nodiscard]] PeerGroup peer_address(const std::array<unsigned char, 4>& v4);
[[nodiscard]] std::optional<PeerGroup> peer_address(std::string_view address);

// The /64 of a whole IPv6 address; an IPv4 address or a /64 is its own.
[[nodiscard]] PeerGroup segment_of(const PeerGroup& key);
// Whether the key is one address of a /64 that may hold others (its
// segment is not itself).
[[nodiscard]] inline bool in_segment(const PeerGroup& key) { return key.v6 && key.whole; }

// One text per key: "198.51.100.7", "2001:db8:0:1::9", "2001:db8:0:1::/64".
[[nodiscard]] std::string to_string(const PeerGroup& group);

}  // namespace corvane::web
