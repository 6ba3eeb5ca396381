/*
 * Checks the JSON reader from the outside: wording and position of refusals, the nesting limit,
 * the kind chosen for a number, string decoding and source spans, and a round trip through both
 * writers. Two of the tests run a table of cases through parse and compare exact texts. Columns
 * are matched to the byte, so rewording an error or moving the point where reading stops breaks
 * them.
 */
#include <gtest/gtest.h>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"

namespace corvane::json {
namespace {

struct SyntaxCase {
    std::string input;
    std::string message;
};

TEST(JsonParse, RefusesMalformedTextWithPosition) {
    // Columns count bytes. A stray byte is reported just past itself, so a lone x gives column 1
    // and the closing bracket of "[1,]", its fourth byte, gives 4. When the text runs out, the
    // column is the number of bytes read on that line, which is 0 for the empty text.
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        // Ends the test on an unexpected success, since r then holds no error to read.
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message(), c.message) << c.input;
    }
}

TEST(JsonParse, DepthLimit) {
    // The limit of 128 stops reading when it is reached, not when it is passed: 127 nested arrays
    // are read and the 128th opening bracket is refused.
    std::string ok(127, '[');
    ok += std::string(127, ']');
    EXPECT_TRUE(parse(ok).has_value());
    std::string deep(128, '[');
    deep += std::string(128, ']');
    auto r = parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "recursion limit exceeded");
    // A hostile depth does not exhaust the stack.
    std::string huge(1'000'000, '[');
    EXPECT_FALSE(parse(huge).has_value());
}

TEST(JsonParse, NumbersKeepTheirKind) {
    struct Case {
        std::string text;
        Kind kind;
        std::string described;
    };
    // Several rows sit on the edges of the 64-bit integer ranges. One step past an edge becomes a
    // double and loses digits, and "-0" has to be a double because an integer cannot hold the sign
    // of a zero.
    const std::vector<Case> cases = {
        {"0", Kind::unsigned_integer, "integer `0`"},
        {"18446744073709551615", Kind::unsigned_integer, "integer `18446744073709551615`"},
        {"18446744073709551616", Kind::floating, "floating point `18446744073709552000.0`"},
        {"-1", Kind::negative, "integer `-1`"},
        {"-9223372036854775808", Kind::negative, "integer `-9223372036854775808`"},
        {"-9223372036854775809", Kind::floating, "floating point `-9223372036854776000.0`"},
        {"-0", Kind::floating, "floating point `-0.0`"},
        {"1.0", Kind::floating, "floating point `1.0`"},
        {"1.5e2", Kind::floating, "floating point `150.0`"},
        {"1e-999", Kind::floating, "floating point `0.0`"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
        EXPECT_EQ(r->kind(), c.kind) << c.text;
        EXPECT_EQ(describe(*r), c.described) << c.text;
    }
}

TEST(JsonParse, StringsAndPositions) {
    auto r = parse("{\n  \"k\\u00e9\": \"a\\ud83d\\ude00\\n\",\n  \"k\\u00e9\": [true, null]\n}");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto& members = r->as_object();
    ASSERT_EQ(members.size(), 2u);  // duplicates are kept for the record reader
    EXPECT_EQ(members[0].key, "k\xc3\xa9");
    EXPECT_EQ(members[0].value.as_string(), "a\xf0\x9f\x98\x80\n");
    // Counted as written, escape included: the key takes bytes 2 to 10 of its line, so it ends at
    // column 11.
    EXPECT_EQ(members[0].key_end, (Position{2, 11}));
    EXPECT_EQ(members[1].value.begin(), (Position{3, 13}));
    EXPECT_EQ(members[1].value.end(), (Position{3, 25}));
    EXPECT_EQ(describe(members[0].value), "string \"a\xf0\x9f\x98\x80\\n\"");
}

TEST(JsonParse, RoundTripsThroughTheWriters) {
    // Uses the form expected of the compact writer, with no spaces and a plain slash, so the
    // output can be compared with the input itself.
    const std::string text = R"({"a":[1,-2,3.5,true,false,null,"x\"\\\u0001/é"],"b":{},"c":[]})";
    auto r = parse(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(to_compact(*r), text);
    EXPECT_EQ(to_pretty(*r),
              "{\n  \"a\": [\n    1,\n    -2,\n    3.5,\n    true,\n    false,\n    null,\n"
              "    \"x\\\"\\\\\\u0001/é\"\n  ],\n  \"b\": {},\n  \"c\": []\n}");
    auto again = parse(to_pretty(*r));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
}

}  // namespace
}  // namespace corvane::json
