#include "libs/persistence/reader.hpp"

#include "libs/persistence/read/storage.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

StoreResult<SqliteReader> SqliteReader::open(const std::filesystem::path& path) {
    CORVANE_TRY(auto db, Connection::open(path, OpenMode::read_only));
    CORVANE_TRY_VOID(db.set_busy_timeout(5000));
    return SqliteReader(path, std::move(db));
}

StoreResult<records::StorageStatus> SqliteReader::storage_status() {
    CORVANE_TRY(auto counts, read::query_counts(db_));
    return read::query_storage_status_with_counts(db_, path_, counts);
}

}  // namespace corvane::persistence::sqlite
