#pragma once
// Which received frames become discoveries.

#include <cstdint>
#include <optional>
#include <span>

#include "libs/arp/addresses.hpp"
#include "libs/arp/frame.hpp"

namespace corvane::arp {

// Whether a reply from this sender is believed. A forged reply from elsewhere would
// otherwise get an outside address polled with the interface's SNMP community, so
// only senders inside the swept subnet count, and not its network or broadcast
// address. A /31 or /32 has neither (point-to-point), so all its addresses count.
bool sender_in_subnet(const Ipv4Network& network, Ipv4Address sender);

// An ARP reply to the own address (network.address) from a believable sender.
std::optional<ArpReply> accept_reply(std::span<const std::uint8_t> frame, const Ipv4Network& own_network);

}  // namespace corvane::arp
