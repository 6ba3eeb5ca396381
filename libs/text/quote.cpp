/*
 * Wraps text in double quotes and escapes what a reader could miss or misread in a message.
 * quoted_form walks the text one decoded character at a time. Bytes that do not decode are shown
 * in hex, a few characters have short escapes, and the rest are either escaped by code point or
 * copied through as their original bytes, as escaped() decides from the range table.
 */
#include "libs/text/quote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "libs/text/utf8.hpp"

namespace corvane::text {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Shown escaped: controls, separators other than the plain space, format
// characters, private use, noncharacters and the combining marks of the
// common scripts.
constexpr auto escaped_ranges = std::to_array<Range>({
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},       {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7},   {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},
    {0x0670, 0x0670},   {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x0900, 0x0903},   {0x093A, 0x093C},   {0x093E, 0x094F},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
    {0x302A, 0x302F},   {0x3099, 0x309A},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
});

// The binary search needs the table sorted by first value and free of overlaps. upper_bound finds
// the first range that starts after c, so only the range before it can hold c. For 0x05BE that is
// {0x0591, 0x05BD}, which ends too early, so the character is copied as it is.
bool escaped(char32_t c) {
    // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both match without a
    // table entry for each plane.
    if ((c & 0xFFFE) == 0xFFFE) return true;  // noncharacters at the end of each plane
    auto it = std::upper_bound(escaped_ranges.begin(), escaped_ranges.end(), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != escaped_ranges.begin() && c <= std::prev(it)->second;
}

}  // namespace

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const auto decoded = decode_utf8(text);
        if (!decoded) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
            // Only one byte is dropped, so decoding starts again at the next: the truncated pair
            // E2 82 becomes \xe2\x82.
            text.remove_prefix(1);
            continue;
        }
        const auto [c, len] = *decoded;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (escaped(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
    }
    out.push_back('"');
    return out;
}

}  // namespace corvane::text
