/*
 * Checks trimming, the control and white-space predicates and the quoted form against literal
 * strings. The inputs mix ASCII, multi-byte code points and malformed bytes, since each function
 * has to tell the three apart.
 */
#include <gtest/gtest.h>

#include "libs/mib/unicode_text.hpp"

namespace corvane::mib {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t a b \n"), "a b");
    EXPECT_EQ(trim_white_space("\u3000\u00a0x\u2028"), "x");
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space("  \t "), "");
    // A malformed byte counts as text, so only the space after it goes.
    EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(UnicodeText, ControlAndWhiteSpaceTests) {
    EXPECT_TRUE(contains_control("a\tb"));
    EXPECT_TRUE(contains_control("a\u0085"));
    EXPECT_TRUE(contains_control("\x7f"));
    // U+00A0 lies one past the last control character, U+009F.
    EXPECT_FALSE(contains_control("a\u00a0b"));
    EXPECT_FALSE(contains_control("\xc2"));  // a lone lead byte is not a control character
    EXPECT_TRUE(contains_white_space("a\u2009b"));
    EXPECT_FALSE(contains_white_space("ab"));
}

TEST(UnicodeText, QuotedForm) {
    // Each pair holds the input and its expected quoted form. The NUL case passes an explicit
    // length because a plain C string would end before it.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"it's", "\"it's\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("\0", 1), "\"\\0\""},
        {"\x01", "\"\\u{1}\""},
        {"e\u0301", "\"e\\u{301}\""},
        {"\u200b", "\"\\u{200b}\""},
        {"caf\u00e9 \u65e5", "\"caf\u00e9 \u65e5\""},
        {"\u00ad\u0300\u2060\ufeff", "\"\\u{ad}\\u{300}\\u{2060}\\u{feff}\""},
        // format characters outside the common blocks
        {"\u08e2\U000110bd\U0001bca0", "\"\\u{8e2}\\u{110bd}\\u{1bca0}\""},
        {"\ufdd0\U0001fffe\U000f0000", "\"\\u{fdd0}\\u{1fffe}\\u{f0000}\""},
        {"a\xff", "\"a\\xff\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out) << in;
}

}  // namespace
}  // namespace corvane::mib
