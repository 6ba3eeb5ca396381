/*
 * Compares quoted_form with exact outputs, from the empty text, which still gets its two quotes,
 * to truncated UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/text/quote.hpp"

namespace corvane::text {
namespace {

TEST(QuotedForm, EscapesWhatCannotBeSeen) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"it's", "\"it's\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
        {"e\u0301", "\"e\\u{301}\""},
        {"\u200b", "\"\\u{200b}\""},
        {"caf\u00e9 \u65e5", "\"caf\u00e9 \u65e5\""},
        {"\u00ad\u0300\u2060\ufeff", "\"\\u{ad}\\u{300}\\u{2060}\\u{feff}\""},
        // format characters outside the common blocks
        {"\u08e2\U000110bd\U0001bca0", "\"\\u{8e2}\\u{110bd}\\u{1bca0}\""},
        {"\ufdd0\U0001fffe\U000f0000", "\"\\u{fdd0}\\u{1fffe}\\u{f0000}\""},
        {"a\xff", "\"a\\xff\""},
        {"\xE2\x82", "\"\\xe2\\x82\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out) << in;
}

}  // namespace
}  // namespace corvane::text
