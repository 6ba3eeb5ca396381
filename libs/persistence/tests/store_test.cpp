/*
 * Drives the writing store against real files: opening, file modes, path checks, locking,
 * checkpoints and the reader's refusal to create a file. Each test works in its own scratch
 * directory and opens the store with a constant clock, so stored times can be compared exactly.
 * Results are mostly confirmed from outside, through the sqlite3 tool or the file system. Where a
 * lock matters, a second connection holds it, either in a background sqlite3 process or in this
 * one, and must let go before the final step can succeed.
 */
#include "libs/persistence/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "libs/persistence/files.hpp"
#include "libs/persistence/read/storage.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/persistence/write/retention.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using test_support::Background;
using test_support::file_mode;
using test_support::sqlite3_cli;
using test_support::TempDir;

// Appears in the queries below as 1700000000123; the odd last digits show that milliseconds are
// kept.
constexpr std::uint64_t fixed_now = 1'700'000'000'123;
std::uint64_t fixed_clock() { return fixed_now; }

// Opens with the constant clock. Without a policy the one stored in the file stays in force; with
// one, the stored row is replaced.
StoreResult<SqliteStore> open_store(const std::filesystem::path& path,
                                    std::optional<records::RetentionPolicy> policy = std::nullopt) {
    return SqliteStore::open_internal(path, std::move(policy), fixed_clock);
}

TEST(StoreOpen, FreshFileIsPrivateMigratedAndInWalMode) {
    TempDir dir;
    // Neither a nor a/b exists yet, so the store has to create both levels, and each is checked
    // for mode 0700.
    auto path = dir / "a/b/corvane.db";
    {
        // The inner scope keeps the store open during the checks: SQLite removes -wal and -shm
        // when the last connection closes, and their modes could not be read after that.
        auto store = open_store(path);
        ASSERT_TRUE(store) << store.error().message();
        EXPECT_EQ(file_mode(dir / "a"), 0700u);
        EXPECT_EQ(file_mode(dir / "a/b"), 0700u);
        EXPECT_EQ(file_mode(path), 0600u);
        EXPECT_EQ(file_mode(sidecar(path, "-wal")), 0600u);
        EXPECT_EQ(file_mode(sidecar(path, "-shm")), 0600u);
        // Read while the store is open: the other process sees the settings
        // of the file, not of a connection.
        EXPECT_EQ(sqlite3_cli(path, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(sqlite3_cli(path, "PRAGMA page_size"), "4096");
        // 2 is SQLite's incremental mode, in which free pages stay in the file until a vacuum step
        // returns them.
        EXPECT_EQ(sqlite3_cli(path, "PRAGMA auto_vacuum"), "2");
        // 26 rows whose versions run from 1 to 26; a missing migration would change the count.
        EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*), MIN(version), MAX(version) FROM schema_migrations"), "26|1|26");
        EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at_ms = 1700000000123"),
                  "26");
        EXPECT_EQ(sqlite3_cli(path, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(sqlite3_cli(path, "PRAGMA foreign_key_check"), "");
        EXPECT_EQ(store->retention_policy(), retention_policy_for(records::RetentionProfile::default_));
        // The ceiling of the default profile, in pages, on the store's own connection.
        EXPECT_EQ(read::pragma_u64(store->connection(), Pragma::max_page_count).value(), 65536u);
    }
    // Reopening an up-to-date file changes nothing.
    ASSERT_TRUE(open_store(path));
    // Still 26 rows: the second open recorded no migration again.
    EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) FROM schema_migrations"), "26");
}

TEST(StoreOpen, ExistingLaxModesAreCorrected) {
    TempDir dir;
    auto path = dir / "corvane.db";
    // The temporary store is destroyed at the end of this statement, so the file is closed before
    // its mode is loosened.
    ASSERT_TRUE(open_store(path));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // This open has to repair the mode of a file it did not create.
    auto store = open_store(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(file_mode(path), 0600u);
    // Writes between the resets may leave a sidecar lax; each reset fixes it.
    ASSERT_EQ(::chmod(sidecar(path, "-wal").c_str(), 0644), 0);
    // Loosened again under an open store: the explicit call below must repair the modes without a
    // reopen.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(store->secure_database_files());
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(file_mode(sidecar(path, "-wal")), 0600u);
}

TEST(StoreOpen, GivenPolicyReplacesTheStoredOneAndSetsTheCeiling) {
    TempDir dir;
    auto path = dir / "corvane.db";
    auto compact = retention_policy_for(records::RetentionProfile::compact);
    {
        // Scoped so that the store is closed before the file is inspected and reopened.
        auto store = open_store(path, compact);
        ASSERT_TRUE(store) << store.error().message();
        EXPECT_EQ(read::pragma_u64(store->connection(), Pragma::max_page_count).value(), 32768u);
    }
    // The ceiling is stored in bytes: 32768 pages * 4096 = 134217728. The update time is the
    // constant clock's value.
    EXPECT_EQ(sqlite3_cli(path,
                          "SELECT profile, maximum_database_bytes, prune_batch_size, updated_at_ms"
                          " FROM retention_policy"),
              "compact|134217728|500|1700000000123");
    // Opened without a policy, so the compact one can only come from the file.
    auto reopened = open_store(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->retention_policy(), compact);
    // A time SQLite cannot hold is refused before anything is written.
    auto late = SqliteStore::open_internal(path, compact, [] { return std::uint64_t{1} << 63; });
    ASSERT_FALSE(late);
    // SQLite integers are signed 64-bit and end at 9223372036854775807; the clock returned 2^63,
    // one more than that.
    EXPECT_EQ(late.error().text(), "value 9223372036854775808 exceeds SQLite INTEGER");
}

// Each case prepares a directory; opening `target` must fail with `error`
// and leave what the case checks untouched.
TEST(StoreOpen, UnsafePathsAreRefused) {
    struct Case {
        std::string name;
        // Receives the empty scratch directory, sets up the obstacle and returns the path to open.
        std::function<std::filesystem::path(const std::filesystem::path&)> prepare;
        std::string error;  // text after "SQLite file error: ", with {} for the directory
    };
    const std::vector<Case> cases = {
        {"symlinked file",
         [](const std::filesystem::path& d) {
             // These 14 bytes are compared by size after the refused open, so a write through the
             // link that changes the length shows up.
             std::ofstream(d / "elsewhere.db") << "not a database";
             std::filesystem::create_symlink(d / "elsewhere.db", d / "corvane.db");
             return d / "corvane.db";
         },
         "{}/corvane.db is a symbolic link"},
        {"symlinked wal",
         [](const std::filesystem::path& d) {
             // Only the sidecar name is a link and the database itself does not exist yet, so the
             // refusal must come from checking the sidecars too.
             std::ofstream(d / "elsewhere") << "keep";
             std::filesystem::create_symlink(d / "elsewhere", d / "corvane.db-wal");
             return d / "corvane.db";
         },
         "{}/corvane.db-wal is a symbolic link"},
        {"symlinked shm",
         [](const std::filesystem::path& d) {
             std::ofstream(d / "elsewhere") << "keep";
             std::filesystem::create_symlink(d / "elsewhere", d / "corvane.db-shm");
             return d / "corvane.db";
         },
         "{}/corvane.db-shm is a symbolic link"},
        {"group-writable parent",
         [](const std::filesystem::path& d) {
             // The mode given at creation is cut by the umask, so an explicit chmod sets the exact
             // bits, here write for the group.
             std::filesystem::create_directory(d / "shared");
             ::chmod((d / "shared").c_str(), 0770);
             return d / "shared/corvane.db";
         },
         "directory {}/shared is writable by group or others"},
        {"world-writable parent",
         [](const std::filesystem::path& d) {
             // 0703 gives the group nothing and others write, so the check for others is tested
             // apart from the one for the group.
             std::filesystem::create_directory(d / "shared");
             ::chmod((d / "shared").c_str(), 0703);
             return d / "shared/corvane.db";
         },
         "directory {}/shared is writable by group or others"},
        {"directory as database",
         [](const std::filesystem::path& d) {
             // Anything at the path that is not a regular file is refused, even though it is no
             // link.
             std::filesystem::create_directory(d / "corvane.db");
             return d / "corvane.db";
         },
         "{}/corvane.db is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::umask(022);
        auto target = c.prepare(dir.path());
        auto store = open_store(target);
        ASSERT_FALSE(store);
        std::string expected = "SQLite file error: " + c.error;
        // The scratch directory's name is known only at run time, so it replaces the placeholder
        // here.
        expected.replace(expected.find("{}"), 2, dir.path().string());
        EXPECT_EQ(store.error().text(), expected);
        if (std::filesystem::exists(dir / "elsewhere")) {
            // The link's target is neither written nor re-moded.
            std::ifstream in(dir / "elsewhere");
            std::string content((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(content, "keep");
            // Under umask 022 the file was created as 0644; finding 0600 would mean the store had
            // followed the link and changed its target.
            EXPECT_NE(file_mode(dir / "elsewhere"), 0600u);
        }
        if (std::filesystem::exists(dir / "elsewhere.db")) {
            EXPECT_EQ(std::filesystem::file_size(dir / "elsewhere.db"), 14u);
        }
        // Holds for every case; for the two writable parents it shows that the refusal came before
        // the database was created.
        EXPECT_FALSE(std::filesystem::exists(dir / "shared/corvane.db"));
    }
}

TEST(StoreOpen, ParentOwnedByAnotherUserIsRefused) {
    TempDir dir;
    std::filesystem::path parent = "/";
    // Root owns /, so it would pass the ownership check. Root can give a directory away instead,
    // and 4242 merely has to differ from its own id.
    if (::geteuid() == 0) {
        parent = dir / "theirs";
        std::filesystem::create_directory(parent);
        ASSERT_EQ(::chown(parent.c_str(), 4242, 4242), 0);
    }
    // Without root, / is a directory of another user that this one can
    // enter; nothing is created there.
    auto store = open_store(parent / "corvane-never-created.db");
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), fmt::format("SQLite file error: directory {} is not owned by the user running "
                                                "this program",
                                                parent.string()));
    // The check has to come before creation: as root the open could otherwise have succeeded and
    // left a file behind.
    EXPECT_FALSE(std::filesystem::exists(parent / "corvane-never-created.db"));
}

// SQLite can read names that begin with "file:" as URIs; the store must take them literally.
TEST(StoreOpen, NameBeginningWithFileIsAFileName) {
    TempDir dir;
    auto cwd = std::filesystem::current_path();
    // The name has to be relative to begin with "file:", hence the change of directory. It affects
    // the whole process, so it is undone before the first assertion that could leave the test.
    std::filesystem::current_path(dir.path());
    auto store = open_store("file:corvane.db?mode=memory#x");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(store) << store.error().message();
    // Read as a URI, mode=memory would have given an in-memory database and no file of this name.
    EXPECT_TRUE(std::filesystem::exists(dir / "file:corvane.db?mode=memory#x"));
    EXPECT_EQ(sqlite3_cli(dir / "file:corvane.db?mode=memory#x", "SELECT COUNT(*) FROM schema_migrations"), "26");
}

TEST(StoreLocking, WriterHoldingTheLockMakesAWriteFailAfterTheBusyTimeout) {
    TempDir dir;
    auto path = dir / "corvane.db";
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().message();
    // A separate process holds the lock, so the store meets the same contention as with a foreign
    // writer.
    Background holder({"sqlite3", "-batch", path.string()});
    // BEGIN IMMEDIATE takes the write lock at once. The marker is printed after it, so seeing
    // "held" proves that the lock is taken.
    holder.send("BEGIN IMMEDIATE;\nSELECT 'held';\n");
    ASSERT_TRUE(holder.wait_for("held"));
    auto saved = store->save_policy(fixed_now);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "SQLite error: database is locked");
    // Closing the tool's input ends it, which rolls back its open transaction and frees the lock;
    // the same write then succeeds.
    holder.stop();
    EXPECT_TRUE(store->save_policy(fixed_now));
}

TEST(StoreCheckpoint, ReaderBlocksTruncationThenCheckpointEmptiesTheWal) {
    TempDir dir;
    auto path = dir / "corvane.db";
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().message();
    // Puts a commit into the WAL, so that the checkpoint has something to move.
    ASSERT_TRUE(store->save_policy(fixed_now + 1));
    ASSERT_GT(std::filesystem::file_size(sidecar(path, "-wal")), 0u);
    {
        // The scope's end stops this process and with it the read transaction that blocks the
        // checkpoint.
        Background reader({"sqlite3", "-batch", path.string()});
        // A plain BEGIN takes no lock; the SELECT starts the read snapshot. Its result, 26,
        // doubles as the marker to wait for.
        reader.send("BEGIN;\nSELECT COUNT(*) FROM schema_migrations;\n");
        ASSERT_TRUE(reader.wait_for("26"));
        auto blocked = store->checkpoint();
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error().text(), "SQLite WAL checkpoint was blocked by a reader");
    }
    // Loosened on purpose: the checkpoint is also expected to reset the modes of the sidecars.
    ASSERT_EQ(::chmod(sidecar(path, "-shm").c_str(), 0640), 0);
    auto done = store->checkpoint();
    ASSERT_TRUE(done) << done.error().message();
    // Truncated, not removed: the file stays while the store is open.
    EXPECT_EQ(std::filesystem::file_size(sidecar(path, "-wal")), 0u);
    EXPECT_EQ(file_mode(sidecar(path, "-wal")), 0600u);
    EXPECT_EQ(file_mode(sidecar(path, "-shm")), 0600u);
}

// Resetting the modes must not drop the locks that another connection of
// this process holds on the files (POSIX locks belong to the process, and
// closing any descriptor of a file releases them).
TEST(StoreCheckpoint, ResettingModesKeepsThisProcesssReaderLocks) {
    TempDir dir;
    auto path = dir / "corvane.db";
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->save_policy(fixed_now + 1));
    // Unlike the test above, this reader lives in the same process as the store, which is what
    // puts its locks at risk.
    auto reader = SqliteReader::open(path);
    ASSERT_TRUE(reader);
    auto* reading = *reader->connection().prepare("SELECT version FROM schema_migrations");
    ASSERT_TRUE(reading->step().value());  // a read transaction stays open
    ASSERT_TRUE(store->secure_database_files());
    // Busy (1) while the reader's lock stands.
    EXPECT_EQ(sqlite3_cli(path, "PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "1|");
    // Ends the read transaction before the reader and the store are destroyed.
    reading->reset();
}

// A reader on a missing path must report an error and leave no empty file behind.
TEST(StoreReader, CannotCreateTheDatabase) {
    TempDir dir;
    auto reader = SqliteReader::open(dir / "corvane.db");
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text(), "SQLite error: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(dir / "corvane.db"));
}

}  // namespace
}  // namespace corvane::persistence::sqlite
