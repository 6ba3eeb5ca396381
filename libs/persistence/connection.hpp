#pragma once
// A thin RAII layer over the SQLite C API: a connection that owns its
// prepared statements, typed binders and column readers, a transaction guard.
// Binders take only signed integers, text and blobs (unsigned values go
// through bind_u64, which refuses what SQLite cannot hold); column readers
// refuse a value of the wrong storage class instead of coercing it.
//
// Row helpers on top: bind_all binds ?1…?N by the values' types, Columns
// reads a row left to right, and execute / read_rows / each_row /
// query_optional wrap the prepare-bind-step loop:
//
//   CORVANE_TRY_VOID(execute(db, "DELETE FROM t WHERE id = ?1", id));
//   CORVANE_TRY(auto names, read_rows(db, "SELECT name FROM t WHERE kind = ?1",
//                                     [](Columns& row) { return row.text("name"); }, kind));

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
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/persistence/error.hpp"
#include "libs/sys/expected.hpp"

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

    // Binds ?1…?N in order, each by its type: signed integers; unsigned
    // integers (refused above INT64_MAX as bind_u64 does); bool as 0 or 1;
    // text; byte spans and vectors as blobs; std::nullopt and an empty
    // std::optional as NULL.
    template <class... Values>
    StoreResult<void> bind_all(const Values&... values) {
        StoreResult<void> result;
        if constexpr (sizeof...(Values) > 0) {
            int index = 0;
            (void)((result = bind_value(++index, values)) && ...);
        }
        return result;
    }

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

    template <class T>
    StoreResult<void> bind_value(int index, const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            return bind(index, std::int64_t{value ? 1 : 0});
        } else if constexpr (std::is_same_v<T, char> || std::floating_point<T>) {
            // A char is a character, not a number; a floating value would
            // be rounded.
            static_assert(!sizeof(T), "characters and floating values are not bound");
            return {};
        } else if constexpr (std::signed_integral<T>) {
            return bind(index, static_cast<std::int64_t>(value));
        } else if constexpr (std::unsigned_integral<T>) {
            return bind_u64(index, static_cast<std::uint64_t>(value));
        } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
            return bind_null(index);
        } else if constexpr (requires {
                                 typename T::value_type;
                                 value.has_value();
                                 *value;
                             }) {
            return value ? bind_value(index, *value) : bind_null(index);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return bind(index, std::string_view(value));
        } else {
            return bind_blob(index, std::span<const std::byte>(value));
        }
    }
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

// "SQLite error: statement returned more than one row where at most one was
// expected".
[[nodiscard]] collector::CollectorError more_than_one_row();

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

// ---- row helpers ------------------------------------------------------------

// The current row of a statement, read left to right: each read takes the
// next column and names it with `label` in messages, as the positional
// readers do. Reading past the last column is refused.
class Columns {
public:
    explicit Columns(const Statement& statement) : statement_(statement) {}

    StoreResult<std::int64_t> i64(std::string_view label);
    StoreResult<std::uint64_t> u64(std::string_view label);
    StoreResult<std::string> text(std::string_view label);
    StoreResult<std::vector<std::byte>> blob(std::string_view label);
    StoreResult<std::optional<std::int64_t>> optional_i64(std::string_view label);
    StoreResult<std::optional<std::uint64_t>> optional_u64(std::string_view label);
    StoreResult<std::optional<std::string>> optional_text(std::string_view label);
    // Any non-zero integer is true.
    StoreResult<bool> boolean(std::string_view label);
    // Whether the next column is NULL; does not advance.
    bool next_is_null() const;
    // Passes over `count` columns without reading them.
    void skip(int count = 1) { next_ += count; }
    // The index of the column the next read takes.
    int index() const { return next_; }
    // For a reader whose checks must run in another order than the columns.
    const Statement& statement() const { return statement_; }

private:
    StoreResult<int> take(std::string_view label);

    const Statement& statement_;
    int next_ = 0;
};

// What a row reader returns for each row: StoreResult<Row>.
template <class Read>
using RowOf = typename std::invoke_result_t<Read&, Columns&>::value_type;

// Prepares `sql` and binds `values` to ?1…?N; the statement is ready to step.
template <class... Values>
StoreResult<Statement*> prepare_bound(Connection& db, std::string_view sql, const Values&... values) {
    CORVANE_TRY(Statement * statement, db.prepare(sql));
    CORVANE_TRY_VOID(statement->bind_all(values...));
    return statement;
}

// Prepares, binds and steps to completion; a row fails as Statement::run.
template <class... Values>
StoreResult<void> execute(Connection& db, std::string_view sql, const Values&... values) {
    CORVANE_TRY(Statement * statement, prepare_bound(db, sql, values...));
    return statement->run();
}

// Calls `visit` (StoreResult<void>(Columns&)) on every row; its failure
// stops the walk and resets the statement.
template <class Visit>
StoreResult<void> each_row(Statement& statement, Visit visit) {
    for (;;) {
        CORVANE_TRY(bool row, statement.step());
        if (!row) return {};
        Columns columns(statement);
        if (auto visited = visit(columns); !visited) {
            statement.reset();
            return std::unexpected(std::move(visited).error());
        }
    }
}

template <class Visit, class... Values>
StoreResult<void> each_row(Connection& db, std::string_view sql, Visit visit, const Values&... values) {
    CORVANE_TRY(Statement * statement, prepare_bound(db, sql, values...));
    return each_row(*statement, std::move(visit));
}

// Every row through `read` (StoreResult<Row>(Columns&)), all read before the
// caller looks at any.
template <class Read>
StoreResult<std::vector<RowOf<Read>>> read_rows(Statement& statement, Read read) {
    std::vector<RowOf<Read>> rows;
    CORVANE_TRY_VOID(each_row(statement, [&](Columns& columns) -> StoreResult<void> {
        CORVANE_TRY(auto row, read(columns));
        rows.push_back(std::move(row));
        return {};
    }));
    return rows;
}

template <class Read, class... Values>
StoreResult<std::vector<RowOf<Read>>> read_rows(Connection& db, std::string_view sql, Read read,
                                                const Values&... values) {
    CORVANE_TRY(Statement * statement, prepare_bound(db, sql, values...));
    return read_rows(*statement, std::move(read));
}

// The one row `read` makes of the statement's result, or none; a second row
// fails with "SQLite error: statement returned more than one row where at
// most one was expected". The statement is reset either way.
template <class Read>
StoreResult<std::optional<RowOf<Read>>> query_optional(Statement& statement, Read read) {
    CORVANE_TRY(bool first, statement.step());
    if (!first) return std::optional<RowOf<Read>>{};
    Columns columns(statement);
    auto row = read(columns);
    if (!row) {
        statement.reset();
        return std::unexpected(std::move(row).error());
    }
    CORVANE_TRY(bool second, statement.step());
    if (second) {
        statement.reset();
        return std::unexpected(more_than_one_row());
    }
    return std::optional<RowOf<Read>>{std::move(*row)};
}

template <class Read, class... Values>
StoreResult<std::optional<RowOf<Read>>> query_optional(Connection& db, std::string_view sql, Read read,
                                                       const Values&... values) {
    CORVANE_TRY(Statement * statement, prepare_bound(db, sql, values...));
    return query_optional(*statement, std::move(read));
}

}  // namespace corvane::persistence::sqlite
