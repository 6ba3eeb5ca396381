#pragma once
// The highest schema version a backup's database may carry.

#include <cstdint>

namespace corvane::backup {

// TODO(BK): take the store's migration ladder constant once it lands.
inline constexpr std::int64_t supported_schema_version = 26;

}  // namespace corvane::backup
