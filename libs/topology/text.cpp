/*
 * Strict helpers for numbers, dotted indexes and byte text. The number parsers share one pattern:
 * drop an optional sign, require digits, and give none at the first bad character or overflow. The
 * index functions build on each other, match_column on index_after and dotted_u32s on split_dots
 * and parse_u32. The string views they return point into the caller's text, which must outlive
 * them.
 */
#include "libs/topology/text.hpp"

#include <limits>

#include "libs/text/hex.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::topology::text {
namespace {

// Limit must be much narrower than 64 bits: the range is checked after each digit, so v is at most
// Limit's maximum before the next multiplication and cannot wrap. For uint8_t, 256 fails at its
// third digit, while 007 gives 7.
template <class Limit>
std::optional<Limit> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<Limit>::max()) return std::nullopt;
    }
    return static_cast<Limit>(v);
}

}  // namespace

bool is_printable_utf8(std::string_view s) {
    return corvane::text::is_valid_utf8(s) && !corvane::text::contains_control(s);
}

bool is_printable_utf8(std::span<const std::uint8_t> bytes) {
    return is_printable_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }

std::optional<std::uint8_t> parse_u8(std::string_view s) { return parse_unsigned<std::uint8_t>(s); }

std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Lets the magnitude reach 2147483648, one more than the largest int32, because
        // -2147483648 is valid. The check after the sign is applied refuses the same number
        // without a minus.
        if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// An empty text gives one empty part, and "1..2" gives "1", "" and "2".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string hex_octets(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Two digits and a colon for each byte, one more than needed as the first byte has no colon.
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(':');
        out.push_back(corvane::text::lower_hex_digit(bytes[i] >> 4));
        out.push_back(corvane::text::lower_hex_digit(bytes[i]));
    }
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string_view> index_after(std::string_view key, std::string_view prefix) {
    // The size test comes first, so that the character after the prefix exists when it is read.
    // That character must be a dot, or 1.20 would count as lying under 1.2.
    if (key.size() <= prefix.size() || !key.starts_with(prefix) || key[prefix.size()] != '.') return std::nullopt;
    return key.substr(prefix.size() + 1);
}

std::optional<ColumnCell> match_column(std::string_view key, std::span<const std::string_view> prefixes) {
    for (std::size_t i = 0; i < prefixes.size(); ++i)
        if (auto index = index_after(key, prefixes[i])) return ColumnCell{i, *index};
    return std::nullopt;
}

// An empty index gives none rather than an empty list, because its single empty part is not a
// number.
std::optional<std::vector<std::uint32_t>> dotted_u32s(std::string_view index) {
    std::vector<std::uint32_t> out;
    for (auto part : split_dots(index)) {
        auto n = parse_u32(part);
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

}  // namespace corvane::topology::text
