#pragma once
// Text rules shared by the configuration and the vendor profiles: lengths are
// bytes of UTF-8, white space is Unicode White_Space, a control character is
// category Cc. Bytes that are not UTF-8 are never white space nor control.

#include <string>
#include <string_view>

namespace corvane::mib {

bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);
bool contains_white_space(std::string_view text);
bool contains_control(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The quoted form of texts inside messages: between double quotes, with
// quotes and backslashes escaped, tab, CR, LF and NUL as \t \r \n \0, other
// invisible characters and combining marks as \u{hex}; a byte that is not
// UTF-8 shows as \xhh. Every library quotes texts in its messages with it.
std::string quoted_form(std::string_view text);

}  // namespace corvane::mib
