/*
 * Builds the database health report from a schema version, an integrity text and three groups of
 * status queries, run one after another on one connection. query_health gets the first two itself
 * and passes them to query_health_with, which a caller that already holds them can call directly.
 * The first query that fails ends the work, so no partly filled report is returned.
 */
#include "libs/persistence/read/health.hpp"

#include <utility>

#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/persistence/read/storage.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

StoreResult<std::int64_t> query_schema_version(Connection& db) {
    CORVANE_TRY(auto version, query_optional(db, "SELECT MAX(version) FROM schema_migrations",
                                             [](Columns& row) { return row.optional_i64("schema version"); }));
    if (!version) return std::unexpected(database_error("Query returned no rows"));
    // MAX over an empty table still gives one row, holding NULL, so a database without migrations
    // reads as version 0 while a missing row is an error.
    return version->value_or(0);
}

StoreResult<std::string> query_quick_check(Connection& db) {
    // Only the first problem is reported.
    CORVANE_TRY(Statement * statement, db.prepare("PRAGMA quick_check"));
    Stepping s(statement);
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    // The text is "ok" when the check found nothing. A problem also comes back as a plain value,
    // so callers must look at the text and not only at success.
    return Columns(*s).text("integrity check");
}

StoreResult<records::DatabaseHealth> query_health_with(Connection& db, const std::filesystem::path& path,
                                                       std::int64_t schema_version, std::string integrity_check) {
    records::DatabaseHealth health;
    health.schema_version = schema_version;
    health.integrity_check = std::move(integrity_check);
    CORVANE_TRY(health.counts, query_counts(db));
    CORVANE_TRY(health.oui_registry, query_oui_registry_status(db));
    // Takes the counts read above, so the tables are not counted a second time.
    CORVANE_TRY(health.storage, query_storage_status_with_counts(db, path, health.counts));
    return health;
}

StoreResult<records::DatabaseHealth> query_health(Connection& db, const std::filesystem::path& path) {
    CORVANE_TRY(auto version, query_schema_version(db));
    CORVANE_TRY(auto integrity, query_quick_check(db));
    return query_health_with(db, path, version, std::move(integrity));
}

}  // namespace corvane::persistence::sqlite::read
