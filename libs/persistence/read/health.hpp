#pragma once
// The database health report of the status reply.

#include <cstdint>
#include <filesystem>
#include <string>

#include "libs/persistence/connection.hpp"
#include "libs/records/storage.hpp"

namespace corvane::persistence::sqlite::read {

StoreResult<records::DatabaseHealth> query_health(Connection& db, const std::filesystem::path& path);

// The report in its three steps, for a caller that shares the costly middle
// one (the first row of "PRAGMA quick_check", which reads the whole file).
StoreResult<std::int64_t> query_schema_version(Connection& db);
StoreResult<std::string> query_quick_check(Connection& db);
StoreResult<records::DatabaseHealth> query_health_with(Connection& db, const std::filesystem::path& path,
                                                       std::int64_t schema_version, std::string integrity_check);

}  // namespace corvane::persistence::sqlite::read
