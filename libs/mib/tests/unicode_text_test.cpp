#include <gtest/gtest.h>

#include "libs/mib/unicode_text.hpp"

namespace corvane::mib {
namespace {

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t a b \n"), "a b");
    EXPECT_EQ(trim_white_space("\u3000\u00a0x\u2028"), "x");
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
    EXPECT_EQ(trim_white_space("  \t "), "");
    EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(UnicodeText, ControlAndWhiteSpaceTests) {
    EXPECT_TRUE(contains_control("a\tb"));
    EXPECT_TRUE(contains_control("a\u0085"));
    EXPECT_TRUE(contains_control("\x7f"));
    EXPECT_FALSE(contains_control("a\u00a0b"));
    EXPECT_FALSE(contains_control("\xc2"));  // a lone lead byte is not a control character
    EXPECT_TRUE(contains_white_space("a\u2009b"));
    EXPECT_FALSE(contains_white_space("ab"));
}

TEST(UnicodeText, QuotedForm) {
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
        {"\xff", "\"\\x{ff}\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out) << in;
}

}  // namespace
}  // namespace corvane::mib
