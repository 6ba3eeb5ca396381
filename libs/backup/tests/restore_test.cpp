/*
 * Tests a backup restore end to end, by calling it in-process and by running the driver as a
 * separate process that can be killed. The fixture builds a live directory and a backup set under
 * one scratch directory, keeps the set's manifest and the hash of the untouched live database, and
 * judges a finished restore against those two. Some tests plant a state first, such as a journal,
 * a staging file or a held lock, and then expect an exact refusal or a completed recovery. Tests
 * that go through several states must return the tree to its starting point between them, since
 * leftovers would change the next outcome.
 */
#include "libs/backup/restore/restore.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/backup/restore/journal.hpp"
#include "libs/backup/tests/support.hpp"
#include "tests/support/faults.hpp"
#include "tests/support/paths.hpp"

namespace corvane::backup {
namespace {

using namespace test_support;

// Made-up digests of 64 equal letters. Their order matters: 'a' sorts before 'b', so bundle A
// comes first in the manifest and in the journals written below.
const std::string restore_a = digest_of_letter('a');
const std::string restore_b = digest_of_letter('b');
// The fault and crash tests need a program of their own to kill, because a signal sent to an
// in-process restore would end the test itself.
const std::string driver = corvane::test_support::binary_dir() + "/libs/backup/backup_restore_driver";

// A live appliance directory (database, MIB library with bundle A already
// installed) and a set holding another database and bundles A and B.
class Restore : public ::testing::Test {
protected:
    // Order matters here: other.db must exist before make_set copies it, and the live database
    // must be complete before its hash is taken. Bundle A gets the same sources in the library and
    // in the set, so a restore can reuse it, while B exists only in the set and has to be
    // published.
    void SetUp() override {
        make_dir(var);
        make_database(var / "corvane.db", "original");
        make_library(var / "mibs", {{restore_a, {"alpha\n", "beta\n"}}});
        make_database(dir / "other.db", "restored");
        manifest = make_set(set, dir / "other.db", {{restore_a, {"alpha\n", "beta\n"}}, {restore_b, {"gamma\n"}}});
        original = sha256_of(var / "corvane.db");
        make_dir(dir / "run");
    }

    // Back to the state SetUp made.
    void reset() {
        // Everything SetUp creates must go first: make_database runs CREATE TABLE, which fails on
        // a database that already has the tables, and make_set copies to a path that must not
        // exist. The elsewhere directory is the target of a symbolic link in one case; removing
        // var deletes the link but not its target.
        for (const auto& p : {var, set, dir / "run", dir / "other.db", dir / "elsewhere"}) fs::remove_all(p);
        SetUp();
    }

    // The rollback name is appended to the live directory, so "../rollback.db" gives a path
    // outside it, which one refusal case relies on.
    RestoreRequest request(const std::string& rollback = "corvane.db.rollback") const {
        return {set, var / "corvane.db", var / "mibs", var / rollback, dir / "run" / "corvane.sock"};
    }
    // The order is the driver's positional one: set, database, MIB library, rollback, socket.
    std::vector<std::string> driver_args() const {
        auto r = request();
        return {driver, r.backup_set, r.database, r.mib_library, r.rollback_database, r.socket};
    }

    // Every name under the live directory the restore keeps for itself.
    std::vector<std::string> reserved_names() const {
        // The walk is recursive because staged bundles lie deeper, under mibs/sha256, while the
        // journal and the staged database lie directly in var. An empty result means the restore
        // has cleaned up after itself.
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(var))
            if (e.path().filename().native().starts_with(restore::reserved_prefix)) found.push_back(e.path());
        return found;
    }

    // Checks the complete end state: the set's database is live, the old one is the rollback byte
    // for byte, and no working file remains. Holds only for the set made by SetUp, as it looks for
    // the label "restored" and for bundle B.
    void expect_restored() const {
        EXPECT_EQ(sha256_of(var / "corvane.db"), manifest.database.sha256);
        EXPECT_EQ(sha256_of(var / "corvane.db.rollback"), original);
        EXPECT_EQ(sqlite(var / "corvane.db", "SELECT label FROM note"), "restored\n");
        EXPECT_EQ(sqlite(var / "corvane.db", "PRAGMA integrity_check"), "ok\n");
        EXPECT_EQ(reserved_names(), std::vector<std::string>{});
        // Manifest paths are relative to the set and start with mibs/sha256/, so they also name
        // the installed copies under var, whose library is called mibs as well.
        for (const auto& bundle : manifest.mib_bundles)
            for (const auto& file : bundle.files) EXPECT_EQ(sha256_of(var / file.path), file.sha256) << file.path;
        // Modes and owners are checked too: files 0600, directories 0700, all owned by 0:0, which
        // expects the restore to run as root. Index 1 is bundle B because make_set sorts by
        // digest, and files[0] is its manifest.json because make_set adds that first. The last
        // size is that of "gamma\n", 6 bytes.
        EXPECT_EQ(listing(var / "mibs" / "sha256" / restore_b),
                  "manifest.json 600 0:0 " + std::to_string(manifest.mib_bundles[1].files[0].bytes) +
                      "\nsources 700 0:0 -\nsources/0000 600 0:0 6\n");
    }

    // Must stay declared before var and set, whose initialisers use it; members are initialised in
    // order of declaration.
    Scratch dir;
    fs::path var = dir / "var";
    fs::path set = dir / "set";
    // What make_set recorded about the set; its database hash is the one the live file must have
    // after a restore.
    BackupManifest manifest;
    // Hash of the live database before any restore, which the rollback copy must match afterwards.
    std::string original;
};

TEST_F(Restore, ReplacesDatabaseKeepsRollbackAndPublishesBundles) {
    auto summary = restore::restore_backup_set(request());
    ASSERT_TRUE(summary) << summary.error().message();
    // The two counts are one bundle published (B) and one reused (A, installed by SetUp); the
    // final false says that no interrupted run was picked up.
    EXPECT_EQ(*summary,
              (RestoreSummary{set, var / "corvane.db", var / "corvane.db.rollback", var / "mibs", 1, 1, false}));
    expect_restored();
    // The lock file stays behind after success, which is why the refusal test leaves it out of its
    // listings.
    EXPECT_TRUE(fs::exists(var / "corvane.db.lock"));

    // Run again: no journal, so a fresh restore, which the rollback now blocks.
    auto again = restore::restore_backup_set(request());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "rollback destination already exists: " + (var / "corvane.db.rollback").native());
}

// Holds the database lock in another process, as a running writer would.
class LockHolder {
public:
    // Starts flock in a child that leads its own process group, with the pipe as its standard
    // output. Parent and child both call setpgid, so the group exists whichever runs first, and
    // the destructor can signal it as a whole. The constructor returns only after the shell, which
    // flock starts once it has the lock, has printed "locked".
    explicit LockHolder(const fs::path& lock) : lock_(lock) {
        int p[2];
        if (::pipe(p) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ > 0) ::setpgid(pid_, pid_);
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(p[1], 1);
            ::execlp("flock", "flock", lock.c_str(), "sh", "-c", "echo locked; exec sleep 60", nullptr);
            ::_exit(127);
        }
        ::close(p[1]);
        // The parent has closed its write end, so if the child exits without printing, for
        // instance with 127 because flock was not found, the read returns 0 instead of blocking.
        char buffer[16] = {};
        ssize_t n = ::read(p[0], buffer, sizeof buffer - 1);  // returns once the lock is held
        ::close(p[0]);
        if (n <= 0) throw std::runtime_error("flock did not start");
    }
    ~LockHolder() {
        ::kill(-pid_, SIGKILL);  // flock and the sleep that inherited the lock
        ::waitpid(pid_, nullptr, 0);
        // The orphaned sleep holds the lock until the kernel has ended it,
        // which can come after flock's reaping: wait until it is free again.
        int fd = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
        // Tries for up to 500 x 10 ms, about 5 seconds. A lock gained here is given up again when
        // the descriptor is closed.
        for (int i = 0; fd >= 0 && i < 500; ++i) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            ::usleep(10'000);
        }
        if (fd >= 0) ::close(fd);
    }

private:
    // Kept so that the destructor can open the lock file again and probe it.
    fs::path lock_;
    // Also the id of the process group, hence the negated value passed to kill.
    pid_t pid_ = -1;
};

// Each case sets up one reason to refuse, takes a listing, runs the restore and requires both the
// exact error text and an unchanged listing. Because a refusal leaves the tree alone, only the
// preparation is undone between cases, without a full reset.
TEST_F(Restore, RefusesWithoutChangingAnything) {
    const std::string v = var.native();
    // prepare runs before the first listing, so what it creates belongs to the state that must
    // survive; rollback is the file name handed to request().
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string rollback;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"daemon socket", [&] { write_file(dir / "run" / "corvane.sock", ""); }, "corvane.db.rollback",
         "control socket exists; stop the daemon first: " + (dir / "run" / "corvane.sock").native()},
        {"write-ahead log", [&] { write_file(var / "corvane.db-wal", ""); }, "corvane.db.rollback",
         "SQLite sidecar exists; stop the daemon and checkpoint the database first: " + v + "/corvane.db-wal"},
        {"shared memory file", [&] { write_file(var / "corvane.db-shm", ""); }, "corvane.db.rollback",
         "SQLite sidecar exists; stop the daemon and checkpoint the database first: " + v + "/corvane.db-shm"},
        {"lock held", [] {}, "corvane.db.rollback", "database is in use by another process: " + v + "/corvane.db.lock"},
        {"rollback elsewhere", [] {}, "../rollback.db", "rollback database must be in the live database directory"},
        {"reserved rollback name", [] {}, ".corvane-restore-x", "unsafe rollback database filename"},
        {"rollback is the database", [] {}, "corvane.db", "rollback destination already exists: " + v + "/corvane.db"},
        // The next open of the database would take these for its own and delete them.
        {"rollback as the write-ahead log", [] {}, "corvane.db-wal",
         "rollback database would be a side file of the live database: " + v + "/corvane.db-wal"},
        {"rollback as the shared memory file", [] {}, "corvane.db-shm",
         "rollback database would be a side file of the live database: " + v + "/corvane.db-shm"},
        {"rollback as the hot journal", [] {}, "corvane.db-journal",
         "rollback database would be a side file of the live database: " + v + "/corvane.db-journal"},
        {"rollback as the lock file", [] {}, "corvane.db.lock",
         "rollback database would be a side file of the live database: " + v + "/corvane.db.lock"},
        {"journal of another request",
         [&] {
             // Differs from this request in the rollback name alone; the hashes and the bundle
             // list are the right ones.
             RestoreJournal j{
                 1, "corvane.db", "other.rollback", original, manifest.database.sha256, {restore_a, restore_b}};
             ASSERT_TRUE(write_json_file(var / ".corvane-restore-state.json", j));
         },
         "corvane.db.rollback", "existing restore journal does not match this restore request"},
        {"pending journal of another set",
         [&] {
             // Here the bundle list differs, lacking A, and the journal still has its pending
             // name. A readable pending journal is therefore compared with the request just like a
             // final one.
             RestoreJournal j{1, "corvane.db", "corvane.db.rollback", original, manifest.database.sha256, {restore_b}};
             ASSERT_TRUE(write_json_file(var / ".corvane-restore-state.pending", j));
         },
         "corvane.db.rollback", "existing restore journal does not match this restore request"},
        {"live database of mode 0644", [&] { fs::permissions(var / "corvane.db", fs::perms(0644)); },
         "corvane.db.rollback", v + "/corvane.db mode is 0644; expected 0600"},
        {"database directory of mode 0755", [&] { fs::permissions(var, fs::perms(0755)); }, "corvane.db.rollback",
         v + " mode is 0755; expected 0700"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::optional<LockHolder> holder;
        // The holder has to live across the restore call, so it is created here and not inside
        // prepare, where it would be destroyed on return.
        if (c.name == "lock held") holder.emplace(var / "corvane.db.lock");
        // The lock file is kept by design; everything else must stay as it was.
        auto before = listing(dir.path(), {"corvane.db.lock"});
        auto r = restore::restore_backup_set(request(c.rollback));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.message);
        EXPECT_EQ(listing(dir.path(), {"corvane.db.lock"}), before);
        // Releases the lock before the next case, which would otherwise be refused for the held
        // lock instead of its own reason.
        holder.reset();
        // Undo the preparation for the next case.
        fs::permissions(var, fs::perms(0700));
        fs::permissions(var / "corvane.db", fs::perms(0600));
        // Removes whatever a preparation may have left; fs::remove simply returns false for the
        // names this case did not create.
        for (auto f :
             {"corvane.db-wal", "corvane.db-shm", ".corvane-restore-state.json", ".corvane-restore-state.pending"})
            fs::remove(var / f);
        fs::remove(dir / "run" / "corvane.sock");
    }
}

// An empty pending file is what a crash before the journal's contents were written can leave. It
// cannot be read as a journal, so the run counts as a fresh restore and must not report a
// recovery.
TEST_F(Restore, TornPendingJournalIsDroppedAndRestoreStartsAfresh) {
    write_file(var / ".corvane-restore-state.pending", "");
    auto summary = restore::restore_backup_set(request());
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_FALSE(summary->recovered_interrupted_restore);
    expect_restored();
}

// These states contradict what a restore writes itself, so it must stop with the given message and
// not overwrite them. Unlike the previous refusals, the tree is not compared afterwards, and each
// case ends with a full reset.
TEST_F(Restore, RefusesStatesAnInterruptedRunCannotLeave) {
    const std::string staging = ".corvane-restore-database.pending";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string message;
    };
    // Writes a journal that matches request() in full, so that the restore gets past the journal
    // check and fails on the planted files instead.
    auto journal = [&] {
        RestoreJournal j{
            1, "corvane.db", "corvane.db.rollback", original, manifest.database.sha256, {restore_a, restore_b}};
        ASSERT_TRUE(write_json_file(var / ".corvane-restore-state.json", j));
    };
    // In the first case "BETA\n" has the same 5 bytes in length as "beta\n", so comparing sizes
    // would miss the change; the contents have to be compared.
    const std::vector<Case> cases = {
        {"installed bundle differs in one source",
         [&] { write_file(var / "mibs" / "sha256" / restore_a / "sources" / "0001", "BETA\n"); },
         "installed MIB bundle " + restore_a + " does not match backup"},
        {"staging directory of mode 0755",
         [&] { make_dir(var / "mibs" / "sha256" / (".corvane-restore-mib-" + restore_b), fs::perms(0755)); },
         (var / "mibs" / "sha256" / (".corvane-restore-mib-" + restore_b)).native() + " mode is 0755; expected 0700"},
        {"staging directory that is a symbolic link",
         [&] {
             make_dir(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere",
                                          var / "mibs" / "sha256" / (".corvane-restore-mib-" + restore_b));
         },
         "MIB restore staging directory is not a non-symbolic-link directory: " +
             (var / "mibs" / "sha256" / (".corvane-restore-mib-" + restore_b)).native()},
        {"unrelated staging file beside a rollback",
         [&] {
             // The staging file is neither the set's database nor a shortened copy of it, so it
             // cannot come from an interrupted copy.
             journal();
             write_file(var / staging, "unrelated");
             write_file(var / "corvane.db.rollback", "x");
         },
         "restore database staging file has unexpected contents"},
        {"live database neither original nor restored",
         [&] {
             // The staged copy is complete and correct here, but the live database hashes to
             // neither value in the journal, so no step of a restore can have produced this
             // combination.
             journal();
             fs::remove(var / "corvane.db");
             make_database(var / "corvane.db", "third");
             fs::copy_file(set / "corvane.db", var / staging);
         },
         "restore database state does not match a recoverable journal phase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto r = restore::restore_backup_set(request());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.message);
        reset();
    }
}

// Old and new database have the same hash here, so comparing the live file with the set cannot
// tell whether the exchange has already taken place. The rollback must be made all the same, and
// no working file may remain.
TEST_F(Restore, SetOfTheLiveDatabaseItselfKeepsItAsRollback) {
    fs::remove_all(set);
    manifest = make_set(set, var / "corvane.db", {{restore_a, {"alpha\n", "beta\n"}}});
    auto summary = restore::restore_backup_set(request());
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->mib_bundles_reused, 1u);
    EXPECT_EQ(sha256_of(var / "corvane.db"), original);
    EXPECT_EQ(sha256_of(var / "corvane.db.rollback"), original);
    EXPECT_EQ(reserved_names(), std::vector<std::string>{});
}

TEST_F(Restore, IncompleteStagingIsClearedAndRedone) {
    // What a crash in the middle of both copies leaves.
    RestoreJournal j{
        1, "corvane.db", "corvane.db.rollback", original, manifest.database.sha256, {restore_a, restore_b}};
    ASSERT_TRUE(write_json_file(var / ".corvane-restore-state.json", j));
    // Only the first 100 bytes of the set's database, with no rollback yet: a copy that was cut
    // short, which is cleared and made again, not refused.
    write_file(var / ".corvane-restore-database.pending", read_all(set / "corvane.db").substr(0, 100));
    // Bundle B is staged with its manifest but without its one source, so publishing this
    // directory as it stands would install an incomplete bundle.
    fs::path staged_bundle = var / "mibs" / "sha256" / (".corvane-restore-mib-" + restore_b);
    make_dir(staged_bundle);
    write_file(staged_bundle / "manifest.json", bundle_manifest_text(restore_b));
    make_dir(staged_bundle / "sources");
    auto summary = restore::restore_backup_set(request());
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_TRUE(summary->recovered_interrupted_restore);
    // B counts as published although an earlier run had begun to stage it.
    EXPECT_EQ(summary->mib_bundles_published, 1u);
    expect_restored();
}

// Kills the restore at the Nth call of one system call, for every N until a
// run gets through, and checks that running it again completes the restore.
// Each flush of the restore in turn answers EINVAL, as on a file system
// that cannot flush a directory: a directory's is what that file system
// can do and the restore goes on; a file's fails it, and a run without the
// fault then finishes it.
TEST_F(Restore, ADirectoryThatCannotBeFlushedIsNoFailure) {
    if (auto why = corvane::test_support::fault_injection_unavailable()) GTEST_SKIP() << "SKIPPED: " << *why;
    int finished = 0;
    int failed = 0;
    // n picks the flush that fails. Each round starts from a fresh tree, and the loop ends at the
    // first n beyond the number of flushes the restore makes.
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE(fmt::format("fsync #{}", n));
        auto faulted =
            corvane::test_support::run_with_fault(driver_args(), fmt::format("fsync:error=EINVAL:when={}", n));
        ASSERT_TRUE(faulted) << faulted.error();
        // The run made fewer than n flushes, so no fault was injected and it has to succeed.
        if (!faulted->reached) {
            ASSERT_TRUE(faulted->result.exited_zero()) << faulted->result.describe();
            break;
        }
        if (faulted->result.exited_zero()) {
            ++finished;
        } else {
            ++failed;
            // The text for EINVAL must appear, which shows that the injected fault caused the
            // failure and not something else.
            EXPECT_NE(faulted->result.err.find("Invalid argument"), std::string::npos) << faulted->result.describe();
            RunResult rerun = run(driver_args());
            ASSERT_TRUE(rerun.ok()) << rerun.describe();
        }
        expect_restored();
        reset();
    }
    // Both counters must move; otherwise a loop that ended at n = 1, or met just one kind of
    // flush, would pass without having shown anything.
    EXPECT_GT(finished, 0) << "no directory flush was passed over";
    EXPECT_GT(failed, 0) << "no file flush failed the restore";
}

// The Restore fixture with the name of the system call to interrupt as its parameter.
class RestoreCrash : public Restore, public ::testing::WithParamInterface<const char*> {};

// Every n works on a fresh tree: one run is killed at the nth call, the files left behind tell
// which phase it had reached, and a second run without strace has to finish the work. The test
// passes at the first n the restore does not reach.
TEST_P(RestoreCrash, EveryInterruptionIsFinishedByTheNextRun) {
    if (!installed("strace")) GTEST_SKIP() << "SKIPPED: strace is not installed";
    const std::string syscall = GetParam();
    int crashes = 0;
    for (int n = 1; n < 200; ++n) {
        SCOPED_TRACE(fmt::format("{} #{}", syscall, n));
        // With fsync and n = 3 the last argument reads inject=fsync:signal=KILL:when=3, which
        // kills the driver at its third fsync. strace's own output goes to /dev/null, so that
        // standard error holds the driver's text.
        std::vector<std::string> args = {
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", fmt::format("inject={}:signal=KILL:when={}", syscall, n)};
        auto driven = driver_args();
        args.insert(args.end(), driven.begin(), driven.end());
        RunResult killed = run(args);
        if (killed.ok()) {
            // Success at n = 1 would mean that the call is not used at all and nothing was tested.
            ASSERT_GT(crashes, 0) << "the restore never made that call";
            expect_restored();
            return;
        }
        // strace ends with the signal that killed its tracee.
        ASSERT_TRUE(killed.signal == SIGKILL || killed.exit_status == 128 + SIGKILL) << killed.describe();
        ++crashes;

        // Must be read before the second run, which removes both files when it completes.
        bool journal = fs::exists(var / ".corvane-restore-state.json");
        // A pending journal counts only if it can be read; a torn one is dropped and the next run
        // starts afresh.
        bool pending = fs::exists(var / ".corvane-restore-state.pending") &&
                       restore::read_journal(var / ".corvane-restore-state.pending").has_value();
        // With no journal but a rollback present, a second run would be refused because the
        // rollback exists, so the end state is checked directly.
        if (!journal && !pending && fs::exists(var / "corvane.db.rollback")) {
            // Killed after the journal's removal: the restore was complete.
            expect_restored();
        } else {
            RunResult rerun = run(driver_args());
            ASSERT_TRUE(rerun.ok()) << rerun.describe();
            auto summary = json::parse(rerun.out);
            ASSERT_TRUE(summary);
            // The second run must report a recovery exactly when a usable journal was there after
            // the kill.
            EXPECT_EQ(summary->find("recovered_interrupted_restore")->as_bool(), journal || pending) << rerun.out;
            expect_restored();
        }
        reset();
    }
    FAIL() << "no run completed";
}

// These calls cover the renames, the flushes and the removals. The generator names each instance
// after its call.
INSTANTIATE_TEST_SUITE_P(Syscalls, RestoreCrash, ::testing::Values("renameat2", "fsync", "unlinkat"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace corvane::backup
