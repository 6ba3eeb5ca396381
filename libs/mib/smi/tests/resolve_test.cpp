/*
 * Checks that a vendor profile's module and symbol selectors resolve to the right OIDs or to exact
 * error texts, using a two-file fixture bundle. One table of selector cases drives two tests: the
 * first runs each case through resolve_profile, the second asks snmptranslate about the same
 * objects, so OIDs and access values have a second opinion. The remaining tests cover the complete
 * result, the limit on values and the refusals. A definition carries the digest of its bundle, so
 * a test that edits the files must also update the digest unless the mismatch is its subject.
 */
#include "libs/mib/smi/resolve.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "libs/mib/smi/base_modules.hpp"
#include "libs/mib/smi/tests/support.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::mib::profile {
namespace {

const std::string fixture_dir = corvane::test_support::source_dir() + "/libs/mib/smi/tests/fixtures/resolve";

// Position matters to BundleRefusals: element 0 is the OLD-MIB file and the last element is the
// EXAMPLE-MIB file. Reordering the names would make that test overwrite or drop the wrong one.
std::vector<SourceFile> fixture_bundle() {
    std::vector<SourceFile> files;
    for (const char* name : {"OLD-MIB.my", "EXAMPLE-MIB.mib"})
        files.push_back({name, corvane::test_support::read_file(fixture_dir + "/" + name).value()});
    return files;
}

// Takes the files by value because it sorts them; the caller's order stays as it was. The digest
// is computed over the sorted list, so it does not depend on the order in which a test lists its
// files.
std::string digest_of(std::vector<SourceFile> files) {
    sort_by_filename(files);
    return bundle_digest(files);
}

// The parameters are not in the order of the struct's fields: row_limit comes before label here
// because more cases set a limit than a label.
VendorProfileSelector sel(std::string module, std::string symbol, SelectorMode mode,
                          std::optional<std::uint64_t> row_limit = std::nullopt, std::string label = "") {
    // A column selector without an explicit limit gets one row, so the table below can omit it. A
    // scalar keeps nullopt.
    if (mode == SelectorMode::column && !row_limit) row_limit = 1;
    return {std::move(module), std::move(symbol), mode, std::move(label), row_limit};
}

// Builds a definition that matches the unmodified fixture bundle. The spaces around the name are
// deliberate: ResultKeepsOrderTrimsAndCounts expects them to be gone from the result.
VendorProfileDefinition definition(std::vector<VendorProfileSelector> objects) {
    return {"  Example devices  ",
            digest_of(fixture_bundle()),
            {"1.3.6.1.4.1.99991", "1.3.6.1.4.1.8072.3"},
            true,
            std::move(objects)};
}

// Folds both results into one string so that a case needs a single expected value. On success only
// the first selector's OID is shown, which is enough for the one-selector definitions in the
// table.
std::string outcome(const std::expected<ResolvedVendorProfile, ProfileError>& r) {
    if (!r) return r.error().message();
    return r->selectors.at(0).oid;
}

constexpr auto scalar = SelectorMode::scalar;
constexpr auto column = SelectorMode::column;

struct Case {
    VendorProfileSelector selector;
    std::string expected;  // the OID, or the error text
};

// Shared by the two tests that follow, and built once on first use. A scalar's OID ends in the
// instance .0, while a column's OID stops at the column: exampleValue is
// 1.3.6.1.4.1.99991.1.3.1.2, without an index. The error rows cover a wrong kind, an unreadable
// access, an unknown module and an unknown symbol. The wording matters beyond the first test,
// since the second one parses these strings.
const std::vector<Case>& selector_cases() {
    static const std::vector<Case> cases = {
        {sel("EXAMPLE-MIB", "exampleName", scalar), "1.3.6.1.4.1.99991.1.1.0"},
        {sel("EXAMPLE-MIB", "exampleLimit", scalar), "1.3.6.1.4.1.99991.1.2.0"},
        {sel("EXAMPLE-MIB", "exampleValue", column), "1.3.6.1.4.1.99991.1.3.1.2"},
        {sel("EXAMPLE-MIB", "exampleStatus", column), "1.3.6.1.4.1.99991.1.3.1.3"},
        {sel("EXAMPLE-MIB", "exampleNote", column), "1.3.6.1.4.1.99991.1.3.1.5"},
        {sel("OLD-MIB", "oldCounter", scalar), "1.3.6.1.4.1.99992.2.0"},
        {sel("OLD-MIB", "oldKnob", scalar), "1.3.6.1.4.1.99992.3.0"},
        {sel("EXAMPLE-MIB", "exampleTable", column),
         "MIB object EXAMPLE-MIB::exampleTable is table, not the requested column"},
        {sel("EXAMPLE-MIB", "exampleEntry", column),
         "MIB object EXAMPLE-MIB::exampleEntry is row, not the requested column"},
        {sel("EXAMPLE-MIB", "exampleName", column),
         "MIB object EXAMPLE-MIB::exampleName is scalar, not the requested column"},
        {sel("EXAMPLE-MIB", "exampleValue", scalar),
         "MIB object EXAMPLE-MIB::exampleValue is column, not the requested scalar"},
        {sel("EXAMPLE-MIB", "exampleEvent", scalar),
         "MIB object EXAMPLE-MIB::exampleEvent is notification, not the requested scalar"},
        {sel("EXAMPLE-MIB", "exampleMIB", scalar),
         "MIB object EXAMPLE-MIB::exampleMIB is module-identity, not the requested scalar"},
        {sel("EXAMPLE-MIB", "exampleObjects", column),
         "MIB object EXAMPLE-MIB::exampleObjects is node, not the requested column"},
        {sel("EXAMPLE-MIB", "exampleIndex", column),
         "MIB object EXAMPLE-MIB::exampleIndex is not readable (not-accessible)"},
        {sel("EXAMPLE-MIB", "exampleCause", scalar),
         "MIB object EXAMPLE-MIB::exampleCause is not readable (accessible-for-notify)"},
        {sel("OLD-MIB", "oldSecret", scalar), "MIB object OLD-MIB::oldSecret is not readable (write-only)"},
        {sel("NOPE-MIB", "x", scalar), "MIB module \"NOPE-MIB\" is not present in the selected bundle"},
        {sel("SNMPv2-SMI", "enterprises", scalar), "MIB module \"SNMPv2-SMI\" is not present in the selected bundle"},
        // Another module's object is not this module's.
        {sel("EXAMPLE-MIB", "oldCounter", scalar),
         "MIB object EXAMPLE-MIB::oldCounter is not present in the selected bundle"},
        {sel("EXAMPLE-MIB", "enterprises", scalar),
         "MIB object EXAMPLE-MIB::enterprises is not present in the selected bundle"},
        {sel("EXAMPLE-MIB", "missingThing", scalar),
         "MIB object EXAMPLE-MIB::missingThing is not present in the selected bundle"},
    };
    return cases;
}

TEST(ResolveProfile, SelectorsToOidsOrErrors) {
    for (const auto& c : selector_cases()) {
        EXPECT_EQ(outcome(resolve_profile(definition({c.selector}), fixture_bundle())), c.expected)
            << c.selector.module << "::" << c.selector.symbol;
    }
}

// net-snmp's own parser agrees on every OID and on each object's access.
TEST(ResolveProfile, AgreesWithSnmptranslate) {
    if (!corvane::test_support::program_installed("snmptranslate"))
        GTEST_SKIP() << "SKIPPED: snmptranslate is not installed";
    // Both the base modules and the fixtures go into this directory, because -M makes it the
    // search path that snmptranslate uses for imports.
    auto dir = corvane::test_support::TempDir::create("mib-resolve").value();
    for (const auto& m : smi::base_modules()) ASSERT_TRUE(dir.write(std::string(m.name) + ".txt", m.text));
    for (const auto& f : fixture_bundle()) ASSERT_TRUE(dir.write(f.filename, f.bytes));
    auto translate = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"snmptranslate", "-M", dir.path().string(), "-m", "ALL"};
        argv.insert(argv.end(), args.begin(), args.end());
        return corvane::test_support::run_program(argv).value();
    };
    // Captures the access word in parentheses, for example not-accessible from the exampleIndex
    // row. A change to that error text must be repeated here, or those rows would silently drop
    // out of the comparison.
    const std::regex readable_error(R"(is not readable \(([a-z-]+)\))");
    for (const auto& c : selector_cases()) {
        const std::string name = c.selector.module + "::" + c.selector.symbol;
        // A value that starts with "1." is an OID; the error texts start with "MIB".
        if (c.expected.starts_with("1.")) {
            auto r = translate({"-On", name});
            ASSERT_TRUE(r.exited_zero()) << name << r.describe();
            std::string oid = c.expected;
            // The name passed to snmptranslate has no instance, so the trailing ".0" is cut:
            // 1.3.6.1.4.1.99991.1.1.0 becomes 1.3.6.1.4.1.99991.1.1. The output of -On adds a
            // leading dot.
            if (c.selector.mode == scalar) oid.resize(oid.size() - 2);
            EXPECT_EQ(r.out, "." + oid + "\n") << name;
        }
        std::smatch m;
        // Rows that fail for another reason, such as a wrong kind or a missing symbol, say nothing
        // about access and are skipped.
        std::string access;
        if (std::regex_search(c.expected, m, readable_error))
            access = m[1];
        else if (c.expected.starts_with("1."))
            access = "readable";
        else
            continue;
        auto d = translate({"-Td", name});
        ASSERT_TRUE(d.exited_zero()) << name << d.describe();
        std::smatch a;
        ASSERT_TRUE(std::regex_search(d.out, a, std::regex(R"(ACCESS\s+([a-z-]+))"))) << d.out;
        const std::string theirs = a[1];
        // The table only says that an object can be read, so each access value that permits
        // reading is accepted. For an unreadable object the exact word must agree.
        if (access == "readable")
            EXPECT_TRUE(theirs == "read-only" || theirs == "read-write" || theirs == "read-create") << name << theirs;
        else
            EXPECT_EQ(theirs, access) << name;
    }
}

// The limits add up to exactly the maximum: 128 + 1 + 128 + 127 + 128 = 512, where the scalar
// counts as one value.
TEST(ResolveProfile, ResultKeepsOrderTrimsAndCounts) {
    auto r = resolve_profile(
        definition({sel("EXAMPLE-MIB", "exampleValue", column, 128, "  Value \xc2\xa0"),
                    sel("EXAMPLE-MIB", "exampleName", scalar, std::nullopt, ""),
                    sel("EXAMPLE-MIB", "exampleStatus", column, 128), sel("EXAMPLE-MIB", "exampleCount", column, 127),
                    sel("EXAMPLE-MIB", "exampleNote", column, 128)}),
        fixture_bundle());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->name, "Example devices");
    EXPECT_EQ(r->maximum_values, 512u);
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(r->sys_object_id_prefixes, (std::vector<std::string>{"1.3.6.1.4.1.99991", "1.3.6.1.4.1.8072.3"}));
    ASSERT_EQ(r->selectors.size(), 5u);
    // The label ended in a space and a no-break space (C2 A0 in UTF-8), so trimming has to cover
    // more than ASCII blanks.
    EXPECT_EQ(r->selectors[0].label, "Value");
    // An empty label falls back to the symbol name.
    EXPECT_EQ(r->selectors[1].label, "exampleName");
    EXPECT_EQ(r->selectors[1].oid, "1.3.6.1.4.1.99991.1.1.0");
    EXPECT_EQ(r->selectors[2].label, "exampleStatus");
    EXPECT_EQ(r->selectors[3].row_limit, 127u);
    EXPECT_EQ(r->selectors[4].oid, "1.3.6.1.4.1.99991.1.3.1.5");

    // One value more: 513, though every selector is valid.
    auto over = resolve_profile(
        definition({sel("EXAMPLE-MIB", "exampleValue", column, 128), sel("EXAMPLE-MIB", "exampleStatus", column, 128),
                    sel("EXAMPLE-MIB", "exampleCount", column, 128), sel("EXAMPLE-MIB", "exampleNote", column, 128),
                    sel("EXAMPLE-MIB", "exampleName", scalar)}),
        fixture_bundle());
    // Four columns of 128 rows make 512, and the scalar adds the one that is too many.
    EXPECT_EQ(outcome(over), "vendor profile validation failed: profile maximum value count 513 exceeds limit 512");
}

TEST(ResolveProfile, BundleRefusals) {
    const auto one = std::vector{sel("EXAMPLE-MIB", "exampleName", scalar)};
    // Installable sources of another bundle: their digest first.
    std::vector<SourceFile> other = fixture_bundle();
    // Drops EXAMPLE-MIB and keeps OLD-MIB. The definition still holds the digest of the full
    // bundle, so the mismatch is reported rather than the missing module.
    other.pop_back();
    EXPECT_EQ(
        outcome(resolve_profile(definition(one), other)),
        fmt::format("MIB bundle {} does not match profile digest {}", digest_of(other), digest_of(fixture_bundle())));

    // An object under an unresolved parent still has some OID; the bundle is
    // refused before any lookup counts.
    std::vector<SourceFile> broken = fixture_bundle();
    broken[0].bytes =
        "OLD-MIB DEFINITIONS ::= BEGIN\nIMPORTS OBJECT-TYPE FROM RFC-1212 gone FROM GONE-MIB;\n"
        "oldCounter OBJECT-TYPE SYNTAX INTEGER ACCESS read-only STATUS mandatory\n"
        "    DESCRIPTION \"x\" ::= { gone 5 }\nEND\n";
    auto def = definition({sel("OLD-MIB", "oldCounter", scalar)});
    // Without the new digest the mismatch would be reported first and the installable check would
    // not be reached.
    def.bundle_sha256 = digest_of(broken);
    EXPECT_EQ(outcome(resolve_profile(def, broken)),
              "MIB bundle validation failed: selected bundle is not installable");

    // The definition's digest cannot match an empty bundle either, yet the expected error is the
    // one for emptiness, so that check has to come before the digest comparison.
    EXPECT_EQ(outcome(resolve_profile(definition(one), {})),
              "MIB bundle validation failed: " + ValidationError(ValidationError::EmptyBundle{}).message());

    // The bundle matches here, which leaves the malformed prefix as the only reason to refuse. The
    // error must be the same one validate_definition gives by itself.
    auto bad = definition(one);
    bad.sys_object_id_prefixes = {"1.3.x"};
    auto invalid = resolve_profile(bad, fixture_bundle());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), validate_definition(bad).error());
}

}  // namespace
}  // namespace corvane::mib::profile
