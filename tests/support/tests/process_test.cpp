// Programs run for real: /bin/sh, cat and sleep.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::test_support {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, ReportsHowTheProgramEnded) {
    struct Case {
        const char* script;
        int exit_status;
        int signal;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"echo out; echo err >&2", 0, 0, "out\n", "err\n"},
        {"printf partial; exit 3", 3, 0, "partial", ""},
        {"kill -TERM $$", -1, SIGTERM, "", ""},
    };
    for (const Case& c : cases) {
        auto r = run_shell(c.script);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_status, c.exit_status) << c.script;
        EXPECT_EQ(r->signal, c.signal) << c.script;
        EXPECT_FALSE(r->timed_out) << c.script;
        EXPECT_EQ(r->out, c.out) << c.script;
        EXPECT_EQ(r->err, c.err) << c.script;
    }
    auto binary = run_shell("printf 'a\\0b'");
    ASSERT_TRUE(binary) << binary.error();
    EXPECT_EQ(binary->out, std::string("a\0b", 3));
}

TEST(RunProgram, FeedsStandardInputLargerThanAPipe) {
    std::string input(1 << 20, 'x');
    input += "end";
    RunOptions options;
    options.input = input;
    auto r = run_program({"cat"}, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_status, 0);
    EXPECT_EQ(r->out, input);
}

TEST(RunProgram, StandardInputIsEmptyWithoutInput) {
    auto r = run_program({"cat"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_status, 0);
    EXPECT_EQ(r->out, "");
}

TEST(RunProgram, TimeLimitKillsTheWholeGroup) {
    // The grandchild holds the pipes open too: only killing the group ends it.
    RunOptions options;
    options.time_limit = 300ms;
    auto r = run_shell("sleep 60 & sleep 60; echo never", options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_EQ(r->out, "");
    EXPECT_FALSE(r->exited_zero());
}

TEST(RunProgram, ClosedReaderGivesTheProgramSigpipe) {
    RunOptions options;
    options.stdout_reader_closed = true;
    auto r = run_program({"yes"}, options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->signal, SIGPIPE);
}

TEST(RunProgram, EnvironmentIsAddedOrReplaced) {
    RunOptions options;
    options.environment = {{"CORVANE_PROBE", "one"}, {"HOME", "/nowhere"}};
    auto r = run_shell("echo \"$CORVANE_PROBE $HOME\"", options);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "one /nowhere\n");
}

TEST(RunProgram, AProgramThatCannotStartIsAnError) {
    auto r = run_program({"/nonexistent/corvane-program"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "/nonexistent/corvane-program: No such file or directory (os error 2)");
    EXPECT_FALSE(program_installed("corvane-no-such-program"));
    EXPECT_TRUE(program_installed("sh"));
}

// A process of ours as /proc shows it: its command name, which its exec
// changes, and whether it ignores a signal.
std::string command_of(pid_t pid) {
    auto name = read_file(fmt::format("/proc/{}/comm", pid));
    return name ? *name : "";
}

bool ignores(pid_t pid, int signal) {
    auto status = read_file(fmt::format("/proc/{}/status", pid));
    const std::string field = "\nSigIgn:\t";
    const std::size_t at = status ? status->find(field) : std::string::npos;
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status->c_str() + at + field.size(), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
}

TEST(StopProgram, TermsThenKillsWhatIgnoresTerm) {
    // The first ends on SIGTERM; the second ignores it (the ignored
    // disposition survives exec) and needs the SIGKILL after the grace. Each
    // is stopped once it runs sleep itself, as it is to be tested: signalled
    // before its exec, the shell stood in for it. The first's grace is never
    // used up; the second's is what it tests.
    struct Case {
        std::string script;
        bool ignores_term;
        std::chrono::milliseconds grace;
        int signal;
    };
    const Case cases[] = {
        {"exec sleep 60", false, 60s, SIGTERM},
        {"trap '' TERM; exec sleep 60", true, 200ms, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        RunningProgram program(start_program({"sh", "-c", c.script}));
        ASSERT_GT(program.pid, 0);
        ASSERT_TRUE(poll_until([&] { return command_of(program.pid) == "sleep\n"; }, 60s, 1ms))
            << "still " << command_of(program.pid);
        EXPECT_EQ(ignores(program.pid, SIGTERM), c.ignores_term);
        const int status = stop_program(std::exchange(program.pid, -1), c.grace);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    EXPECT_EQ(stop_program(-1), -1);
}

TEST(ShellQuote, SurvivesTheShell) {
    for (const std::string word : {"plain", "it's", "$HOME `x` \"q\"", ""}) {
        auto r = run_shell("printf %s " + shell_quote(word));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, word);
    }
}

}  // namespace
}  // namespace corvane::test_support
