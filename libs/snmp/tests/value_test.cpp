/*
 * Checks the text that format_value produces for SNMP values, with no agent or socket involved.
 * Octet strings and opaque values share one table of byte patterns, because both must follow the
 * same rule: readable UTF-8 stays as it is, and anything else becomes hex joined by colons.
 * Separate tests cover the scalar kinds, the exception markers, constructed values and the
 * format_bytes helper.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "libs/snmp/value.hpp"

namespace corvane::snmp {
namespace {

// A literal passed here ends at its first NUL, which is why the "nul" case below lists its bytes
// instead.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The name becomes part of the generated test's name, so it must be unique and use only letters,
// digits and underscores.
struct OctetCase {
    const char* name;
    Bytes bytes;
    std::string text;
};

class OctetFormatting : public ::testing::TestWithParam<OctetCase> {};

TEST_P(OctetFormatting, OctetStringAndOpaqueShareTheRule) {
    const auto& c = GetParam();
    EXPECT_EQ(format_value(OctetString{c.bytes}), c.text);
    EXPECT_EQ(format_value(Opaque{c.bytes}), c.text);
}

// The UTF-8 cases sit on the edges of the rule. c2 85 is valid but encodes a control character, so
// it becomes hex, while c2 a0, just past that control range, stays text. An overlong form, a
// surrogate, a code point above U+10FFFF and a cut sequence are all invalid and become hex as a
// whole, including any ASCII in front. The last case shows that a string can have the same text as
// an exception marker, so text alone does not tell them apart.
INSTANTIATE_TEST_SUITE_P(Cases, OctetFormatting,
                         ::testing::Values(OctetCase{"mac", {0x00, 0x1a, 0x2b, 0xff}, "00:1a:2b:ff"},
                                           OctetCase{"ascii", bytes_of("core-switch 01"), "core-switch 01"},
                                           OctetCase{"trailing_line_feed", bytes_of("core\n"), "63:6f:72:65:0a"},
                                           OctetCase{"tab", bytes_of("a\tb"), "61:09:62"},
                                           OctetCase{"carriage_return", bytes_of("a\r"), "61:0d"},
                                           OctetCase{"delete", bytes_of("a\x7f"), "61:7f"}, OctetCase{"empty", {}, ""},
                                           OctetCase{"lone_latin1_byte", {0xe9}, "e9"},
                                           OctetCase{"utf8_e_acute", {0xc3, 0xa9}, "\xc3\xa9"},
                                           OctetCase{"utf8_c1_control", {0xc2, 0x85}, "c2:85"},
                                           OctetCase{"utf8_no_break_space", {0xc2, 0xa0}, "\xc2\xa0"},
                                           OctetCase{"four_byte_utf8", {0xf0, 0x9f, 0x98, 0x80}, "\xf0\x9f\x98\x80"},
                                           OctetCase{"overlong_slash", {0xc0, 0xaf}, "c0:af"},
                                           OctetCase{"surrogate", {0xed, 0xa0, 0x80}, "ed:a0:80"},
                                           OctetCase{"beyond_unicode", {0xf4, 0x90, 0x80, 0x80}, "f4:90:80:80"},
                                           OctetCase{"cut_sequence", {0x41, 0xe2, 0x82}, "41:e2:82"},
                                           OctetCase{"nul", {0x41, 0x00}, "41:00"},
                                           OctetCase{"exception_text", bytes_of("no-such-object"), "no-such-object"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatValue, ScalarKinds) {
    EXPECT_EQ(format_value(Integer{-5}), "-5");
    // The extremes of the 64-bit types show that no value passes through a narrower type on its
    // way to text.
    EXPECT_EQ(format_value(Integer{std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808");
    EXPECT_EQ(format_value(Counter64{std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615");
    // Time ticks stay a plain count of hundredths of a second: one hour is 360000 and is not
    // turned into a clock form.
    EXPECT_EQ(format_value(TimeTicks{360000}), "360000");
    EXPECT_EQ(format_value(Counter32{4294967295u}), "4294967295");
    EXPECT_EQ(format_value(Unsigned32{1000000000u}), "1000000000");
    EXPECT_EQ(format_value(IpAddress{{10, 0, 255, 1}}), "10.0.255.1");
    EXPECT_EQ(format_value(ObjectIdentifier{{1, 3, 6, 1, 4, 1, 8072, 3, 2, 10}}), "1.3.6.1.4.1.8072.3.2.10");
    EXPECT_EQ(format_value(Boolean{true}), "true");
    EXPECT_EQ(format_value(Boolean{false}), "false");
    // Null has the same empty text as an empty octet string.
    EXPECT_EQ(format_value(Null{}), "");
}

TEST(FormatValue, ExceptionValuesHaveTheirMarkers) {
    EXPECT_EQ(format_value(EndOfMibView{}), "end-of-mib-view");
    EXPECT_EQ(format_value(NoSuchObject{}), "no-such-object");
    EXPECT_EQ(format_value(NoSuchInstance{}), "no-such-instance");
}

TEST(FormatValue, ConstructedValuesAreShownWithTheirContents) {
    // The contents are shown as raw hex and not decoded, so the inner integer 5 appears as its
    // tag, length and value bytes. Empty contents still keep the brackets.
    EXPECT_EQ(format_value(Constructed{0x30, {0x02, 0x01, 0x05}}), "SEQUENCE [02:01:05]");
    EXPECT_EQ(format_value(Constructed{0x31, {}}), "SET []");
    EXPECT_EQ(format_value(Constructed{0xa2, {0x05, 0x00}}), "PDU 0xa2 [05:00]");
}

TEST(FormatBytes, TwoLowerCaseDigitsPerByte) {
    // The leading zero of 0x0f must be kept, or joined hex would become ambiguous in width.
    EXPECT_EQ(format_bytes({0x00, 0xab, 0x0f}), (std::vector<std::string>{"00", "ab", "0f"}));
    EXPECT_TRUE(format_bytes({}).empty());
}

}  // namespace
}  // namespace corvane::snmp
