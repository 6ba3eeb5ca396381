#pragma once
// What one sweep covers: the host addresses of a subnet and the spacing of the
// probes.

#include <chrono>
#include <cstdint>
#include <ranges>

#include "libs/arp/addresses.hpp"

namespace corvane::arp {

// Mask of a prefix length: /0 is 0, /32 all ones.
std::uint32_t netmask(std::uint8_t prefix_length);

// 2^(32 - prefix) in unsigned 32-bit arithmetic: a /0 counts as 0 addresses.
std::uint32_t address_count(std::uint8_t prefix_length);

// The host addresses of a network, ascending and computed as they are walked
// (a /8 has 16 million): network address plus one up to the last address
// minus one. Empty for networks of fewer than 3 addresses (/31, /32 and /0).
using ScanTargets = std::ranges::iota_view<Ipv4Address, Ipv4Address>;
ScanTargets scan_targets(const Ipv4Network& network);

// Whether a host address gets a request: multicast addresses (224.0.0.0 to
// 239.255.255.255) and the own address do not.
bool probed(Ipv4Address target, Ipv4Address own_address);

// send_window / (N - 2) for N >= 3 addresses, zero otherwise.
std::chrono::nanoseconds probe_spacing(std::chrono::nanoseconds send_window, std::uint8_t prefix_length);

// When the listener stops: start + send_window + listen_grace, or listen_grace
// after the last request if sending outlasted the window (a large subnet
// through a full write buffer), so no late request loses its reply.
// `last_send` is the instant the send loop ended (the start if nothing was sent).
template <class TimePoint>
TimePoint listen_deadline(TimePoint start, TimePoint last_send, std::chrono::nanoseconds send_window,
                          std::chrono::nanoseconds listen_grace) {
    const TimePoint fixed = start + send_window + listen_grace;
    const TimePoint after_sending = last_send + listen_grace;
    return after_sending > fixed ? after_sending : fixed;
}

}  // namespace corvane::arp
