#include "libs/persistence/read/health.hpp"

#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/persistence/read/storage.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

StoreResult<records::DatabaseHealth> query_health(Connection& db, const std::filesystem::path& path) {
    records::DatabaseHealth health;
    CORVANE_TRY(auto version, query_optional(db, "SELECT MAX(version) FROM schema_migrations",
                                             [](Columns& row) { return row.optional_i64("schema version"); }));
    if (!version) return std::unexpected(database_error("Query returned no rows"));
    health.schema_version = version->value_or(0);
    {
        // Only the first problem is reported.
        CORVANE_TRY(Statement * statement, db.prepare("PRAGMA quick_check"));
        Stepping s(statement);
        CORVANE_TRY(bool row, s->step());
        if (!row) return std::unexpected(database_error("Query returned no rows"));
        CORVANE_TRY(health.integrity_check, Columns(*s).text("integrity check"));
    }
    CORVANE_TRY(health.counts, query_counts(db));
    CORVANE_TRY(health.oui_registry, query_oui_registry_status(db));
    CORVANE_TRY(health.storage, query_storage_status_with_counts(db, path, health.counts));
    return health;
}

}  // namespace corvane::persistence::sqlite::read
