/*
 * Works out a sweep's addresses and pacing from the prefix length, using unsigned 32-bit
 * arithmetic throughout.
 */
#include "libs/arp/subnet.hpp"

namespace corvane::arp {

std::uint32_t netmask(std::uint8_t prefix_length) {
    // Handled apart because shifting a 32-bit value by 32 is undefined. A /24 shifts by 8 and
    // gives 0xffffff00.
    if (prefix_length == 0) return 0;
    if (prefix_length >= 32) return 0xffffffffu;
    return 0xffffffffu << (32 - prefix_length);
}

std::uint32_t address_count(std::uint8_t prefix_length) {
    if (prefix_length >= 32) return 1;
    const unsigned shift = 32u - prefix_length;
    // 1 << 32 wraps to 0 in 32 bits; the shift itself would be undefined.
    return shift >= 32 ? 0u : (std::uint32_t{1} << shift);
}

ScanTargets scan_targets(const Ipv4Network& network) {
    const std::uint32_t count = address_count(network.prefix_length);
    // Also catches /0, whose count is 0 and would make count - 1 wrap.
    if (count < 3) return ScanTargets(0, 0);
    const Ipv4Address base = network.address & netmask(network.prefix_length);
    // base + count - 1 is the broadcast address: the end, not walked.
    return ScanTargets(base + 1, base + (count - 1));
}

bool probed(Ipv4Address target, Ipv4Address own_address) {
    const std::uint32_t first_octet = target >> 24;
    return !(first_octet >= 224 && first_octet <= 239) && target != own_address;
}

std::chrono::nanoseconds probe_spacing(std::chrono::nanoseconds send_window, std::uint8_t prefix_length) {
    const std::uint32_t count = address_count(prefix_length);
    if (count < 3) return std::chrono::nanoseconds{0};
    // Integer division drops the remainder: one second over a /24 is 1000000000 / 254 = 3937007
    // ns.
    return send_window / (count - 2);
}

}  // namespace corvane::arp
