/*
 * Exercises backup_connection on real database files: a copy taken while another process writes, a
 * destination that is already taken, and a copy that cannot start. Each test fills a store with
 * filled_store, reopens the file through SqliteReader and passes that reader's connection to the
 * copy. Finished copies are examined from outside, with the sqlite3 tool and the file system. The
 * first test relies on t and c.n changing in the same transaction, so a copy that mixed two
 * commits would show a count mismatch.
 */
#include "libs/persistence/backup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "libs/persistence/files.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::Background;
using test_support::file_mode;
using test_support::sqlite3_cli;
using test_support::TempDir;

// A store file with a table `t` large enough that the copy takes many steps,
// and a counter `c.n` that every writer transaction raises with each row.
std::filesystem::path filled_store(const TempDir& dir) {
    auto path = dir / "corvane.db";
    auto store = SqliteStore::open_internal(path, std::nullopt, [] { return std::uint64_t{1'000}; });
    EXPECT_TRUE(store) << store.error().message();
    // The counter is set to 2000 to match the 2000 inserted rows, so COUNT(*) of t equals c.n
    // before any writer starts.
    EXPECT_TRUE(
        store->connection().exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB) STRICT;"
                                 "CREATE TABLE c (n INTEGER NOT NULL) STRICT; INSERT INTO c VALUES (0);"
                                 "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 2000)"
                                 " INSERT INTO t (v) SELECT randomblob(2000) FROM k;"
                                 "UPDATE c SET n = 2000;"));
    return path;
}

TEST(Backup, CopyDuringWritesIsOneConsistentSnapshot) {
    TempDir dir;
    auto path = filled_store(dir);
    auto reader = SqliteReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message();

    Background writer({"sqlite3", "-batch", path.string()});
    // The 5 s busy timeout lets the writer wait for a lock; a transaction lost to a busy error
    // would spoil the final total.
    std::string script = ".timeout 5000\nSELECT 'started';\n";
    for (int i = 0; i < 3000; ++i)
        script += "BEGIN IMMEDIATE; INSERT INTO t (v) VALUES (randomblob(2000)); UPDATE c SET n = n + 1; COMMIT;\n";
    script += "SELECT 'finished';\n";
    writer.send(script);
    ASSERT_TRUE(writer.wait_for("started"));

    auto copy = dir / "copies/one.db";
    auto copied = backup_connection(reader->connection(), copy);
    ASSERT_TRUE(copied) << copied.error().message();
    // The whole script must have run before the source is counted below: 2000 + 3000 = 5000.
    ASSERT_TRUE(writer.wait_for("finished"));
    writer.stop();

    EXPECT_EQ(file_mode(copy), 0600u);
    EXPECT_EQ(file_mode(dir / "copies"), 0700u);
    // Checked before sqlite3_cli opens the copy, because opening a WAL database can itself create
    // -wal and -shm files.
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        EXPECT_FALSE(std::filesystem::exists(sidecar(copy, suffix)));
    EXPECT_EQ(sqlite3_cli(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite3_cli(copy, "SELECT (SELECT COUNT(*) FROM t) = (SELECT n FROM c)"), "1");
    EXPECT_EQ(sqlite3_cli(copy, "SELECT COUNT(*) FROM schema_migrations"), "26");
    EXPECT_EQ(sqlite3_cli(copy, "PRAGMA journal_mode"), "wal");
    // The reader is left outside any transaction, so it sees the writer's rows.
    EXPECT_FALSE(reader->connection().in_transaction());
    EXPECT_EQ(sqlite3_cli(path, "SELECT n FROM c"), "5000");
}

TEST(Backup, ExistingDestinationIsRefusedAndKept) {
    TempDir dir;
    auto path = filled_store(dir);
    auto reader = SqliteReader::open(path);
    ASSERT_TRUE(reader);
    // The temporary stream is destroyed at the end of this statement, so the text is on file
    // before the copy is tried.
    std::ofstream(dir / "taken.db") << "precious";
    auto copied = backup_connection(reader->connection(), dir / "taken.db");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(),
              "SQLite file error: cannot create " + (dir / "taken.db").string() + ": File exists (os error 17)");
    std::ifstream in(dir / "taken.db");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "precious");
    // A link at the destination is not followed either.
    std::filesystem::create_symlink(dir / "target.db", dir / "link.db");
    // The link dangles, so an open that followed it would create target.db; its absence below
    // shows that this did not happen.
    ASSERT_FALSE(backup_connection(reader->connection(), dir / "link.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target.db"));
}

TEST(Backup, FailedCopyLeavesNoDestination) {
    TempDir dir;
    auto path = filled_store(dir);
    auto reader = SqliteReader::open(path);
    ASSERT_TRUE(reader);
    // The source inside a transaction of its own cannot start the snapshot.
    ASSERT_TRUE(reader->connection().exec("BEGIN"));
    auto copied = backup_connection(reader->connection(), dir / "copy.db");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), "SQLite error: cannot start a transaction within a transaction");
    // The failure comes from starting the transaction, and even then no empty or partial file may
    // remain at the destination.
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.db"));
}

}  // namespace
}  // namespace corvane::persistence::sqlite
