// libFuzzer target: received frames through the reply parser and filter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/arp/frame.hpp"
#include "libs/arp/reply_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::arp;
    const std::span<const std::uint8_t> frame(data, size);
    // Bytes past the ARP payload pick the own network, so prefixes vary; usually the
    // own address is the frame's target, so the sender checks are reached.
    Ipv4Network own{0xc6336464u, 24};  // 198.51.100.100/24
    if (size >= 47) {
        const std::size_t from = (data[46] & 0x80) != 0 ? 42 : 38;
        own.address = (std::uint32_t{data[from]} << 24) | (std::uint32_t{data[from + 1]} << 16) |
                      (std::uint32_t{data[from + 2]} << 8) | data[from + 3];
        own.prefix_length = static_cast<std::uint8_t>((data[46] & 0x7f) % 33);
    }
    const auto parsed = parse_arp_reply(frame, own.address);
    const auto accepted = accept_reply(frame, own);
    if (accepted) {
        // Acceptance implies a parsed reply from a believable sender.
        if (!parsed || !(*parsed == *accepted) || size < arp_frame_length ||
            !sender_in_subnet(own, accepted->sender_address)) {
            std::abort();
        }
    }
    return 0;
}
