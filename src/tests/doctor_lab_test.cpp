// doctor's interface check inside a network namespace of the test's own,
// whose /sys/class/net holds exactly the links the test made.

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/setup.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::cli::test_support {
namespace {

TEST(DoctorLab, InterfacesSeenFromTheDaemonsNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for network namespaces";
    // A host that cannot make a namespace skips the test rather than failing it; from here on, a
    // failed step is a real failure.
    auto ns = corvane::test_support::Netns::create("clidoc");
    if (!ns) GTEST_SKIP() << "SKIPPED: cannot create a network namespace: " << ns.error();
    // The links are created but never brought up, so the interface check passes on existence
    // alone, without needing a link that is up.
    ASSERT_TRUE(ns->sh("ip link add cvx0 type veth peer name cvx1"));
    auto dir = corvane::test_support::TempDir::create("corvane-cli-lab");
    ASSERT_TRUE(dir);
    auto both = commissioning::build_config("cvx0", 60);
    // build_config fills in one interface per call, so the second entry is taken from another
    // built configuration and appended.
    both.interfaces.push_back(commissioning::build_config("cvx1", 60).interfaces[0]);
    auto present = dir->write("both.toml", *both.to_toml());
    auto gone = commissioning::build_config("cvx0", 60);
    // No link named cvx9 is ever made, while cvx0 exists, so the message must list cvx9 alone.
    gone.interfaces.push_back(commissioning::build_config("cvx9", 60).interfaces[0]);
    auto absent = dir->write("gone.toml", *gone.to_toml());

    auto check = [&](const std::filesystem::path& config) {
        // The socket path does not exist, so other checks may fail; only the interfaces line is
        // searched for.
        auto r = ns->run({corvane::test_support::corvane_program(), "doctor", "--config", config.string(), "--socket",
                          (dir->path() / "none.sock").string(), "--json-lines"});
        EXPECT_TRUE(r);
        return r ? r->out : std::string{};
    };
    EXPECT_NE(
        check(*present).find(
            R"({"kind":"doctor_check","value":{"message":"2 configured interface(s) are available","name":"interfaces","status":"pass"}})"),
        std::string::npos);
    EXPECT_NE(
        check(*absent).find(
            R"({"kind":"doctor_check","value":{"message":"missing interface(s): cvx9","name":"interfaces","status":"fail"}})"),
        std::string::npos);
}

}  // namespace
}  // namespace corvane::cli::test_support
