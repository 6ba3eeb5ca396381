// The command line as a program: argv to (status, standard output, standard
// error), init-admin's standard-input rules with the stored hash checked by
// Debian's argon2-cffi, and the terminal prompts in a tmux pane.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/faults.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/identity/cli.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
using corvane::test_support::run_program;
using corvane::test_support::run_shell;
using corvane::test_support::shell_quote;

// The tests start this program as a separate process, so exit status and both output streams are
// observed as a shell would see them.
const std::string probe = corvane::test_support::built("web/web_cli_probe");

// Throws instead of asserting, because a gtest ASSERT cannot be used in a function that returns a
// value. GoogleTest reports the exception as a failure of the running test. It also serves as a
// member initializer in TerminalPrompts.
corvane::test_support::TempDir scratch() {
    auto d = corvane::test_support::TempDir::create("corvane-cli");
    if (!d) throw std::runtime_error(d.error());
    return std::move(*d);
}

// Throws when the program could not be run at all; a non-zero exit is an ordinary result that the
// caller checks. The time limit keeps a command that waits for input from hanging the whole suite.
corvane::test_support::RunResult run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), probe);
    corvane::test_support::RunOptions options;
    options.input = std::move(input);
    options.environment = std::move(env);
    options.time_limit = std::chrono::seconds(60);
    auto r = run_program(args, options);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

// Whether Debian's argon2-cffi accepts `password` for the hash stored in `file`.
bool argon2_verifies(const fs::path& file, const std::string& password) {
    // The verifier raises an exception on a mismatch, which makes Python exit non-zero. Any other
    // trouble, such as a missing file, gives false too, so a false result means something only
    // next to a true one for the same file. The surrogateescape encoding restores the argument's
    // original bytes even where Python could not decode them.
    auto r = run_program({"/usr/bin/python3", "-c",
                          "import argon2, json, sys\n"
                          "h = json.load(open(sys.argv[1]))['password_hash']\n"
                          "argon2.PasswordHasher().verify(h, sys.argv[2].encode('utf-8', 'surrogateescape'))\n",
                          file.string(), password});
    return r && r->exited_zero();
}

bool have_argon2_cffi() {
    auto r = run_program({"/usr/bin/python3", "-c", "import argon2"});
    return r && r->exited_zero();
}

TEST(CliErrorLine, EscapesIntoOneLine) {
    using namespace std::string_literals;
    EXPECT_EQ(error_line("a \"b\"\\c\td\re\nf\0g\u0085h\u00e9\u2603"s),
              "Error: \"a \\\"b\\\"\\\\c\\td\\re\\nf\\0g\\u{85}h\u00e9\u2603\"\n");
    // Bytes that are not UTF-8 (from a path) show as the replacement character.
    EXPECT_EQ(error_line("x\xff"), "Error: \"x\uFFFD\"\n");
}

struct Expect {
    int status;
    std::string out;  // a regular expression the whole of standard output matches
    std::string err;  // the same for standard error
};

// regex_match has to cover the complete stream, so an unexpected extra line fails the row just as
// a missing one does. The arguments are repeated in each message because many rows share this
// function.
void check(const std::vector<std::string>& args, const corvane::test_support::RunResult& r, const Expect& e) {
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(r.exit_status, e.status) << shown << "\n" << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(e.out))) << shown << "\nstdout: " << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(e.err))) << shown << "\nstderr: " << r.err;
}

TEST(Cli, ArgumentsTable) {
    auto dir = scratch();
    const std::string d = dir.path().string();
    const std::string any = "[^]*";
    // In this regular expression syntax `.` does not match a line end, whereas `[^]` matches any
    // character, so `[^]*` can span several lines.
    const std::string usage = "error: [^]*Usage: [^]*";
    const std::string nothing = "";
    const std::string serve_defaults =
        "serve listen=127.0.0.1:8080 secure_session_cookie=false tls_certificate=- tls_private_key=- "
        "socket=/run/corvane/corvane.sock auth_file=/var/lib/corvane-web/admin.json "
        "mib_validator=/usr/local/bin/corvane-mib-validator mib_staging_directory=/var/lib/corvane-web/mib-staging\n";
    // The default identity directory's parent is absent on a test machine; if
    // it is there, the row would create an identity in it, so it is left out.
    const bool default_parent_absent = !fs::exists("/var/lib/corvane-web");
    struct Case {
        std::vector<std::string> args;
        Expect expect;
    };
    // Three outcomes recur: 0 with text on standard output, 2 with a usage message on standard
    // error for a command line that does not parse, and 1 with a single quoted error line for a
    // command that parsed but failed. Rows that reach a real subcommand use paths under the
    // scratch directory.
    std::vector<Case> cases = {
        // Help, version and the help subcommand.
        {{},
         {2, nothing,
          "Unprivileged Corvane web service[^]*Usage: [^]*serve[^]*init-admin[^]*init-tls[^]*import-tls"
          "[^]*"}},
        {{"--help"},
         {0, "Unprivileged Corvane web service[^]*serve[^]*init-admin[^]*init-tls[^]*import-tls[^]*help[^]*", nothing}},
        {{"-h"}, {0, "Unprivileged Corvane web service[^]*", nothing}},
        {{"-V"}, {0, "corvane-web 2\\.30\\.0-alpha\\.2\n", nothing}},
        {{"--version"}, {0, "corvane-web 2\\.30\\.0-alpha\\.2\n", nothing}},
        {{"help"}, {0, "Unprivileged Corvane web service[^]*import-tls[^]*", nothing}},
        {{"help", "init-tls"},
         {0,
          "[^]*--directory DIRECTORY \\[/var/lib/corvane-web/tls\\][^]*--ip-address IP_ADDRESS[^]*--hostname "
          "HOSTNAME[^]*",
          nothing}},
        {{"init-admin", "--help"},
         {0,
          "[^]*--auth-file AUTH_FILE \\[/var/lib/corvane-web/admin.json\\][^]*--username USERNAME \\[admin\\][^]*"
          "--force[^]*--password-stdin[^]*Read one administrator password from standard input without "
          "prompting[^]*",
          nothing}},
        {{"serve", "--help"},
         {0,
          "[^]*--listen LISTEN \\[127.0.0.1:8080\\][^]*--secure-session-cookie[^]*Mark session cookies Secure for a "
          "trusted loopback TLS terminator[^]*--tls-certificate TLS_CERTIFICATE[^]*--socket SOCKET "
          "\\[/run/corvane/corvane.sock\\][^]*",
          nothing}},
        {{"help", "nope"}, {2, nothing, usage}},
        {{"init-tls", "-V"}, {2, nothing, usage}},
        {{"bogus"}, {2, nothing, usage}},
        {{"init-tls", "--ip-address", "10.0.0.1", "--bogus"}, {2, nothing, usage}},
        // serve: the parse only; the run is a stand-in here.
        {{"serve"}, {0, serve_defaults, nothing}},
        {{"serve", "--listen", "[fd00::1]:8443", "--tls-certificate", "c", "--tls-private-key", "k"},
         {0, "serve listen=\\[fd00::1\\]:8443 secure_session_cookie=false tls_certificate=c tls_private_key=k [^]*",
          nothing}},
        {{"serve", "--tls-certificate", "c"}, {2, nothing, usage}},
        {{"serve", "--tls-private-key", "k"}, {2, nothing, usage}},
        {{"serve", "--listen", "localhost:8080"}, {2, nothing, usage}},
        {{"serve", "--listen", "127.0.0.1"}, {2, nothing, usage}},
        {{"serve", "--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, {2, nothing, usage}},
        {{"serve", "--secure-session-cookie=true"}, {2, nothing, usage}},
        {{"serve", "--secure-session-cookie", "--secure-session-cookie"}, {2, nothing, usage}},
        {{"serve", "--socket", ""}, {2, nothing, usage}},
        // init-tls and import-tls usage.
        {{"init-tls"}, {2, nothing, usage}},
        {{"init-tls", "--ip-address", "10.0.0.300"}, {2, nothing, usage}},
        {{"init-tls", "--ip-address", "fd00::1%eth0"}, {2, nothing, usage}},
        {{"init-tls", "--ip-address", "10.0.0.1:80"}, {2, nothing, usage}},
        {{"init-tls", "--ip-address", "010.0.0.1"}, {2, nothing, usage}},
        {{"init-tls", "--ip-address", "10.0.0.1", "--directory", ""}, {2, nothing, usage}},
        {{"init-tls", "--ip-address", "10.0.0.1", "--ip-address", "10.0.0.2"}, {2, nothing, usage}},
        {{"import-tls", "--certificate", "c", "--private-key", "k", "--ip-address", "10.0.0.1"}, {2, nothing, usage}},
        {{"import-tls", "--directory", "x", "--private-key", "k", "--ip-address", "10.0.0.1"}, {2, nothing, usage}},
        // Failures of a subcommand: one quoted line, status 1, nothing on stdout.
        {{"init-tls", "--ip-address", "1.2.3.4", "--directory", d + "/tls"},
         {1, nothing, "Error: \"HTTPS identity requires one explicit private LAN address\"\n"}},
        {{"init-tls", "--ip-address", "10.0.0.1", "--hostname", "a_b", "--directory", d + "/tls"},
         {1, nothing, "Error: \"HTTPS hostname must be a bounded ASCII DNS name\"\n"}},
        {{"import-tls", "--directory", d + "/imported", "--certificate", d + "/absent.pem", "--private-key",
          d + "/absent.key", "--ip-address", "10.0.0.1"},
         {1, nothing,
          "Error: \"could not inspect certificate chain " + d +
              "/absent.pem: No such file or directory \\(os error 2\\)\"\n"}},
        {{"init-admin", "--auth-file", d + "/admin.json", "--username", "x", "--password-stdin"},
         {1, nothing, "Error: \"username must be 3-64 ASCII letters, numbers, hyphens, or underscores\"\n"}},
        {{"init-admin", "--force", "--force"}, {2, nothing, usage}},
        {{"init-admin", "--password-stdin=yes"}, {2, nothing, usage}},
        {{"init-admin", "--password-stdin=true"}, {2, nothing, usage}},
        {{"init-admin", "--force=false"}, {2, nothing, usage}},
        {{"init-admin", "--auth-file", ""}, {2, nothing, usage}},
    };
    // The row relies on the parent directory being missing: the command stops while inspecting it,
    // before anything could be created.
    if (default_parent_absent) {
        cases.push_back({{"init-tls", "--ip-address", "10.0.0.1"},
                         {1, nothing,
                          "Error: \"could not inspect /var/lib/corvane-web: No such file or directory \\(os error "
                          "2\\)\"\n"}});
    }
    // Standard input is given as empty text, so a command that reads it meets end of input at once
    // instead of waiting.
    for (const auto& c : cases) check(c.args, run(c.args, std::string()), c.expect);

    // A serve failure is printed the same way.
    const auto failed = run({"serve"}, std::nullopt, {{"CLI_PROBE_SERVE_ERROR", "refusing \"x\"\nnow"}});
    // The expected text passes through two layers of escaping: four backslashes in the source are
    // two in the regular expression, which match one in the output. The quotes and the line feed
    // of the message must therefore arrive escaped, on one line.
    check({"serve"}, failed, {1, nothing, "Error: \"refusing \\\\\"x\\\\\"\\\\nnow\"\n"});

    // A message holding a quote, a line feed and U+0085 (here inside a path)
    // stays on one line.
    const fs::path odd = dir / "a\"b\nc\u0085";
    // The directory is made beforehand so that init-tls refuses it, which is a simple way to get
    // this path into an error message.
    fs::create_directory(odd);
    const auto r = run({"init-tls", "--ip-address", "10.0.0.1", "--directory", odd.string()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: \"TLS identity directory " + d + "/a\\\"b\\nc\\u{85} already exists\"\n");
}

TEST(Cli, InitTlsAndImportTlsSummaries) {
    auto dir = scratch();
    const std::string d = dir.path().string();
    // The host name is given in mixed case, and the summary below must show it in lower case.
    const auto init =
        run({"init-tls", "--ip-address", "10.0.0.1", "--hostname", "Console.LAN", "--directory", d + "/tls"});
    ASSERT_EQ(init.exit_status, 0) << init.err;
    EXPECT_EQ(init.err, "");
    // A SHA-256 digest has 32 bytes: 31 pairs of upper-case hex digits with a colon after them,
    // and a last pair without one.
    const std::string fp = "(?:[0-9A-F]{2}:){31}[0-9A-F]{2}";
    const std::regex six("Initialized isolated HTTPS identity at " + d +
                         "/tls\n"
                         "HTTPS URL:        https://console\\.lan:8443/\n"
                         "CA certificate:   " +
                         d +
                         "/tls/local-ca\\.crt\n"
                         "CA fingerprint:   " +
                         fp +
                         "\n"
                         "Server fingerprint: " +
                         fp +
                         "\n"
                         "Server expires:   [0-9]{10}\n");
    EXPECT_TRUE(std::regex_match(init.out, six)) << init.out;
    // OpenSSL computes the fingerprint independently from the written certificate. Its output
    // keeps the line feed, so the search below also checks that nothing follows the fingerprint on
    // its line, and the import summary further down uses that line feed as its own.
    const auto fingerprint = run_shell("openssl x509 -in " + shell_quote(d + "/tls/server.crt") +
                                       " -noout -fingerprint -sha256 | cut -d= -f2");
    ASSERT_TRUE(fingerprint);
    EXPECT_NE(init.out.find("Server fingerprint: " + fingerprint->out), std::string::npos);

    // The identity just made, imported elsewhere (its key made private).
    const auto again =
        run({"init-tls", "--ip-address", "10.0.0.1", "--hostname", "console.lan", "--directory", d + "/tls"});
    // The same directory a second time: an existing identity is refused, not replaced.
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_EQ(again.out, "");
    const auto import = run({"import-tls", "--directory", d + "/imported", "--certificate", d + "/tls/server.crt",
                             "--private-key", d + "/tls/server.key", "--ip-address", "10.0.0.1"});
    ASSERT_EQ(import.exit_status, 0) << import.err;
    // No host name was given to the import, so the URL falls back to the address. The expiry is
    // cut from the first summary after its last space, line feed included, so both commands must
    // report the same instant for the same certificate.
    EXPECT_EQ(import.out, "Imported customer HTTPS identity at " + d +
                              "/imported\n"
                              "HTTPS URL:          https://10.0.0.1:8443/\n"
                              "Server fingerprint: " +
                              fingerprint->out + "Server expires:     " + init.out.substr(init.out.rfind(' ') + 1));
}

// What a scratch directory holds, sorted.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Each flush of init-tls and init-admin failed in turn (strace): every one the
// command reaches fails it, a directory's as much as a file's, since a later
// flush need not report the failure again. A failed init-tls leaves no
// identity: it found none, and one left behind would refuse the next try.
TEST(Cli, EveryFailedFlushFailsTheCommand) {
    // The test depends on injecting faults into system calls, which not every machine permits, so
    // it is skipped with the reason instead of failing.
    if (auto why = corvane::test_support::fault_injection_unavailable()) GTEST_SKIP() << "SKIPPED: " << *why;
    struct Command {
        std::string name;
        std::vector<std::string> args;  // the file or directory it makes follows
        std::optional<std::string> input;
    };
    // Each argument list stops at the option that takes a path, because the loop appends a
    // different path for each run.
    const Command commands[] = {
        {"init-tls", {"init-tls", "--ip-address", "10.0.0.1", "--directory"}, std::nullopt},
        {"init-admin", {"init-admin", "--password-stdin", "--auth-file"}, "correct horse battery\n"},
    };
    auto dir = scratch();
    for (const Command& c : commands) {
        int flushes = 0;
        // Run number `when` fails the when-th fsync. A new target name per run keeps the result of
        // one from making the next refuse an existing file or directory. The bound of 40 stops the
        // loop if the fault kept being reached.
        for (int when = 1; when <= 40; ++when) {
            const std::string context = fmt::format("{} with fsync {} failed", c.name, when);
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), probe);
            args.push_back((dir / fmt::format("{}-{}", c.name, when)).string());
            corvane::test_support::RunOptions options;
            options.input = c.input;
            options.time_limit = std::chrono::seconds(60);
            auto run =
                corvane::test_support::run_with_fault(args, fmt::format("fsync:error=EIO:when={}", when), options);
            ASSERT_TRUE(run) << run.error();
            // The command made fewer flushes than `when`, so nothing was disturbed: it has to
            // succeed, and there are no further flushes to try. With three flushes, for example,
            // the fourth run ends the loop.
            if (!run->reached) {
                EXPECT_EQ(run->result.exit_status, 0) << context << ": " << run->result.describe();
                break;
            }
            ++flushes;
            EXPECT_EQ(run->result.exit_status, 1) << context << ": " << run->result.out;
            EXPECT_NE(run->result.err.find("Input/output error (os error 5)"), std::string::npos)
                << context << ": " << run->result.err;
            if (c.name == "init-tls") {
                // symlink_status does not follow links, so even a dangling link left at the target
                // would be noticed.
                EXPECT_FALSE(fs::exists(fs::symlink_status(args.back()))) << context;
                // Looks beside the target as well: an entry with a leading dot in the scratch
                // directory would be something the failed command left behind.
                for (const auto& name : names_in(dir.path()))
                    EXPECT_FALSE(name.starts_with(".")) << context << ": " << name;
            }
        }
        // A file's flush and its directory's, at least.
        EXPECT_GE(flushes, 2) << c.name;
        // Shows in the test log how many flushes were really exercised, which makes a drop after a
        // change visible.
        std::printf("[ flushes  ] %s: %d\n", c.name.c_str(), flushes);
    }
}

// The same on a file system that cannot flush a directory (fsync answers
// EINVAL there): a file's flush still fails the command, a directory's does
// not, and a command that succeeded left its identity or credential whole.
TEST(Cli, ADirectoryThatCannotBeFlushedIsNoFailure) {
    if (auto why = corvane::test_support::fault_injection_unavailable()) GTEST_SKIP() << "SKIPPED: " << *why;
    struct Command {
        std::string name;
        std::vector<std::string> args;  // the file or directory it makes follows
        std::optional<std::string> input;
        std::set<std::string> made;  // what a directory it makes holds
    };
    const Command commands[] = {
        {"init-tls",
         {"init-tls", "--ip-address", "10.0.0.1", "--directory"},
         std::nullopt,
         {"local-ca.crt", "local-ca.key", "manifest.json", "server.crt", "server.key"}},
        {"init-admin", {"init-admin", "--password-stdin", "--auth-file"}, "correct horse battery\n", {}},
    };
    auto dir = scratch();
    for (const Command& c : commands) {
        // The injected fault does not say what was being flushed, so the outcome sorts the runs:
        // success with EINVAL counts as a directory's flush, failure as a file's.
        int of_directories = 0;
        int of_files = 0;
        for (int when = 1; when <= 40; ++when) {
            const std::string context = fmt::format("{} with fsync {} answering EINVAL", c.name, when);
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), probe);
            const fs::path made = dir / fmt::format("{}-{}", c.name, when);
            args.push_back(made.string());
            corvane::test_support::RunOptions options;
            options.input = c.input;
            options.time_limit = std::chrono::seconds(60);
            auto run =
                corvane::test_support::run_with_fault(args, fmt::format("fsync:error=EINVAL:when={}", when), options);
            ASSERT_TRUE(run) << run.error();
            // As in the test above, the first run whose fault is not reached ends the loop and
            // must succeed.
            if (!run->reached) {
                EXPECT_EQ(run->result.exit_status, 0) << context << ": " << run->result.describe();
                break;
            }
            if (run->result.exit_status == 0) {
                ++of_directories;
                // An empty `made` set stands for a command that creates a single file rather than
                // a directory.
                if (c.made.empty()) {
                    EXPECT_TRUE(fs::is_regular_file(made)) << context;
                } else {
                    // Compares the full set of names, so a leftover working file inside the
                    // identity fails the test just like a missing one.
                    EXPECT_EQ(names_in(made), c.made) << context;
                }
            } else {
                ++of_files;
                EXPECT_EQ(run->result.exit_status, 1) << context << ": " << run->result.describe();
                EXPECT_NE(run->result.err.find("Invalid argument (os error 22)"), std::string::npos)
                    << context << ": " << run->result.err;
                // A failed file flush must leave nothing at the target, for the credential file as
                // well as for the identity directory.
                EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << context;
            }
        }
        // Without at least one run of both kinds, the loop could pass without having tested the
        // distinction.
        EXPECT_GT(of_directories, 0) << c.name;
        EXPECT_GT(of_files, 0) << c.name;
        std::printf("[ flushes  ] %s: %d of a directory, %d of a file\n", c.name.c_str(), of_directories, of_files);
    }
}

// ------------------------------------------------------------ init-admin

TEST(InitAdmin, StandardInputTable) {
    if (!have_argon2_cffi()) GTEST_SKIP() << "SKIPPED: Debian's python3-argon2 is not installed";
    const std::string too_short = "administrator password must contain at least 12 characters";
    const std::string too_long = "administrator password exceeds the 1024-byte limit";
    const std::string one_line = "administrator password input must contain exactly one line";
    struct Case {
        std::string name;
        std::string input;
        std::optional<std::string> password;  // stored; else the error message
        std::string error;
    };
    const std::string p = "correct horse battery";
    // The reader takes at most 1,026 bytes, the 1,024 allowed plus CR LF. So 1,024 bytes with CR
    // LF just fit, while 1,030 are cut to 1,026 and are still too long. After 1,025 single bytes
    // the cut falls inside the two-byte character, which leaves invalid UTF-8. Six two-byte
    // characters pass because the minimum of 12 is counted in bytes, whatever the message's
    // wording.
    const std::vector<Case> cases = {
        {"line feed", p + "\n", p, ""},
        {"CR LF", p + "\r\n", p, ""},
        {"no line end", p, p, ""},
        {"blanks kept", "  " + p + " \n", "  " + p + " ", ""},
        {"two lines", p + "\nmore\n", std::nullopt, one_line},
        {"lone CR", p + "\r", std::nullopt, one_line},
        {"two line feeds", p + "\n\n", std::nullopt, one_line},
        {"CR inside", "correct\rhorse battery\n", std::nullopt, one_line},
        {"empty", "", std::nullopt, too_short},
        {"a line feed alone", "\n", std::nullopt, too_short},
        {"1,024 bytes and CR LF", std::string(1024, 'x') + "\r\n", std::string(1024, 'x'), ""},
        {"1,025 bytes and LF", std::string(1025, 'y') + "\n", std::nullopt, too_long},
        {"longer input cut at 1,026 bytes", std::string(1030, 'z') + "\n", std::nullopt, too_long},
        {"cut inside a character", std::string(1025, 'w') + "\u00e9\n", std::nullopt,
         "could not read administrator password: stream did not contain valid UTF-8"},
        {"not UTF-8", "correct horse \xff battery\n", std::nullopt,
         "could not read administrator password: stream did not contain valid UTF-8"},
        {"six two-byte characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         ""},
    };
    auto dir = scratch();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own for each row, since an existing one would be refused without --force.
        const fs::path file = dir / fmt::format("admin-{}.json", n++);
        const auto r = run({"init-admin", "--auth-file", file.string(), "--password-stdin"}, c.input);
        // A row with a password expects success and that exact password stored, blanks included; a
        // row without one expects the error text and no file.
        if (c.password) {
            ASSERT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(r.out, "Initialized administrator credentials at " + file.string() + "\n");
            EXPECT_EQ(r.err, "");
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            // The mask drops the file type bits. What remains must be read and write for the owner
            // and nothing for group or others.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_TRUE(argon2_verifies(file, *c.password));
            // The counterpart to the line above: it shows that the verifier does reject, and that
            // the hash covers the password to its end. For the 1,024-byte row it would catch a
            // hash that ignores extra bytes.
            EXPECT_FALSE(argon2_verifies(file, *c.password + "x"));
        } else {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            // The expected line is built with the same error_line the command line uses; its
            // escaping has its own test above.
            EXPECT_EQ(r.err, error_line(c.error));
            EXPECT_FALSE(fs::exists(file));
        }
    }

    // An existing file needs --force; without it the file is untouched.
    const fs::path file = dir / "admin.json";
    ASSERT_EQ(
        run({"init-admin", "--auth-file", file.string(), "--password-stdin", "--username", "operator-1"}, p + "\n")
            .exit_status,
        0);
    // A different password is offered so that the stored hash tells which of the two commands took
    // effect.
    const auto refused = run({"init-admin", "--auth-file", file.string(), "--password-stdin"}, "another password!\n");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, error_line(fmt::format("admin credential file {} already exists; use --force to rotate it",
                                                  file.string())));
    EXPECT_TRUE(argon2_verifies(file, p));
    const auto forced =
        run({"init-admin", "--auth-file", file.string(), "--password-stdin", "--force"}, "another password!\n");
    EXPECT_EQ(forced.exit_status, 0) << forced.err;
    EXPECT_TRUE(argon2_verifies(file, "another password!"));
    // Rotation must replace the old password, not add a second valid one.
    EXPECT_FALSE(argon2_verifies(file, p));
}

TEST(InitAdmin, WithoutATerminal) {
    if (!corvane::test_support::program_installed("setsid")) GTEST_SKIP() << "SKIPPED: setsid is not installed";
    auto dir = scratch();
    const fs::path file = dir / "admin.json";
    // A new session has no controlling terminal.
    auto r = run_program({"setsid", "-w", probe, "init-admin", "--auth-file", file.string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "Error: \"No such device or address (os error 6)\"\n");
    EXPECT_FALSE(fs::exists(file));
}

// Drives the prompts in a detached tmux pane: what the pane shows, what the
// command printed and how it ended.
class TerminalPrompts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvane::test_support::program_installed("tmux")) GTEST_SKIP() << "SKIPPED: tmux is not installed";
        if (!have_argon2_cffi()) GTEST_SKIP() << "SKIPPED: Debian's python3-argon2 is not installed";
        // Set after both skip checks: TearDown takes an empty session name to mean that no tmux
        // server was started. The process id keeps runs apart, and the socket in the scratch
        // directory keeps this server separate from one the user may have running.
        session = fmt::format("corvane-cli-{}", ::getpid());
        socket = (dir / "tmux.sock").string();
    }
    void TearDown() override {
        if (!session.empty()) (void)run_program({"tmux", "-S", socket, "kill-server"});
    }
    void start(const fs::path& file) {
        // The shell survives a Ctrl-C at the prompt (its trap), notes how the
        // command ended and what terminal modes it left.
        const std::string command =
            fmt::format("trap : INT; {} init-admin --auth-file {} 2>{}; echo $? >{}; stty -a >{}", shell_quote(probe),
                        shell_quote(file.string()), shell_quote((dir / "err").string()),
                        shell_quote((dir / "status").string()), shell_quote((dir / "stty").string()));
        // The pane is 200 columns wide so that a message containing a scratch path stays on one
        // line and can be found by a plain search. The trailing sleep keeps the pane open after
        // the command has ended, so its content can still be captured.
        auto r = run_program({"tmux", "-S", socket, "new-session", "-d", "-s", session, "-x", "200", "-y", "20",
                              "/bin/sh", "-c", command + "; sleep 60"});
        ASSERT_TRUE(r && r->exited_zero()) << (r ? r->describe() : r.error());
    }
    // A failed capture gives empty text, which wait_for_pane treats as text not shown yet.
    std::string pane() {
        auto r = run_program({"tmux", "-S", socket, "capture-pane", "-p", "-t", session});
        return r ? r->out : std::string();
    }
    // Polls 200 times with 50 ms between, so it gives up after a little over 10 s.
    bool wait_for_pane(const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (pane().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void type(const std::string& text) {
        // The -l flag sends the text literally, so that a word which is also a tmux key name is
        // not turned into that key. Enter has to be a key, hence the second call without the flag.
        auto r = run_program({"tmux", "-S", socket, "send-keys", "-t", session, "-l", text});
        ASSERT_TRUE(r && r->exited_zero());
        r = run_program({"tmux", "-S", socket, "send-keys", "-t", session, "Enter"});
        ASSERT_TRUE(r && r->exited_zero());
    }
    std::optional<std::string> status() {
        for (int i = 0; i < 400; ++i) {
            auto s = corvane::test_support::read_file(dir / "status");
            // The shell creates the file before echo has written to it, so an empty file means the
            // status is still to come. The wait is at least 400 times 50 ms, or 20 s.
            if (s && !s->empty()) return *s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    // Created when the fixture is constructed, before SetUp needs it for the socket path, and
    // removed after TearDown has stopped the tmux server that uses it.
    corvane::test_support::TempDir dir = scratch();
    std::string session;
    std::string socket;
};

TEST_F(TerminalPrompts, TwoHiddenEntries) {
    const fs::path file = dir / "admin.json";
    start(file);
    // Typing waits for the prompt, because keys sent before the command has turned echo off could
    // appear in the pane.
    ASSERT_TRUE(wait_for_pane("Administrator password:")) << pane();
    type("tmux typed secret");
    ASSERT_TRUE(wait_for_pane("Confirm administrator password:")) << pane();
    type("tmux typed secret");
    ASSERT_EQ(status(), "0\n") << pane();
    EXPECT_TRUE(wait_for_pane("Initialized administrator credentials at " + file.string()));
    // Checked once the success message is visible, so the pane has had its chance to show either
    // entry; neither may appear.
    EXPECT_EQ(pane().find("tmux typed secret"), std::string::npos) << pane();
    EXPECT_TRUE(argon2_verifies(file, "tmux typed secret"));
}

TEST_F(TerminalPrompts, MismatchLeavesTheFileAlone) {
    const fs::path file = dir / "admin.json";
    // The file already exists and --force is not given, yet the error expected below is about the
    // confirmation. The mismatch is thus reported ahead of the existing file, and the content
    // shows that nothing was written.
    ASSERT_TRUE(dir.write("admin.json", "untouched"));
    start(file);
    ASSERT_TRUE(wait_for_pane("Administrator password:")) << pane();
    type("first secret typed");
    ASSERT_TRUE(wait_for_pane("Confirm administrator password:")) << pane();
    type("second secret typed");
    ASSERT_EQ(status(), "1\n") << pane();
    EXPECT_EQ(corvane::test_support::read_file(dir / "err").value_or(""),
              "Error: \"password confirmation does not match\"\n");
    EXPECT_EQ(corvane::test_support::read_file(file).value_or(""), "untouched");
    // Both entries end in "secret typed", so this one search covers the two of them.
    EXPECT_EQ(pane().find("secret typed"), std::string::npos) << pane();
}

TEST_F(TerminalPrompts, CtrlCAtThePromptPutsTheEchoBack) {
    const fs::path file = dir / "admin.json";
    start(file);
    ASSERT_TRUE(wait_for_pane("Administrator password:")) << pane();
    // No Enter follows, so the command is still reading the line, with echo off, when the
    // interrupt arrives.
    auto r = run_program({"tmux", "-S", socket, "send-keys", "-t", session, "half typed"});
    ASSERT_TRUE(r && r->exited_zero());
    r = run_program({"tmux", "-S", socket, "send-keys", "-t", session, "C-c"});
    ASSERT_TRUE(r && r->exited_zero());
    // Ended by the signal itself, as an interrupted command should.
    ASSERT_EQ(status(), "130\n") << pane();
    std::optional<std::string> modes;
    for (int i = 0; i < 200 && !modes; ++i) {
        // stty runs after the status has been written, so its output may not be there yet. The
        // loop waits until the text mentions echo, in whatever state.
        if (auto text = corvane::test_support::read_file(dir / "stty"); text && text->find("echo") != std::string::npos)
            modes = *text;
        if (!modes) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(modes) << pane();
    // Split into whole words, because a plain search for "echo" would also find "-echo", which
    // means the opposite, and longer names such as "echoe".
    std::istringstream words(*modes);
    std::set<std::string> flags;
    for (std::string word; words >> word;) flags.insert(word);
    EXPECT_TRUE(flags.contains("echo")) << *modes;
    EXPECT_TRUE(flags.contains("-echonl")) << *modes;
    // An interrupted prompt must not leave a credential file, not even an empty one.
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace corvane::web
