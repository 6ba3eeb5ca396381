/*
 * Runs parse_oid over a table of texts, each under either the default limits or a tighter pair.
 * accept() and refuse() build the rows, and the parameterised test branches on whether a row holds
 * arcs. Accepted rows compare arcs and canonical text; refused rows compare the error's kind and
 * the text it carries. A separate test covers the error message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "libs/text/oid.hpp"

namespace corvane::text {
namespace {

using Arcs = std::vector<std::uint64_t>;

// The wire's rule (any 64-bit arc, any count) and the vendor profiles' rule
// (32-bit arcs, at most 128 of them).
constexpr OidRules wire{};
// Both limits are inclusive: the rows below accept an arc of 4294967295 and a count of 128, and
// refuse 4294967296 and a 129th arc.
constexpr OidRules profile{.max_arc = 0xFFFFFFFF, .max_arcs = 128};

// One row of the table. Whether arcs is set picks the branch in the test, so kind and refused are
// read only for rows without arcs.
struct OidCase {
    const char* name;
    std::string text;
    OidRules rules;
    std::optional<Arcs> arcs;  // absent: refused
    OidError::Kind kind = OidError::Kind::empty;
    std::string refused;  // the text the error carries
};

class ParseOid : public ::testing::TestWithParam<OidCase> {};

TEST_P(ParseOid, Case) {
    const auto& c = GetParam();
    const auto r = parse_oid(c.text, c.rules);
    if (c.arcs) {
        // A fatal assertion, because the lines below dereference r, which is undefined when it
        // holds an error.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->arcs, *c.arcs);
        // The expected text comes from the row's arcs through oid_text, so "+1.+3" and "01.003"
        // must both give "1.3".
        EXPECT_EQ(r->canonical, oid_text(*c.arcs));
        // The canonical form reads back to itself.
        EXPECT_EQ(parse_oid(r->canonical, c.rules)->canonical, r->canonical);
    } else {
        // The streamed r->canonical is evaluated only when the assertion fails, which is when r
        // does hold a value.
        ASSERT_FALSE(r) << r->canonical;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.refused);
    }
}

using K = OidError::Kind;

OidCase accept(const char* name, std::string text, OidRules rules, Arcs arcs) {
    return {name, std::move(text), rules, std::move(arcs), K::empty, ""};
}
// Here refused is what remains after trimming and dropping leading dots, not the input itself: "
// .1..3 " is expected back as "1..3".
OidCase refuse(const char* name, std::string text, OidRules rules, K kind, std::string refused) {
    return {name, std::move(text), rules, std::nullopt, kind, std::move(refused)};
}
// "1" followed by 127 times ".1" makes 128 arcs, exactly the profile's limit; rows that append one
// more ".1" go one past it.
const std::string arcs_128 = [] {
    std::string s = "1";
    for (int i = 1; i < 128; ++i) s += ".1";
    return s;
}();

// The closing lambda names each test after its row, and GoogleTest needs such names to be unique
// and made of letters, digits and underscores. A new row therefore needs a new name in that form.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOid,
    ::testing::Values(accept("bare", "1.3.6.1", wire, Arcs{1, 3, 6, 1}),
                      accept("blanks_and_leading_dot", " \t.1.3.6.1\n", wire, Arcs{1, 3, 6, 1}),
                      accept("several_leading_dots", "...1.3", wire, Arcs{1, 3}),
                      accept("unicode_spaces",
                             "\xC2\xA0"
                             "1.3\xE3\x80\x80",
                             wire, Arcs{1, 3}),
                      accept("plus_sign", "+1.+3", wire, Arcs{1, 3}),
                      accept("leading_zeros", "01.003", wire, Arcs{1, 3}), accept("one_arc", "7", wire, Arcs{7}),
                      accept("largest_wire_arc", "1.18446744073709551615", wire, Arcs{1, 18446744073709551615ull}),
                      refuse("wire_arc_past_64_bits", "1.18446744073709551616", wire, K::arc_too_large,
                             "1.18446744073709551616"),
                      accept("largest_profile_arc", "1.4294967295", profile, Arcs{1, 4294967295ull}),
                      refuse("profile_arc_past_32_bits", "1.4294967296", profile, K::arc_too_large, "1.4294967296"),
                      accept("past_32_bits_on_the_wire", "1.4294967296", wire, Arcs{1, 4294967296ull}),
                      accept("profile_arc_count_limit", arcs_128, profile, Arcs(128, 1)),
                      refuse("profile_past_arc_count", arcs_128 + ".1", profile, K::too_many_arcs, arcs_128 + ".1"),
                      accept("wire_has_no_arc_count", arcs_128 + ".1", wire, Arcs(129, 1)),
                      refuse("empty", "", wire, K::empty, ""), refuse("dots_only", " ... ", profile, K::empty, ""),
                      refuse("double_dot", " .1..3 ", wire, K::invalid_arc, "1..3"),
                      refuse("trailing_dot", "1.3.", wire, K::invalid_arc, "1.3."),
                      refuse("minus", ".1.-3", wire, K::invalid_arc, "1.-3"),
                      refuse("letter", "1.3.a", profile, K::invalid_arc, "1.3.a"),
                      refuse("inner_blank", "1. 3", wire, K::invalid_arc, "1. 3"),
                      refuse("plus_alone", "1.+", wire, K::invalid_arc, "1.+"),
                      refuse("c1_control_is_not_space",
                             "\xC2\x80"
                             "1.3",
                             wire, K::invalid_arc,
                             "\xC2\x80"
                             "1.3")),
    [](const auto& info) { return std::string(info.param.name); });

// The second arc starts with a double quote, so parsing fails there and error() may be read; that
// quote must come out escaped inside the outer pair.
TEST(OidError, MessageQuotesTheText) { EXPECT_EQ(parse_oid("1.\"x").error().message(), "invalid OID \"1.\\\"x\""); }

}  // namespace
}  // namespace corvane::text
