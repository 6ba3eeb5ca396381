/*
 * Pins down how OID text is parsed, how SNMP errors read as messages, and how decoded values
 * become the text and raw octets of a VarBind. Parsing is driven by a table whose rows either give
 * the expected arcs or the exact refusal message. The other tests compare whole results, so a
 * change in wording, order or octets fails them.
 */
#include <gtest/gtest.h>

#include "libs/snmp/client.hpp"

namespace corvane::snmp {
namespace {

using Arcs = std::vector<std::uint64_t>;

struct ParseCase {
    const char* name;
    std::string text;
    // This field also selects the branch in the test: with a value, error is ignored; without one,
    // error must match in full.
    std::optional<Arcs> arcs;  // absent: refused
    std::string error;
};

class ParseOid : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOid, Case) {
    const auto& c = GetParam();
    auto r = parse_oid(c.text);
    if (c.arcs) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, *c.arcs);
    } else {
        ASSERT_FALSE(r);
        // The kind is checked apart from the text, since callers can branch on it without reading
        // the message.
        EXPECT_EQ(r.error().kind(), SnmpError::Kind::invalid_oid);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// The refusals show which text is reported: outer blanks and leading dots are gone, so " .1..3 "
// is quoted as "1..3", but a trailing dot stays, as in "1.3.". The arc limit is tested on both
// sides, 18446744073709551615 accepted and one more refused. Literals with \x escapes are split
// before "1.3" because a hex escape would otherwise swallow the digit 1. The lambda turns name
// into the test's suffix, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOid,
    ::testing::Values(ParseCase{"bare", "1.3.6.1", Arcs{1, 3, 6, 1}, ""},
                      ParseCase{"blanks_and_leading_dot", " \t.1.3.6.1\n", Arcs{1, 3, 6, 1}, ""},
                      ParseCase{"several_leading_dots", "...1.3", Arcs{1, 3}, ""},
                      ParseCase{"unicode_spaces",
                                "\xc2\xa0"
                                "1.3\xe3\x80\x80",
                                Arcs{1, 3}, ""},
                      ParseCase{"plus_sign", "+1.+3", Arcs{1, 3}, ""},
                      ParseCase{"leading_zeros", "01.003", Arcs{1, 3}, ""},
                      ParseCase{"largest_arc", "1.18446744073709551615", Arcs{1, 18446744073709551615ull}, ""},
                      ParseCase{"one_arc", "7", Arcs{7}, ""}, ParseCase{"empty", "", std::nullopt, "invalid OID: "},
                      ParseCase{"blank", "   ", std::nullopt, "invalid OID: "},
                      ParseCase{"dots_only", " ... ", std::nullopt, "invalid OID: "},
                      ParseCase{"double_dot", " .1..3 ", std::nullopt, "invalid OID: 1..3"},
                      ParseCase{"trailing_dot", "1.3.", std::nullopt, "invalid OID: 1.3."},
                      ParseCase{"minus", ".1.-3", std::nullopt, "invalid OID: 1.-3"},
                      ParseCase{"letter", "1.3.a", std::nullopt, "invalid OID: 1.3.a"},
                      ParseCase{"inner_blank", "1. 3", std::nullopt, "invalid OID: 1. 3"},
                      ParseCase{"plus_alone", "1.+", std::nullopt, "invalid OID: 1.+"},
                      ParseCase{"two_to_the_64", "1.18446744073709551616", std::nullopt,
                                "invalid OID: 1.18446744073709551616"},
                      ParseCase{"c1_control_is_not_space",
                                "\xc2\x80"
                                "1.3",
                                std::nullopt,
                                "invalid OID: \xc2\x80"
                                "1.3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnmpError, Messages) {
    EXPECT_EQ(SnmpError::invalid_oid("1.x").message(), "invalid OID: 1.x");
    EXPECT_EQ(SnmpError::transport("No address found").message(), "SNMP transport error: No address found");
    EXPECT_EQ(SnmpError::request("Socket receive error").message(), "SNMP request error: Socket receive error");
    // The arguments are status first, then index; the two differ here so that swapping them would
    // show.
    EXPECT_EQ(SnmpError::agent_status(2, 1).message(), "SNMP agent error status 2 at index 1");
    EXPECT_EQ(SnmpError::request_limit("1.3.6.1").message(), "SNMP walk exceeded request limit for 1.3.6.1");
    EXPECT_EQ(SnmpError::no_progress("1.3.6.1.2").message(), "SNMP walk made no progress after 1.3.6.1.2");
}

TEST(Normalize, OctetsTravelOnlyWithStringsAndOpaque) {
    EXPECT_EQ(normalize_varbind("1.3.6", OctetString{{0x00, 0x1a}}), (VarBind{"1.3.6", "00:1a", Bytes{0x00, 0x1a}}));
    // An empty string still carries an empty Bytes, which differs from the std::nullopt expected
    // for types without octets.
    EXPECT_EQ(normalize_varbind("1.3.6", OctetString{}), (VarBind{"1.3.6", "", Bytes{}}));
    EXPECT_EQ(normalize_varbind("1.3.6", Opaque{{'o', 'k'}}), (VarBind{"1.3.6", "ok", Bytes{'o', 'k'}}));
    EXPECT_EQ(normalize_varbind("1.3.6", Integer{3}), (VarBind{"1.3.6", "3", std::nullopt}));
    EXPECT_EQ(normalize_varbind("1.3.6", NoSuchInstance{}), (VarBind{"1.3.6", "no-such-instance", std::nullopt}));
}

TEST(Normalize, ResponseKeepsEveryBindingInOrder) {
    Message m;
    // The two exception values sit among ordinary ones to show that they neither end the list nor
    // get dropped: four bindings in, four rows out.
    m.bindings = {{{1, 3, 6, 1, 2, 1, 1, 5, 0}, OctetString{{'s', 'w'}}},
                  {{1, 3, 6, 1, 2, 1, 1, 99, 0}, NoSuchObject{}},
                  {{1, 3, 6, 1, 2, 1, 1, 3, 0}, TimeTicks{42}},
                  {{1, 3, 6, 1, 2, 1, 1, 9}, EndOfMibView{}}};
    const std::vector<VarBind> expected = {{"1.3.6.1.2.1.1.5.0", "sw", Bytes{'s', 'w'}},
                                           {"1.3.6.1.2.1.1.99.0", "no-such-object", std::nullopt},
                                           {"1.3.6.1.2.1.1.3.0", "42", std::nullopt},
                                           {"1.3.6.1.2.1.1.9", "end-of-mib-view", std::nullopt}};
    EXPECT_EQ(normalize_response(m), expected);
}

}  // namespace
}  // namespace corvane::snmp
