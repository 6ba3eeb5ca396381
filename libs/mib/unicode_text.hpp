#pragma once
// The text rules of the configuration and the vendor profiles, from the text
// library: lengths are bytes of UTF-8, white space is Unicode White_Space, a
// control character is category Cc. Kept under these names for the callers
// that still use them.

#include "libs/text/quote.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::mib {

using text::contains_control;
using text::contains_white_space;
using text::is_control;
using text::is_valid_utf8;
using text::is_white_space;
using text::quoted_form;

inline std::string_view trim_white_space(std::string_view s) { return text::trim(s); }

}  // namespace corvane::mib
