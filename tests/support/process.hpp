#pragma once
// Runs a program the way a test or benchmark needs it: arguments without a
// shell, captured standard output and error, optional standard input, and a
// time limit after which the whole process group is killed.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test_support {

struct RunOptions {
    // Past this the program's process group gets SIGKILL and the result says timed_out.
    std::chrono::milliseconds time_limit{std::chrono::seconds(120)};
    // Written to the program's standard input, which then closes; without it
    // standard input is /dev/null.
    std::optional<std::string> input;
    // Standard output is a pipe whose reading end is already closed, as when
    // the consumer has quit.
    bool stdout_reader_closed = false;
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> environment;
};

struct RunResult {
    int exit_status = -1;  // the exit status, or -1 when a signal ended it
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    long max_rss_kib = 0;  // peak resident memory of the program
    std::string out;
    std::string err;

    [[nodiscard]] bool exited_zero() const { return exit_status == 0 && !timed_out; }
    // "exit status 2", "signal 9", "timed out" plus the standard error, for
    // assertion messages.
    [[nodiscard]] std::string describe() const;
};

// argv[0] is looked up in PATH. The error is set when the program could not
// be started at all (pipes, fork, or exec failing, with the OS error text).
[[nodiscard]] std::expected<RunResult, std::string> run_program(const std::vector<std::string>& argv,
                                                                const RunOptions& options = {});

// Starts a program (argv[0] looked up in PATH) and returns at once, for a
// daemon the test signals and reaps itself: its process id, or -1 when it
// could not be started.
[[nodiscard]] pid_t start_program(const std::vector<std::string>& argv);

// Ends a program that start_program began: SIGTERM, up to `grace` for it to
// go, then SIGKILL; reaped either way. Returns its wait status, or -1 when
// there was nothing of ours to reap (pid <= 0, or already reaped).
int stop_program(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

// A started program that stop_program ends when this goes, however the test ends.
struct RunningProgram {
    pid_t pid = -1;

    RunningProgram() = default;
    explicit RunningProgram(pid_t started) : pid(started) {}
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() { stop_program(pid); }
};

// `/bin/sh -c command`, for set-up lines with redirections and pipes.
[[nodiscard]] std::expected<RunResult, std::string> run_shell(const std::string& command,
                                                              const RunOptions& options = {});

// Whether a program of that name is found in PATH (a peer that is not
// installed makes a test skip, not fail).
[[nodiscard]] bool program_installed(const std::string& name);

// Single-quotes a word for the shell.
[[nodiscard]] std::string shell_quote(const std::string& text);

}  // namespace corvane::test_support
