// Sign-in in headless chromium against the real `corvane-web serve`, over
// HTTPS with the identity `init-tls` made, in a network namespace of the
// test's own whose only address is 10.99.0.2 (on a veth pair) (a private LAN address, as the
// HTTPS identity requires; nothing leaves the namespace). The browser trusts
// the local CA through an NSS database in its HOME, so it checks the chain
// itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using test_support::RunOptions;

constexpr std::string_view address = "10.99.0.2";
constexpr std::string_view password = "browser walk secret 7";

// Reaps the console however the test ends.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST(BrowserSignIn, OverHttpsWithTheLocalCa) {
    if (auto why = test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    for (const char* program : {"node", "certutil", "curl", "ip"})
        if (!test_support::program_installed(program)) GTEST_SKIP() << "SKIPPED: " << program << " is not installed";
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/chromium is not installed";
    const std::string driver = test_support::binary_dir() + "/web/browser-driver";
    RunOptions long_run;
    long_run.time_limit = std::chrono::seconds(300);
    auto setup = test_support::run_program({test_support::source_dir() + "/web/tests/browser/setup", driver}, long_run);
    ASSERT_TRUE(setup);
    if (!setup->exited_zero()) GTEST_SKIP() << "SKIPPED: npm ci failed: " << setup->describe();

    auto dir = test_support::TempDir::create("web-signin");
    ASSERT_TRUE(dir);
    auto ns = test_support::Netns::create("signin");
    ASSERT_TRUE(ns) << ns.error();
    // A veth pair with both ends inside stands in for the LAN port.
    auto lan = ns->sh(
        fmt::format("ip link add lan0 type veth peer name lan1 && ip addr add {}/24 dev lan0 && ip link set lan1 up && "
                    "ip link set lan0 up",
                    address));
    ASSERT_TRUE(lan) << lan.error();

    const std::string web = test_support::binary_dir() + "/web/corvane-web";
    const fs::path tls = dir->path() / "tls";
    const fs::path auth = dir->path() / "admin.json";
    auto init = ns->run({web, "init-tls", "--directory", tls.string(), "--ip-address", std::string(address)});
    ASSERT_TRUE(init && init->exited_zero()) << (init ? init->describe() : init.error());
    RunOptions with_password;
    with_password.input = std::string(password) + "\n";
    auto admin = ns->run({web, "init-admin", "--auth-file", auth.string(), "--password-stdin"}, with_password);
    ASSERT_TRUE(admin && admin->exited_zero()) << (admin ? admin->describe() : admin.error());

    // The browser's own certificate store, trusting only the new local CA.
    const fs::path home = dir->path() / "home";
    const fs::path nssdb = home / ".pki" / "nssdb";
    fs::create_directories(nssdb);
    const std::string db = "sql:" + nssdb.string();
    auto created = test_support::run_program({"certutil", "-N", "-d", db, "--empty-password"});
    ASSERT_TRUE(created && created->exited_zero()) << (created ? created->describe() : created.error());
    auto trusted = test_support::run_program(
        {"certutil", "-A", "-d", db, "-n", "corvane-local-ca", "-t", "C,,", "-i", (tls / "local-ca.crt").string()});
    ASSERT_TRUE(trusted && trusted->exited_zero()) << (trusted ? trusted->describe() : trusted.error());

    const std::string listen = fmt::format("{}:8443", address);
    Child console{test_support::start_program({"ip", "netns", "exec", ns->name(), web, "serve", "--listen", listen,
                                               "--tls-certificate", (tls / "server.crt").string(), "--tls-private-key",
                                               (tls / "server.key").string(), "--socket",
                                               (dir->path() / "no-daemon.sock").string(), "--auth-file", auth.string(),
                                               "--mib-staging-directory", (dir->path() / "staging").string()})};
    ASSERT_GT(console.pid, 0);
    const std::string base = fmt::format("https://{}", listen);
    const bool up = test_support::poll_until(
        [&] {
            auto r = ns->run({"curl", "-sf", "--cacert", (tls / "local-ca.crt").string(), base + "/healthz"});
            return r && r->exited_zero();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    ASSERT_TRUE(up) << "the console did not answer on " << base;

    RunOptions walk = long_run;
    walk.environment = {{"HOME", home.string()}};
    auto run = ns->run({"node", driver + "/signin.mjs", base, std::string(password), dir->path().string()}, walk);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out;
    for (const char* step :
         {"login page: 200 h2", "toggle: text then password", "wrong password: 200 Invalid username or password",
          "signed in: 303 to /", "locked: 429 Retry-After 300, then 429"})
        EXPECT_NE(run->out.find(step), std::string::npos) << step << "\n" << run->out;
}

}  // namespace
}  // namespace corvane::web
