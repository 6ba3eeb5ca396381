/*
 * Checks that match_column picks the right column for a key and returns the rest as its index.
 */
#include <gtest/gtest.h>

#include <array>

#include "libs/topology/text.hpp"

namespace corvane::topology {
namespace {

TEST(TopologyText, MatchColumn) {
    // The second prefix continues the first: a key of both goes to the first.
    constexpr std::array<std::string_view, 3> prefixes = {"1.3.6.1.2", "1.3.6.1.2.5", "1.3.6.1.20"};
    struct Case {
        std::string_view key;
        std::optional<std::size_t> column;
        std::string_view index;
    };
    // The key 1.3.6.1.21.1 starts with the characters of the first prefix, but a digit follows
    // instead of a dot, so it matches nothing. A bare prefix fails too, while a trailing dot gives
    // an empty index.
    const std::vector<Case> cases = {
        {"1.3.6.1.2.7", 0, "7"}, {"1.3.6.1.2.5.9", 0, "5.9"},     {"1.3.6.1.20.1.2", 2, "1.2"},
        {"1.3.6.1.2.", 0, ""},   {"1.3.6.1.2", std::nullopt, ""}, {"1.3.6.1.21.1", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto cell = text::match_column(c.key, prefixes);
        ASSERT_EQ(cell.has_value(), c.column.has_value()) << c.key;
        if (!cell) continue;
        EXPECT_EQ(cell->column, *c.column) << c.key;
        EXPECT_EQ(cell->index, c.index) << c.key;
    }
}

}  // namespace
}  // namespace corvane::topology
