// The service as another user than its peers: a reader in the socket's group
// reads and is refused changes; a member of the daemon's group changes state.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "libs/control/tests/support.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::control {
namespace {

namespace fs = std::filesystem;
using test_support::Child;

// One helper program plays both the daemon and its peers, so that each can run under a user and
// groups of its own.
const std::string peer_program = corvane::test_support::binary_dir() + "/libs/control/control_service_peer";

// Counts the devices that match `where`, which is pasted into a single-quoted shell argument and
// so must not contain a single quote. The result keeps the newline of sqlite3, as in "1\n", and
// stays empty if the command cannot be started, which then fails the comparison.
std::string sqlite3_count(const fs::path& db, const std::string& where) {
    const std::string cmd = fmt::format("sqlite3 '{}' 'SELECT count(*) FROM devices WHERE {}'", db.string(), where);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// Uses one number as both user and group id. The supplementary groups are exactly those given, so
// nothing is inherited from root.
std::string ask_as(const std::string& ids, const std::string& groups, const fs::path& socket, const std::string& line) {
    Child c = test_support::spawn({"/usr/bin/setpriv", "--reuid", ids, "--regid", ids, "--groups", groups, peer_program,
                                   "ask", socket.string(), line});
    return test_support::finish(c);
}

TEST(ServiceLab, ASocketGroupPeerReadsOnlyAndTheDaemonGroupDeletes) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: running peers as other users needs root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "SKIPPED: setpriv is not installed";
    auto dir = corvane::test_support::TempDir::create("control-lab");
    ASSERT_TRUE(dir);
    // The daemon and its peers run as other users and have to pass through this directory.
    fs::permissions(dir->path(), fs::perms(0755));
    const fs::path state = *dir / "state";
    const fs::path run = *dir / "run";
    fs::create_directory(state);
    fs::create_directory(run);
    ASSERT_EQ(::chown(state.c_str(), 4242, 4242), 0);
    // Peers cannot reach the database except through the daemon; the test itself reads it as root.
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    ASSERT_EQ(::chown(run.c_str(), 4242, 4300), 0);
    // Group 4300 may enter but not write, since bind refuses a directory that its group can write
    // to.
    ASSERT_EQ(::chmod(run.c_str(), 02750), 0);  // the socket takes the group 4300
    const fs::path socket = run / "control.sock";

    // The daemon is no member of 4300, so the socket's group can come only from the setgid
    // directory.
    Child server = test_support::spawn({"/usr/bin/setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups",
                                        peer_program, "serve", state.string(), socket.string()});
    // Printed after the bind, so the socket exists from here on.
    ASSERT_EQ(test_support::read_line(server), "ready\n");
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 4300u);

    const std::string page = R"({"version":1,"command":"device_page","limit":25})";
    const std::string del = R"({"version":1,"command":"device_delete","id":1})";
    EXPECT_EQ(ask_as("4444", "4300", socket, page), "ok device_page\n");
    EXPECT_EQ(ask_as("4444", "4300", socket, del), "unauthorized: peer is not authorized to mutate daemon state\n");
    // The refusal must come before any change: the row is still there.
    EXPECT_EQ(sqlite3_count(state / "corvane.db", "id = 1"), "1\n");
    // User 4343 is not the daemon's user. Group 4300 opens the socket for it, and the
    // supplementary group 4242 is what permits the change.
    EXPECT_EQ(ask_as("4343", "4300,4242", socket, del), "ok mutation\n");
    EXPECT_EQ(sqlite3_count(state / "corvane.db", "id = 1"), "0\n");
    // Three devices were seeded, so two left means that no other row went.
    EXPECT_EQ(sqlite3_count(state / "corvane.db", "1"), "2\n");

    ::kill(server.pid, SIGTERM);
    int status = 0;
    test_support::finish(server, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace corvane::control
