#pragma once
// The paged lists' shared rules: the three page sizes, a value written into
// a link's query, and the device inventory's keyset cursor carried through a
// link as lower-case hexadecimal of its compact JSON.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "libs/records/device.hpp"

namespace corvane::web::pagination {

inline constexpr std::string_view page_size_refusal = "page size must be 25, 50, or 100 rows";
inline constexpr std::string_view malformed_cursor = "device cursor is malformed";

namespace detail {
constexpr std::size_t longest_sort_word() {
    std::size_t longest = 0;
    for (const auto& [sort, word] : json::Enum<records::DeviceSort>::names) longest = std::max(longest, word.size());
    return longest;
}
// A time up to the signed 64-bit maximum; an id down to its minimum, signed.
inline constexpr std::size_t widest_time = std::numeric_limits<std::int64_t>::digits10 + 1;
inline constexpr std::size_t widest_id = widest_time + 1;
// The JSON writer's longest form of one byte.
inline constexpr std::size_t widest_escape = std::string_view("\\u00XX").size();
inline constexpr std::string_view cursor_frame = R"({"sort":"","primary_value":"","last_seen_ms":,"id":})";
}  // namespace detail

// The longest text encode_device_cursor gives for a cursor that decodes (a
// primary value at the daemon's limit, escaped at its worst), so that every
// next-page link the console writes is one it reads back.
inline constexpr std::size_t max_cursor_text_bytes =
    2 * (detail::cursor_frame.size() + detail::longest_sort_word() +
         records::max_cursor_primary_bytes * detail::widest_escape + detail::widest_time + detail::widest_id);

// The requested size, else the default; either must be 25, 50 or 100.
[[nodiscard]] std::expected<std::uint32_t, std::string> page_size(std::optional<std::uint32_t> requested,
                                                                  std::uint32_t default_size);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case).
[[nodiscard]] std::string query_value(std::string_view text);

// {"sort":…,"primary_value":…|null,"last_seen_ms":…,"id":…} as hexadecimal.
[[nodiscard]] std::string encode_device_cursor(const records::DevicePageCursor& cursor);

// No cursor for an absent or empty text; else the cursor, or "device cursor
// is malformed" (a time beyond the signed 64-bit range too, as the store
// cannot hold it). Whether it fits the sort is DevicePageCursor::validated's.
[[nodiscard]] std::expected<std::optional<records::DevicePageCursor>, std::string> decode_device_cursor(
    const std::optional<std::string>& text);

}  // namespace corvane::web::pagination
