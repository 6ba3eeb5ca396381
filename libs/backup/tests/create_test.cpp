/*
 * Exercises create_backup_set against real files and real sqlite3 processes. The first test copies
 * a store while a child process keeps committing, then inspects the copy with outside tools. The
 * fixture tests after it use a small idle database and vary the library or the destination,
 * comparing the exact error text and checking what is left on disk. Helpers that return a value
 * throw on failure, which gtest reports as a failed test.
 */
#include "libs/backup/create.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "libs/backup/tests/support.hpp"
#include "libs/backup/verify.hpp"
#include "libs/persistence/store.hpp"

namespace corvane::backup {
namespace {

using namespace test_support;
using persistence::sqlite::SqliteReader;

// Well-formed digests that are not the hash of anything; the library code under test sees them as
// bundle names.
const std::string create_a = digest_of_letter('a');
const std::string create_b = digest_of_letter('b');

// Throws because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one.
SqliteReader reader_of(const fs::path& database) {
    auto reader = SqliteReader::open(database);
    if (!reader) throw std::runtime_error(reader.error().message());
    return std::move(*reader);
}

// A sqlite3 process committing, per transaction, one row and one counter step.
class Writer {
public:
    Writer(const fs::path& database, const fs::path& script_path) {
        {
            // The inner scope closes the stream, and with it flushes the script, before the fork;
            // the child would otherwise read a truncated file.
            std::ofstream script(script_path);
            // Waits up to ten seconds for a lock held by someone else. Without it a busy database
            // would be an error, and -bail would end the writer.
            script << ".timeout 10000\n";
            // The row and the counter step share a transaction, so any consistent snapshot has as
            // many rows as the counter says. The count is large so that the writer outlasts the
            // backup.
            for (int i = 0; i < 200000; ++i)
                script << "BEGIN IMMEDIATE; INSERT INTO bk_rows(payload) VALUES(randomblob(3000)); "
                          "UPDATE bk_counter SET n = n + 1; COMMIT;\n";
        }
        pid_ = ::fork();
        // The child reads the script as its standard input. If sqlite3 cannot be started it leaves
        // through _exit, which skips the exit handlers inherited from the test process.
        if (pid_ == 0) {
            int in = ::open(script_path.c_str(), O_RDONLY);
            ::dup2(in, 0);
            ::execlp("sqlite3", "sqlite3", "-bail", database.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~Writer() { stop(); }
    void stop() {
        // Makes a second call harmless, since the destructor follows an explicit stop. It also
        // covers a failed fork: kill with pid -1 would signal every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // With WNOHANG waitpid returns 0 while the child lives. Once it has exited, the call gives its
    // pid or an error, and the result is false.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// stoull stops at the newline sqlite3 prints, so "2000\n" gives 2000; empty output throws.
std::uint64_t count(const std::string& database, const std::string& sql) { return std::stoull(sqlite(database, sql)); }

TEST(CreateBackupSet, CopiesAStoreWhileAnotherProcessCommits) {
    Scratch dir;
    fs::path db = dir / "var" / "corvane.db";
    {
        // Opening the store once creates its real schema. The scope closes it again before the
        // sqlite3 program uses the file.
        auto store = persistence::sqlite::SqliteStore::open_internal(db);
        ASSERT_TRUE(store) << store.error().message();
    }
    sqlite(db,
           "CREATE TABLE bk_rows(id INTEGER PRIMARY KEY, payload BLOB); CREATE TABLE bk_counter(n INTEGER);"
           "INSERT INTO bk_counter VALUES(0);");
    make_library(dir / "var" / "mibs", {{create_b, {"b0\n"}}, {create_a, {"a0\n", "a1\n"}}});
    Writer writer(db, dir / "script.sql");
    while (count(db, "SELECT n FROM bk_counter") < 2000) ASSERT_TRUE(writer.running());

    auto summary = create_backup_set(reader_of(db), dir / "var" / "mibs", dir / "backups" / "first");
    ASSERT_TRUE(summary) << summary.error().message();
    // The writer must still be alive here, or the copy might have been made from a database that
    // had gone quiet.
    ASSERT_TRUE(writer.running());
    writer.stop();

    fs::path set = dir / "backups" / "first";
    EXPECT_EQ(summary->path, set.native());
    EXPECT_EQ(summary->mib_bundle_count, 2u);
    // Five files are the two manifest.json files, one source of bundle b and two of bundle a.
    EXPECT_EQ(summary->mib_file_count, 5u);
    // The test never made this directory, so the mode shows how create_backup_set creates a
    // missing parent.
    EXPECT_EQ(fs::status(dir / "backups").permissions(), fs::perms(0700));
    // Only the set beside it: no pending directory stays.
    EXPECT_EQ(listing(dir / "backups").substr(0, 10), "first 700 ");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "backups"), fs::directory_iterator()), 1);

    // immutable=1 makes SQLite open the file without locks and without side files, so looking at
    // the set does not change it.
    std::string uri = "file:" + (set / "corvane.db").native() + "?immutable=1";
    EXPECT_EQ(sqlite(uri, "PRAGMA integrity_check"), "ok\n");
    std::uint64_t rows = count(uri, "SELECT COUNT(*) FROM bk_rows");
    // The wait above saw the counter at 2000 or more before the copy began, so a snapshot must
    // hold at least that many rows.
    EXPECT_GE(rows, 2000u);
    // Equality proves the copy falls between two transactions; one torn inside a transaction would
    // have the two numbers differ.
    EXPECT_EQ(rows, count(uri, "SELECT n FROM bk_counter"));
    EXPECT_GT(count(db, "SELECT n FROM bk_counter"), 0u);
    // The names in SHA256SUMS are relative, hence the cd. --strict also fails on a badly formatted
    // line, which sha256sum would otherwise only warn about.
    auto sums = run_shell("cd " + shell_quote(set.native()) + " && sha256sum --strict -c SHA256SUMS");
    EXPECT_TRUE(sums.ok()) << sums.describe();

    auto again = create_backup_set(reader_of(db), dir / "var" / "mibs", set);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "destination already exists: " + set.native());
}

// Keeps the database and the backup parent valid, so that a refusal comes from what the test
// itself changed.
class CreateFromLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        make_dir(dir / "var");
        make_database(dir / "var" / "corvane.db", "x");
        make_dir(dir / "backups");
    }
    // The destination is the same on each call, so a caller that expects success twice must remove
    // the set in between.
    Result<BackupSummary> create(const fs::path& library) {
        return create_backup_set(reader_of(dir / "var" / "corvane.db"), library, dir / "backups" / "set");
    }
    Scratch dir;
};

TEST_F(CreateFromLibrary, LibraryRules) {
    const std::string two_mib(2'097'152, 'x');
    const fs::path lib = dir / "var" / "mibs";
    const std::string src = (lib / "sha256" / create_a / "sources").native();
    // The size depends on the digest's length, not its letters: with 64 characters the text is 108
    // bytes.
    auto manifest_bytes = bundle_manifest_text(create_a).size();
    // manifest.json + eight 2 MiB sources + the rest: exactly 18 MiB.
    auto bundle_of = [&](std::size_t total) {
        std::vector<std::string> sources(8, two_mib);
        // For a total of 18,874,368 the eight full sources take 16,777,216 and the manifest 108,
        // leaving 2,097,044 for the ninth. The case one byte larger makes it 2,097,045, still
        // below 2 MiB, so it is the bundle total that is refused.
        sources.push_back(std::string(total - manifest_bytes - 8 * two_mib.size(), 'y'));
        return sources;
    };
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string message;  // empty: the set is made
        std::uint64_t bundles = 0;
    };
    const std::vector<Case> cases = {
        {"no library", [] {}, "", 0},
        {"library without sha256", [&] { make_dir(lib); }, "", 0},
        {"hidden leftover is skipped",
         [&] {
             make_library(lib, {{create_a, {"a\n"}}});
             // Names that begin with a dot are passed over, whereas README further down is refused
             // as a bad digest.
             make_dir(lib / "sha256" / ".corvane-restore-mib-x");
             make_dir(lib / "sha256" / ".pending-1-0");
         },
         "", 1},
        {"sources 0000, 0001, 0003",
         [&] {
             make_library(lib, {{create_a, {"0", "1", "2", "3"}}});
             // With 0002 gone the third name in order, at index 2, is 0003, which gives "found
             // 0003 at 2".
             fs::remove(lib / "sha256" / create_a / "sources" / "0002");
         },
         "MIB source objects must be contiguously numbered; found 0003 at 2"},
        {"65 sources",
         [&] {
             make_library(lib, {{create_a, std::vector<std::string>(65, "s")}});
         },
         "MIB bundle source count is outside the supported range"},
        {"no sources",
         [&] {
             make_library(lib, {{create_a, {}}});
         },
         "MIB bundle source count is outside the supported range"},
        {"exactly 18 MiB",
         [&] {
             make_library(lib, {{create_a, bundle_of(18'874'368)}});
         },
         "", 1},
        {"18 MiB and one byte",
         [&] {
             make_library(lib, {{create_a, bundle_of(18'874'369)}});
         },
         "MIB bundle " + create_a + " exceeds the backup byte limit"},
        {"source of mode 0644",
         [&] {
             make_library(lib, {{create_a, {"a\n"}}});
             fs::permissions(lib / "sha256" / create_a / "sources" / "0000", fs::perms(0644));
         },
         src + "/0000 mode is 0644; expected 0600"},
        {"name that is not a digest",
         [&] {
             make_library(lib, {{create_a, {"a\n"}}});
             make_dir(lib / "sha256" / "README");
         },
         "invalid bundle SHA-256: README"},
        {"manifest of another bundle",
         [&] {
             make_library(lib, {{create_a, {"a\n"}}});
             fs::remove(lib / "sha256" / create_a / "manifest.json");
             // The other digest is well formed, so the refusal comes from the mismatch with the
             // directory name.
             write_file(lib / "sha256" / create_a / "manifest.json", bundle_manifest_text(create_b));
         },
         "installed MIB manifest does not identify bundle " + create_a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees go, so a case neither inherits an earlier library nor fails because the
        // previous set already exists.
        fs::remove_all(lib);
        fs::remove_all(dir / "backups" / "set");
        c.prepare();
        auto r = create(lib);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->mib_bundle_count, c.bundles);
            // A set without bundles has no mibs directory at all, not an empty one.
            EXPECT_EQ(fs::exists(dir / "backups" / "set" / "mibs"), c.bundles > 0);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.message);
        }
        // Nothing but the finished set is ever left in the parent.
        for (const auto& e : fs::directory_iterator(dir / "backups")) EXPECT_EQ(e.path().filename(), "set") << e.path();
    }
}

TEST_F(CreateFromLibrary, DestinationRules) {
    // A check that followed the link would find nothing there; the entry itself has to count as
    // existing.
    fs::create_symlink(dir / "nowhere", dir / "backups" / "dangling");
    auto r = create_backup_set(reader_of(dir / "var" / "corvane.db"), dir / "mibs", dir / "backups" / "dangling");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "destination already exists: " + (dir / "backups" / "dangling").native());

    // A parent that already exists with a wider mode is refused as it stands, and nothing is
    // written into it.
    make_dir(dir / "open", fs::perms(0755));
    r = create_backup_set(reader_of(dir / "var" / "corvane.db"), dir / "mibs", dir / "open" / "set");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (dir / "open").native() + " mode is 0755; expected 0700");
    EXPECT_TRUE(fs::is_empty(dir / "open"));

    r = create_backup_set(reader_of(dir / "var" / "corvane.db"), dir / "mibs", "bare-name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "destination must have a parent directory");

    // The library path does not exist, which counts as zero bundles, so this call can succeed and
    // show the modes of the missing ancestors it creates.
    r = create_backup_set(reader_of(dir / "var" / "corvane.db"), dir / "mibs", dir / "new" / "deeper" / "set");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::status(dir / "new" / "deeper").permissions(), fs::perms(0700));
}

}  // namespace
}  // namespace corvane::backup
