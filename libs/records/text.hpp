#pragma once
// Text normalisation shared by the request validations, and the escaped
// LIKE pattern of search texts. Limits count UTF-8 bytes; white space is
// Unicode White_Space; a control character is U+0000..U+001F or
// U+007F..U+009F.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/records/error.hpp"

namespace corvane::records {

// Trimmed text, absent when blank; refused when longer than max_bytes or when
// it holds a control character (tab, line feed and carriage return allowed
// with allow_line_breaks).
std::expected<std::optional<std::string>, Error> normalize_optional_text(const std::optional<std::string>& value,
                                                                         std::string_view label, std::size_t max_bytes,
                                                                         bool allow_line_breaks);

// As normalize_optional_text without line breaks; with tag_characters the text
// must be ASCII letters, digits, '-', '_' and ':' and comes back lower-cased.
std::expected<std::optional<std::string>, Error> normalize_filter_text(const std::optional<std::string>& value,
                                                                       std::string_view label, std::size_t max_bytes,
                                                                       bool tag_characters);

// An absolute http or https URL with a host, no credentials, no query and no
// fragment, returned in its canonical serialisation.
std::expected<std::optional<std::string>, Error> normalize_management_url(const std::optional<std::string>& value);

// The ASCII letter in lower case; every other byte unchanged.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "%" + the text in ASCII lower case with '%', '_' and '\' escaped by a
// backslash + "%", for "LIKE ? ESCAPE '\'" against lower-cased columns.
std::string sql_contains_pattern(std::string_view text);

// Whether the text holds a control character; tab, LF and CR are allowed when
// allow_line_breaks is set. Decodes UTF-8 so that U+0080..U+009F count.
bool has_control_character(std::string_view value, bool allow_line_breaks);

}  // namespace corvane::records
