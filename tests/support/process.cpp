/*
 * Starts child programs and collects what became of them. run_program forks, feeds and drains the
 * pipes in one poll loop until they close or time runs out, then reaps the child; a further pipe
 * carries the errno of a failed exec back to the parent. That child leads its own process group,
 * so a time-out also ends what it started there. Programs started in the background take a simpler
 * path: no capture, and the caller has to see that they are reaped.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"

extern char** environ;

namespace corvane::test_support {
namespace {

using sys::UniqueFd;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec matters most for the error-report pipe: a successful exec closes its write end,
// which the parent sees as end of file.
std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + sys::last_os_error_text());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, int in, int out, int err, int report) {
    ::setpgid(0, 0);
    // The test binary may ignore SIGPIPE; a program starts from the default.
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked-signal mask survives exec, so the program would otherwise inherit the test
    // thread's.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 leaves close-on-exec off on the copy, so the three streams survive exec while the pipe
    // ends they came from do not.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    }
    // The program gets only its three standard streams. A test's own
    // descriptors (a server's listening socket among them: Asio opens it
    // without close-on-exec) must not outlive the test in a child, which
    // then holds the port: h2load once connected to a drained server's
    // socket that it had inherited itself and waited forever.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvpe(argv[0], argv, envp);
    // Reached only when exec failed; a successful one does not return.
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extra) {
            // The "=" check keeps longer names: replacing PATH leaves "PATHS=x" alone, as its
            // fifth character is "S".
            if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
        }
        if (!replaced) result.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
    return result;
}

}  // namespace

std::string RunResult::describe() const {
    // The time-out is tested first, because such a run was also sent SIGKILL and would otherwise
    // read as "signal 9".
    std::string what = timed_out     ? "timed out"
                       : signal != 0 ? fmt::format("signal {}", signal)
                                     : fmt::format("exit status {}", exit_status);
    if (!err.empty()) what += "; standard error: " + err;
    return what;
}

std::expected<RunResult, std::string> run_program(const std::vector<std::string>& args, const RunOptions& options) {
    if (args.empty()) return std::unexpected(std::string("no program to run"));
    CORVANE_TRY(auto out, make_pipe());
    CORVANE_TRY(auto err, make_pipe());
    CORVANE_TRY(auto report, make_pipe());
    Pipe in;
    if (options.input) {
        CORVANE_TRY(auto p, make_pipe());
        in = std::move(p);
    } else {
        in.read = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!in.read) return std::unexpected("/dev/null: " + sys::last_os_error_text());
    }
    // Closed before the fork, so the child has no copy either and its writes hit a broken pipe.
    if (options.stdout_reader_closed) out.read.reset();

    // Both pointer arrays are built before the fork, since the child may not allocate. They point
    // into args and env_strings, which must stay unchanged until then.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = merged_environment(options.environment);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("fork: " + sys::last_os_error_text());
    if (pid == 0) {
        exec_child(argv.data(), envp.data(), in.read.get(), out.write.get(), err.write.get(), report.write.get());
    }
    // Also in the parent, so the group exists before any kill(-pid).
    ::setpgid(pid, pid);
    // The parent drops its copies of the child's ends; while it held a write end, its own reads
    // would not see end of file.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    report.write.reset();

    RunResult result;
    std::string_view pending_input = options.input ? std::string_view(*options.input) : std::string_view();
    // Non-blocking, because a write that waited for a program which is itself waiting for its
    // output to be read would hang both.
    if (in.write) {
        ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
        if (pending_input.empty()) in.write.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    bool killed = false;
    // Ends once the pipes are closed, which needs all holders of the output ends gone: a
    // background process that keeps one open holds the loop until the deadline.
    while (out.read || err.read || in.write) {
        std::vector<pollfd> fds;
        if (out.read) fds.push_back({out.read.get(), POLLIN, 0});
        if (err.read) fds.push_back({err.read.get(), POLLIN, 0});
        if (in.write) fds.push_back({in.write.get(), POLLOUT, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        // Waits at most a second per turn: 120 s left gives 1000, 300 ms left gives 300. After
        // EINTR the revents are still 0 and the loop goes round again.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (const pollfd& p : fds) {
            // A hang-up or error sets revents too, even unasked; the read or write below then
            // fails or returns 0 and closes that end.
            if (p.revents == 0) continue;
            if (in.write && p.fd == in.write.get()) {
                const ssize_t n = ::write(p.fd, pending_input.data(), pending_input.size());
                if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
                if (n < 0 && errno == EAGAIN) continue;
                // Closing after the last byte is what gives the program its end of input.
                if (n <= 0 || pending_input.empty()) in.write.reset();
                continue;
            }
            char buf[16384];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            const bool is_out = out.read && p.fd == out.read.get();
            if (n > 0) {
                (is_out ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                (is_out ? out.read : err.read).reset();
            }
        }
    }

    int exec_errno = 0;
    // A whole int means exec failed; 0 bytes mean the pipe closed without a report.
    const bool exec_failed = ::read(report.read.get(), &exec_errno, sizeof exec_errno) == sizeof exec_errno;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    // Returned only after wait4, so a failed start leaves no zombie.
    if (exec_failed) return std::unexpected(fmt::format("{}: {}", args[0], sys::os_error_text(exec_errno)));
    result.timed_out = killed;
    result.max_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::expected<RunResult, std::string> run_shell(const std::string& command, const RunOptions& options) {
    return run_program({"/bin/sh", "-c", command}, options);
}

bool program_installed(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // A single quote cannot appear inside single quotes, so it closes them, adds an escaped
        // quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Unlike run_program, this leaves the child in the caller's process group, so stop_program signals
// the pid alone.
pid_t start_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    // As above: nothing but the standard streams is inherited.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int stop_program(pid_t pid, std::chrono::milliseconds grace) {
    // kill takes 0 as the caller's own group and -1 as every process it may signal, so such values
    // stop here.
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        // Polls every 100 ms without blocking; a negative result means there is no such child to
        // reap.
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return status;
        if (reaped < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

}  // namespace corvane::test_support
