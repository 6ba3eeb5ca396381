#include "libs/persistence/error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>

namespace corvane::persistence::sqlite {

collector::CollectorError database_error(std::string_view sqlite_text) {
    return collector::CollectorError::sink(fmt::format("SQLite error: {}", sqlite_text));
}

collector::CollectorError database_error(sqlite3* db) {
    return database_error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

collector::CollectorError file_error(std::string_view text) {
    return collector::CollectorError::sink(fmt::format("SQLite file error: {}", text));
}

collector::CollectorError store_error(std::string text) { return collector::CollectorError::sink(std::move(text)); }

StoreResult<std::int64_t> to_i64(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(store_error(fmt::format("value {} exceeds SQLite INTEGER", value)));
    return static_cast<std::int64_t>(value);
}

StoreResult<std::uint64_t> nonnegative(std::int64_t value, std::string_view label) {
    if (value < 0) return std::unexpected(store_error(fmt::format("negative {} in SQLite", label)));
    return static_cast<std::uint64_t>(value);
}

}  // namespace corvane::persistence::sqlite
