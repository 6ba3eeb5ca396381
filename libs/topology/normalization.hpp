#pragma once
// The MAC and free-text normalisers of every profile parser.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/topology/error.hpp"

namespace corvane::topology::normalization {

// Drops every ':' and '-', then wants exactly twelve ASCII hexadecimal digits;
// gives six lower-case pairs joined by ':' or "topology endpoint MAC address
// is invalid".
std::expected<std::string, TopologyError> normalize_mac(std::string_view text);

// Absent or blank gives none; otherwise the trimmed text when it is at most
// `maximum` bytes of printable UTF-8, else "{label} must be at most {maximum}
// printable UTF-8 bytes".
std::expected<std::optional<std::string>, TopologyError> normalize_text(std::optional<std::string_view> value,
                                                                        std::string_view label, std::size_t maximum);

}  // namespace corvane::topology::normalization
