#pragma once
// The paged lists' shared rules: the three page sizes, a value written into
// a link's query, and the device inventory's keyset cursor carried through a
// link as lower-case hexadecimal of its compact JSON.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/records/device.hpp"

namespace corvane::web::pagination {

inline constexpr std::string_view page_size_refusal = "page size must be 25, 50, or 100 rows";
inline constexpr std::string_view malformed_cursor = "device cursor is malformed";
inline constexpr std::size_t max_cursor_text_bytes = 2'048;

// The requested size, else the default; either must be 25, 50 or 100.
[[nodiscard]] std::expected<std::uint32_t, std::string> page_size(std::optional<std::uint32_t> requested,
                                                                  std::uint32_t default_size);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case).
[[nodiscard]] std::string query_value(std::string_view text);

// {"sort":…,"primary_value":…|null,"last_seen_ms":…,"id":…} as hexadecimal.
[[nodiscard]] std::string encode_device_cursor(const records::DevicePageCursor& cursor);

// No cursor for an absent or empty text; else the cursor, or "device cursor
// is malformed". Whether it fits the sort is DevicePageCursor::validated's.
[[nodiscard]] std::expected<std::optional<records::DevicePageCursor>, std::string> decode_device_cursor(
    const std::optional<std::string>& text);

}  // namespace corvane::web::pagination
