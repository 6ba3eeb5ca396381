/*
 * Tests the scanner that finds module headers, IMPORTS clauses and LAST-UPDATED values in raw MIB
 * text without fully parsing it. The cases concentrate on text that looks like a header or an END
 * but sits in a comment, a string or a nested body. The last test counts the scanner's steps
 * instead of measuring time, so its result does not depend on the speed of the machine.
 */
#include "libs/mib/smi/scan.hpp"

#include <gtest/gtest.h>

namespace corvane::mib::smi {
namespace {

// Joins the names in scan order, so one string checks both which modules were found and their
// sequence. No modules gives an empty string.
std::string names(const std::vector<ScannedModule>& modules) {
    std::string out;
    for (const auto& m : modules) out += (out.empty() ? "" : ",") + m.name;
    return out;
}

TEST(Scan, ModulesAdvertised) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // A module ends at the END that balances its own BEGIN. In the case with END in a string or
    // comment, neither of those counts, so B's header is still inside A: its BEGIN raises the
    // depth to 2 and the two final ENDs bring it back to 0. Had either been counted, B would be
    // listed too. A missing END does not hide a module, but a missing BEGIN does.
    const Case cases[] = {
        {"one", "A-MIB DEFINITIONS ::= BEGIN END", "A-MIB"},
        {"two in a file", "A DEFINITIONS ::= BEGIN END\nB DEFINITIONS ::= BEGIN END", "A,B"},
        {"module OID and tagging", "A { iso 3 } DEFINITIONS IMPLICIT TAGS ::= BEGIN END", "A"},
        {"policy modules", "P-PIB PIB-DEFINITIONS ::= BEGIN END", "P-PIB"},
        {"in a comment", "-- A DEFINITIONS ::= BEGIN END\n", ""},
        {"comment ends at --", "-- note -- A DEFINITIONS ::= BEGIN END", "A"},
        {"in a string", "\"A DEFINITIONS ::= BEGIN END\"", ""},
        {"END in a string or comment", "A DEFINITIONS ::= BEGIN x \"END\" -- END\n B DEFINITIONS ::= BEGIN END END",
         "A"},
        {"macro bodies nest", "A DEFINITIONS ::= BEGIN M MACRO ::= BEGIN END B DEFINITIONS ::= BEGIN END END", "A"},
        {"name not usable as a file name", "A_B DEFINITIONS ::= BEGIN END", ""},
        {"name must start with a letter", "1A DEFINITIONS ::= BEGIN END", ""},
        {"no BEGIN", "A DEFINITIONS ::= END", ""},
        {"unterminated", "A DEFINITIONS ::= BEGIN \"open string", "A"},
        {"not MIB text", "\x89PNG\r\n\x1a\n binary -- \" ::= {", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(names(scan_modules(c.text)), c.expected) << c.what;
}

TEST(Scan, ImportsLinesAndLastUpdated) {
    const std::string text =
        "-- header\n"
        "A-MIB DEFINITIONS ::= BEGIN\n"  // 2
        "IMPORTS\n"
        "    OBJECT-TYPE, Integer32 FROM SNMPv2-SMI -- \"x\"\n"
        "    ifIndex FROM IF-MIB;\n"
        "aMIB MODULE-IDENTITY\n"
        "    LAST-UPDATED \" 202601010000Z\n\"\n"
        "    DESCRIPTION \"-- not a comment; IMPORTS x FROM Y;\"\n"
        "    LAST-UPDATED \"199901010000Z\"\n"
        "    ::= { x 1 }\n"
        "END\n"                                                         // 12: the string held a line break
        "B DEFINITIONS ::= BEGIN IMPORTS a, b FROM C c FROM D; END\n";  // 13
    auto modules = scan_modules(text);
    ASSERT_EQ(modules.size(), 2u);
    const auto& a = modules[0];
    EXPECT_EQ(a.first_line, 2u);
    EXPECT_EQ(a.last_line, 12u);
    // The quoted x in the comment does not open a string, and the IMPORTS inside the DESCRIPTION
    // is not a clause, which leaves two entries.
    ASSERT_EQ(a.imports.size(), 2u);
    EXPECT_EQ(a.imports[0].module, "SNMPv2-SMI");
    EXPECT_EQ(a.imports[0].symbols, (std::vector<std::string>{"OBJECT-TYPE", "Integer32"}));
    EXPECT_EQ(a.imports[1].module, "IF-MIB");
    // The first LAST-UPDATED wins over the later 1999 one, and its text is kept raw, with the
    // leading space and the line break.
    EXPECT_EQ(a.last_updated, " 202601010000Z\n");
    const auto& b = modules[1];
    EXPECT_EQ(b.first_line, 13u);
    // Nothing but white space separates C from the next symbol c, so a clause has to end after the
    // module name that follows FROM.
    ASSERT_EQ(b.imports.size(), 2u);
    EXPECT_EQ(b.imports[0].symbols, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(b.imports[1].module, "D");
    EXPECT_FALSE(b.last_updated);
}

TEST(Scan, ModuleNameRule) {
    // A lower-case first letter and a trailing hyphen are both accepted.
    for (const char* ok : {"A", "IF-MIB", "SNMPv2-SMI", "a1-"}) EXPECT_TRUE(is_module_name(ok)) << ok;
    for (const char* bad : {"", "1A", "-A", "A_B", "A.B", "A/B", "..", "A B"}) EXPECT_FALSE(is_module_name(bad)) << bad;
}

// Crafted uploads at the 2 MiB per-file limit: the scanner's work must grow
// with the input, not with its square ("a{" without "}" once walked to the
// end of the file from every "{").
TEST(Scan, WorkStaysLinearOnCraftedInput) {
    constexpr std::size_t limit = 2 * 1024 * 1024;
    auto repeat = [](std::string_view unit, std::size_t size) {
        std::string s;
        s.reserve(size + unit.size());
        while (s.size() < size) s += unit;
        // The last unit may be cut in the middle, so that each text has exactly the requested
        // size.
        s.resize(size);
        return s;
    };
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"a{ repeated", repeat("a{", limit)},
        {"{ without }", "A " + repeat("{", limit - 2)},
        {"deep nesting", repeat("A DEFINITIONS ::= BEGIN ", limit / 2) + repeat(" END", limit / 2)},
        {"long identifier", "A" + repeat("b", limit - 1)},
        {"headers without BEGIN", repeat("A { x } DEFINITIONS IMPLICIT TAGS ::= ", limit)},
        {"unclosed imports", "A DEFINITIONS ::= BEGIN IMPORTS " + repeat("x, ", limit - 32)},
    };
    for (const auto& c : cases) {
        std::uint64_t steps = 0;
        (void)scan_modules(c.text, steps);
        // For 2,097,152 bytes the bound is 16,777,280 steps. Walking to the end from each of the
        // 1,048,576 braces in the first case would take about 10^12.
        EXPECT_LE(steps, 8 * c.text.size() + 64) << c.what;
    }
    // The bound is not trivially met: a small real module still counts its tokens.
    std::uint64_t steps = 0;
    (void)scan_modules("A DEFINITIONS ::= BEGIN IMPORTS a FROM B; END", steps);
    // The text has ten tokens if "::=" counts as one. A counter that was never raised would pass
    // the upper bound but fail here.
    EXPECT_GE(steps, 9u);
}

}  // namespace
}  // namespace corvane::mib::smi
