#include <gtest/gtest.h>

#include <string>

#include "libs/text/whitespace.hpp"

namespace corvane::text {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t a b \n", "a b"},
        {"\t\n\v\f\r \xC2\x85x y\xE2\x80\xA8\xE2\x80\xAF", "x y"},
        {"\xE3\x80\x80\xC2\xA0x\xE2\x80\xA8", "x"},
        {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},
        {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // ZWSP and BOM are not White_Space
        {"\xC2\x80x", "\xC2\x80x"},                                  // a C1 control is not either
        {"  \t ", ""},
        {"", ""},
        {"\xFF ", "\xFF"},  // a byte that is not UTF-8 is kept
        {" \xE2\x80", "\xE2\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(WhiteSpace, ContainsTests) {
    EXPECT_TRUE(contains_control("a\tb"));
    EXPECT_TRUE(contains_control("a\xC2\x85"));
    EXPECT_TRUE(contains_control("\x7F"));
    EXPECT_FALSE(
        contains_control("a\xC2\xA0"
                         "b"));
    EXPECT_FALSE(contains_control("\xC2"));  // a lone lead byte is not a control character
    EXPECT_TRUE(
        contains_white_space("a\xE2\x80\x89"
                             "b"));
    EXPECT_FALSE(contains_white_space("ab"));
    EXPECT_FALSE(contains_white_space("\xE2\x80"));
}

TEST(WhiteSpace, AsciiTrimKeepsToItsCharacters) {
    EXPECT_EQ(trim_ascii(" \t value \r\n", " \t\r\n"), "value");
    EXPECT_EQ(trim_ascii("\v value", " \t\r\n"), "\v value");
    EXPECT_EQ(trim_ascii(" \t ", " \t\r\n"), "");
    EXPECT_EQ(trim_ascii("\xC2\xA0x", " \t\r\n"), "\xC2\xA0x");
}

}  // namespace
}  // namespace corvane::text
