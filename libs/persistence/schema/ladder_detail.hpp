#pragma once
// Inside the ladder, for tests that build files at an older schema version.

#include <cstdint>

#include "libs/persistence/connection.hpp"

namespace corvane::persistence::schema::detail {

// migrate, stopping after `last_version`.
sqlite::StoreResult<void> migrate_up_to(sqlite::Connection& db, std::uint64_t now_ms, std::int64_t last_version);

}  // namespace corvane::persistence::schema::detail
