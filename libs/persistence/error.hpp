#pragma once
// The store's error values: every failure is a sink error whose text starts
// "SQLite error: " (SQLite failures) or "SQLite file error: " (file system),
// unless an operation has its own text.

#include <cstdint>
#include <expected>
#include <string_view>

#include "libs/collector/error.hpp"

struct sqlite3;

namespace corvane::persistence::sqlite {

template <class T>
using StoreResult = std::expected<T, collector::CollectorError>;

// "SQLite error: {text}".
[[nodiscard]] collector::CollectorError database_error(std::string_view sqlite_text);
// As above, for a failure that SQLite reported with `result_code`: the code's
// primary part travels with the error (`CollectorError::sqlite_code`).
[[nodiscard]] collector::CollectorError database_error(std::string_view sqlite_text, int result_code);
// The connection's latest error text and result code, as above.
[[nodiscard]] collector::CollectorError database_error(sqlite3* db);
// "SQLite file error: {text}".
[[nodiscard]] collector::CollectorError file_error(std::string_view text);
// A store failure with its own text (no prefix).
[[nodiscard]] collector::CollectorError store_error(std::string text);

// Every unsigned count, id and time goes through this before it is bound.
[[nodiscard]] StoreResult<std::int64_t> to_i64(std::uint64_t value);
// Integers read back must not be negative; `label` names the column in words.
[[nodiscard]] StoreResult<std::uint64_t> nonnegative(std::int64_t value, std::string_view label);

}  // namespace corvane::persistence::sqlite
