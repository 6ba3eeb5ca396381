/*
 * Implements the SQLite wrapper: SQL text is compiled once by Connection::prepare, cached by that
 * text, and then bound, stepped and read through Statement. Failures come back as values built
 * from SQLite's message, which has to be read before another call on the same connection can
 * replace it. Column readers check the storage class first, then copy the data out, so results
 * outlive the row. Columns adds a moving position on top of those readers, and Transaction pairs a
 * BEGIN with a COMMIT or ROLLBACK. Statements hold a raw connection handle and must not outlive
 * the Connection that caches them.
 */
#include "libs/persistence/connection.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "libs/text/utf8.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

std::string_view class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        case SQLITE_NULL: return "NULL";
    }
    return "unknown";
}

// For example "; -- done" passes, while "; SELECT 2" fails at the S. A comment that is never
// closed counts as running to the end of the text.
bool only_space_or_comments(std::string_view rest) {
    // What sqlite3_prepare leaves after the last statement: blanks and
    // comments are harmless, anything else would be silently ignored.
    std::size_t i = 0;
    while (i < rest.size()) {
        // std::isspace is undefined for negative values, which a plain char holding a non-ASCII
        // byte can have.
        unsigned char c = static_cast<unsigned char>(rest[i]);
        if (std::isspace(c) || c == ';') {
            ++i;
        } else if (rest.substr(i, 2) == "--") {
            auto end = rest.find('\n', i);
            i = end == std::string_view::npos ? rest.size() : end + 1;
        } else if (rest.substr(i, 2) == "/*") {
            auto end = rest.find("*/", i + 2);
            i = end == std::string_view::npos ? rest.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// Debian's SQLite treats every file name beginning "file:" as a URI
// (SQLITE_USE_URI), so the name is always handed over as a URI we build:
// the absolute path with every byte outside the unreserved set
// percent-encoded, so "?", "#" and "%" in a name stay part of it.
std::string file_uri(const std::filesystem::path& path) {
    // Taking an error code makes a failure come back as an empty path instead of an exception.
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(path, ignored);
    const std::string& text = absolute.empty() ? path.native() : absolute.native();
    std::string uri = "file://";
    // Unsigned, so that a byte above 0x7F is formatted as two hex digits and not as a negative
    // number.
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    return uri;
}

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite keeps the message of the latest failure on the connection, so this must run directly
// after the bind call.
StoreResult<void> Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) return std::unexpected(database_error(db_));
    return {};
}

StoreResult<void> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

StoreResult<void> Statement::bind(int index, std::string_view text) {
    // A null data pointer would bind NULL; an empty text stays a text.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before the statement is stepped.
    return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

StoreResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

StoreResult<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
    // An empty span may have a null data pointer, which sqlite3_bind_blob64 would store as NULL. A
    // zeroblob of length 0 stays a blob.
    if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

StoreResult<void> Statement::bind_u64(int index, std::uint64_t value) {
    CORVANE_TRY(auto signed_value, to_i64(value));
    return bind(index, signed_value);
}

StoreResult<void> Statement::bind_optional(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bind_null(index);
}

StoreResult<void> Statement::bind_optional(int index, std::optional<std::string_view> text) {
    return text ? bind(index, *text) : bind_null(index);
}

StoreResult<void> Statement::bind_optional_u64(int index, std::optional<std::uint64_t> value) {
    return value ? bind_u64(index, *value) : bind_null(index);
}

StoreResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        // Resetting here ends the execution, so a finished statement does not hold a read lock
        // while it sits in the cache. Its bindings survive, and it can be stepped again.
        sqlite3_reset(stmt_);
        return false;
    }
    // Read the message before reset, which may replace it.
    auto error = database_error(db_);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(error));
}

StoreResult<void> Statement::run() {
    CORVANE_TRY(bool row, step());
    if (row) {
        // Without the reset the cached statement would stay in the middle of its result after the
        // error.
        reset();
        return std::unexpected(database_error("statement returned a row where none was expected"));
    }
    return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Has to run before the value is read, because SQLite's column functions convert silently: the
// text "12" read as an integer would give 12. Here it gives "invalid column type TEXT at index 0
// (count, column n), INTEGER expected" for label "count" and column "n".
StoreResult<void> Statement::expect_class(int col, int wanted, std::string_view label) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type == wanted) return {};
    // SQLite returns a null name when it runs out of memory, so the message leaves that part out.
    const char* name = sqlite3_column_name(stmt_, col);
    return std::unexpected(
        database_error(fmt::format("invalid column type {} at index {} ({}{}{}), {} expected", class_name(type), col,
                                   label, name ? ", column " : "", name ? name : "", class_name(wanted))));
}

StoreResult<std::int64_t> Statement::column_i64(int col, std::string_view label) const {
    CORVANE_TRY_VOID(expect_class(col, SQLITE_INTEGER, label));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

StoreResult<std::uint64_t> Statement::column_u64(int col, std::string_view label) const {
    CORVANE_TRY(auto value, column_i64(col, label));
    return nonnegative(value, label);
}

StoreResult<std::string> Statement::column_text(int col, std::string_view label) const {
    CORVANE_TRY_VOID(expect_class(col, SQLITE_TEXT, label));
    // The text call comes before the byte count because it may convert the value to UTF-8, and the
    // count must describe the converted form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    // Built from pointer and size, so embedded zero bytes are kept. The copy is needed because
    // SQLite's buffer is valid only until the statement moves on or is reset.
    std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
    // SQLite stores text bytes without checking their encoding, so the check is made on reading.
    if (!text::is_valid_utf8(text))
        return std::unexpected(database_error(fmt::format("invalid UTF-8 text at index {} ({})", col, label)));
    return text;
}

StoreResult<std::vector<std::byte>> Statement::column_blob(int col, std::string_view label) const {
    CORVANE_TRY_VOID(expect_class(col, SQLITE_BLOB, label));
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, col));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    // SQLite returns a null pointer for a blob of length zero, which is a valid value here.
    if (data == nullptr) return std::vector<std::byte>{};
    return std::vector<std::byte>(data, data + size);
}

StoreResult<std::optional<std::int64_t>> Statement::column_optional_i64(int col, std::string_view label) const {
    // NULL is tested first because column_i64 would refuse it as the wrong storage class. The
    // other optional readers follow the same order.
    if (column_is_null(col)) return std::optional<std::int64_t>{};
    CORVANE_TRY(auto value, column_i64(col, label));
    return std::optional<std::int64_t>{value};
}

StoreResult<std::optional<std::uint64_t>> Statement::column_optional_u64(int col, std::string_view label) const {
    if (column_is_null(col)) return std::optional<std::uint64_t>{};
    CORVANE_TRY(auto value, column_u64(col, label));
    return std::optional<std::uint64_t>{value};
}

StoreResult<std::optional<std::string>> Statement::column_optional_text(int col, std::string_view label) const {
    if (column_is_null(col)) return std::optional<std::string>{};
    CORVANE_TRY(auto text, column_text(col, label));
    return std::optional<std::string>{std::move(text)};
}

StoreResult<bool> Statement::column_bool(int col, std::string_view label) const {
    CORVANE_TRY(auto value, column_i64(col, label));
    return value != 0;
}

// ---- Connection ------------------------------------------------------------

void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection(sqlite3* db) : db_(db) {}
// Moving passes on the same sqlite3 handle and the same heap-allocated statements, so the raw
// pointers inside them and those returned by prepare stay valid.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old statements are finalised first, so the next line closes the old handle with none
        // of them left on it.
        statements_.clear();
        db_ = std::move(other.db_);
        statements_ = std::move(other.statements_);
    }
    return *this;
}
Connection::~Connection() { statements_.clear(); }

StoreResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
    // SQLITE_OPEN_NOMUTEX turns off SQLite's lock on the connection, so two threads must not use
    // it at the same time. SQLITE_OPEN_URI is needed for the name that file_uri builds.
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    // In read-only mode a missing file is an error, since only read_write passes the create flag.
    flags |= mode == OpenMode::read_write ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file_uri(path).c_str(), &raw, flags, nullptr);
    // SQLite usually returns a handle even when opening fails. Taking ownership before the check
    // closes it on the error paths, after its message has been read.
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        if (raw == nullptr) return std::unexpected(database_error(sqlite3_errstr(rc), rc));
        return std::unexpected(database_error(raw));
    }
    // From here on errors carry the detailed code, for example SQLITE_BUSY_SNAPSHOT instead of
    // plain SQLITE_BUSY.
    sqlite3_extended_result_codes(raw, 1);
    return connection;
}

// Execution stops at the first statement that fails. Earlier ones keep their effect unless the
// text or the caller opened a transaction around them.
StoreResult<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a zero-terminated string, which a view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // SQLite allocated the message, so the error is built from it before it is freed.
        auto error = message != nullptr ? database_error(message, rc) : database_error(db_.get());
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

StoreResult<Statement*> Connection::prepare(std::string_view sql) {
    // The key is the exact text, so two spellings that differ only in blanks are compiled and
    // cached separately.
    if (auto found = statements_.find(sql); found != statements_.end()) {
        Statement* statement = found->second.get();
        sqlite3_reset(statement->stmt_);
        // A reset alone keeps old bindings, and a parameter the next user forgot to bind would
        // carry the previous user's value.
        sqlite3_clear_bindings(statement->stmt_);
        return statement;
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The length is passed because the view need not be zero-terminated. The persistent flag tells
    // SQLite that the statement will be kept for a long time.
    int rc =
        sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(database_error(db_.get()));
    }
    // The tail points just past the first statement. For "DELETE FROM t; DELETE FROM u" it lies 14
    // bytes in, and the rest, " DELETE FROM u", is refused.
    auto consumed = static_cast<std::size_t>(tail - sql.data());
    // A blank or comment-only text compiles without error but yields no statement, hence the null
    // test.
    if (raw == nullptr || !only_space_or_comments(sql.substr(consumed))) {
        sqlite3_finalize(raw);
        return std::unexpected(
            database_error(raw == nullptr ? "no statement to prepare" : "more than one statement in a prepared text"));
    }
    // The constructor is private and open to Connection as a friend, which std::make_unique is
    // not.
    auto statement = std::unique_ptr<Statement>(new Statement(db_.get(), raw));
    Statement* pointer = statement.get();
    statements_.emplace(std::string(sql), std::move(statement));
    return pointer;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

// Autocommit is off between BEGIN and the end of the transaction. It also comes back on when
// SQLite rolls back by itself after some errors, so this shows the real state.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

StoreResult<void> Connection::set_busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_.get(), milliseconds) != SQLITE_OK) return std::unexpected(database_error(db_.get()));
    return {};
}

// ---- Transaction -----------------------------------------------------------

StoreResult<Transaction> Transaction::begin(Connection& db, TransactionMode mode) {
    // IMMEDIATE takes the write lock now, so a competing writer shows up here. DEFERRED takes no
    // lock until the first read or write.
    CORVANE_TRY_VOID(db.exec(mode == TransactionMode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    // The guard keeps the address of the Connection, which must stay in place and alive until the
    // guard has ended.
    return Transaction(&db);
}

// The source is left with null, so only the new guard can roll back.
Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    // If SQLite has already rolled back by itself, another ROLLBACK would be an error. A failure
    // here is dropped because a destructor cannot return it.
    if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

StoreResult<void> Transaction::commit() {
    if (db_ == nullptr) return std::unexpected(database_error("transaction already ended"));
    // A failed COMMIT (a busy reader, a full disk) leaves the transaction
    // open; the destructor then rolls it back.
    CORVANE_TRY_VOID(db_->exec("COMMIT"));
    db_ = nullptr;
    return {};
}

StoreResult<void> Transaction::rollback() {
    if (db_ == nullptr) return std::unexpected(database_error("transaction already ended"));
    // Cleared before the attempt, so the destructor does not try again if this ROLLBACK fails.
    Connection* db = std::exchange(db_, nullptr);
    if (!db->in_transaction()) return {};
    return db->exec("ROLLBACK");
}

StoreResult<std::uint64_t> query_u64(Connection& db, std::string_view sql, std::string_view label) {
    CORVANE_TRY(Statement * statement, db.prepare(sql));
    CORVANE_TRY(bool row, statement->step());
    if (!row) return std::unexpected(database_error(fmt::format("no row for {}", label)));
    // Kept as a result instead of returning early, so that the reset below also runs when the
    // column has the wrong type or a negative value. Rows after the first are not looked at.
    auto value = statement->column_u64(0, label);
    statement->reset();
    return value;
}

// ---- row helpers -------------------------------------------------------------

collector::CollectorError more_than_one_row() {
    return database_error("statement returned more than one row where at most one was expected");
}

StoreResult<int> Columns::take(std::string_view label) {
    const int col = next_;
    // The position can be negative because skip accepts a negative count.
    if (col < 0 || col >= statement_.column_count())
        return std::unexpected(database_error(fmt::format("no column at index {} ({})", col, label)));
    // The position moves before the value is checked, so a read that fails on type has still used
    // up its column.
    ++next_;
    return col;
}

// Past the last column this is false, and the read that follows reports the missing column.
bool Columns::next_is_null() const { return next_ < statement_.column_count() && statement_.column_is_null(next_); }

// This and the typed readers below share one pattern: take checks and claims the position, then
// the matching Statement reader checks the value. Both use the same label in their errors.
StoreResult<std::int64_t> Columns::i64(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_i64(col, label);
}

StoreResult<std::uint64_t> Columns::u64(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_u64(col, label);
}

StoreResult<std::string> Columns::text(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_text(col, label);
}

StoreResult<std::vector<std::byte>> Columns::blob(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_blob(col, label);
}

// A NULL still takes up its column, so the next read moves on to the following one.
StoreResult<std::optional<std::int64_t>> Columns::optional_i64(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_optional_i64(col, label);
}

StoreResult<std::optional<std::uint64_t>> Columns::optional_u64(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_optional_u64(col, label);
}

StoreResult<std::optional<std::string>> Columns::optional_text(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_optional_text(col, label);
}

StoreResult<bool> Columns::boolean(std::string_view label) {
    CORVANE_TRY(int col, take(label));
    return statement_.column_bool(col, label);
}

}  // namespace corvane::persistence::sqlite
