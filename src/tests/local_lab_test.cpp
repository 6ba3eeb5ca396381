// `local` collecting for real inside a network namespace of the test's own
// (a veth pair with 198.51.100.1/30, nothing else on it): JSON Lines are
// appended to an existing file that ends private, and SIGINT during the
// wait ends the run cleanly.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/setup.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::cli::test_support {
namespace {

// Starts `local` inside the namespace; returns its process id.
pid_t start_local(const corvane::test_support::Netns& ns, std::vector<std::string> args) {
    std::vector<std::string> words = {"ip",   "netns", "exec", ns.name(), corvane::test_support::corvane_program(),
                                      "local"};
    words.insert(words.end(), args.begin(), args.end());
    return corvane::test_support::start_program(words);
}

int stop(pid_t pid) {
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalLab, DatabaseModeRecordsScanRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for network namespaces and ARP";
    if (!corvane::test_support::program_installed("sqlite3")) GTEST_SKIP() << "SKIPPED: sqlite3 is not installed";
    auto ns = corvane::test_support::Netns::create("clidb");
    if (!ns) GTEST_SKIP() << "SKIPPED: cannot create a network namespace: " << ns.error();
    ASSERT_TRUE(
        ns->sh("ip link add cvd0 type veth peer name cvd1 && ip addr add 198.51.100.5/30 dev cvd0 && "
               "ip link set cvd0 up && ip link set cvd1 up"));
    auto dir = corvane::test_support::TempDir::create("corvane-cli-lab");
    ASSERT_TRUE(dir);
    auto config = dir->write("c.toml", *commissioning::build_config("cvd0", 3600).to_toml());
    const std::string db = (dir->path() / "var" / "corvane.db").string();
    pid_t pid = start_local(*ns, {config->string(), "--database", db});
    ASSERT_GT(pid, 0);
    std::string count;
    for (int i = 0; i < 3000; ++i) {
        // `local` commits meanwhile: wait for its lock as the store does.
        auto r = corvane::test_support::run_program(
            {"sqlite3", "-cmd", ".timeout 5000", "-readonly", db, "SELECT count(*) FROM scan_runs"});
        if (r && r->exit_status == 0 && r->out == "2\n") {
            count = r->out;
            break;
        }
        ::usleep(10'000);
    }
    EXPECT_EQ(stop(pid), 0);
    EXPECT_EQ(count, "2\n");  // the ARP run and the SNMP run of the first cycle
    // The lock was released with the process.
    auto again = corvane::test_support::run_program(
        {corvane::test_support::corvane_program(), "local", "/nonexistent.toml", "--database", db});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->err.find("database is in use"), std::string::npos) << again->err;
}

TEST(LocalLab, AppendsPrivatelyAndStopsOnSigint) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root for network namespaces and ARP";
    auto ns = corvane::test_support::Netns::create("cli");
    if (!ns) GTEST_SKIP() << "SKIPPED: cannot create a network namespace: " << ns.error();
    auto link = ns->sh(
        "ip link add cvl0 type veth peer name cvl1 && ip addr add 198.51.100.1/30 dev cvl0 && "
        "ip link set cvl0 up && ip link set cvl1 up");
    ASSERT_TRUE(link) << link.error();
    auto dir = corvane::test_support::TempDir::create("corvane-cli-lab");
    ASSERT_TRUE(dir);
    auto config = dir->write("c.toml", *commissioning::build_config("cvl0", 3600).to_toml());
    auto out = dir->write("out.jsonl", "earlier line\n");
    ::chmod(out->c_str(), 0644);

    pid_t pid = start_local(*ns, {config->string(), "-o", out->string()});
    ASSERT_GT(pid, 0);
    // The first cycle has run once its lines follow the earlier one.
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text = corvane::test_support::read_file(*out).value_or("");
        if (std::count(text.begin(), text.end(), '\n') >= 3) break;
        ::usleep(10'000);
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    text = *corvane::test_support::read_file(*out);
    EXPECT_EQ(text.rfind("earlier line\n{", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;  // the earlier line, the ARP and SNMP runs
    struct stat st {};
    ASSERT_EQ(::stat(out->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace corvane::cli::test_support
