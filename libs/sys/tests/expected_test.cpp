/*
 * Checks that the early-return macros unwrap a value or hand the error to the caller, using small
 * fallible helpers and wrappers built on the macros.
 */
#include "libs/sys/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Wrapped {
    std::string message;
};

Wrapped wrap(std::string e) { return Wrapped{"wrapped: " + e}; }

std::expected<int, std::string> parse(int v) {
    if (v < 0) return std::unexpected(std::string("negative"));
    return v * 2;
}

std::expected<std::unique_ptr<int>, std::string> make(bool ok) {
    if (!ok) return std::unexpected(std::string("no"));
    return std::make_unique<int>(7);
}

std::expected<void, std::string> check(bool ok) {
    if (!ok) return std::unexpected(std::string("refused"));
    return {};
}

std::expected<int, std::string> twice(int a, int b) {
    // Two uses in one scope also show that the names the macro declares do not clash.
    CORVANE_TRY(int x, parse(a));
    CORVANE_TRY(int y, parse(b));
    return x + y;
}

std::expected<int, std::string> move_only() {
    // A unique_ptr cannot be copied, so this compiles only if the value is not copied out.
    CORVANE_TRY(auto p, make(true));
    return *p;
}

std::expected<int, Wrapped> mapped(int a, bool ok) {
    CORVANE_TRY_MAP(int x, parse(a), wrap);
    CORVANE_TRY_VOID_MAP(check(ok), wrap);
    return x;
}

std::expected<void, std::string> only_void(bool ok) {
    CORVANE_TRY_VOID(check(ok));
    return {};
}

TEST(Try, PassesValuesAndTheFirstError) {
    EXPECT_EQ(twice(1, 2), 6);
    EXPECT_EQ(twice(-1, 2).error(), "negative");
    EXPECT_EQ(twice(1, -2).error(), "negative");
    EXPECT_EQ(move_only(), 7);
}

TEST(Try, ConvertsTheErrorType) {
    EXPECT_EQ(*mapped(3, true), 6);
    EXPECT_EQ(mapped(-3, true).error().message, "wrapped: negative");
    // parse(3) succeeds with 6, then check(false) refuses, so this error comes through the void
    // form.
    EXPECT_EQ(mapped(3, false).error().message, "wrapped: refused");
    EXPECT_TRUE(only_void(true).has_value());
    EXPECT_EQ(only_void(false).error(), "refused");
}

}  // namespace
