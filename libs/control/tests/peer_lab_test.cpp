// Peer credentials of real processes under other user and group ids
// (setpriv), as the server hands them to its handler.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include "libs/control/client.hpp"
#include "libs/control/tests/support.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::control {
namespace {

using namespace corvane::control::test_support;

// A peer that sends a status request and prints the answer.
const std::string peer_script =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.connect(sys.argv[1])\n"
    "s.sendall(b'{\"version\":1,\"command\":\"status\"}\\n')\n"
    "s.shutdown(socket.SHUT_WR)\n"
    "print(s.makefile().read(), end='')\n";

// Prints all four fields, so comparing two of these strings compares whole credentials, and the
// handler can send them back inside a response message. Groups keep their order: {3456, 4567}
// gives "groups=3456,4567", which differs from the reverse.
std::string describe(const PeerCredentials& p) {
    return fmt::format("pid={} uid={} gid={} groups={}", p.pid, p.uid, p.gid, fmt::join(p.groups, ","));
}

class PeerLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also keeps the test body from running, so the chown and setpriv
        // steps below are reached only as root.
        if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: peers under other user ids need root";
        // Reachable by the unprivileged peers: the directory may be entered,
        // the socket's group is theirs.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    }
    // Must stay declared before socket, whose initializer reads dir.path().
    corvane::test_support::TempDir dir = scratch_dir();
    std::filesystem::path socket = dir.path() / "control.sock";
};

TEST_F(PeerLabTest, HandlerSeesExactlyThePeersIds) {
    // Guards seen, which the handler appends to and the test body reads.
    std::mutex m;
    std::vector<PeerCredentials> seen;
    RunningServer server(socket, [&](const Request&, const PeerCredentials& peer) {
        std::lock_guard lock(m);
        seen.push_back(peer);
        return Response::ok(MutationResult{"peer", describe(peer), std::nullopt});
    });
    // 2345 is the primary group both peers get from --regid. The socket file must exist by now,
    // and the change has to come before the first spawn, or the peers may be refused at connect.
    ASSERT_EQ(::chown(socket.c_str(), 0, 2345), 0);

    struct Case {
        std::vector<std::string> groups_option;
        std::vector<std::uint32_t> groups;
        bool may_mutate;  // for a daemon running as 999:4567
    };
    // Neither peer is user 999 or has 4567 as its primary group, so the supplementary list alone
    // decides may_mutate. The first case passes 4567,3456 and expects 3456,4567, which pins the
    // ascending order too.
    const Case cases[] = {
        {{"--groups=4567,3456"}, {3456, 4567}, true},
        {{"--clear-groups"}, {}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=1234", "--regid=2345"};
        argv.insert(argv.end(), c.groups_option.begin(), c.groups_option.end());
        // setpriv replaces itself with the interpreter by exec, so the pid taken from the spawned
        // child is also the pid that connects.
        argv.insert(argv.end(), {python3().string(), "-c", peer_script, socket.string()});
        Child child = spawn(argv);
        const pid_t pid = child.pid;
        std::string out = finish(child);
        // Aggregate order is groups, pid, uid, gid.
        PeerCredentials expected{c.groups, static_cast<std::uint32_t>(pid), 1234, 2345};
        auto response = decode_response(out);
        ASSERT_TRUE(response) << response.error() << ": " << out;
        EXPECT_EQ(std::get<MutationResult>(*response->data()).message, describe(expected));
        std::lock_guard lock(m);
        // Peers run one at a time and this one has already been answered, so the last entry is its
        // own. The message showed the text form; this compares the struct the handler received.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), expected);
        EXPECT_EQ(seen.back().can_mutate(999, 4567), c.may_mutate);
    }

    // Root through the client.
    auto mine = ControlClient(socket, std::chrono::seconds(60)).request({1, command::Status{}});
    ASSERT_TRUE(mine) << mine.error().message();
    PeerCredentials root{supplementary_groups(static_cast<std::uint32_t>(::getpid())),
                         static_cast<std::uint32_t>(::getpid()), 0, ::getgid()};
    // The handler answers any command with a MutationResult, so even a status request holds that
    // alternative here.
    EXPECT_EQ(std::get<MutationResult>(*mine->data()).message, describe(root));
    EXPECT_TRUE(root.can_mutate(999, 4567));
}

TEST_F(PeerLabTest, GroupsAreThoseAtConnectEvenAfterThePeerIsGone) {
    // A bare listener replaces the server so that nothing accepts the connection while the peer is
    // alive.
    sys::UniqueFd listener = bound_at(socket);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    // Needed before the spawn: connecting to a Unix socket that is not listening is refused.
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    // The script connects and exits without sending. Connecting to a Unix stream socket succeeds
    // once the connection is queued, so the peer need not wait for the accept below.
    Child child =
        spawn({"/usr/bin/setpriv", "--reuid=1234", "--regid=2345", "--groups=3456,4567", python3().string(), "-c",
               "import socket, sys\ns = socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n", socket.string()});
    const auto pid = static_cast<std::uint32_t>(child.pid);
    finish(child);
    // Its status file is gone (and the pid free for reuse); the kernel's
    // record of the connection is not.
    ASSERT_EQ(supplementary_groups(pid), std::vector<std::uint32_t>{});
    // Accepted only after the peer was reaped, so the groups expected below cannot come from its
    // status file.
    sys::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    auto peer = peer_credentials(conn.get());
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, (PeerCredentials{{3456, 4567}, pid, 1234, 2345}));
}

}  // namespace
}  // namespace corvane::control
