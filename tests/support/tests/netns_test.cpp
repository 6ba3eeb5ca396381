// Scratch namespaces against the real kernel: made, wired, and gone afterwards.

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/netns.hpp"

namespace corvane::test_support {
namespace {

// Identifies the network namespace of the calling thread. The link text carries the namespace's
// inode number, so equal results mean the same namespace. It reads thread-self rather than self
// because entering a namespace moves a single thread, not the whole process.
std::string read_link_of_net() {
    char buf[64] = {};
    const ssize_t n = ::readlink("/proc/thread-self/ns/net", buf, sizeof buf - 1);
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty string.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// False also covers an `ip` run that failed, so a false result alone does not prove the namespace
// is gone.
bool namespace_listed(const std::string& name) {
    auto listed = run_program({"ip", "netns", "list"});
    return listed && listed->out.find(name) != std::string::npos;
}

TEST(Netns, CableCarriesTrafficAndRemovalTakesEverythingDown) {
    if (auto missing = missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *missing;
    if (!program_installed("arp-scan")) GTEST_SKIP() << "SKIPPED: arp-scan is not installed";
    std::string name_a;
    {
        auto a = Netns::create("a");
        ASSERT_TRUE(a) << a.error();
        auto b = Netns::create("b");
        ASSERT_TRUE(b) << b.error();
        EXPECT_NE(a->name(), b->name());
        // Copied out because `a` is destroyed before the last check needs its name.
        name_a = a->name();
        // A /30 has two host addresses, here .1 and .2, so the ends reach each other directly
        // without a route.
        auto wired = cable(*a, {"va", "00:00:5e:00:53:0a", "198.51.100.1/30"}, *b,
                           {"vb", "00:00:5e:00:53:0b", "198.51.100.2/30"});
        ASSERT_TRUE(wired) << wired.error();
        auto scan = a->run({"arp-scan", "-I", "va", "-q", "198.51.100.2"});
        ASSERT_TRUE(scan) << scan.error();
        EXPECT_EQ(scan->exit_status, 0) << scan->describe();
        // The reply must pair the address with the hardware address given to `vb`, which shows
        // that the answer came from the far end of the cable.
        EXPECT_NE(scan->out.find("198.51.100.2\t00:00:5e:00:53:0b"), std::string::npos) << scan->out;
        // Something left running inside does not keep the namespace alive.
        ASSERT_TRUE(b->sh("sleep 600 >/dev/null 2>&1 &"));
        // Shows that the listing works while the namespace exists, which gives the false result
        // after the block its meaning.
        EXPECT_TRUE(namespace_listed(name_a));
    }
    EXPECT_FALSE(namespace_listed(name_a));
}

TEST(Netns, ScopeMovesTheThreadAndBack) {
    if (auto missing = missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *missing;
    auto ns = Netns::create("scope");
    ASSERT_TRUE(ns) << ns.error();
    auto outside = read_link_of_net();
    {
        NetnsScope in(ns->name());
        ASSERT_TRUE(in.ok()) << in.error();
        EXPECT_NE(read_link_of_net(), outside);
    }
    EXPECT_EQ(read_link_of_net(), outside);
    NetnsScope nowhere("cvs-no-such-namespace");
    EXPECT_FALSE(nowhere.ok());
    EXPECT_NE(nowhere.error().find("No such file or directory (os error 2)"), std::string::npos) << nowhere.error();
}

}  // namespace
}  // namespace corvane::test_support
