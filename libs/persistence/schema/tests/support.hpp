#pragma once
// What the schema tests share: the store's connection as far as the ladder
// cares (foreign keys on) and the sqlite3 tool with foreign keys on.

#include <filesystem>
#include <string>

#include "libs/persistence/connection.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::schema::test_support {

sqlite::Connection open_store(const std::filesystem::path& file);

// Runs `sql` through sqlite3 with foreign keys on; its error text is part of
// the output.
persistence::test_support::Output cli_attempt(const std::filesystem::path& file, const std::string& sql);

}  // namespace corvane::persistence::schema::test_support
