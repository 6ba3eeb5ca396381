#pragma once
// Hexadecimal digits.

#include <cstdint>
#include <optional>

namespace corvane::text {

// The value of one hexadecimal digit, either case.
constexpr std::optional<unsigned> hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The digit of a value below 16.
constexpr char lower_hex_digit(unsigned value) { return "0123456789abcdef"[value & 0x0F]; }
constexpr char upper_hex_digit(unsigned value) { return "0123456789ABCDEF"[value & 0x0F]; }

}  // namespace corvane::text
