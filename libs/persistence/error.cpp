/*
 * Builds the store's error values and converts integers with range checks. The connection overload
 * of `database_error` reads the text and code from SQLite and hands them to the two-argument one,
 * which keeps the code beside the prefixed message.
 */
#include "libs/persistence/error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>

namespace corvane::persistence::sqlite {

collector::CollectorError database_error(std::string_view sqlite_text) {
    return collector::CollectorError::sink(fmt::format("SQLite error: {}", sqlite_text));
}

collector::CollectorError database_error(std::string_view sqlite_text, int result_code) {
    // The low byte is the primary code: extended 2067 (unique constraint) becomes 19 (constraint).
    return collector::CollectorError::sqlite(fmt::format("SQLite error: {}", sqlite_text), result_code & 0xff);
}

collector::CollectorError database_error(sqlite3* db) {
    // SQLite leaves a null handle when it cannot allocate the connection, so there is none to ask
    // for a message.
    if (db == nullptr) return database_error("out of memory", SQLITE_NOMEM);
    return database_error(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

collector::CollectorError file_error(std::string_view text) {
    return collector::CollectorError::sink(fmt::format("SQLite file error: {}", text));
}

collector::CollectorError store_error(std::string text) { return collector::CollectorError::sink(std::move(text)); }

StoreResult<std::int64_t> to_i64(std::uint64_t value) {
    // 9223372036854775807 still fits; one more is refused instead of turning negative.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(store_error(fmt::format("value {} exceeds SQLite INTEGER", value)));
    return static_cast<std::int64_t>(value);
}

StoreResult<std::uint64_t> nonnegative(std::int64_t value, std::string_view label) {
    if (value < 0) return std::unexpected(store_error(fmt::format("negative {} in SQLite", label)));
    return static_cast<std::uint64_t>(value);
}

}  // namespace corvane::persistence::sqlite
