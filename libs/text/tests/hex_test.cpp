/*
 * Round-trips the sixteen digit values through both letter cases, then checks refused characters,
 * including the ASCII neighbours of the accepted ranges, where a wrong bound would show.
 */
#include <gtest/gtest.h>

#include "libs/text/hex.hpp"

namespace corvane::text {
namespace {

TEST(Hex, DigitValuesAndDigits) {
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(hex_value(lower_hex_digit(v)), v);
        EXPECT_EQ(hex_value(upper_hex_digit(v)), v);
    }
    EXPECT_EQ(lower_hex_digit(10), 'a');
    EXPECT_EQ(upper_hex_digit(15), 'F');
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) EXPECT_EQ(hex_value(c), std::nullopt) << c;
}

}  // namespace
}  // namespace corvane::text
