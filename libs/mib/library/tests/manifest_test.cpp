/*
 * Checks how a validation report becomes an installed manifest, and how that manifest is written
 * to and read from JSON. One report, golden_report(), and one stored document, golden(), are the
 * two ends: the first must serialize to exactly the second, and the second must read back to the
 * same record. The other tests start from a fresh copy of either, change one thing and compare the
 * outcome, mostly by its full error text. Writing enforces the limits on size and counts, while
 * the reader enforces only structure and integer types.
 */
#include "libs/mib/library/manifest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "libs/mib/library/limits.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::mib::library {
namespace {

std::string golden() {
    return corvane::test_support::read_file(corvane::test_support::source_dir() +
                                            "/libs/mib/library/tests/golden/manifest.json")
        .value();
}

// Built to make the conversion work: modules are out of order (C, A, B), revisions and imports
// hold duplicates, and a filename contains quotes that JSON must escape. Of the five diagnostics
// only the three spellings of "warning" count as warnings, whatever their case; "error" and "warn"
// do not, which gives the counts 5 and 3.
ValidationReport golden_report() {
    ValidationReport r;
    r.installable = true;
    r.bundle_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    r.total_bytes = 300;
    r.files = {{"A \"q\".mib", 100, "aa", {"A-MIB"}}, {"b.txt", 200, "bb", {"B-MIB", "C-MIB"}}};
    ModuleReport c;
    c.name = "C-MIB";
    c.source_filename = "b.txt";
    c.language = "SMIv2";
    c.imported_modules = {"A-MIB"};
    c.organization = "dropped";
    c.object_count = 7;
    ModuleReport a;
    a.name = "A-MIB";
    a.source_filename = "A \"q\".mib";
    a.language = "SMIv2";
    a.identity_oid = "1.3.6.1.4.1.99999";
    a.revisions = {"202001010000Z", "200001010000Z", "202001010000Z"};
    a.imported_modules = {"SNMPv2-SMI", "SNMPv2-CONF", "SNMPv2-SMI"};
    ModuleReport b;
    b.name = "B-MIB";
    b.source_filename = "b.txt";
    b.language = "SMIv1";
    r.modules = {c, a, b};
    for (const char* severity : {"warning", "WARNING", "Warning", "error", "warn"})
        r.diagnostics.push_back({severity, "code", "message", std::nullopt, std::nullopt, std::nullopt});
    return r;
}

std::string manifest_outcome(const std::expected<InstalledManifest, ManifestError>& r) {
    return r ? "ok" : r.error().message();
}

TEST(Manifest, FromValidationWritesTheGoldenDocument) {
    auto m = InstalledManifest::from_validation(golden_report(), "2.30.0-alpha.2",
                                                InstalledProvenance::local_upload(1'700'000'000'123));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->validation.diagnostic_count, 5u);
    EXPECT_EQ(m->validation.warning_count, 3u);
    auto json_text = m->to_json();
    ASSERT_TRUE(json_text);
    EXPECT_EQ(*json_text, golden());
    // And it reads back to the same record.
    EXPECT_EQ(read_manifest(*json_text).value(), *m);
}

TEST(Manifest, FromValidationRefusals) {
    struct Case {
        const char* what;
        std::function<void(ValidationReport&)> change;
        std::string expected;
    };
    // Three separate conditions share this text: the flag itself, an unresolved entry and a
    // blocking issue. It also wins over truncation when both apply, so the installable check has
    // to stay ahead of the truncation check.
    const std::string not_installable = "MIB validation report is not installable";
    const std::string truncated = "MIB validation report contains truncated findings";
    const Case cases[] = {
        {"installable false", [](ValidationReport& r) { r.installable = false; }, not_installable},
        {"one unresolved",
         [](ValidationReport& r) {
             r.unresolved.push_back({"A-MIB", "x", "Oid", "unknown"});
         },
         not_installable},
        {"one blocking issue", [](ValidationReport& r) { r.blocking_issues.push_back("x"); }, not_installable},
        {"unresolved truncated", [](ValidationReport& r) { r.unresolved_truncated = true; }, truncated},
        {"diagnostics truncated", [](ValidationReport& r) { r.diagnostics_truncated = true; }, truncated},
        {"not installable and truncated",
         [](ValidationReport& r) {
             r.installable = false;
             r.diagnostics_truncated = true;
         },
         not_installable},
        {"source differs in case", [](ValidationReport& r) { r.modules[0].source_filename = "B.txt"; },
         R"(MIB module "C-MIB" references unknown source "B.txt")"},
        {"first unknown source in report order",
         [](ValidationReport& r) {
             // Modules 1 and 2, A-MIB and B-MIB, both name an unknown source, and only the first
             // is reported. The quote and the newline in the name appear escaped in the message,
             // so it stays on one line.
             r.modules[1].source_filename = "x\"\n";
             r.modules[2].source_filename = "y";
         },
         R"(MIB module "A-MIB" references unknown source "x\"\n")"},
        {"513 diagnostics", [](ValidationReport& r) { r.diagnostics.resize(513); },
         "MIB manifest count exceeds its supported integer range"},
        {"512 diagnostics", [](ValidationReport& r) { r.diagnostics.resize(512); }, "ok"},
        {"too large", [](ValidationReport& r) { r.files[1].modules.push_back(std::string(max_manifest_bytes, 'm')); },
         "MIB manifest exceeds 2097152 bytes"},
    };
    for (const auto& c : cases) {
        ValidationReport r = golden_report();
        c.change(r);
        EXPECT_EQ(manifest_outcome(
                      InstalledManifest::from_validation(std::move(r), "v", InstalledProvenance::local_upload(1))),
                  c.expected)
            << c.what;
    }
}

TEST(Manifest, ModulesSortedStablyByBytes) {
    ValidationReport r = golden_report();
    // The input ends up as a-MIB, C-MIB, A-MIB/SMIv2, B-MIB, A-MIB/SMIv1. Byte order puts a-MIB
    // last, since 'a' (0x61) follows 'C' (0x43). The two A-MIB entries keep their input order; a
    // sort that also compared the language would put SMIv1 first.
    ModuleReport twin = r.modules[1];  // a second A-MIB after the first
    twin.language = "SMIv1";
    r.modules.push_back(twin);
    ModuleReport lower = r.modules[2];
    lower.name = "a-MIB";
    r.modules.insert(r.modules.begin(), lower);
    auto m = InstalledManifest::from_validation(std::move(r), "v", InstalledProvenance::local_upload(1));
    ASSERT_TRUE(m);
    std::vector<std::string> order;
    for (const auto& mod : m->modules) order.push_back(mod.name + "/" + mod.language);
    EXPECT_EQ(order,
              (std::vector<std::string>{"A-MIB/SMIv2", "A-MIB/SMIv1", "B-MIB/SMIv1", "C-MIB/SMIv2", "a-MIB/SMIv1"}));
}

TEST(Manifest, SizeLimitIsInclusive) {
    InstalledManifest m =
        InstalledManifest::from_validation(golden_report(), "v", InstalledProvenance::local_upload(1)).value();
    // Each added 'v' costs exactly one byte in the JSON, as it needs no escape. Padding by the
    // limit less the base therefore lands on the limit itself, which is accepted, and one further
    // 'v' is refused.
    const std::size_t base = m.to_json().value().size();
    m.validation.validator_version += std::string(max_manifest_bytes - base, 'v');
    auto exact = m.to_json();
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), max_manifest_bytes);
    m.validation.validator_version += "v";
    auto over = m.to_json();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "MIB manifest exceeds 2097152 bytes");
}

// The document with `from` replaced by `to`, once.
std::string edited(std::string_view from, std::string_view to) {
    std::string text = golden();
    // Finds the first match only. If there is none, replace throws std::out_of_range after the
    // EXPECT has named the text that was sought.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The 0-based offset of a value plus its length is the 1-based column of its last character: "5"
// at offset 0 gives column 1. A length of 0 gives the column just before the value. The search
// text may run on past the value to make the match unique, so the length is passed separately.
std::string column_after(const std::string& text, std::string_view value_start, std::size_t value_length) {
    return fmt::format(" at line 1 column {}", text.find(value_start) + value_length);
}

TEST(Manifest, ReaderTexts) {
    const std::string prefix = "MIB manifest serialization failed: ";
    struct Case {
        std::string text;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"5", prefix + "invalid type: integer `5`, expected struct InstalledManifest at line 1 column 1"});
    {
        // The original object moves under the unknown key "v", so the document stays well formed
        // and only the type of "validation" is wrong.
        auto t = edited(R"("validation":{)", R"("validation":"x","v":{)");
        cases.push_back({t, prefix + "invalid type: string \"x\", expected struct InstalledValidation" +
                                column_after(t, R"("x","v")", 3)});
    }
    {
        auto t = edited(R"("files":[)", R"("files":[null,)");
        cases.push_back(
            {t, prefix + "invalid type: null, expected struct InstalledFile" + column_after(t, "null,", 4)});
    }
    {
        // 70000 is past 65535, the largest u16. The u32 case further down uses 4294967296, which
        // is 2^32 and so the first value that does not fit.
        auto t = edited(R"("version":1)", R"("version":70000)");
        cases.push_back({t, prefix + "invalid value: integer `70000`, expected u16" + column_after(t, "70000", 5)});
    }
    {
        auto t = edited(R"("bytes":100)", R"("bytes":-1)");
        cases.push_back({t, prefix + "invalid value: integer `-1`, expected u64" + column_after(t, "-1", 2)});
    }
    {
        // A number written with a fraction is refused for an integer field even when its value is
        // whole.
        auto t = edited(R"("ordinal":1)", R"("ordinal":1.0)");
        cases.push_back({t, prefix + "invalid type: floating point `1.0`, expected u32" + column_after(t, "1.0", 3)});
    }
    {
        // A wrong container is reported at its start, before its content is read, hence the length
        // of 0.
        auto t = edited(R"("revisions":[])", R"("revisions":{})");
        cases.push_back({t, prefix + "invalid type: map, expected a sequence" + column_after(t, "{}", 0)});
    }
    {
        // Removes the list from one module only; one module without the key is enough to fail. The
        // text sought also shows that the report's three revisions are stored sorted and without
        // the duplicate.
        auto t = edited(R"("revisions":["200001010000Z","202001010000Z"],)", "");
        EXPECT_TRUE(t.find("200001010000Z") == std::string::npos);
        cases.push_back({t, prefix + "missing field `revisions`"});
    }
    {
        auto t = edited(R"("version":1,)", R"("version":1,"version":1,)");
        cases.push_back({t, prefix + "duplicate field `version`"});
    }
    {
        auto t = edited(R"("diagnostic_count":5)", R"("diagnostic_count":4294967296)");
        cases.push_back(
            {t, prefix + "invalid value: integer `4294967296`, expected u32" + column_after(t, "4294967296", 10)});
    }
    for (const auto& c : cases) {
        auto r = read_manifest(c.text);
        ASSERT_FALSE(r) << c.text;
        // Positions of missing and repeated keys are the reader's own.
        EXPECT_EQ(r.error().message().substr(0, c.expected.size()), c.expected) << c.text;
        // Where the expected text carries a position, the whole message must match; otherwise the
        // comparison above covers just its beginning.
        if (c.expected.find(" at line ") != std::string::npos) {
            EXPECT_EQ(r.error().message(), c.expected);
        }
    }
    // After the document only white space may follow.
    EXPECT_FALSE(read_manifest(golden() + " x"));
    EXPECT_TRUE(read_manifest(golden() + " \n"));
}

TEST(Manifest, ReaderIgnoresUnknownKeysAndChecksNoValue) {
    const InstalledManifest plain = read_manifest(golden()).value();
    // Unknown keys go into the top-level object, the first file entry and the object that holds
    // "kind", one of them with a nested value that the reader has to skip whole. None may change
    // the record.
    std::string extra = golden();
    extra.insert(1, R"("zz":{"a":[1,null]},)");
    extra.insert(extra.find(R"("ordinal")"), R"("more":true,)");
    extra.insert(extra.find(R"("kind")"), R"("more":"x",)");
    EXPECT_EQ(read_manifest(extra).value(), plain);

    auto v2 = read_manifest(edited(R"("version":1)", R"("version":2)"));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->version, 2);
    // An absent identity_oid reads as nullopt, whereas an absent revisions list is an error in
    // ReaderTexts. Module 0 is A-MIB, the one module of the report with an identity.
    auto no_identity = read_manifest(edited(R"("identity_oid":"1.3.6.1.4.1.99999",)", ""));
    ASSERT_TRUE(no_identity);
    EXPECT_EQ(no_identity->modules[0].identity_oid, std::nullopt);
}

TEST(Manifest, LocalUploadProvenanceAndStoredNames) {
    auto p = InstalledProvenance::local_upload(42);
    EXPECT_EQ(p,
              (InstalledProvenance{"local_upload", "Operator supplied", std::nullopt, std::nullopt, std::nullopt, 42}));
    // Four digits are a minimum width, not a limit: 12345 keeps all five.
    EXPECT_EQ(source_file_name(0), "0000");
    EXPECT_EQ(source_file_name(10), "0010");
    EXPECT_EQ(source_file_name(12345), "12345");
}

}  // namespace
}  // namespace corvane::mib::library
