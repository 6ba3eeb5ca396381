// Programs run for real: /bin/sh, cat and sleep.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <thread>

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

TEST(StopProgram, TermsThenKillsWhatIgnoresTerm) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    const auto ready = dir->path() / "ready";
    // The first ends on SIGTERM; the second ignores it (the ignored
    // disposition survives exec) and needs the SIGKILL after the grace.
    struct Case {
        std::string script;
        int signal;
    };
    const Case cases[] = {
        {": > " + shell_quote(ready.string()) + "; exec sleep 60", SIGTERM},
        {"trap '' TERM; : > " + shell_quote(ready.string()) + "; exec sleep 60", SIGKILL},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(ready);
        const pid_t pid = start_program({"sh", "-c", c.script});
        ASSERT_GT(pid, 0);
        while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(10ms);
        const int status = stop_program(pid, 200ms);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.script;
        EXPECT_EQ(WTERMSIG(status), c.signal) << c.script;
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
