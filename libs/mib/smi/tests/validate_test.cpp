/*
 * Runs whole bundles through validate_bundle and checks which of two results comes back. Some
 * problems refuse the bundle with an error and no report; others give a report that is marked not
 * installable and lists diagnostics, unresolved names or blocking issues. The limits are tested on
 * both sides of their boundary. The last tests check that the report depends on neither file order
 * nor concurrent calls, and that no scratch files are left behind.
 */
#include "libs/mib/smi/validate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "libs/json/record.hpp"
#include "libs/mib/smi/tests/support.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::mib {
namespace {

using test_support::smiv2_module;

// "report" only means that validation produced a report; the bundle in it may still not be
// installable.
std::string outcome(const std::expected<ValidationReport, ValidationError>& r) {
    return r ? "report" : r.error().message();
}

// Returns a pointer into the report, valid only while the report lives, or null if no loaded
// module has that name.
const ModuleReport* module(const ValidationReport& r, std::string_view name) {
    auto it = std::ranges::find(r.modules, name, &ModuleReport::name);
    return it == r.modules.end() ? nullptr : &*it;
}

// Puts all modules into one text, so the module limit can be reached with a single file.
std::string all_modules(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += smiv2_module("M" + std::to_string(i) + "-MIB");
    return text;
}

TEST(ValidateBundle, ModuleChecks) {
    struct Case {
        const char* what;
        std::vector<SourceFile> files;
        std::string expected;
    };
    // In the duplicate case b.mib is passed first but the message names a.mib first, so the files
    // must be put in order before they are compared. The counts of 128 and 129 sit on either side
    // of the module limit.
    const Case cases[] = {
        {"no module",
         {{"a.mib", "-- IF-MIB DEFINITIONS ::= BEGIN END\n"}},
         R"(MIB file "a.mib" does not contain a loadable module definition)"},
        {"same module in two files, whatever the caller's order",
         {{"b.mib", smiv2_module("FOO-MIB")}, {"a.mib", smiv2_module("FOO-MIB")}},
         R"(MIB module "FOO-MIB" is advertised by both "a.mib" and "b.mib")"},
        {"reserved",
         {{"s.mib", "SNMPv2-SMI DEFINITIONS ::= BEGIN END\n"}},
         R"(MIB file "s.mib" supplies reserved base module "SNMPv2-SMI"; Corvane provides that module internally)"},
        {"reserved names are case-sensitive", {{"s.mib", smiv2_module("snmpv2-smi")}}, "report"},
        {"128 modules", {{"many.mib", all_modules(128)}}, "report"},
        {"129 modules", {{"many.mib", all_modules(129)}}, "MIB bundle advertises 129 modules; limit is 128"},
        {"file checks come first", {{"a.mib", ""}, {"b.mib", "nothing"}}, R"(MIB file "a.mib" is empty)"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_bundle(c.files)), c.expected) << c.what;
}

TEST(ValidateBundle, ImportChainDepth) {
    auto chain = [](int length) {
        std::vector<SourceFile> files;
        // Link i imports link i + 1, and the link at length - 1 imports no other, so a chain of 16
        // runs from CHAIN00-MIB to CHAIN15-MIB.
        for (int i = 0; i < length; ++i)
            files.push_back({"c" + std::to_string(i) + ".mib", test_support::chain_link(i, i + 1 == length)});
        return files;
    };
    auto sixteen = validate_bundle(chain(16));
    ASSERT_TRUE(sixteen) << sixteen.error().message();
    EXPECT_TRUE(sixteen->installable) << json::to_pretty(*sixteen);
    EXPECT_EQ(sixteen->modules.size(), 16u);
    // Too deep a chain is an error without a report, unlike an import that merely fails to
    // resolve. 17 is the first refused length.
    for (int length : {17, 30})
        EXPECT_EQ(outcome(validate_bundle(chain(length))),
                  "MIB parser could not load the submitted bundle: IMPORTS nest more than 16 modules deep")
            << length;
}

// Each module imports the other's identity, so one import has to be attempted before its source
// has finished loading. Both modules must still appear in the report, with the failure listed as
// an unresolved import.
TEST(ValidateBundle, ImportCycleIsReportedNotFatal) {
    auto r = validate_bundle({{"x.mib", smiv2_module("X-MIB", {"yminId FROM Y-MIN"})},
                              {"y.mib", smiv2_module("Y-MIN", {"xmibId FROM X-MIB"})}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->installable);
    EXPECT_EQ(r->modules.size(), 2u);
    ASSERT_FALSE(r->unresolved.empty());
    EXPECT_EQ(r->unresolved.front().kind, "Import");
}

// B-MIB is loaded only as A-MIB's import; its failed import must still show.
TEST(ValidateBundle, FindingsOfAnImportedModuleAndKindsOfUnresolvedNames) {
    // Plants one unresolved name of each kind in A-MIB: an index, a notification object, a type
    // and a parent OID. B-MIB adds two failed imports from one missing module.
    const std::string a = smiv2_module("A-MIB", {"bThing FROM B-MIB"}, R"(
aTable OBJECT-TYPE
    SYNTAX      SEQUENCE OF AEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "t"
    ::= { amibId 1 }
aEntry OBJECT-TYPE
    SYNTAX      AEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION "e"
    INDEX       { aIndex, missingIndex }
    ::= { aTable 1 }
AEntry ::= SEQUENCE { aIndex Integer32 }
aIndex OBJECT-TYPE
    SYNTAX      Integer32 (1..10)
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "i"
    ::= { aEntry 1 }
aNote NOTIFICATION-TYPE
    OBJECTS     { aIndex, missingObject }
    STATUS      current
    DESCRIPTION "n"
    ::= { amibId 2 }
aLost OBJECT-TYPE
    SYNTAX      MissingType
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "l"
    ::= { missingParent 3 }
)");
    const std::string b = smiv2_module("B-MIB", {"Gone, Lost FROM NOWHERE-MIB"}, R"(
bThing OBJECT-TYPE
    SYNTAX      Integer32
    MAX-ACCESS  read-only
    STATUS      current
    DESCRIPTION "b"
    ::= { bmibId 1 }
)");
    auto r = validate_bundle({{"a.mib", a}, {"b.mib", b}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->installable);
    // Unresolved names alone make a bundle not installable; they are not repeated as blocking
    // issues.
    EXPECT_TRUE(r->blocking_issues.empty());
    std::vector<std::string> got;
    for (const auto& u : r->unresolved) got.push_back(u.module + " " + u.symbol + " " + u.kind);
    // Sorted so that the comparison does not depend on the order of discovery. Upper case sorts
    // before lower case, hence MissingType before missingIndex.
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<std::string>{"A-MIB MissingType Type", "A-MIB missingIndex Index",
                                             "A-MIB missingObject NotificationObject", "A-MIB missingParent Oid",
                                             "B-MIB Gone Import", "B-MIB Lost Import"}))
        << json::to_pretty(*r);
    for (const auto& d : r->diagnostics) {
        EXPECT_TRUE(d.module == "A-MIB" || d.module == "B-MIB") << d.message;
        EXPECT_TRUE(d.line.has_value());
        EXPECT_FALSE(d.column.has_value());
    }
    const auto* am = module(*r, "A-MIB");
    ASSERT_TRUE(am);
    // Listed by name and not in source order, where SNMPv2-SMI comes first. B-MIB's list below
    // includes NOWHERE-MIB although it could not be loaded.
    EXPECT_EQ(am->imported_modules, (std::vector<std::string>{"B-MIB", "SNMPv2-SMI"}));
    EXPECT_EQ(am->table_count, 1u);
    EXPECT_EQ(am->row_count, 1u);
    // Only aIndex counts as a column; aLost hangs under a parent that does not exist.
    EXPECT_EQ(am->column_count, 1u);
    EXPECT_EQ(am->notification_count, 1u);
    EXPECT_EQ(module(*r, "B-MIB")->imported_modules, (std::vector<std::string>{"NOWHERE-MIB", "SNMPv2-SMI"}));
}

TEST(ValidateBundle, ModuleFacts) {
    const std::string text =
        smiv2_module("F-MIB", {}, "", "  Caf\xe9 \xc3\xa9 ") + smiv2_module("G-MIB", {}, "", "   ");
    auto r = validate_bundle({{"f.mib", text}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->installable) << json::to_pretty(*r);
    const auto* f = module(*r, "F-MIB");
    ASSERT_TRUE(f);
    // Latin-1 bytes become U+FFFD; the rest is kept, trimmed.
    EXPECT_EQ(f->organization, "Caf\xef\xbf\xbd \xc3\xa9");
    EXPECT_EQ(f->language, "SMIv2");
    EXPECT_EQ(f->source_filename, "f.mib");
    EXPECT_EQ(f->last_updated, "202601010000Z");
    EXPECT_EQ(f->revisions, (std::vector<std::string>{"202601010000Z"}));
    EXPECT_TRUE(f->identity_oid && f->identity_oid->starts_with("1.3.6.1.4.1."));
    // An organization of nothing but blanks is reported as absent, not as an empty string.
    EXPECT_EQ(module(*r, "G-MIB")->organization, std::nullopt);
    EXPECT_EQ(r->files.at(0).modules, (std::vector<std::string>{"F-MIB", "G-MIB"}));
    // The source holds an invalid byte, so this checks that it does not reach the serialized
    // report.
    EXPECT_TRUE(text::is_valid_utf8(json::to_compact(*r)));
}

// A syntax error stops libsmi's parse of the file: the module after it is
// advertised but never loads.
TEST(ValidateBundle, AdvertisedModuleThatDoesNotLoadIsFatal) {
    auto r = validate_bundle(
        {{"d.mib", "FIRST-MIB DEFINITIONS ::= BEGIN\n x y z\nEND\nLATER-MIB DEFINITIONS ::= BEGIN\nEND\n"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->installable);
    ASSERT_FALSE(r->diagnostics.empty());
    // The finding about the module that did not load comes after the parser's own diagnostics. Its
    // line is that of the LATER-MIB header, the fourth line of the text.
    const auto& last = r->diagnostics.back();
    EXPECT_EQ(last.severity, "fatal");
    EXPECT_EQ(last.module, "LATER-MIB");
    EXPECT_EQ(last.line, 4u);
    // The file entry lists what the text advertises, while the report's modules are those that
    // loaded. LATER-MIB is therefore in the first list and not in the second.
    EXPECT_EQ(r->files.at(0).modules, (std::vector<std::string>{"FIRST-MIB", "LATER-MIB"}));
    EXPECT_FALSE(module(*r, "LATER-MIB"));
}

// A policy module is not refused with an error: it gets a report whose blocking issue names the
// language.
TEST(ValidateBundle, PolicyModulesAreBlocked) {
    const std::string pib = R"(TEST-PIB PIB-DEFINITIONS ::= BEGIN
IMPORTS
    MODULE-IDENTITY, pib FROM COPS-PR-SPPI;
testPib MODULE-IDENTITY
    SUBJECT-CATEGORIES { all }
    LAST-UPDATED "202601010000Z"
    ORGANIZATION "o"
    CONTACT-INFO "c"
    DESCRIPTION  "d"
    ::= { pib 9999 }
END
)";
    auto r = validate_bundle({{"p.mib", pib}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->installable);
    EXPECT_EQ(r->blocking_issues,
              (std::vector<std::string>{"module TEST-PIB uses unsupported or unknown language SPPI"}));
}

TEST(ValidateBundle, DiagnosticLimit) {
    struct Case {
        int tables;
        bool trailing_error;
        bool installable;
        bool truncated;
    };
    // 512 minor diagnostics fill the report and leave the bundle installable; the 513th truncates
    // it and blocks installation. In the third case the real error comes after 600 minor ones, so
    // it falls outside the kept diagnostics and the truncation itself has to block the bundle.
    for (const Case c : {Case{512, false, true, false}, Case{513, false, false, true}, Case{600, true, false, true}}) {
        std::string text = test_support::minor_noise_module(c.tables);
        if (c.trailing_error)
            text += smiv2_module("LAST-MIB", {},
                                 "x OBJECT-TYPE SYNTAX Unknown MAX-ACCESS read-only "
                                 "STATUS current DESCRIPTION \"x\" ::= { lastmibId 1 }");
        auto r = validate_bundle({{"n.mib", text}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->installable, c.installable) << c.tables;
        EXPECT_EQ(r->diagnostics_truncated, c.truncated) << c.tables;
        EXPECT_EQ(r->diagnostics.size(), std::min(c.tables, 512)) << c.tables;
        // Also shows that the trailing error of the third case is not among the kept entries.
        EXPECT_TRUE(std::ranges::all_of(r->diagnostics, [](const auto& d) { return d.severity == "minor"; }));
        std::vector<std::string> expected_issues;
        if (c.truncated) expected_issues.push_back("diagnostic count exceeds report limit 512");
        EXPECT_EQ(r->blocking_issues, expected_issues) << c.tables;
        // The module with the trailing error uses an unknown type, so the list is only required to
        // be empty without it.
        if (!c.trailing_error) {
            EXPECT_TRUE(r->unresolved.empty());
        }
    }
}

TEST(ValidateBundle, UnresolvedLimit) {
    for (int names : {512, 513}) {
        std::string body;
        // Each object names a different unknown type and gets its own arc, starting at 1, so the
        // objects do not clash with each other.
        for (int i = 0; i < names; ++i)
            body += fmt::format(
                "s{0} OBJECT-TYPE SYNTAX Unknown{0} MAX-ACCESS read-only STATUS current "
                "DESCRIPTION \"s\" ::= {{ umibId {1} }}\n",
                i, i + 1);
        auto r = validate_bundle({{"u.mib", smiv2_module("U-MIB", {}, body)}});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->installable);
        // Both counts give 512 entries, so only the flag and the blocking issue tell a full list
        // from a cut one.
        EXPECT_EQ(r->unresolved.size(), 512u) << names;
        EXPECT_EQ(r->unresolved.front().symbol, "Unknown0");
        EXPECT_EQ(r->unresolved_truncated, names > 512);
        EXPECT_EQ(std::ranges::count(r->blocking_issues, "unresolved reference count exceeds report limit 512"),
                  names > 512 ? 1 : 0);
    }
}

TEST(ValidateBundle, SameReportInAnyOrderAndConcurrently) {
    std::vector<SourceFile> files{{"b.mib", smiv2_module("B-MIB")},
                                  {"a.mib", smiv2_module("A-MIB", {"bmibId FROM B-MIB"})},
                                  {"c.txt", smiv2_module("C-MIB", {"Nope FROM NOPE-MIB"})}};
    auto first = validate_bundle(files);
    ASSERT_TRUE(first);
    // Reversed before the threads start; from then on they only read the shared vector.
    std::ranges::reverse(files);
    // Sized up front because each thread holds a reference to its own element. Growing the vector
    // later would invalidate those references; separate elements need no lock.
    std::vector<std::string> reports(4);
    std::vector<std::thread> threads;
    for (auto& out : reports)
        threads.emplace_back([&files, &out] {
            auto r = validate_bundle(files);
            out = r ? json::to_compact(*r) : r.error().message();
        });
    for (auto& t : threads) t.join();
    for (const auto& r : reports) EXPECT_EQ(r, json::to_compact(*first));
    // The first call received b.mib first, so the report's file order comes from sorting.
    EXPECT_EQ(first->files.front().filename, "a.mib");
}

TEST(ValidateBundle, ScratchDirectoryIsRemoved) {
    // A writable array, because mkdtemp replaces the X characters in place with the name of the
    // directory it creates.
    char tmpl[] = "/tmp/corvane-mib-parent-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    int fd = ::open(tmpl, O_RDONLY | O_DIRECTORY);
    // The descriptor stays owned by the caller. It is closed before the assertions, so a failing
    // one cannot leak it.
    auto r = validate_bundle_in({{"a.mib", smiv2_module("A-MIB")}}, fd);
    ::close(fd);
    ASSERT_TRUE(r) << r.error().message();
    // Has to run before remove_all, which would delete the evidence.
    EXPECT_TRUE(std::filesystem::is_empty(tmpl));
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace corvane::mib
