#pragma once
// The read-only connection through which the control service answers
// queries. The caller serialises its use (one mutex for every query and
// every online copy).

#include <filesystem>

#include "libs/persistence/connection.hpp"
#include "libs/records/storage.hpp"

namespace corvane::persistence::sqlite {

class SqliteReader {
public:
    // Fails with "SQLite error: {}" when the file does not exist: the reader
    // never creates the database.
    static StoreResult<SqliteReader> open(const std::filesystem::path& path);

    Connection& connection() { return db_; }
    const std::filesystem::path& path() const { return path_; }

    StoreResult<records::StorageStatus> storage_status();

private:
    SqliteReader(std::filesystem::path path, Connection db) : path_(std::move(path)), db_(std::move(db)) {}
    std::filesystem::path path_;
    Connection db_;
};

}  // namespace corvane::persistence::sqlite
