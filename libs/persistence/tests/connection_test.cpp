/*
 * Checks the SQLite connection layer against real files in a temporary directory: binding and
 * reading values, the row helpers, transactions, error reporting and the opening of files. The
 * fixture opens a read-write connection and creates one table whose value column keeps the storage
 * class it was given, so a test can tell text '5' from integer 5. Several tests write through the
 * connection and read the file back with the sqlite3 tool, so the check does not depend on the
 * readers under test. Refusals are compared by their message text, and one test also compares
 * SQLite's result code.
 */
#include "libs/persistence/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libs/persistence/tests/support.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::sqlite3_cli;
using test_support::TempDir;

class ConnectionTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps GoogleTest from running the test body, so the tests can use the
    // connection without checking that it exists.
    void SetUp() override {
        auto opened = Connection::open(dir.path() / "t.db", OpenMode::read_write);
        ASSERT_TRUE(opened) << opened.error().message();
        db.emplace(std::move(*opened));
        // In a STRICT table an ANY column stores values unconverted. In an ordinary table the same
        // declaration has numeric affinity and would turn the text '5' into the integer 5, which
        // would spoil the storage-class cases below.
        ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v ANY) STRICT;"));
    }
    // Declared before the connection and so destroyed after it: the database is closed before its
    // directory object goes away.
    TempDir dir;
    std::optional<Connection> db;
};

TEST_F(ConnectionTest, ValuesRoundTripThroughAFileReadBySqlite3) {
    // Each row prepares the same text again, so the later rounds also exercise the reuse of a
    // cached statement.
    auto* insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    // The zero byte shows that the blob's length is kept and that it does not end at the first
    // NUL.
    const std::byte blob[] = {std::byte{0}, std::byte{0xff}};
    ASSERT_TRUE(insert->bind(1, std::int64_t{1}));
    ASSERT_TRUE(insert->bind(2, std::numeric_limits<std::int64_t>::min()));
    ASSERT_TRUE(insert->run());
    insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert->bind(1, std::int64_t{2}));
    ASSERT_TRUE(insert->bind(2, std::string_view{}));  // empty text stays text, not NULL
    ASSERT_TRUE(insert->run());
    insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert->bind(1, std::int64_t{3}));
    ASSERT_TRUE(insert->bind_blob(2, {}));  // empty blob stays a blob
    ASSERT_TRUE(insert->run());
    insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert->bind(1, std::int64_t{4}));
    ASSERT_TRUE(insert->bind_blob(2, blob));
    ASSERT_TRUE(insert->run());
    insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert->bind(1, std::int64_t{5}));
    // This is the largest unsigned value that fits, 9223372036854775807; the next test covers the
    // one above it.
    ASSERT_TRUE(insert->bind_u64(2, std::uint64_t{std::numeric_limits<std::int64_t>::max()}));
    ASSERT_TRUE(insert->run());
    insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    ASSERT_TRUE(insert->bind(1, std::int64_t{6}));
    ASSERT_TRUE(insert->bind(2, "a'b\xc3\xa9"));
    ASSERT_TRUE(insert->run());
    // A cached statement comes back with its bindings cleared.
    insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    // Parameter 2 is left unbound on purpose. Had the text of row 6 survived in the cached
    // statement, row 7 would show it instead of NULL.
    ASSERT_TRUE(insert->bind(1, std::int64_t{7}));
    ASSERT_TRUE(insert->run());
    // The id column is an INTEGER PRIMARY KEY and thus an alias of the rowid, so the last rowid is
    // the bound 7.
    EXPECT_EQ(db->last_insert_rowid(), 7);
    EXPECT_EQ(db->changes(), 1);

    EXPECT_EQ(sqlite3_cli(dir.path() / "t.db", "SELECT id, typeof(v), quote(v) FROM t ORDER BY id"),
              "1|integer|-9223372036854775808\n"
              "2|text|''\n"
              "3|blob|X''\n"
              "4|blob|X'00FF'\n"
              "5|integer|9223372036854775807\n"
              "6|text|'a''bé'\n"
              "7|null|NULL");
}

TEST_F(ConnectionTest, UnsignedAboveInt64IsRefusedBeforeBinding) {
    auto* insert = *db->prepare("INSERT INTO t (id, v) VALUES (1, ?1)");
    // One more than the signed maximum. Reinterpreted as a signed value it would become the most
    // negative integer, so it must be refused and not cast.
    auto bound = insert->bind_u64(1, std::uint64_t{9223372036854775808u});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind(), collector::CollectorError::Kind::sink);
    EXPECT_EQ(bound.error().text(), "value 9223372036854775808 exceeds SQLite INTEGER");
    EXPECT_EQ(to_i64(9223372036854775807u).value(), std::numeric_limits<std::int64_t>::max());
}

// Each row's value read with each reader: the readers accept exactly their
// storage class, never coerce, and name the label.
TEST_F(ConnectionTest, ColumnReadersRefuseWrongStorageClass) {
    // Row 7 holds a byte pair that is not UTF-8: C3 opens a two-byte sequence, but 28 cannot
    // continue it. The cast relabels the blob as text without checking it, which is how invalid
    // text gets into the column.
    ASSERT_TRUE(
        db->exec("INSERT INTO t VALUES (1, 5), (2, -3), (3, '5'), (4, NULL), (5, X'35'), (6, 2.5),"
                 " (7, CAST(X'C328' AS TEXT)), (8, 0);"));
    // One expected outcome for each reader: the value as text, "none" for an empty optional,
    // "type" for a refused storage class and "utf8" for invalid text. Another error is written out
    // in full, as for -3 read as unsigned.
    struct Case {
        int id;
        std::string i64, u64, text, opt_i64, opt_text, boolean;
    };
    const std::string ok = "ok";
    const Case cases[] = {
        {1, "5", "5", "type", "5", "type", "1"},
        {2, "-3", "negative thing in SQLite", "type", "-3", "type", "1"},
        {3, "type", "type", "5", "type", "5", "type"},
        {4, "type", "type", "type", "none", "none", "type"},
        {5, "type", "type", "type", "type", "type", "type"},
        {6, "type", "type", "type", "type", "type", "type"},
        {7, "type", "type", "utf8", "type", "utf8", "type"},
        {8, "0", "0", "type", "0", "type", "0"},
    };
    // Reduces a reader's result to the short form used in the case table. For a storage-class
    // refusal it also checks that the message contains the label given to the reader, so the table
    // need not repeat it.
    auto show = [](const auto& r) -> std::string {
        if (!r) {
            const auto& t = r.error().text();
            if (t.starts_with("SQLite error: invalid column type")) {
                EXPECT_NE(t.find("thing"), std::string::npos) << t;
                return "type";
            }
            if (t.starts_with("SQLite error: invalid UTF-8")) return "utf8";
            return t;
        }
        using V = std::decay_t<decltype(*r)>;
        // The choice is made at compile time because the branches do not all compile for every
        // type; std::to_string, for one, accepts neither an optional nor a string.
        if constexpr (std::is_same_v<V, std::optional<std::int64_t>>)
            return *r ? std::to_string(**r) : "none";
        else if constexpr (std::is_same_v<V, std::optional<std::string>>)
            return *r ? **r : "none";
        else if constexpr (std::is_same_v<V, std::string>)
            return *r;
        else if constexpr (std::is_same_v<V, bool>)
            return *r ? "1" : "0";
        else
            return std::to_string(*r);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto* select = *db->prepare("SELECT v FROM t WHERE id = ?1");
        ASSERT_TRUE(select->bind(1, std::int64_t{c.id}));
        ASSERT_TRUE(select->step().value());
        // The readers run one after another on the same cell. One that converted the value in
        // place could change what the next one sees.
        EXPECT_EQ(show(select->column_i64(0, "thing")), c.i64);
        EXPECT_EQ(show(select->column_u64(0, "thing")), c.u64);
        EXPECT_EQ(show(select->column_text(0, "thing")), c.text);
        EXPECT_EQ(show(select->column_optional_i64(0, "thing")), c.opt_i64);
        EXPECT_EQ(show(select->column_optional_text(0, "thing")), c.opt_text);
        EXPECT_EQ(show(select->column_bool(0, "thing")), c.boolean);
        // The id is the primary key, so there is no second row, and this step runs the statement
        // to its end before the next round prepares the same text.
        EXPECT_FALSE(select->step().value());
    }
}

// The row helpers refuse what the positional calls would get wrong quietly:
// a second row where one was asked for, an unsigned value SQLite cannot hold
// (nothing of the statement runs), a read beyond the row. Each leaves the
// statement reset for its next use.
TEST_F(ConnectionTest, RowHelpersRefuseWhatTheyCannotHonour) {
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1, 'a'), (2, 'b');"));
    auto id = [](Columns& row) { return row.i64("id"); };

    // The lower bound decides how many rows match: 1 selects both, 2 selects only the last and 3
    // selects none. The three outcomes are an error, a value and an empty optional; an empty
    // result is not a failure.
    auto two = query_optional(*db, "SELECT id FROM t WHERE id >= ?1 ORDER BY id", id, 1);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().text(), "SQLite error: statement returned more than one row where at most one was expected");
    auto one = query_optional(*db, "SELECT id FROM t WHERE id >= ?1 ORDER BY id", id, 2);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, std::optional<std::int64_t>{2});
    auto none = query_optional(*db, "SELECT id FROM t WHERE id >= ?1 ORDER BY id", id, 3);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, std::nullopt);

    const std::uint64_t too_big = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
    auto refused = execute(*db, "INSERT INTO t (id, v) VALUES (?1, ?2)", std::int64_t{3}, too_big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), collector::CollectorError::Kind::sink);
    EXPECT_EQ(refused.error().text(), "value 9223372036854775808 exceeds SQLite INTEGER");
    // An optional holding a value goes through the same range check as a bare one. The final read
    // of the file shows that neither id 3 nor id 4 was inserted.
    auto optional_refused =
        execute(*db, "INSERT INTO t (id, v) VALUES (?1, ?2)", std::int64_t{4}, std::optional<std::uint64_t>{too_big});
    ASSERT_FALSE(optional_refused);
    EXPECT_EQ(optional_refused.error().text(), "value 9223372036854775808 exceeds SQLite INTEGER");

    // Each call on the row takes the next column, and the name serves only as a label: "value"
    // reads the column v. The third call asks for index 2 of a two-column row and is refused with
    // that index and label.
    auto past = read_rows(*db, "SELECT id, v FROM t ORDER BY id", [](Columns& row) -> StoreResult<std::string> {
        CORVANE_TRY_VOID(row.i64("id"));
        CORVANE_TRY(auto value, row.text("value"));
        CORVANE_TRY_VOID(row.optional_text("note"));
        return value;
    });
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text(), "SQLite error: no column at index 2 (note)");

    auto values = read_rows(*db, "SELECT id, v FROM t ORDER BY id", [](Columns& row) -> StoreResult<std::string> {
        // Steps over the id so that the next read takes the second column.
        row.skip();
        return row.text("value");
    });
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(*values, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sqlite3_cli(dir.path() / "t.db", "SELECT id, v FROM t ORDER BY id"), "1|a\n2|b");
}

TEST_F(ConnectionTest, PrepareRefusesASecondStatementAndReportsSqliteText) {
    auto two = db->prepare("DELETE FROM t; DROP TABLE t");
    ASSERT_FALSE(two);
    EXPECT_TRUE(two.error().text().starts_with("SQLite error: ")) << two.error().text();
    // Only a further statement is refused; white space and a comment after the semicolon are
    // accepted.
    EXPECT_TRUE(db->prepare("SELECT 1; -- trailing comment\n"));
    auto bad = db->prepare("SELECT nope FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "SQLite error: no such column: nope");
    // Unlike prepare, exec takes several statements. The second one here repeats the key 1, and
    // its constraint message is what comes back.
    auto failing = db->exec("INSERT INTO t VALUES (1, 1); INSERT INTO t VALUES (1, 2);");
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().text(), "SQLite error: UNIQUE constraint failed: t.id");
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
    {
        auto tx = Transaction::begin(*db, TransactionMode::immediate);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1, 'dropped')"));
    }
    // Leaving the block without a commit has to end the transaction as well as drop the row;
    // otherwise the next begin would run inside it.
    EXPECT_FALSE(db->in_transaction());
    {
        auto tx = Transaction::begin(*db, TransactionMode::deferred);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2, 'kept')"));
        ASSERT_TRUE(tx->commit());
    }
    {
        // A statement left mid-way does not stop the rollback.
        auto tx = Transaction::begin(*db, TransactionMode::immediate);
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (3, 'dropped')"));
        auto* select = *db->prepare("SELECT id FROM t");
        // The cursor stands on a row when the block ends, and nothing here resets it. The rollback
        // must succeed all the same, or row 3 would appear in the file.
        ASSERT_TRUE(select->step().value());
    }
    EXPECT_EQ(sqlite3_cli(dir.path() / "t.db", "SELECT id, v FROM t"), "2|kept");
}

// A caller that must tell failures apart reads SQLite's result code from the
// error, not its text; the text stays SQLite's.
TEST_F(ConnectionTest, FailuresCarrySqlitesResultCode) {
    // Row 1 is inserted first so that the constraint case has a key to collide with. The page
    // limit then leaves no room for a 64 KiB blob, which makes the two "full" cases fail without
    // filling a disk.
    ASSERT_TRUE(db->exec("INSERT INTO t (id, v) VALUES (1, 1); PRAGMA max_page_count = 2;"));
    auto* insert = *db->prepare("INSERT INTO t (id, v) VALUES (?1, zeroblob(65536))");
    ASSERT_TRUE(insert->bind(1, std::int64_t{2}));
    auto full_step = insert->run();
    // Drops the statement and keeps only success or the error, so that prepare and exec results
    // fit the same column of the case table.
    auto prepared = [&](std::string_view sql) -> StoreResult<void> {
        auto statement = db->prepare(sql);
        if (!statement) return std::unexpected(statement.error());
        return {};
    };
    // The results are produced in order while the table is being built, so each error must carry
    // its own code and text; reading them from the connection inside the loop would give only the
    // latest. Code 0 marks a refusal that did not come from SQLite.
    const struct {
        const char* what;
        StoreResult<void> result;
        int code;
        const char* text;
    } cases[] = {
        {"full, stepped", std::move(full_step), SQLITE_FULL, "SQLite error: database or disk is full"},
        {"full, executed", db->exec("INSERT INTO t (id, v) VALUES (3, zeroblob(65536))"), SQLITE_FULL,
         "SQLite error: database or disk is full"},
        {"constraint", db->exec("INSERT INTO t (id, v) VALUES (1, 2)"), SQLITE_CONSTRAINT,
         "SQLite error: UNIQUE constraint failed: t.id"},
        {"prepare", prepared("SELECT missing FROM t"), SQLITE_ERROR, "SQLite error: no such column: missing"},
        {"our own refusal", prepared("SELECT 1; SELECT 2"), 0,
         "SQLite error: more than one statement in a prepared text"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().sqlite_code(), c.code) << c.what;
        EXPECT_EQ(c.result.error().text(), c.text) << c.what;
    }
}

TEST(ConnectionOpen, ReadOnlyCannotCreateAndNameIsNotAUri) {
    TempDir dir;
    auto missing = Connection::open(dir.path() / "missing.db", OpenMode::read_only);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "SQLite error: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
    // A relative name that looks like a URI is a file name.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto uri = Connection::open("file:x.db?mode=memory", OpenMode::read_write);
    // The working directory belongs to the whole process, so it is restored before the result is
    // checked; a failed assertion would otherwise leave later tests in the temporary directory.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(uri) << uri.error().message();
    // SQLite can put off creating the file until it is first used, so a table is created before
    // the name is looked for. Read as a URI, the name would have given an in-memory database and
    // no file.
    ASSERT_TRUE(uri->exec("CREATE TABLE k (a)"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:x.db?mode=memory"));
    // In a URI, %41 would decode to "A" and # would start a fragment. Finding the file under its
    // exact name shows that neither happened.
    auto odd = Connection::open(dir.path() / "a%41 #b.db", OpenMode::read_write);
    ASSERT_TRUE(odd) << odd.error().message();
    ASSERT_TRUE(odd->exec("CREATE TABLE k (a)"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a%41 #b.db"));
}

}  // namespace
}  // namespace corvane::persistence::sqlite
