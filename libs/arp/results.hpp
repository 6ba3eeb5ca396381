#pragma once
// Turning the replies of one sweep into its discoveries.

#include <chrono>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "libs/arp/addresses.hpp"
#include "libs/arp/frame.hpp"

namespace corvane::arp {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ReceivedReply {
    ArpReply reply;
    SteadyTime received_at;
};

struct DiscoveredHost {
    Ipv4Address address = 0;
    MacAddress mac{};
    std::uint64_t rtt_ms = 0;

    friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

// One host per address in ascending numeric order. Replies are taken in arrival
// order and the last one for an address decides its MAC and time. The round trip is
// counted from the address's send time in whole milliseconds, never below zero, and
// is 0 when the address has no send time (not probed, or its probe failed).
std::vector<DiscoveredHost> collate_replies(std::span<const ReceivedReply> replies,
                                            const std::unordered_map<Ipv4Address, SteadyTime>& send_times);

}  // namespace corvane::arp
