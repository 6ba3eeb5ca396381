#pragma once

#include <string>
#include <string_view>

namespace corvane::text {

// The quoted form of texts inside messages: between double quotes, with
// quotes and backslashes escaped, tab, CR, LF and NUL as \t \r \n \0, other
// invisible characters and combining marks as \u{hex}; a byte that is not
// UTF-8 shows as \xhh. Every library quotes texts in its messages with it.
std::string quoted_form(std::string_view text);

}  // namespace corvane::text
