/*
 * Writes ARP requests and reads ARP replies as raw Ethernet bytes. Both directions use the same
 * fixed offsets: the Ethernet header fills bytes 0 to 13 and the ARP body bytes 14 to 41. The put
 * and get helpers move integers byte by byte in big-endian network order, so neither the host's
 * byte order nor the alignment of the buffer matters.
 */
#include "libs/arp/frame.hpp"

#include <algorithm>

namespace corvane::arp {
namespace {

constexpr std::uint16_t ether_type_arp = 0x0806;
constexpr std::uint16_t operation_request = 1;
constexpr std::uint16_t operation_reply = 2;

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

std::uint32_t get32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
           std::uint32_t{at[3]};
}

}  // namespace

ArpRequestFrame build_arp_request(const MacAddress& own_mac, Ipv4Address own_address, Ipv4Address target) {
    ArpRequestFrame frame{};
    std::uint8_t* f = frame.data();
    std::fill_n(f, 6, std::uint8_t{0xff});
    std::copy(own_mac.begin(), own_mac.end(), f + 6);
    put16(f + 12, ether_type_arp);
    put16(f + 14, 1);       // hardware type: Ethernet
    put16(f + 16, 0x0800);  // protocol type: IPv4
    // Address lengths in bytes, 6 for a MAC and 4 for IPv4. They place the sender fields at 22 and
    // 28 and the target fields at 32 and 38.
    f[18] = 6;
    f[19] = 4;
    put16(f + 20, operation_request);
    std::copy(own_mac.begin(), own_mac.end(), f + 22);
    put32(f + 28, own_address);
    // Target hardware address (32..37) stays zero.
    put32(f + 38, target);
    return frame;
}

std::optional<ArpReply> parse_arp_reply(std::span<const std::uint8_t> frame, Ipv4Address own_address) {
    if (frame.size() < 14 || get16(frame.data() + 12) != ether_type_arp) return std::nullopt;
    // The reads below reach byte 41, so 42 bytes are required. Longer frames pass, since short
    // Ethernet frames commonly arrive padded.
    if (frame.size() < arp_frame_length) return std::nullopt;
    const std::uint8_t* f = frame.data();
    if (get16(f + 20) != operation_reply) return std::nullopt;
    if (get32(f + 38) != own_address) return std::nullopt;
    ArpReply reply;
    reply.sender_address = get32(f + 28);
    std::copy(f + 22, f + 28, reply.sender_mac.begin());
    return reply;
}

}  // namespace corvane::arp
