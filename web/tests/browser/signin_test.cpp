// Sign-in in headless chromium against the real `corvane-web serve`, over
// HTTPS with the identity `init-tls` made, in a network namespace of the
// test's own whose only address is 10.99.0.2 (on a veth pair) (a private LAN address, as the
// HTTPS identity requires; nothing leaves the namespace). The browser trusts
// the local CA through an NSS database in its HOME, so it checks the chain
// itself.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "web/tests/browser/signin_console.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using corvane::test_support::RunOptions;

constexpr std::string_view password = "browser walk secret 7";

TEST(BrowserSignIn, OverHttpsWithTheLocalCa) {
    if (auto why = corvane::test_support::missing_namespace_privilege()) GTEST_SKIP() << "SKIPPED: " << *why;
    for (const char* program : {"node", "certutil", "curl", "ip"})
        if (!corvane::test_support::program_installed(program))
            GTEST_SKIP() << "SKIPPED: " << program << " is not installed";
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/chromium is not installed";
    const std::string driver = corvane::test_support::binary_dir() + "/web/browser-driver";
    RunOptions long_run;
    long_run.time_limit = std::chrono::seconds(300);
    auto setup = corvane::test_support::run_program(
        {corvane::test_support::source_dir() + "/web/tests/browser/setup", driver}, long_run);
    ASSERT_TRUE(setup);
    if (!setup->exited_zero()) GTEST_SKIP() << "SKIPPED: npm ci failed: " << setup->describe();

    auto console = test_support::SigninConsole::start("signin", password);
    ASSERT_TRUE(console) << console.error();
    const auto& ns = (*console)->ns();
    const fs::path dir = (*console)->dir();

    // The browser's own certificate store, trusting only the new local CA.
    const fs::path home = dir / "home";
    const fs::path nssdb = home / ".pki" / "nssdb";
    fs::create_directories(nssdb);
    const std::string db = "sql:" + nssdb.string();
    auto created = corvane::test_support::run_program({"certutil", "-N", "-d", db, "--empty-password"});
    ASSERT_TRUE(created && created->exited_zero()) << (created ? created->describe() : created.error());
    auto trusted = corvane::test_support::run_program(
        {"certutil", "-A", "-d", db, "-n", "corvane-local-ca", "-t", "C,,", "-i", (*console)->local_ca().string()});
    ASSERT_TRUE(trusted && trusted->exited_zero()) << (trusted ? trusted->describe() : trusted.error());

    RunOptions walk = long_run;
    walk.environment = {{"HOME", home.string()}};
    auto run = ns.run(
        {"node", driver + "/signin.mjs", (*console)->base_url(), "admin", std::string(password), dir.string()}, walk);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out;
    for (const char* step :
         {"login page: 200 h2", "toggle: text then password", "wrong password: 200 Invalid username or password",
          "signed in: 303 to /", "locked: 429 Retry-After 300, then 429"})
        EXPECT_NE(run->out.find(step), std::string::npos) << step << "\n" << run->out;
}

}  // namespace
}  // namespace corvane::web
