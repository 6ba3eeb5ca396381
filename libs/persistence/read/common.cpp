/*
 * Helpers for the store's reads: they bound limits and page sizes, narrow integers, convert record
 * errors, and let several queries share one view of the database.
 */
#include "libs/persistence/read/common.hpp"

#include <algorithm>

#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

// 0 becomes 1, and 500 with a maximum of 100 becomes 100. `maximum` must be at least 1, since
// std::clamp needs ordered bounds.
std::uint32_t clamp_limit(std::uint32_t limit, std::uint32_t maximum) {
    return std::clamp<std::uint32_t>(limit, 1, maximum);
}

StoreResult<void> check_page_size(std::uint32_t page_size) {
    if (page_size != 25 && page_size != 50 && page_size != 100)
        return std::unexpected(store_error("page size must be 25, 50, or 100 rows"));
    return {};
}

collector::CollectorError from_records(const records::Error& error) { return store_error(error.message()); }

StoreResult<std::int32_t> fit_i32(std::int64_t value, std::string_view message) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(store_error(std::string(message)));
    return static_cast<std::int32_t>(value);
}

StoreResult<std::optional<std::uint64_t>> optional_time(const Statement& s, int col, std::string_view label) {
    return s.column_optional_u64(col, label);
}

StoreResult<ReadSnapshot> ReadSnapshot::begin(Connection& db) {
    // SQLite does not nest BEGIN, so inside an open transaction the snapshot holds none of its own
    // and reads run in the caller's.
    if (db.in_transaction()) return ReadSnapshot(std::nullopt);
    // A deferred transaction fixes its view at the first read, not here.
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::deferred));
    return ReadSnapshot(std::optional<Transaction>(std::move(transaction)));
}

}  // namespace corvane::persistence::sqlite::read
