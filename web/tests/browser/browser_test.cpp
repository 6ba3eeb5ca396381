// Headless chromium against the browser harness's application: the framed
// error page and the four assets load over HTTP/1.1 and over TLS (h2),
// styled, with no console error or policy violation.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls.hpp"
#include "tests/support/paths.hpp"

namespace corvane::web {
namespace {

// Prepares the driver, starts the application as a separate process, waits for its port file and
// then hands both addresses to the node script, whose exit status and output decide the result.
TEST(Browser, ErrorPageAndAssets) {
    if (!corvane::test_support::program_installed("node")) GTEST_SKIP() << "SKIPPED: node is not installed";
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "SKIPPED: /usr/bin/chromium is not installed";
    const std::string driver = corvane::test_support::binary_dir() + "/web/browser-driver";
    corvane::test_support::RunOptions long_run;
    // Shared by the driver set-up and the browser run.
    long_run.time_limit = std::chrono::seconds(300);
    auto setup = corvane::test_support::run_program(
        {corvane::test_support::source_dir() + "/web/tests/browser/setup", driver}, long_run);
    ASSERT_TRUE(setup);
    // A set-up that ran but failed skips the test, while one that could not be run at all fails it
    // above.
    if (!setup->exited_zero()) GTEST_SKIP() << "SKIPPED: npm ci failed: " << setup->describe();

    auto dir = corvane::test_support::TempDir::create("web-browser");
    ASSERT_TRUE(dir);
    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    ASSERT_TRUE(certs) << certs.error();
    const auto ports = dir->path() / "ports";
    const pid_t app = corvane::test_support::start_program(
        {corvane::test_support::built("web/web_browser_app"), ports.string(), certs->server_cert, certs->server_key});
    ASSERT_GT(app, 0);
    std::string urls;
    // Waits up to 10 seconds (400 tries, 25 ms apart). The application renames its file into
    // place, so the first successful read has both addresses.
    for (int i = 0; i < 400 && urls.empty(); ++i) {
        if (auto text = corvane::test_support::read_file(ports))
            urls = *text;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_FALSE(urls.empty()) << "the application did not start";
    const auto space = urls.find(' ');
    const std::string plain = urls.substr(0, space);
    // The line is "plain tls" with a newline at its end; the length stops before that newline, so
    // it does not become part of the address.
    const std::string tls = urls.substr(space + 1, urls.find('\n') - space - 1);
    // The result is kept and checked only after the application has been killed and reaped, so a
    // failed assertion leaves no process behind.
    auto run =
        corvane::test_support::run_program({"node", driver + "/check.mjs", plain, tls, dir->path().string()}, long_run);
    ::kill(app, SIGKILL);
    int status = 0;
    ::waitpid(app, &status, 0);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->exited_zero()) << run->describe() << "\n" << run->out;
    // Both protocols must be reported by name: the 404 is the framed error page's own status, and
    // a TLS connection that fell back to HTTP/1.1 would lack the h2 line.
    EXPECT_NE(run->out.find("http/1.1: status 404, http/1.1"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("h2: status 404, h2"), std::string::npos) << run->out;
}

// The browser tests run side by side and share one driver folder: two setups
// at once install once, and both end with the driver in place. The stand-in
// npm takes a second, so the second setup arrives while the first installs.
TEST(BrowserDriverSetup, SideBySideSetupsInstallOnce) {
    auto dir = corvane::test_support::TempDir::create("web-browser-setup");
    ASSERT_TRUE(dir);
    // Lies outside the driver folder and gains one line for each npm run, which makes the runs
    // countable.
    const auto runs = dir->path() / "npm-runs";
    ASSERT_TRUE(std::filesystem::create_directory(dir->path() / "bin"));
    auto npm = dir->write("bin/npm",
                          "#!/bin/sh\n"
                          "echo ci >> '" +
                              runs.string() +
                              "'\n"
                              "sleep 1\n"
                              "mkdir -p node_modules/playwright-core\n"
                              "echo 'export default 1;' > node_modules/playwright-core/index.js\n");
    ASSERT_TRUE(npm) << npm.error();
    // Without the execute bit the shell's PATH search would not run this npm.
    ASSERT_EQ(::chmod(npm->c_str(), 0755), 0);
    const std::string dest = (dir->path() / "driver").string();
    // The shell puts $1, the folder with the fake npm, ahead of the real PATH, then starts the
    // set-up $2 twice in the background on the same folder $3. Waiting for each process id in turn
    // makes a failure of either one the shell's exit status.
    auto both = corvane::test_support::run_program(
        {"sh", "-c", "PATH=\"$1:$PATH\"; \"$2\" \"$3\" & a=$!; \"$2\" \"$3\" & b=$!; wait $a && wait $b", "sh",
         (dir->path() / "bin").string(), corvane::test_support::source_dir() + "/web/tests/browser/setup", dest});
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->exited_zero()) << both->describe();
    // A second install would have appended another line, giving "ci" twice.
    EXPECT_EQ(corvane::test_support::read_file(runs).value_or(""), "ci\n");
    EXPECT_EQ(corvane::test_support::read_file(dest + "/check.mjs"),
              corvane::test_support::read_file(corvane::test_support::source_dir() + "/web/tests/browser/check.mjs"));
    // The marker inside node_modules must equal the lock file beside it, which ties the installed
    // packages to that lock file.
    EXPECT_EQ(corvane::test_support::read_file(dest + "/node_modules/.corvane-lock"),
              corvane::test_support::read_file(dest + "/package-lock.json"));
}

}  // namespace
}  // namespace corvane::web
