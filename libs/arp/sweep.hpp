#pragma once
// One ARP sweep of an interface's subnet: requests spread over the send window,
// replies gathered by a listener thread until listen_grace after the later of
// the send window's end and the last request.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/arp/addresses.hpp"
#include "libs/arp/error.hpp"
#include "libs/arp/packet_channel.hpp"
#include "libs/arp/results.hpp"

namespace corvane::arp {

struct SweepTiming {
    std::chrono::milliseconds send_window{1000};
    std::chrono::milliseconds listen_grace{500};
};

struct SendFailure {
    Ipv4Address target = 0;
    std::string message;  // the rendered collection error
};

struct SweepResult {
    std::vector<DiscoveredHost> hosts;       // ascending address order
    std::vector<SendFailure> send_failures;  // in the order they happened
};

// Sweeps the first IPv4 network of the interface named exactly `interface_name` in
// the calling thread's network namespace. Needs the raw-network capability.
std::expected<SweepResult, ArpError> sweep_interface(const std::string& interface_name, const SweepTiming& timing);

// Builds the request for `target` and sends it once.
std::expected<void, ArpError> send_arp_packet(const PacketChannel& channel, const MacAddress& own_mac,
                                              Ipv4Address own_address, Ipv4Address target);

}  // namespace corvane::arp
