/*
 * Reduces the replies of a sweep to one host per address, joining them with the send times by
 * sender address.
 */
#include "libs/arp/results.hpp"

#include <map>

namespace corvane::arp {

std::vector<DiscoveredHost> collate_replies(std::span<const ReceivedReply> replies,
                                            const std::unordered_map<Ipv4Address, SteadyTime>& send_times) {
    std::map<Ipv4Address, DiscoveredHost> by_address;
    for (const ReceivedReply& received : replies) {
        const Ipv4Address address = received.reply.sender_address;
        std::uint64_t rtt_ms = 0;
        // A reply can be stamped before the sender has noted its send time; the comparison keeps
        // that difference from going negative and wrapping in the unsigned result.
        if (auto sent = send_times.find(address); sent != send_times.end() && received.received_at > sent->second) {
            rtt_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(received.received_at - sent->second).count());
        }
        // Overwrites an earlier reply, while the map keeps the addresses sorted.
        by_address[address] = DiscoveredHost{address, received.reply.sender_mac, rtt_ms};
    }
    std::vector<DiscoveredHost> hosts;
    hosts.reserve(by_address.size());
    for (auto& [address, host] : by_address) hosts.push_back(host);
    return hosts;
}

}  // namespace corvane::arp
