// The one table-gathering helper of the profile parsers: rows keyed by their
// index, the row limit, and how a reached limit and a bad index are reported.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

#include "libs/topology/detail.hpp"

namespace corvane::topology {
namespace {

constexpr std::array<std::string_view, 2> columns = {"1.9.1", "1.9.2"};

ValueMap cells() {
    // In OID order rows "1" and "2" are created first; both cells of row "3" are past a limit of 2 (one issue), yet row
    // 2's second column still lands.
    return {
        {"1.9.1.1", {"a1", std::nullopt}},           {"1.9.1.2", {"a2", std::nullopt}},
        {"1.9.1.3", {"a3", std::nullopt}},           {"1.9.1.x", {"bad", std::nullopt}},
        {"1.9.2.2", {"b2", std::nullopt}},           {"1.9.2.3", {"b3", std::nullopt}},
        {"1.9.3.1", {"other column", std::nullopt}}, {"1.9.10.1", {"other column", std::nullopt}},
    };
}

struct Row {
    std::string a, b;
};

TEST(GatherRows, LimitIndexAndReportingRules) {
    struct Case {
        const char* name;
        GatherRules rules;
        std::vector<std::string> issues;
        bool complete;
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {"limit reported once",
         {columns, 2, "test row limit", false},
         {"test row limit of 2 was reached", "bad index 1.9.1.x"},
         false,
         2},
        {"limit only marked", {columns, 2, {}, false}, {"bad index 1.9.1.x"}, false, 2},
        {"bad index marks incomplete", {columns, 5, "test row limit", true}, {"bad index 1.9.1.x"}, false, 3},
        {"everything within", {columns, 5, "test row limit", false}, {"bad index 1.9.1.x"}, true, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> issues;
        bool complete = true;
        auto rows = gather_rows<std::uint32_t, Row>(
            cells(), c.rules, issues, complete,
            [](std::string_view index, std::string_view oid,
               const WalkValue&) -> std::expected<std::uint32_t, std::string> {
                if (auto n = text::parse_u32(index)) return *n;
                return std::unexpected(fmt::format("bad index {}", oid));
            },
            [](std::uint32_t, Row& row, std::size_t column, const WalkValue& v) {
                (column == 0 ? row.a : row.b) = v.text;
            });
        EXPECT_EQ(issues, c.issues) << c.name;
        EXPECT_EQ(complete, c.complete) << c.name;
        ASSERT_EQ(rows.size(), c.rows) << c.name;
        EXPECT_EQ(rows.at(2).a, "a2") << c.name;
        EXPECT_EQ(rows.at(2).b, "b2") << c.name;
        EXPECT_EQ(rows.at(1).b, "") << c.name;
    }
}

}  // namespace
}  // namespace corvane::topology
