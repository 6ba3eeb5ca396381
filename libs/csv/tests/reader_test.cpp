/*
 * Runs the reader over literal inputs and compares whole results: every record with its starting
 * line, or the exact message of the first error. The tables go through `read_all`, which drives
 * `next` until it reports the end or fails. The last test calls `next` itself, because it has to
 * go on after an error.
 */
#include "libs/csv/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::csv {
namespace {

// One expected record; the line is compared along with the fields, so a miscounted break fails a
// case even when the text is right.
struct Row {
    std::uint64_t line;
    std::vector<std::string> fields;
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a `Row` in failure
// messages, so it must stay in the namespace of `Row`.
void PrintTo(const Row& r, std::ostream* os) {
    *os << "line " << r.line << ":";
    for (const auto& f : r.fields) *os << " [" << f << "]";
}

// All records, or the first error's message.
std::expected<std::vector<Row>, std::string> read_all(std::string_view input, ReaderOptions options = {}) {
    Reader reader(input, options);
    std::vector<Row> rows;
    Record record;
    for (;;) {
        const auto more = reader.next(record);
        if (!more) return std::unexpected(more.error().message());
        if (!*more) return rows;
        // The fields are copied, since the next call reuses the storage of `record`.
        rows.push_back({record.line, record.fields});
    }
}

struct GoodCase {
    std::string name;
    std::string input;
    bool trim;
    std::vector<Row> rows;
};

TEST(CsvReader, ReadsRecords) {
    const std::vector<GoodCase> cases = {
        {"crlf", "a,b\r\nc,d\r\n", false, {{1, {"a", "b"}}, {2, {"c", "d"}}}},
        {"lf and no final break", "a,b\nc,d", false, {{1, {"a", "b"}}, {2, {"c", "d"}}}},
        {"lone cr", "a\rb\r", false, {{1, {"a"}}, {2, {"b"}}}},
        {"quoted separators and quotes",
         "h1,h2\r\n\"x,y\",\"line1\r\nline2\nline3\"\r\nz,\"q\"\"q\"\"\"\r\n",
         false,
         {{1, {"h1", "h2"}}, {2, {"x,y", "line1\r\nline2\nline3"}}, {5, {"z", "q\"q\""}}}},
        {"empty fields", "a,,\n,\"\",b\n", false, {{1, {"a", "", ""}}, {2, {"", "", "b"}}}},
        {"empty lines are skipped", "\r\na\n\n\r\nb\n\n", false, {{2, {"a"}}, {5, {"b"}}}},
        {"byte-order marks at the start", "\xEF\xBB\xBF\xEF\xBB\xBF\"a\",b\n", false, {{1, {"a", "b"}}}},
        {"byte-order mark elsewhere is data",
         "a,\xEF\xBB\xBF"
         "b\n",
         false,
         {{1,
           {"a",
            "\xEF\xBB\xBF"
            "b"}}}},
        {"spaces kept without trim", " a , \tb\n", false, {{1, {" a ", " \tb"}}}},
        {"trim unicode white space",
         " a ,\xC2\xA0"
         "b\xE3\x80\x80,\t\n",
         true,
         {{1, {"a", "b", ""}}}},
        {"trim around and inside quotes", "  \" x \" ,\t\"y\"\n", true, {{1, {"x", "y"}}}},
        {"utf-8 kept", "\xC3\xA9,\xF0\x9F\x98\x80\n", false, {{1, {"\xC3\xA9", "\xF0\x9F\x98\x80"}}}},
        {"nul byte is data", std::string("a\0b,c\n", 6), false, {{1, {std::string("a\0b", 3), "c"}}}},
    };
    for (const auto& c : cases) {
        // `same_width` keeps its default of true, so all the records of one case need the same
        // number of fields.
        const auto rows = read_all(c.input, {.trim = c.trim});
        // The streamed part is evaluated only on failure, which is when `rows.error()` may be
        // read.
        ASSERT_TRUE(rows) << c.name << ": " << rows.error();
        EXPECT_EQ(*rows, c.rows) << c.name;
    }
}

TEST(CsvReader, RefusesMalformedInput) {
    struct Case {
        std::string name;
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unclosed quote", "h,i\na,\"b\nc\n", "line 2: quoted field is not closed"},
        {"quote inside unquoted field", "a,b\"c\n", "line 1: quote inside an unquoted field"},
        {"text after closing quote", "x,y\n\"a\"b,c\n", "line 2: unexpected character after a closing quote"},
        {"space after closing quote without trim", "\"a\" ,b\n", "line 1: unexpected character after a closing quote"},
        {"short record", "a,b\nc\n", "line 2: expected 2 fields, found 1"},
        {"long record", "a,b\nc,d,e\n", "line 2: expected 2 fields, found 3"},
        {"line numbers count breaks inside quotes", "h\n\"a\nb\r\nc\"\nx\"\n",
         "line 5: quote inside an unquoted field"},
        {"width error names the record's first line", "h,i\n\"a\nb\"\n", "line 2: expected 2 fields, found 1"},
        {"invalid byte", "a,\xFF\n", "line 1: invalid UTF-8"},
        {"truncated sequence", "a\nb,\xC3\n", "line 2: invalid UTF-8"},
        {"overlong form", "\xC0\xAF\n", "line 1: invalid UTF-8"},
        {"surrogate", "\xED\xA0\x80\n", "line 1: invalid UTF-8"},
        {"above U+10FFFF", "\xF4\x90\x80\x80\n", "line 1: invalid UTF-8"},
        {"invalid inside quotes", "\"a\n\xFE\"\n", "line 1: invalid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto rows = read_all(c.input);
        ASSERT_FALSE(rows) << c.name;
        EXPECT_EQ(rows.error(), c.message) << c.name;
    }
}

// Both sides of the bound: four fields pass with a limit of 4, a fifth does not.
TEST(CsvReader, BoundsFieldsPerRecord) {
    EXPECT_TRUE(read_all("a,b,c,d\n", {.max_fields = 4}));
    const auto rows = read_all("a,b,c,d,e\n", {.max_fields = 4});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "line 1: record has more than 4 fields");
}

TEST(CsvReader, WidthMayVaryWhenAllowed) {
    const auto rows = read_all("a,b\nc\n", {.same_width = false});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
}

TEST(CsvReader, StaysAtAnError) {
    Reader reader("a\n\"b\nc,d\n");
    Record record;
    ASSERT_TRUE(reader.next(record).value_or(false));
    // The second round shows that the stored error comes back and that reading does not resume at
    // "c,d".
    for (int i = 0; i < 2; ++i) {
        const auto more = reader.next(record);
        ASSERT_FALSE(more);
        EXPECT_EQ(more.error(), Error::unclosed_quote(2));
    }
}

}  // namespace
}  // namespace corvane::csv
