#pragma once
// The database health report of the status reply.

#include <filesystem>

#include "libs/persistence/connection.hpp"
#include "libs/records/storage.hpp"

namespace corvane::persistence::sqlite::read {

StoreResult<records::DatabaseHealth> query_health(Connection& db, const std::filesystem::path& path);

}  // namespace corvane::persistence::sqlite::read
