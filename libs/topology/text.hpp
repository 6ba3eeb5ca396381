#pragma once
// Text and number helpers shared by the profile parsers. Texts are UTF-8;
// white space is the Unicode White_Space property, a control character is one
// of category Cc (below U+0020 or U+007F to U+009F).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/text/whitespace.hpp"

namespace corvane::topology::text {

// The text without leading and trailing Unicode white space. Bytes that are
// not valid UTF-8 are kept as they are (they are not white space).
using corvane::text::trim;

// The text of an optional string, without copying it.
inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Valid UTF-8 with no control character.
bool is_printable_utf8(std::string_view s);
bool is_printable_utf8(std::span<const std::uint8_t> bytes);

// Optional "+", then one or more ASCII digits, value within range. Nothing is
// trimmed.
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint8_t> parse_u8(std::string_view s);
// Optional "+" or "-", then one or more ASCII digits, within i32.
std::optional<std::int32_t> parse_i32(std::string_view s);

// The text split at every '.'; empty parts are kept.
std::vector<std::string_view> split_dots(std::string_view s);

// A dotted index as numbers; none when a part is not a decimal u32.
std::optional<std::vector<std::uint32_t>> dotted_u32s(std::string_view index);

// Each byte as two lower-case hexadecimal digits joined by ':'.
std::string hex_octets(std::span<const std::uint8_t> bytes);

std::span<const std::uint8_t> bytes_of(std::string_view s);

// A key that is `prefix` followed by '.' gives the rest after that dot (which
// may be empty); any other key gives none.
std::optional<std::string_view> index_after(std::string_view key, std::string_view prefix);

// A table cell: which column prefix the key starts with (its position in the
// list) and the index after that prefix's dot (which may be empty).
struct ColumnCell {
    std::size_t column;
    std::string_view index;
};

// The first of `prefixes` that `key` continues with a '.', as index_after
// reads it; a key of no column gives none.
std::optional<ColumnCell> match_column(std::string_view key, std::span<const std::string_view> prefixes);

}  // namespace corvane::topology::text
