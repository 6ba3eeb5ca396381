/*
 * Checks how the validator's report and the helper's response are written to JSON and read back.
 * One filled report from sample() feeds the write, round-trip and size tests, and some tests cut
 * or extend its text to make broken input. The reading rules run as tables of small documents,
 * each with the outcome expected and, for refusals, a piece of the error message. Records are
 * tried both as objects with keys and as arrays that carry the same fields by position.
 */
#include "libs/mib/bundle/report.hpp"

#include <gtest/gtest.h>

#include "libs/json/record.hpp"
#include "libs/mib/bundle/helper.hpp"

namespace corvane::mib {
namespace {

ValidationReport sample() {
    ValidationReport r;
    r.installable = true;
    // A SHA-256 in hex is 64 characters long, so the repeated letters give digests of the usual
    // length.
    r.bundle_sha256 = std::string(64, 'a');
    r.total_bytes = 3;
    r.files = {{"a.mib", 3, std::string(64, 'b'), {"A-MIB"}}};
    // identity_oid and last_updated stay unset here, because the write test needs them to show up
    // as null.
    ModuleReport m;
    m.name = "A-MIB";
    m.source_filename = "a.mib";
    m.language = "SMIv2";
    m.organization = "Org";
    m.revisions = {"202601010000Z"};
    m.object_count = 4;
    r.modules = {m};
    // The order is severity, code, message, module, line, column; the column is left empty on
    // purpose.
    r.diagnostics = {{"minor", "revision-missing", "revision for last update is missing", "A-MIB", 25, std::nullopt}};
    r.unresolved = {{"A-MIB", "x", "Oid", "unknown"}};
    return r;
}

TEST(ReportJson, WritesEveryKeyInOrderAndReadsBack) {
    const auto r = sample();
    const std::string text = json::to_compact(r);
    // The prefix pins declaration order: installable comes before bundle_sha256, where sorted keys
    // would begin with blocking_issues.
    EXPECT_TRUE(text.starts_with(R"({"installable":true,"bundle_sha256":")")) << text;
    // Unset optionals are written as null and keep their place, instead of being dropped.
    EXPECT_NE(text.find(R"("identity_oid":null,"organization":"Org","last_updated":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("module":"A-MIB","line":25,"column":null)"), std::string::npos);
    auto back = json::from_text<ValidationReport>(text);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the whole struct catches a field lost on either side that the text searches above
    // do not look at.
    EXPECT_EQ(*back, r);
}

// The path through a generic value loses declaration order: "blocking_issues" sorts before
// "bundle_sha256", and the nested file record is sorted as well.
TEST(ReportJson, GenericValueSortsKeys) {
    const std::string text = json::to_compact(report_to_value(sample()));
    EXPECT_TRUE(text.starts_with(R"({"blocking_issues":[],"bundle_sha256":)")) << text;
    EXPECT_NE(text.find(R"({"bytes":3,"filename":"a.mib","modules":["A-MIB"],"sha256":)"), std::string::npos) << text;
}

// Readers of the validator's answer: what is accepted and what is refused.
TEST(ReportJson, ReadingRules) {
    // Holds the required keys without the braces, so that a case can append another key before
    // closing the object.
    const std::string module_base =
        R"("name":"M","source_filename":"m.mib","language":"SMIv2","revisions":[],"imported_modules":[],)"
        R"("object_identity_count":0,"object_count":0,"scalar_count":0,"table_count":0,"row_count":0,)"
        R"("column_count":0,"type_count":0,"notification_count":0)";
    struct Case {
        const char* what;
        std::string json;
        bool ok;
        // An empty string accepts any message, since find("") returns 0; it is used where only the
        // refusal matters.
        const char* error_part;
    };
    // With only a name given, many keys are missing, and the error names source_filename, the next
    // one in order.
    const Case modules[] = {
        {"optional keys left out", "{" + module_base + "}", true, ""},
        {"unknown key ignored", "{" + module_base + R"(,"future":[1,{"x":2}]})", true, ""},
        {"name twice", "{" + module_base + R"(,"name":"N"})", false, "duplicate field `name`"},
        {"count missing", R"({"name":"M"})", false, "missing field `source_filename`"},
        {"count negative", "{" + module_base + R"(,"object_count":-1})", false, "object_count"},
    };
    for (const auto& c : modules) {
        auto r = json::from_text<ModuleReport>(c.json);
        // EXPECT lets the loop go on, so one run shows all the cases that differ.
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
                << c.what << ": " << r.error().message();
        }
    }
    // 18446744073709551616 is 2^64, one more than a 64-bit unsigned line can hold. An object may
    // leave out module and column, but the array form needs all six positions, with null for the
    // empty ones.
    const Case diagnostics[] = {
        {"line -1", R"({"severity":"minor","code":"c","message":"m","line":-1})", false, ""},
        {"line 1.5", R"({"severity":"minor","code":"c","message":"m","line":1.5})", false, ""},
        {"line null", R"({"severity":"minor","code":"c","message":"m","line":null})", true, ""},
        {"line beyond u64", R"({"severity":"minor","code":"c","message":"m","line":18446744073709551616})", false, ""},
        {"array of six", R"(["minor","c","m",null,3,null])", true, ""},
        {"array of five", R"(["minor","c","m",null,3])", false, "struct DiagnosticReport with 6 elements"},
    };
    for (const auto& c : diagnostics) {
        auto r = json::from_text<DiagnosticReport>(c.json);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!r) {
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
                << c.what << ": " << r.error().message();
        }
    }
}

TEST(ReportJson, ReportArraysAndMissingKeys) {
    // Nine elements are one short; the version below adds the last list and reads.
    auto nine = json::from_text<ValidationReport>(R"([true,"d",0,[],[],[],false,[],false])");
    ASSERT_FALSE(nine);
    EXPECT_NE(nine.error().message().find("struct ValidationReport with 10 elements"), std::string::npos)
        << nine.error().message();
    auto ten = json::from_text<ValidationReport>(R"([true,"d",0,[],[],[],false,[],false,[]])");
    ASSERT_TRUE(ten) << ten.error().message();
    EXPECT_TRUE(ten->installable);

    std::string full = json::to_compact(sample());
    // Cuts from the comma before the last key to the end, then closes the object again. This
    // relies on blocking_issues being written last.
    std::string without_blocking = full.substr(0, full.find(R"(,"blocking_issues")")) + "}";
    auto missing = json::from_text<ValidationReport>(without_blocking);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing field `blocking_issues`"), std::string::npos);
    // Dropping the opening brace of the full text leaves a second installable after the one put in
    // front.
    auto twice = json::from_text<ValidationReport>(R"({"installable":true,)" + full.substr(1));
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message().find("duplicate field `installable`"), std::string::npos);
    EXPECT_NE(json::from_text<ValidationReport>("5").error().message().find("struct ValidationReport"),
              std::string::npos);
}

TEST(ReportJson, ReaderTakesMoreThanTheProducerLimit) {
    auto r = sample();
    r.diagnostics.assign(600, r.diagnostics.front());
    auto back = json::from_text<ValidationReport>(json::to_compact(r));
    ASSERT_TRUE(back);
    // All 600 entries must come back, neither refused nor cut short.
    EXPECT_EQ(back->diagnostics.size(), 600u);
}

}  // namespace
}  // namespace corvane::mib

namespace corvane::mib::helper {
namespace {

TEST(HelperResponseJson, ReadingRules) {
    struct Case {
        const char* what;
        std::string json;
        const char* expected;  // "" when it reads
    };
    // In the array form an absent report is null, and the error may itself be an array of code and
    // message. An object may omit both, even the report of an "ok" answer.
    const Case cases[] = {
        {"error answer", R"({"version":1,"status":"error","error":{"code":"c","message":"m","extra":1}})", ""},
        {"report and error may be missing", R"({"version":1,"status":"ok"})", ""},
        {"array of four", R"([1,"error",null,["c","m"]])", ""},
        {"array of two", R"([1,"error"])", "struct HelperResponse with 4 elements"},
        {"status is case-sensitive", R"({"version":1,"status":"OK"})", "unknown variant `OK`"},
        {"status must be a string", R"({"version":1,"status":{"ok":null}})", "variant identifier"},
        {"error body is a record", R"({"version":1,"status":"error","error":"x"})", "struct HelperErrorReport"},
        {"not an object", "[]", "struct HelperResponse with 4 elements"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<HelperResponse>(c.json);
        if (!*c.expected) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().message();
        } else {
            // ASSERT stops here when a bad document was accepted, because the next line may call
            // error() only on a failed result.
            ASSERT_FALSE(r) << c.what;
            EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << c.what << ": " << r.error().message();
        }
    }
}

}  // namespace
}  // namespace corvane::mib::helper
