/*
 * Classifies, trims and escapes UTF-8 text one code point at a time. The scans share one decoder,
 * which returns a code point with its byte length, and each caller advances by that length. Length
 * 0 marks a malformed byte, and the callers treat it differently: the searches skip it, trimming
 * keeps it as content, validation fails and quoting writes it in hex.
 */
#include "libs/mib/unicode_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace corvane::mib {
namespace {

// One well-formed UTF-8 sequence at the start of s; length 0 when there is none.
std::pair<char32_t, std::size_t> decode(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // Read without a size check, so s must not be empty; the callers loop only while bytes remain.
    const unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    // Leads 0xC0 and 0xC1 could only form overlong encodings, so the range starts at 0xC2. The
    // bytes C2 A0 give (0x02 << 6) | 0x20, which is U+00A0.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<char32_t>(((c & 0x1Fu) << 6) | (b(1) & 0x3Fu)), 2};
    // A second byte below 0xA0 after 0xE0 would be overlong, and one above 0x9F after 0xED would
    // encode a surrogate.
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && b(1) < 0xA0) &&
        !(c == 0xED && b(1) > 0x9F))
        return {static_cast<char32_t>(((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)), 3};
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b(1) < 0x90) &&
        !(c == 0xF4 && b(1) > 0x8F))
        return {static_cast<char32_t>(((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                                      (b(3) & 0x3Fu)),
                4};
    // The length tells this result from a real NUL, which decodes to {0, 1}.
    return {0, 0};
}

using Range = std::pair<char32_t, char32_t>;

// Shown escaped in the quoted form: controls, separators other than the plain
// space, format characters, private use, noncharacters and the combining marks
// of the common scripts.
constexpr auto kEscaped = std::to_array<Range>({
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},
    {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x0900, 0x0903},   {0x093A, 0x093C},
    {0x093E, 0x094F},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0x302A, 0x302F},
    {0x3099, 0x309A},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
});

bool escaped(char32_t c) {
    if ((c & 0xFFFE) == 0xFFFE) return true;  // noncharacters at the end of each plane
    // The search needs kEscaped sorted and free of overlaps. It finds the first range starting
    // after c, so only the range before it can hold c. For U+200B that is 0x2000 to 0x200F, a hit;
    // for U+00E9 it is 0xAD alone, a miss.
    auto it = std::upper_bound(kEscaped.begin(), kEscaped.end(), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != kEscaped.begin() && c <= std::prev(it)->second;
}

template <class Pred>
bool any_char(std::string_view text, Pred pred) {
    while (!text.empty()) {
        auto [c, len] = decode(text);
        if (len == 0) {
            text.remove_prefix(1);
            continue;
        }
        if (pred(c)) return true;
        text.remove_prefix(len);
    }
    return false;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_white_space(std::string_view text) {
    // The text size serves as "no content seen yet", which no real offset can equal inside the
    // loop.
    std::size_t first = text.size();
    std::size_t last = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto [c, len] = decode(text.substr(i));
        std::size_t step = len == 0 ? 1 : len;
        if (len == 0 || !is_white_space(c)) {
            if (first == text.size()) first = i;
            // Moves on with each piece of content, so inner white space stays. For " \t a b \n"
            // first ends at 3 and last at 6, giving "a b".
            last = i + step;
        }
        i += step;
    }
    // All white space or empty input yields an empty view at the end of the text.
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, last - first);
}

bool contains_white_space(std::string_view text) { return any_char(text, is_white_space); }

bool contains_control(std::string_view text) { return any_char(text, is_control); }

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto [c, len] = decode(text);
        if (len == 0) return false;
        text.remove_prefix(len);
    }
    return true;
}

std::string quoted_form(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        auto [c, len] = decode(text);
        if (len == 0) {
            // Only one byte is consumed, so decoding resumes at the very next one.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
            text.remove_prefix(1);
            continue;
        }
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

}  // namespace corvane::mib
