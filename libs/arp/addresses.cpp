/*
 * Converts IPv4 and MAC addresses between their values and their text. The formatters print the
 * bytes in written order, and the parsers want the whole text to match, returning nullopt
 * otherwise. No function here keeps state.
 */
#include "libs/arp/addresses.hpp"

#include <charconv>

#include <fmt/format.h>

namespace corvane::arp {

std::string format_ipv4(Ipv4Address address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

std::string format_mac(const MacAddress& mac) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    Ipv4Address result = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        // Up to three digits; from_chars alone would accept "0001".
        const char* digits_end = p;
        // The scan may take a fourth digit so that an overlong run is noticed and refused below. A
        // shorter run with leading zeros passes: "010" reads as decimal 10.
        while (digits_end != end && digits_end - p < 4 && *digits_end >= '0' && *digits_end <= '9') {
            ++digits_end;
        }
        if (digits_end == p || digits_end - p > 3) return std::nullopt;
        unsigned value = 0;
        std::from_chars(p, digits_end, value);
        if (value > 255) return std::nullopt;
        result = (result << 8) | value;
        p = digits_end;
    }
    if (p != end) return std::nullopt;
    return result;
}

std::optional<MacAddress> parse_mac(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    MacAddress mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
        std::uint8_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data() + i * 3, text.data() + i * 3 + 2, value, 16);
        // from_chars stops at the first non-hexadecimal character, so for "1g" ptr ends one short
        // and the pair is refused.
        if (ec != std::errc{} || ptr != text.data() + i * 3 + 2) return std::nullopt;
        mac[i] = value;
    }
    return mac;
}

}  // namespace corvane::arp
