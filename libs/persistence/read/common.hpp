#pragma once
// What every read query shares: limit clamps, the page-size rule, range
// checks of stored integers, the statement guard and the read snapshot.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "libs/persistence/connection.hpp"
#include "libs/records/error.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

// 0 becomes 1, anything above `maximum` becomes `maximum`.
std::uint32_t clamp_limit(std::uint32_t limit, std::uint32_t maximum);

// Pages are 25, 50 or 100 rows: "page size must be 25, 50, or 100 rows".
StoreResult<void> check_page_size(std::uint32_t page_size);

// A refusal of the record library, its text unchanged.
collector::CollectorError from_records(const records::Error& error);

// A stored integer that must fit T, else `message` unchanged.
template <class T>
StoreResult<T> fit(std::int64_t value, std::string_view message) {
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(store_error(std::string(message)));
    return static_cast<T>(value);
}

// The same for a signed target (the LLDP management interface id).
StoreResult<std::int32_t> fit_i32(std::int64_t value, std::string_view message);

// An optional stored integer that must fit T when present.
template <class T>
StoreResult<std::optional<T>> fit_optional(const std::optional<std::int64_t>& value, std::string_view message) {
    if (!value) return std::optional<T>{};
    CORVANE_TRY(T fitted, fit<T>(*value, message));
    return std::optional<T>{fitted};
}

// An optional stored time: absent when NULL, "negative {label} in SQLite".
StoreResult<std::optional<std::uint64_t>> optional_time(const Statement& s, int col, std::string_view label);

// Resets the statement when the scope ends, so that a query that stops early
// (a decoding failure, a full page) does not keep its read snapshot open.
class Stepping {
public:
    explicit Stepping(Statement* statement) : statement_(statement) {}
    Stepping(const Stepping&) = delete;
    Stepping& operator=(const Stepping&) = delete;
    ~Stepping() { statement_->reset(); }
    Statement* operator->() const { return statement_; }
    Statement& operator*() const { return *statement_; }

private:
    Statement* statement_;
};

// One view of the database for the statements of a query that must agree
// with each other (the projection is rebuilt by the writer meanwhile): a
// deferred read transaction, unless the caller already holds one. Ended
// (rolled back: nothing was written) when the scope ends.
class ReadSnapshot {
public:
    static StoreResult<ReadSnapshot> begin(Connection& db);
    ReadSnapshot(ReadSnapshot&&) noexcept = default;
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot() = default;

private:
    explicit ReadSnapshot(std::optional<Transaction> transaction) : transaction_(std::move(transaction)) {}
    std::optional<Transaction> transaction_;
};

}  // namespace corvane::persistence::sqlite::read
