// The real program's exit status and streams for a table of command lines.

#include <gtest/gtest.h>

#include "src/tests/support.hpp"
#include "tests/support/paths.hpp"

namespace corvane::cli::test_support {
namespace {

// The whole line with its newline, although the table below compares it only as a prefix.
const std::string no_command = "Error: no command specified; run `corvane --help` to list appliance commands\n";

// Each row starts the program once and checks its exit status, whether standard output stayed
// empty, and how standard error begins.
TEST(CommandLine, StatusAndStreams) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool stdout_empty;
        std::string stderr_starts;  // empty: nothing on standard error
    };
    // In these rows a missing subcommand and a malformed number, such as "abc", "1e3" or
    // 4294967296 (one past the 32-bit maximum), both end in the no-command message. Other misuse,
    // such as conflicting options, unknown words or a missing argument, begins with a lowercase
    // "error: ". Failures met while carrying out a command begin with "Error: ". Help and version
    // succeed, and -vv is accepted before the command while -v after it is refused.
    const Case cases[] = {
        {{}, 1, true, no_command},
        {{"device"}, 1, true, no_command},
        {{"generate"}, 1, true, no_command},
        {{"mib"}, 1, true, no_command},
        {{"backup-set"}, 1, true, no_command},
        {{"device", "show", "abc"}, 1, true, no_command},
        {{"event", "list", "--device", "12x"}, 1, true, no_command},
        {{"topology", "graph", "--limit", "1e3"}, 1, true, no_command},
        {{"mib", "list", "--limit", "4294967296"}, 1, true, no_command},
        {{"wait-ready", "--timeout-seconds", "ten"}, 1, true, no_command},
        {{"--help"}, 0, false, ""},
        {{"-V"}, 0, false, ""},
        {{"help"}, 0, false, ""},
        {{"device", "help"}, 0, false, ""},
        {{"device", "help", "list"}, 0, false, ""},
        {{"device", "list", "-h"}, 0, false, ""},
        {{"-vv", "status", "--socket", "/nonexistent/s"}, 1, true, "Error: control I/O error: "},
        {{"status", "-v"}, 1, true, "error: "},
        {{"device", "list", "--online", "--offline"}, 1, true, "error: "},
        {{"status", "--json", "--json-lines"}, 1, true, "error: "},
        {{"device", "update", "1", "--tag", "a", "--clear-tags"}, 1, true, "error: "},
        {{"storage", "profile", "huge"}, 1, true, "error: "},
        {{"notification", "test", "pager"}, 1, true, "error: "},
        {{"generate", "completions", "tcsh"}, 1, true, "error: "},
        {{"mib", "validate"}, 1, true, "error: "},
        {{"device", "list", "--limit", "+25", "--sort", "size"}, 1, true, "error: "},
        {{"frobnicate"}, 1, true, "error: "},
        {{"device", "update", "5", "--socket", "/nonexistent/s"},
         1,
         true,
         "Error: device update requires at least one identity option\n"},
        {{"device", "delete", "5", "--socket", "/nonexistent/s"},
         1,
         true,
         "Error: device delete requires --yes confirmation\n"},
    };
    for (const auto& c : cases) {
        auto r = corvane(c.args);
        std::string line;
        // The joined arguments go into the failure messages, since the rows share the same
        // assertions.
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.exit_status, c.status) << line << r.err;
        EXPECT_EQ(r.out.empty(), c.stdout_empty) << line << r.out;
        // An empty prefix would match any text, so rows that expect silence need an exact
        // comparison.
        if (c.stderr_starts.empty()) {
            EXPECT_EQ(r.err, "") << line;
        } else {
            // rfind with position 0 can match only at the very start, so 0 means that the text
            // begins with the prefix; otherwise the result is npos.
            EXPECT_EQ(r.err.rfind(c.stderr_starts, 0), 0u) << line << r.err;
        }
    }
}

TEST(CommandLine, VersionAndHelpTexts) {
    EXPECT_EQ(corvane({"--version"}).out, "corvane 2.30.0-alpha.2\n");
    // Only fragments are checked, so the rest of the help can be reworded without touching this
    // test.
    auto help = corvane({"--help"}).out;
    for (const char* needle : {"-h,--help", "Prints help information", "-V,--version", "Prints version information",
                               "verbosity level -v -vv -vvv", "wait-ready", "Prints this message or the help"})
        EXPECT_NE(help.find(needle), std::string::npos) << needle;
    // The help subcommand shows the same text as the help flag.
    EXPECT_EQ(corvane({"device", "help", "list"}).out, corvane({"device", "list", "--help"}).out);
    EXPECT_NE(corvane({"device", "list", "--help"}).out.find("device.list.limit"), std::string::npos);
}

// Writing to a pipe with no reader raises SIGPIPE, which kills a process by default. Status 1 and
// a message show that the program lives on and reports the failed write.
TEST(CommandLine, AClosedReaderIsAWriteError) {
    corvane::test_support::RunOptions closed;
    closed.stdout_reader_closed = true;
    auto man = corvane({"generate", "man"}, closed);
    EXPECT_EQ(man.exit_status, 1);
    EXPECT_EQ(man.err, "Error: Broken pipe (os error 32)\n");
    auto completions = corvane({"generate", "completions", "bash"}, closed);
    EXPECT_EQ(completions.exit_status, 1);
    // Completions report the same failure as "IO Error: ", while the manual page above uses
    // "Error: ". The two prefixes are pinned separately.
    EXPECT_EQ(completions.err, "IO Error: Broken pipe (os error 32)\n");
}

// Help and version are output like any other: a write that fails is an
// I/O error with status 1, whether the reader quit or the device is full.
TEST(CommandLine, HelpAndVersionReportAFailedWrite) {
    corvane::test_support::RunOptions closed;
    closed.stdout_reader_closed = true;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--version"}, {"device", "help", "list"}, {"mib", "list", "--help"}}) {
        auto r = corvane(args, closed);
        EXPECT_EQ(r.exit_status, 1) << args.front();
        EXPECT_EQ(r.err, "IO Error: Broken pipe (os error 32)\n") << args.front();
    }
    for (const char* flag : {"--help", "--version"}) {
        // On Linux /dev/full can be opened but fails every write with "no space left", which gives
        // a full device without filling one. The shell is needed for the redirection, hence the
        // quoting of the program path.
        auto full = corvane::test_support::run_shell(
            corvane::test_support::shell_quote(corvane::test_support::corvane_program()) + " " + flag + " >/dev/full");
        // Stops here if the shell could not be run, because the lines below dereference the
        // result.
        ASSERT_TRUE(full) << full.error();
        EXPECT_EQ(full->exit_status, 1) << flag;
        EXPECT_EQ(full->err, "IO Error: No space left on device (os error 28)\n") << flag;
    }
}

}  // namespace
}  // namespace corvane::cli::test_support
