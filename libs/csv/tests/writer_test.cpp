// The writer's quoting, and what it writes read back by the reader.

#include "libs/csv/writer.hpp"

#include <gtest/gtest.h>

#include "libs/csv/reader.hpp"

namespace corvane::csv {
namespace {

// A semicolon alone is enough to cause quoting, while a leading apostrophe or equals sign is not.
TEST(Writer, QuotesOnlyWhatMustBeQuoted) {
    const struct {
        std::string_view field, written;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a,b", "\"a,b\""},
        {"lab;=cmd", "\"lab;=cmd\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"lf\nonly", "\"lf\nonly\""},
        {"'=SUM(A1)", "'=SUM(A1)"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_field(out, c.field);
        EXPECT_EQ(out, c.written) << c.field;
    }
    std::string out;
    // The empty middle field is written as nothing between two commas, and the record ends with
    // CRLF.
    append_record(out, {"id", "", "core, lab"});
    EXPECT_EQ(out, "id,,\"core, lab\"\r\n");
}

// All records have three fields, as the reader's default `same_width` demands.
TEST(Writer, ReaderReadsBackEveryField) {
    const std::vector<std::vector<std::string>> records = {
        {"device_id", "display_name", "tags"},
        {"1", "a,\"b\"\r\nc", ""},
        {"-2", "", "x, y"},
    };
    std::string out;
    for (const auto& r : records) append_record(out, r);
    // The reader only views `out`, so the string must not change from here on.
    Reader reader(out);
    Record record;
    for (const auto& expected : records) {
        auto more = reader.next(record);
        ASSERT_TRUE(more && *more);
        EXPECT_EQ(record.fields, expected);
    }
    // The CRLF after the last record must not produce one more, empty record: the call succeeds
    // and returns false.
    auto end = reader.next(record);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace corvane::csv
