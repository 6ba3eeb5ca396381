// Peer credentials without privileges: the status-file reader, the mutation
// rule, and the kernel's account of this process's own connections.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/control/server.hpp"
#include "libs/control/tests/support.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::control {
namespace {

using Groups = std::vector<std::uint32_t>;

// The first call, with size 0, only reports how many groups there are; the second fills the buffer
// and returns the count to copy. Order is kept as the kernel gives it, because callers compare the
// list element by element.
Groups own_groups() {
    Groups out;
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> g(static_cast<std::size_t>(n));
    n = ::getgroups(n, g.data());
    for (int i = 0; i < n; ++i) out.push_back(g[static_cast<std::size_t>(i)]);
    return out;
}

TEST(StatusGroups, FixtureTexts) {
    // Tokens that are not a whole 32-bit unsigned number are dropped and the rest kept: 4294967295
    // stays while 4294967296 and -1 go, and "5,6 7" leaves just 7. One leading plus and leading
    // zeros are accepted. "Groups:" must start its line, and the first such line wins.
    const std::pair<std::string_view, Groups> cases[] = {
        {"Name:\tx\nGroups:\t10 20 abc 30\nUid:\t0\n", {10, 20, 30}},
        {"Groups:\t+7 -1 4294967295 4294967296\n", {7, 4294967295u}},
        {"Groups:\t+ ++8 08\n", {8}},
        {"Groups:\t1 2\r\nUid:\t0\r\n", {1, 2}},
        {"Groups:\t3\r", {3}},
        {"Groups:\n", {}},
        {"Groups:", {}},
        {"Uid:\t0\n", {}},
        {"", {}},
        {"Groups:\t5\nGroups:\t6\n", {5}},
        {" Groups:\t5\nXGroups:\t6\n", {}},
        {"Groups:\t5,6 7\n", {7}},
    };
    for (const auto& [text, groups] : cases) EXPECT_EQ(groups_from_status(text), groups) << text;
}

TEST(StatusGroups, ThisProcessAndAVanishedOne) {
    EXPECT_EQ(supplementary_groups(static_cast<std::uint32_t>(::getpid())), own_groups());
    test_support::Child child = test_support::spawn({"/bin/true"});
    const auto pid = static_cast<std::uint32_t>(child.pid);
    // The child must be reaped before the lookup; until then its pid still has a status file. A
    // vanished process yields an empty list, not an error.
    test_support::finish(child);
    EXPECT_EQ(supplementary_groups(pid), Groups{});
}

TEST(PeerCredentials, MutationRule) {
    const std::uint32_t uid = 1000, gid = 2000;
    struct Case {
        PeerCredentials peer;
        bool may;
    };
    // Uid 7 and gid 9 match neither the daemon's 1000:2000 nor root, so each permitted row has a
    // single reason to pass.
    const Case cases[] = {
        {{{}, 10, 0, 9}, true},           // root
        {{{}, 10, uid, 9}, true},         // the daemon's own user
        {{{}, 10, 7, gid}, true},         // its group as the primary group
        {{{5, gid, 6}, 10, 7, 9}, true},  // its group only as a supplementary one
        {{{5, 6}, 10, 7, 9}, false},      // none of these
        {{{}, 10, 7, 9}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.peer.can_mutate(uid, gid), c.may) << c.peer.uid << "/" << c.peer.gid;
}

// A pid of 0, or a uid or gid of 0xFFFFFFFF, marks the credentials as unset. Uid 0 and gid 0 are
// real ids, so root with a nonzero pid still counts as available.
TEST(PeerCredentials, UnavailableWhenTheKernelLeftThemUnset) {
    EXPECT_TRUE((PeerCredentials{{}, 1, 0, 0}).available());
    EXPECT_FALSE((PeerCredentials{{}, 0, 0, 0}).available());
    EXPECT_FALSE((PeerCredentials{{}, 1, 0xFFFF'FFFF, 0}).available());
    EXPECT_FALSE((PeerCredentials{{}, 1, 0, 0xFFFF'FFFF}).available());
    EXPECT_FALSE(PeerCredentials{}.available());
}

TEST(PeerCredentials, OwnConnection) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends are owned at once, so a failing assertion below closes them too. This process
    // created the pair, so the peer of either end is the process itself.
    sys::UniqueFd a(pair[0]), b(pair[1]);
    auto peer = peer_credentials(a.get());
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, (PeerCredentials{own_groups(), static_cast<std::uint32_t>(::getpid()), ::getuid(), ::getgid()}));

    // Relies on standard input not being a socket. The query must then fail with an I/O error
    // instead of returning default credentials.
    auto not_a_socket = peer_credentials(STDIN_FILENO);
    ASSERT_FALSE(not_a_socket);
    EXPECT_EQ(not_a_socket.error().kind(), ControlError::Kind::Io);
}

}  // namespace
}  // namespace corvane::control
