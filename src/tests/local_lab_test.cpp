// `local` collecting for real inside a network namespace of the test's own
// (a veth pair with 198.51.100.1/30, nothing else on it): JSON Lines are
// appended to an existing file that ends private, and SIGINT during the
// wait ends the run cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/setup.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace corvane::cli_test {
namespace {

TEST(LocalLab, AppendsPrivatelyAndStopsOnSigint) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for network namespaces and ARP";
    auto ns = test_support::Netns::create("cli");
    if (!ns) GTEST_SKIP() << "SKIPPED: cannot create a network namespace: " << ns.error();
    auto link = ns->sh("ip link add cvl0 type veth peer name cvl1 && ip addr add 198.51.100.1/30 dev cvl0 && "
                       "ip link set cvl0 up && ip link set cvl1 up");
    ASSERT_TRUE(link) << link.error();
    auto dir = test_support::TempDir::create("corvane-cli-lab");
    ASSERT_TRUE(dir);
    auto config = dir->write("c.toml", *commissioning::build_config("cvl0", 3600).to_toml());
    auto out = dir->write("out.jsonl", "earlier line\n");
    ::chmod(out->c_str(), 0644);

    std::vector<std::string> words = {"ip", "netns", "exec", ns->name(), CORVANE_PROGRAM, "local", config->string(),
                                      "-o", out->string()};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ), 0);
    // The first cycle has run once its lines follow the earlier one.
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text = test_support::read_file(*out).value_or("");
        if (std::count(text.begin(), text.end(), '\n') >= 3) break;
        ::usleep(10'000);
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    text = *test_support::read_file(*out);
    EXPECT_EQ(text.rfind("earlier line\n{", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // the earlier line, the ARP and SNMP runs
    struct stat st {};
    ASSERT_EQ(::stat(out->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace corvane::cli_test
