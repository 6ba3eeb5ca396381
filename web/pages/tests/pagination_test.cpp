// Page sizes, query values and the device cursor's text form.

#include "web/pages/pagination.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

namespace corvane::web::pagination {
namespace {

using Decoded = std::expected<std::optional<records::DevicePageCursor>, std::string>;
// Wraps a cursor in both the optional and the expected, so that a test compares the whole decoded
// result at once.
Decoded cursor(records::DevicePageCursor c) { return std::optional(std::move(c)); }
// A success that holds no cursor, which is a different result from a refusal.
const Decoded none = std::optional<records::DevicePageCursor>{};

// An absent size takes the default, while 0 is a real request and is refused; 26 shows that a near
// miss is not rounded to 25.
TEST(PageSize, ThreeSizesAndTheDefault) {
    EXPECT_EQ(page_size(std::nullopt, 50), 50u);
    EXPECT_EQ(page_size(100, 50), 100u);
    EXPECT_EQ(page_size(25, 25), 25u);
    for (std::optional<std::uint32_t> bad :
         {std::optional<std::uint32_t>(10), std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(26)})
        EXPECT_EQ(page_size(bad, 50), std::unexpected(std::string("page size must be 25, 50, or 100 rows")));
    EXPECT_FALSE(page_size(std::nullopt, 20));  // the default is checked too
}

// A space must be %20 and a plus sign %2B, since form decoding reads a bare plus as a space. The
// last case is one UTF-8 letter of two bytes, each escaped by itself.
TEST(QueryValue, PercentEncodesAllButUnreserved) {
    EXPECT_EQ(query_value("Az09-._~"), "Az09-._~");
    EXPECT_EQ(query_value(" "), "%20");
    EXPECT_EQ(query_value("a/b"), "a%2Fb");
    EXPECT_EQ(query_value("a b&c=d+"), "a%20b%26c%3Dd%2B");
    EXPECT_EQ(query_value("\xc3\xa9"), "%C3%A9");
}

// The first value has quotes, which JSON must escape, and a two-byte letter; the second has no
// primary value and a negative id.
TEST(DeviceCursor, RoundTripsAndEncodesNull) {
    const records::DevicePageCursor named{records::DeviceSort::name, "printer \"3\" \xc3\xa9", 1'700, 42};
    const std::string text = encode_device_cursor(named);
    for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    EXPECT_EQ(decode_device_cursor(text), cursor(named));

    const records::DevicePageCursor seen{records::DeviceSort::last_seen, std::nullopt, 5, -3};
    const std::string hex = encode_device_cursor(seen);
    std::string json;
    // The hex is undone here by hand rather than with decode_device_cursor, so an encoder and a
    // decoder that were wrong in the same way would still be caught. The exact text also pins the
    // member order.
    for (std::size_t i = 0; i < hex.size(); i += 2) json += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(json, R"({"sort":"last_seen","primary_value":null,"last_seen_ms":5,"id":-3})");
    EXPECT_EQ(decode_device_cursor(hex), cursor(seen));
}

// Lets a test put hand-written JSON in the cursor's text form, including shapes the encoder cannot
// produce.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

TEST(DeviceCursor, Refusals) {
    EXPECT_EQ(decode_device_cursor(std::nullopt), none);
    EXPECT_EQ(decode_device_cursor(std::string()), none);
    const records::DevicePageCursor role{records::DeviceSort::role, "router", 9, 8};
    std::string upper = encode_device_cursor(role);
    // The cast to unsigned char is what toupper requires, since a negative char other than EOF is
    // undefined there.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decode_device_cursor(upper), cursor(role));
    // Missing primary value reads as none.
    EXPECT_EQ(decode_device_cursor(hex_of(R"({"sort":"name","last_seen_ms":1,"id":2})")),
              cursor(records::DevicePageCursor{records::DeviceSort::name, std::nullopt, 1, 2}));

    // The entries fail at different stages. "7" and "7b2" have odd lengths, and "zz" is even but
    // not hexadecimal. The hex_of entries pass the digit loop and fail as JSON or as a cursor:
    // missing members, an array, an unknown sort word, a repeated key, a number for a string, text
    // after the object, a negative time.
    const std::string refused[] = {
        "7",
        "7b2",
        std::string(2'050, 'a'),
        "zz",
        hex_of("{}"),
        hex_of("[1,2]"),
        hex_of(R"({"sort":"last-seen","primary_value":null,"last_seen_ms":1,"id":2})"),
        hex_of(R"({"sort":"name","primary_value":null,"last_seen_ms":1})"),
        hex_of(R"({"sort":"name","sort":"name","primary_value":null,"last_seen_ms":1,"id":2})"),
        hex_of(R"({"sort":"name","primary_value":3,"last_seen_ms":1,"id":2})"),
        hex_of(R"({"sort":"name","primary_value":null,"last_seen_ms":1,"id":2} x)"),
        hex_of(R"({"sort":"name","primary_value":null,"last_seen_ms":-1,"id":2})"),
    };
    for (const auto& text : refused)
        EXPECT_EQ(decode_device_cursor(text), std::unexpected(std::string("device cursor is malformed"))) << text;
    // A cursor of 2,048 characters is read (and refused only for its content).
    EXPECT_EQ(decode_device_cursor(std::string(2'048, 'a')),
              std::unexpected(std::string("device cursor is malformed")));
}

TEST(DeviceCursor, TheLongestCursorsRoundTrip) {
    constexpr auto max_id = std::numeric_limits<std::int64_t>::max();
    constexpr auto min_id = std::numeric_limits<std::int64_t>::min();
    // Every byte of a primary value at the daemon's limit takes the writer's
    // longest escape: the bound itself.
    const records::DevicePageCursor longest{records::DeviceSort::last_seen,
                                            std::string(records::max_cursor_primary_bytes, '\x01'),
                                            static_cast<records::UnixMs>(max_id), min_id};
    const std::string text = encode_device_cursor(longest);
    // Equality shows the bound is exact, not merely large enough. Each \x01 byte becomes six JSON
    // characters and so twelve hex digits; the time has 19 digits and the lowest id 20 characters
    // with its sign. It also needs last_seen to be as long as the longest sort word.
    EXPECT_EQ(text.size(), max_cursor_text_bytes);
    EXPECT_EQ(decode_device_cursor(text), cursor(longest));
    // "20" is a space in hexadecimal, which JSON allows after a value, so it is the length check
    // that has to refuse this text.
    EXPECT_EQ(decode_device_cursor(text + "20"), std::unexpected(std::string("device cursor is malformed")))
        << "one byte past the bound";

    // A vendor key at the limit that the daemon takes, every byte escaped.
    std::string vendor;
    while (vendor.size() < records::max_cursor_primary_bytes) vendor += vendor.size() % 2 ? "\\" : "\"";
    const records::DevicePageCursor named{records::DeviceSort::vendor, vendor, static_cast<records::UnixMs>(max_id),
                                          max_id};
    // Confirms that the vendor value is valid for its sort, so the round trip below covers a
    // cursor that can really occur.
    ASSERT_TRUE(named.validated(records::DeviceSort::vendor));
    EXPECT_EQ(decode_device_cursor(encode_device_cursor(named)), cursor(named));
}

// The limit is 9,223,372,036,854,775,807. One more still fits the unsigned field, so the JSON can
// carry it and the decoder's own range check must refuse it.
TEST(DeviceCursor, TimesBeyondTheSignedRangeAreMalformed) {
    const auto at = [](records::UnixMs ms) {
        return encode_device_cursor(records::DevicePageCursor{records::DeviceSort::name, "x", ms, 2});
    };
    constexpr records::UnixMs last = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(decode_device_cursor(at(last)),
              cursor(records::DevicePageCursor{records::DeviceSort::name, "x", last, 2}));
    // The third text holds 2 to the power 64, one more than UnixMs can store, so it has to be
    // written as raw JSON instead of encoded from a cursor.
    for (const std::string& text :
         {at(last + 1), at(std::numeric_limits<records::UnixMs>::max()),
          hex_of(R"({"sort":"name","primary_value":"x","last_seen_ms":18446744073709551616,"id":2})")})
        EXPECT_EQ(decode_device_cursor(text), std::unexpected(std::string("device cursor is malformed"))) << text;
}

}  // namespace
}  // namespace corvane::web::pagination
