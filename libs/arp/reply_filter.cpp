/*
 * Decides which frames count as discoveries: a frame must parse as a reply to the own address and
 * its sender must then pass the subnet test.
 */
#include "libs/arp/reply_filter.hpp"

#include "libs/arp/subnet.hpp"

namespace corvane::arp {

bool sender_in_subnet(const Ipv4Network& network, Ipv4Address sender) {
    const std::uint32_t mask = netmask(network.prefix_length);
    const Ipv4Address base = network.address & mask;
    if ((sender & mask) != base) return false;
    if (network.prefix_length >= 31) return true;
    return sender != base && sender != (base | ~mask);
}

std::optional<ArpReply> accept_reply(std::span<const std::uint8_t> frame, const Ipv4Network& own_network) {
    auto reply = parse_arp_reply(frame, own_network.address);
    if (!reply || !sender_in_subnet(own_network, reply->sender_address)) return std::nullopt;
    return reply;
}

}  // namespace corvane::arp
