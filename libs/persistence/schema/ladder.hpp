#pragma once
// The schema ladder: brings a store file to the newest schema version, one
// committed step per missing version, recorded in `schema_migrations`.

#include <cstdint>

#include "libs/persistence/connection.hpp"

namespace corvane::persistence::schema {

inline constexpr std::int64_t latest_schema_version = 26;

// Creates `schema_migrations` when missing, refuses a file recorded at a
// newer version without changing it, and applies each missing version in its
// own deferred transaction together with its `schema_migrations` row (time
// `now_ms`). A failing version is rolled back; those before it stay.
sqlite::StoreResult<void> migrate(sqlite::Connection& db, std::uint64_t now_ms);

// Indexes on foreign-key child columns that the versions leave without one,
// so that deleting a parent row does not scan the child table. Created after
// the ladder on every open; they change no schema version.
sqlite::StoreResult<void> ensure_foreign_key_indexes(sqlite::Connection& db);

}  // namespace corvane::persistence::schema
