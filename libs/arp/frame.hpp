#pragma once
// ARP over Ethernet: the request we send and the replies we read. Pure byte work,
// no sockets here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "libs/arp/addresses.hpp"

namespace corvane::arp {

inline constexpr std::size_t arp_frame_length = 42;
using ArpRequestFrame = std::array<std::uint8_t, arp_frame_length>;

// Broadcast "who has target" request from own_mac/own_address.
ArpRequestFrame build_arp_request(const MacAddress& own_mac, Ipv4Address own_address, Ipv4Address target);

struct ArpReply {
    Ipv4Address sender_address = 0;
    MacAddress sender_mac{};

    friend bool operator==(const ArpReply&, const ArpReply&) = default;
};

// An ARP reply addressed to own_address, or nothing. Only the EtherType, the length,
// the operation and the target protocol address are checked: hardware and protocol
// types, lengths and the Ethernet destination are not, so that replies from sloppy
// stacks still count.
std::optional<ArpReply> parse_arp_reply(std::span<const std::uint8_t> frame, Ipv4Address own_address);

}  // namespace corvane::arp
