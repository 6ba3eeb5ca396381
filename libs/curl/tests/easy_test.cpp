/*
 * Checks the status line parser on one table that separates its three results: a code, 0 for a
 * status line without a readable code, and nothing for other lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "libs/curl/easy.hpp"

namespace corvane::curl {
namespace {

TEST(StatusLine, CodeOfEachKindOfLine) {
    struct Case {
        std::string_view line;
        std::optional<int> code;
    };
    // The lower-case "http/1.1" line expects nothing, as the prefix match is case-sensitive.
    for (const Case& c : {
             Case{"HTTP/1.1 200 OK\r\n", 200},
             Case{"HTTP/2 302\r\n", 302},
             Case{"HTTP/1.1 100 Continue\r\n", 100},
             Case{"HTTP/1.1 20x OK\r\n", 0},
             Case{"HTTP/1.1 20", 0},
             Case{"HTTP/1.1\r\n", 0},
             Case{"Location: https://example.invalid/\r\n", std::nullopt},
             Case{"http/1.1 200 OK\r\n", std::nullopt},
             Case{"\r\n", std::nullopt},
         }) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(status_line_code(c.line), c.code);
    }
}

}  // namespace
}  // namespace corvane::curl
