/*
 * Checks UTF-8 validation, lossy repair, decoding, encoding and cutting, mostly with sequences at
 * the edges of what is well formed. One table drives validation and repair together, so both must
 * agree on which bytes are bad. The encoding test feeds append_utf8's output back into the
 * validator and the decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "libs/text/utf8.hpp"

namespace corvane::text {
namespace {

// For valid rows lossy equals bytes, as repair must leave well-formed text untouched.
struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

// Boundaries of well-formedness: overlong forms, surrogates, above U+10FFFF,
// truncated and stray bytes.
TEST(Utf8, ValidityAndLossyForm) {
    // U+FFFD in UTF-8, the replacement character. A truncated but so far valid sequence gets one
    // for the whole of it, so E2 82 gives one; where the second byte is out of range, each byte
    // gets its own, so ED A0 80 gives three.
    const std::string r = "\xEF\xBF\xBD";
    // The literal with the stray continuation is split before its b because \x takes all hex
    // digits that follow, and b is one.
    const Utf8Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"\x7F", true, "\x7F"},
        {"\xC2\x80", true, "\xC2\x80"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xE0\xA0\x80", true, "\xE0\xA0\x80"},
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"\xC0\x80", false, r + r},                  // overlong NUL
        {"\xC1\xBF", false, r + r},                  // overlong
        {"\xE0\x9F\xBF", false, r + r + r},          // overlong three-byte
        {"\xED\xA0\x80", false, r + r + r},          // surrogate
        {"\xF0\x8F\xBF\xBF", false, r + r + r + r},  // overlong four-byte
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
        {"\xF5\x80", false, r + r},
        {"\xFF", false, r},
        {"a\x80"
         "b",
         false, "a" + r + "b"},  // stray continuation
        {"\xE2\x82", false, r},  // truncated: one replacement
        {"\xE2\x82x", false, r + "x"},
        {"\xF0\x9F\x98", false, r},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, r + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
    }
}

// The second member is the number of bytes the character took, not the input's length: C3 A9
// followed by x gives 2.
TEST(Utf8, DecodesTheFirstSequence) {
    EXPECT_EQ(decode_utf8("A!"), (CodePoint{U'A', 1}));
    EXPECT_EQ(decode_utf8("\xC3\xA9x"), (CodePoint{U'\u00E9', 2}));
    EXPECT_EQ(decode_utf8("\xE3\x80\x80"), (CodePoint{U'\u3000', 3}));
    EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80"), (CodePoint{U'\U0001F600', 4}));
    EXPECT_EQ(decode_utf8(""), std::nullopt);
    EXPECT_EQ(decode_utf8("\xC3"), std::nullopt);
    EXPECT_EQ(decode_utf8("\xED\xA0\x80"), std::nullopt);
}

TEST(Utf8, EncodingRoundTrips) {
    // The lowest and highest code points for each encoded length, from one byte to four.
    for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string out;
        append_utf8(out, c);
        ASSERT_TRUE(is_valid_utf8(out));
        EXPECT_EQ(decode_utf8(out), (CodePoint{c, out.size()}));
    }
}

TEST(Utf8, CutsOnlyAtSequenceBoundaries) {
    const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €
    // The limit counts bytes, and a character that does not fit whole is left out. In the 7-byte
    // text é fills bytes 2 and 3, so a limit of 3 gives "ab"; € needs all 7, so 5 and 6 both stop
    // after é.
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\xC3\xA9"}, {5, "ab\xC3\xA9"}, {6, "ab\xC3\xA9"}, {7, text}, {100, text},
    };
    for (const auto& [max, expected] : cases) EXPECT_EQ(cut_utf8(text, max), expected) << max;
}

}  // namespace
}  // namespace corvane::text
