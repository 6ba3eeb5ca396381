#pragma once
// Character classes of texts: Unicode White_Space and the control characters
// (category Cc). Bytes that are not UTF-8 are neither: they are kept by the
// trimmers and never make a text "contain" white space or a control.

#include <string_view>

namespace corvane::text {

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text without leading and trailing Unicode White_Space.
std::string_view trim(std::string_view text);

bool contains_white_space(std::string_view text);
bool contains_control(std::string_view text);

// The text without leading and trailing bytes from `characters` (ASCII rules
// such as HTTP's optional white space).
std::string_view trim_ascii(std::string_view text, std::string_view characters);

}  // namespace corvane::text
