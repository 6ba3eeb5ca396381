// A restore run by root for a daemon with its own user must leave only files
// that user owns, or the daemon cannot open its database afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/backup/restore/restore.hpp"
#include "libs/backup/tests/support.hpp"

namespace corvane::backup {
namespace {

using namespace test_support;

constexpr uid_t daemon_uid = 4242;
constexpr gid_t daemon_gid = 4242;

TEST(RestoreOwner, EverythingCreatedBelongsToTheDatabaseOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to own files for another user";
    if (!installed("setpriv")) GTEST_SKIP() << "SKIPPED: setpriv is not installed";
    Scratch dir;
    fs::path var = dir / "var";
    make_dir(var);
    make_database(var / "corvane.db", "original");
    make_database(dir / "other.db", "restored");
    make_set(dir / "set", dir / "other.db",
             {{digest_of_letter('a'), {"a\n"}}, {digest_of_letter('b'), {"b\n", "c\n"}}});
    ASSERT_EQ(::chown(var.c_str(), daemon_uid, daemon_gid), 0);
    ASSERT_EQ(::chown((var / "corvane.db").c_str(), daemon_uid, daemon_gid), 0);
    // The daemon's user reaches its directory through the scratch directory.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);

    RestoreRequest request{dir / "set", var / "corvane.db", var / "mibs", var / "corvane.db.rollback", dir / "sock"};
    auto summary = restore::restore_backup_set(request);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->mib_bundles_published, 2u);

    int entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(var)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, daemon_uid) << e.path();
        EXPECT_EQ(st.st_gid, daemon_gid) << e.path();
        ++entries;
    }
    // database, rollback, lock, mibs, sha256, two bundles of manifest, sources and files
    EXPECT_EQ(entries, 14);

    auto as_daemon = run({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "sqlite3",
                          (var / "corvane.db").native(), "SELECT label FROM note"});
    EXPECT_TRUE(as_daemon.ok()) << as_daemon.describe();
    EXPECT_EQ(as_daemon.out, "restored\n");
}

}  // namespace
}  // namespace corvane::backup
