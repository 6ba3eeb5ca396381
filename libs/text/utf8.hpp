#pragma once
// UTF-8 as the system reads it: well-formed sequences only (no overlong
// forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::text {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // bytes of its UTF-8 sequence, 1 to 4
    friend bool operator==(const CodePoint&, const CodePoint&) = default;
};

// The well-formed sequence at the start of `text`; none when there is none
// (the text is empty, or its first bytes are not UTF-8).
std::optional<CodePoint> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with each ill-formed part replaced by U+FFFD: a maximal prefix of
// a well-formed sequence counts as one (so a truncated sequence gives one
// U+FFFD), any other stray byte as one.
std::string lossy_utf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// sequence boundary: continuation bytes at the cut are dropped with their lead.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of `c` (a scalar value).
void append_utf8(std::string& out, char32_t c);

}  // namespace corvane::text
