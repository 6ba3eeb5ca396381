/*
 * Checks page sizes, percent-encodes values for links, and turns a device list position into
 * hexadecimal text and back. Encoding writes the cursor as compact JSON and spells each byte as
 * two hex digits; decoding takes the same steps backwards, and its failures share one message, so
 * a caller cannot tell a bad digit from a bad field. Nothing is kept between calls.
 */
#include "web/pages/pagination.hpp"

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::pagination {
namespace {

// Takes both letter cases, though the encoder writes lower case: 'b' and 'B' both give 11. The -1
// lets the caller tell a non-digit from a real 0.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<std::uint32_t, std::string> page_size(std::optional<std::uint32_t> requested,
                                                    std::uint32_t default_size) {
    // The default stands in for an absent size alone; a requested 0 is kept and refused below.
    const std::uint32_t size = requested.value_or(default_size);
    if (size == 25 || size == 50 || size == 100) return size;
    return std::unexpected(std::string(page_size_refusal));
}

std::string query_value(std::string_view text) { return forms::percent_encode(text); }

std::string encode_device_cursor(const records::DevicePageCursor& cursor) {
    // The member order is the text form's, whatever the record's codec does.
    json::Object object;
    object.push_back({"sort", json::Value(records::text(cursor.sort)), {}});
    object.push_back({"primary_value", cursor.primary_value ? json::Value(*cursor.primary_value) : json::Value(), {}});
    object.push_back({"last_seen_ms", json::Value(cursor.last_seen_ms), {}});
    object.push_back({"id", json::Value(cursor.id), {}});
    std::string bytes;
    bytes.reserve(128);
    bytes = json::to_compact(json::Value(std::move(object)));
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would index before the digits; '{' (0x7b) becomes "7b".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::expected<std::optional<records::DevicePageCursor>, std::string> decode_device_cursor(
    const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::optional<records::DevicePageCursor>{};
    const auto refused = [] { return std::unexpected(std::string(malformed_cursor)); };
    // An even length keeps i + 1 inside the text in the loop below, and the cap bounds the work
    // before anything is allocated.
    if (text->size() > max_cursor_text_bytes || text->size() % 2 != 0) return refused();
    std::string bytes;
    bytes.reserve(text->size() / 2);
    for (std::size_t i = 0; i < text->size(); i += 2) {
        const int high = hex_digit((*text)[i]);
        const int low = hex_digit((*text)[i + 1]);
        if (high < 0 || low < 0) return refused();
        bytes += static_cast<char>(high * 16 + low);
    }
    auto value = json::parse(bytes);
    if (!value) return refused();
    auto cursor = records::device_page_cursor_from_web(*value);
    if (!cursor) return refused();
    // The store keeps times as signed 64-bit integers.
    if (cursor->last_seen_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refused();
    return std::optional<records::DevicePageCursor>{std::move(*cursor)};
}

}  // namespace corvane::web::pagination
