#pragma once
// Reading a collector configuration document (TOML) into its records. Only
// the reading rules live here; the semantic checks are validate_recurring's.

#include <expected>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/collector/error.hpp"

namespace corvane::collector {

// A configuration error whose text names the problem, the dotted key path
// and the line and column where they are known.
std::expected<CollectorConfig, CollectorError> read_toml_config(std::string_view text);

}  // namespace corvane::collector
