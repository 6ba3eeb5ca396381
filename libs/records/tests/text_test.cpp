/*
 * Checks how free text and management URLs are cleaned up before use, by comparing literal inputs
 * with exact results or exact refusal messages. The normalising functions have three outcomes: a
 * canonical text, success without a value for blank or absent input, and an error. The tests keep
 * these apart, because a blank field is no mistake. URL parsing is also tested on its own, since
 * it accepts a query and a fragment that the management URL rules then refuse. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include "libs/records/text.hpp"
#include "libs/records/url.hpp"

namespace corvane::records {
namespace {

// The text is wrapped in % on both sides, and %, _ and the backslash get a backslash in front so
// that they match literally. Empty input leaves just the two wildcards.
TEST(RecordText, SqlContainsPattern) {
    EXPECT_EQ(sql_contains_pattern(""), "%%");
    // Only ASCII letters are lowered: OFF becomes off, while the bytes C3 89 of a capital E with
    // acute stay as they are.
    EXPECT_EQ(sql_contains_pattern("50%_OFF \xC3\x89t\xC3\xA9\\"), "%50\\%\\_off \xC3\x89t\xC3\xA9\\\\%");
    EXPECT_EQ(sql_contains_pattern("AbC"), "%abc%");
}

TEST(RecordText, ControlCharacters) {
    EXPECT_FALSE(has_control_character("plain \xC3\xA9", false));
    EXPECT_TRUE(has_control_character("a\x7F", false));
    // U+0080 to U+009F are control characters too, encoded as C2 80 to C2 9F. The flag excuses
    // only tab, carriage return and line feed.
    EXPECT_TRUE(has_control_character("a\xC2\x80", true));
    EXPECT_TRUE(has_control_character("a\xC2\x9F", true));
    EXPECT_FALSE(has_control_character("a\xC2\xA0", false));
    EXPECT_FALSE(has_control_character("a\r\n\tb", true));
    EXPECT_TRUE(has_control_character("a\r\n\tb", false));
    // The explicit length is needed, since a view built from the bare literal would end at the
    // zero byte.
    EXPECT_TRUE(has_control_character(std::string_view("a\0b", 3), true));
}

TEST(RecordText, FilterTextLabelsAndLimits) {
    auto r = normalize_filter_text(std::string(" A-b:C_9 "), "tag filter", 32, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "a-b:c_9");
    // Blank input is a success holding no value, not an error.
    EXPECT_EQ(normalize_filter_text(std::string("  "), "tag filter", 32, true).value(), std::nullopt);
    EXPECT_EQ(normalize_optional_text(std::string("x\ty"), "label", 10, false).error().message(),
              "label contains unsupported control characters");
    EXPECT_EQ(normalize_optional_text(std::string("  abcd  "), "label", 3, false).error().message(),
              "label must be at most 3 UTF-8 bytes");
}

TEST(RecordText, ManagementUrlCanonicalForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP://Switch.Example.COM:80", "http://switch.example.com/"},
        {"https://Switch.example.com:443/a/b", "https://switch.example.com/a/b"},
        {"https://switch.example.com:8443", "https://switch.example.com:8443/"},
        {"  http://switch.example.com/ui/  ", "http://switch.example.com/ui/"},
        {"http:switch.lan", "http://switch.lan/"},
        {"http:\\\\switch.lan\\a\\..\\b", "http://switch.lan/b"},
        {"http://switch.lan/a/./b/../c", "http://switch.lan/a/c"},
        {"http://switch.lan/a/%2E%2e/..", "http://switch.lan/"},
        {"http://switch.lan/a b/%7e/\xC3\xA9\"<>^`{}", "http://switch.lan/a%20b/%7e/%C3%A9%22%3C%3E%5E%60%7B%7D"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://0xC6.51.100.1/", "http://198.51.100.1/"},
        {"http://3325256705/", "http://198.51.100.1/"},
        {"http://198.51.100.1./", "http://198.51.100.1/"},
        {"http://1.2.3/", "http://1.2.0.3/"},
        {"http://[2001:DB8:0:0:0:0:0:1]:8080/", "http://[2001:db8::1]:8080/"},
        {"http://[::ffff:198.51.100.1]/", "http://[::ffff:c633:6401]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example/"},
        {"http://:@switch.lan/", "http://switch.lan/"},
        {"http://switch.lan:/", "http://switch.lan/"},
        {"http://switch.lan:0080/", "http://switch.lan/"},
    };
    for (const auto& [in, out] : cases) {
        auto r = normalize_management_url(in);
        ASSERT_TRUE(r.has_value()) << in << ": " << r.error().message();
        EXPECT_EQ(*r, out) << in;
    }
}

TEST(RecordText, ManagementUrlRefusals) {
    const std::string absolute = "management URL must be an absolute HTTP(S) URL";
    // A host ending in a numeric label must be a valid IPv4 address, so foo.09 fails: 09 isn't
    // octal. A user name without a host gets the absolute URL message, not the credentials one. A
    // bare # is refused although its fragment is empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ftp://files.example/", absolute},
        {"mailto:admin@example.com", absolute},
        {"switch.lan", absolute},
        {"//switch.lan/", absolute},
        {"http://", absolute},
        {"http://user@", absolute},
        {"http://sw itch/", absolute},
        {"http://sw%20itch/", absolute},
        {"http://256.1.1.1/", absolute},
        {"http://1.2.3.4.5/", absolute},
        {"http://foo.09/", absolute},
        {"http://[1::2::3]/", absolute},
        {"http://[::1/", absolute},
        {"http://switch.lan:8o/", absolute},
        {"http://xn--a.example/", absolute},
        {"https://user:pw@switch.lan/", "management URL must not contain embedded credentials"},
        {"https://a@b@switch.lan/", "management URL must not contain embedded credentials"},
        {"http://switch.lan?x", "management URL must not contain a query string or fragment"},
        {"http://switch.lan/#", "management URL must not contain a query string or fragment"},
    };
    for (const auto& [in, message] : cases) {
        auto r = normalize_management_url(in);
        // The result holds an optional, so a URL accepted by mistake needs value_or to be printed.
        ASSERT_FALSE(r.has_value()) << in << " -> " << r->value_or("(none)");
        EXPECT_EQ(r.error().message(), message) << in;
    }
    EXPECT_EQ(normalize_management_url(std::string("   ")).value(), std::nullopt);
    EXPECT_EQ(normalize_management_url(std::nullopt).value(), std::nullopt);
}

TEST(RecordText, UrlKeepsQueryAndFragmentApart) {
    auto u = parse_http_url("https://h.example/p?q=1#frag");
    ASSERT_TRUE(u.has_value());
    // The parts are stored without their ? and #, which serialize puts back.
    EXPECT_EQ(u->query, "q=1");
    EXPECT_EQ(u->fragment, "frag");
    EXPECT_EQ(u->serialize(), "https://h.example/p?q=1#frag");
}

}  // namespace
}  // namespace corvane::records
