// The quoted form of texts inside messages: the text between double quotes,
// with backslash escapes for quotes, backslashes, control characters,
// invisible characters and combining marks, so that a message always shows
// exactly what was read.
#pragma once

#include <string>
#include <string_view>

namespace corvane::oui {

std::string quoted_form(std::string_view text);

}  // namespace corvane::oui
