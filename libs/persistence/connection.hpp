#pragma once
// A thin RAII layer over the SQLite C API: a connection that owns its
// prepared statements, typed binders and column readers, a transaction guard.
// Binders take only signed integers, text and blobs (unsigned values go
// through bind_u64, which refuses what SQLite cannot hold); column readers
// refuse a value of the wrong storage class instead of coercing it.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/persistence/error.hpp"

struct sqlite3_stmt;

namespace corvane::persistence::sqlite {

class Connection;

class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    StoreResult<void> bind(int index, std::int64_t value);
    StoreResult<void> bind(int index, std::string_view text);
    StoreResult<void> bind_null(int index);
    StoreResult<void> bind_blob(int index, std::span<const std::byte> bytes);
    // Refused above INT64_MAX with "value {} exceeds SQLite INTEGER".
    StoreResult<void> bind_u64(int index, std::uint64_t value);
    StoreResult<void> bind_optional(int index, std::optional<std::int64_t> value);
    StoreResult<void> bind_optional(int index, std::optional<std::string_view> text);
    StoreResult<void> bind_optional_u64(int index, std::optional<std::uint64_t> value);
    // Unsigned, boolean and floating values would be converted silently.
    template <class T>
    requires(std::unsigned_integral<T> || std::floating_point<T>) StoreResult<void> bind(int index, T value)
    = delete;
    StoreResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    StoreResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }

    // true: a row is ready; false: the statement is done (and reset).
    // A failure resets the statement too.
    StoreResult<bool> step();
    // Steps to completion; a row is not expected and fails the run.
    StoreResult<void> run();
    // Ends the current execution early, releasing what it holds. Bindings stay.
    void reset();

    int column_count() const;
    // Columns are read by position; `label` names the column in messages.
    StoreResult<std::int64_t> column_i64(int col, std::string_view label) const;
    // Integer that must not be negative ("negative {label} in SQLite").
    StoreResult<std::uint64_t> column_u64(int col, std::string_view label) const;
    // Text that must be valid UTF-8.
    StoreResult<std::string> column_text(int col, std::string_view label) const;
    StoreResult<std::vector<std::byte>> column_blob(int col, std::string_view label) const;
    StoreResult<std::optional<std::int64_t>> column_optional_i64(int col, std::string_view label) const;
    StoreResult<std::optional<std::uint64_t>> column_optional_u64(int col, std::string_view label) const;
    StoreResult<std::optional<std::string>> column_optional_text(int col, std::string_view label) const;
    // Any non-zero integer is true.
    StoreResult<bool> column_bool(int col, std::string_view label) const;
    bool column_is_null(int col) const;

    sqlite3_stmt* handle() { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    StoreResult<void> check_bind(int rc);
    StoreResult<void> expect_class(int col, int wanted, std::string_view label) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

enum class OpenMode {
    // Read-write, created when missing.
    read_write,
    read_only,
};

class Connection {
public:
    // Opens `path` as a file name (never read as a URI); a symbolic link as
    // the file itself is refused by SQLite. Failure: "SQLite error: {}".
    static StoreResult<Connection> open(const std::filesystem::path& path, OpenMode mode);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // One or more statements without parameters.
    StoreResult<void> exec(std::string_view sql);
    // One statement, compiled once per connection and kept by its text. The
    // statement comes back reset with its bindings cleared; it belongs to the
    // connection and lives as long as it does, so preparing a text whose
    // statement is still being stepped resets that statement. Trailing text
    // after the first statement is refused.
    StoreResult<Statement*> prepare(std::string_view sql);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    StoreResult<void> set_busy_timeout(int milliseconds);
    sqlite3* handle() { return db_.get(); }

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db);

    // Statements are destroyed (finalised) before the connection closes.
    std::unique_ptr<sqlite3, Close> db_;
    std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

// SQL fixed at compile time with the table or pragma it names. Code that
// names a table or a pragma picks such an entry by a closed enumeration; the
// name is never assembled from runtime text.
struct NamedSql {
    std::string_view name;
    std::string_view sql;
};

enum class TransactionMode { deferred, immediate };

// Rolls back on destruction unless committed (and the connection is still
// inside the transaction).
class Transaction {
public:
    static StoreResult<Transaction> begin(Connection& db, TransactionMode mode);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    StoreResult<void> commit();
    // Explicit rollback; reports its failure.
    StoreResult<void> rollback();

private:
    explicit Transaction(Connection* db) : db_(db) {}
    Connection* db_;
};

// Runs `sql` (one statement without parameters) and reads column 0 of its
// first row as a non-negative integer labelled `label`; no row fails.
StoreResult<std::uint64_t> query_u64(Connection& db, std::string_view sql, std::string_view label);

}  // namespace corvane::persistence::sqlite
