#pragma once
// Runs a program and captures what it writes; for testing whole programs.

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace corvane::testing {

struct RunResult {
    int status = -1;           // exit status, or -1 when killed by a signal
    int signal = 0;            // the signal that ended it, if any
    std::string out;
    std::string err;
};

// With stdout_reader_closed the child's standard output is a pipe whose
// reading end is already gone, as when a consumer has quit.
inline RunResult run_program(const std::vector<std::string>& args, bool stdout_reader_closed = false) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    if (stdout_reader_closed) ::close(out[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        // SIGPIPE's disposition is inherited across exec: start from the default
        // so the program's own handling is what is tested.
        ::signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    RunResult r;
    std::vector<pollfd> fds;
    if (!stdout_reader_closed) fds.push_back({out[0], POLLIN, 0});
    fds.push_back({err[0], POLLIN, 0});
    while (!fds.empty()) {
        ::poll(fds.data(), fds.size(), -1);
        for (auto it = fds.begin(); it != fds.end();) {
            if (it->revents == 0) {
                ++it;
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(it->fd, buf, sizeof buf);
            if (n > 0) {
                (it->fd == err[0] ? r.err : r.out).append(buf, static_cast<std::size_t>(n));
                ++it;
            } else {
                ::close(it->fd);
                it = fds.erase(it);
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

}  // namespace corvane::testing
