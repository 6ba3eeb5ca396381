/*
 * Reads, checks, repairs, cuts and writes UTF-8. decode_utf8, is_valid_utf8 and lossy_utf8 share
 * well_formed_prefix, which measures the sequence at the front of a view, so they agree on what is
 * well formed. The looping ones take that sequence off the front and measure again. cut_utf8 and
 * append_utf8 do not validate what they are given.
 */
#include "libs/text/utf8.hpp"

namespace corvane::text {
namespace {

// How many bytes at the start of `s` follow a well-formed sequence, and the
// sequence's full length (0 when the first byte cannot start one). The bounds
// on the second byte rule out overlong forms, surrogates and values above
// U+10FFFF.
struct Prefix {
    std::size_t matched = 0;
    std::size_t needed = 0;
};

// `s` must not be empty, because its first byte is read without a check. The sequence is whole
// only when matched equals needed and needed is not 0: a text that ends after E2 80 gives {2, 3},
// and FF gives {0, 0}.
Prefix well_formed_prefix(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {1, 1};
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t needed = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        needed = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        needed = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        needed = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return {0, 0};
    }
    std::size_t matched = 1;
    while (matched < needed && matched < s.size()) {
        const unsigned char next = b(matched);
        if (next < low || next > high) break;
        // The narrowed bounds apply to the second byte only; later bytes may be anything from 80
        // to BF.
        low = 0x80;
        high = 0xBF;
        ++matched;
    }
    return {matched, needed};
}

}  // namespace

std::optional<CodePoint> decode_utf8(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto [matched, needed] = well_formed_prefix(text);
    if (needed == 0 || matched != needed) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    switch (needed) {
        case 1: return CodePoint{b(0), 1};
        case 2: return CodePoint{((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
        case 3: return CodePoint{((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
        default:
            return CodePoint{((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    }
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        // Plain ASCII runs are the common case.
        if (static_cast<unsigned char>(text.front()) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        const auto [matched, needed] = well_formed_prefix(text);
        if (needed == 0 || matched != needed) return false;
        text.remove_prefix(needed);
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto [matched, needed] = well_formed_prefix(text);
        if (needed != 0 && matched == needed) {
            out.append(text.substr(0, needed));
            text.remove_prefix(needed);
        } else {
            out.append(replacement);
            // A byte that starts nothing has matched 0, so one byte is dropped to keep the loop
            // moving. For E2 80 78, two bytes go for a single U+FFFD and the 78 is kept.
            text.remove_prefix(matched == 0 ? 1 : matched);
        }
    }
    return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is in range because the text is longer than max_bytes here. With 61 E2 82 AC and
    // max_bytes 3, the cut moves back from 3 to 1 and only the 61 remains.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// The range of `c` is not checked, so the caller must pass a scalar value. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace corvane::text
