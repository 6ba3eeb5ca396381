/*
 * Runs a control server inside the test process and gives tests raw ways to reach it. A
 * RunningServer binds in its constructor, then serves on its own thread until its stop flag is
 * set. Clients talk to it over Unix stream sockets, either through a bare descriptor or through
 * one whole exchange of bytes. Child processes follow a fixed order: spawn, perhaps read_line for
 * a readiness signal, then finish, which closes the pipe and reaps the child. Setup failures are
 * thrown as std::runtime_error.
 */
#include "libs/control/tests/support.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "libs/control/socket_io.hpp"
#include "libs/sys/fd.hpp"
#include "tests/support/paths.hpp"

namespace corvane::control::test_support {

corvane::test_support::TempDir scratch_dir() {
    auto dir = corvane::test_support::TempDir::create("corvane-control");
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
}

Response echo(const Request& request, const PeerCredentials&) {
    return Response::ok(MutationResult{"echo", encode_request(request), std::nullopt});
}

RunningServer::RunningServer(std::filesystem::path socket_path, HandlerFn fn) : path_(std::move(socket_path)) {
    // Binding runs on the caller's thread, so a failure throws here before any thread has started.
    auto server = ControlServer::bind(path_);
    if (!server) throw std::runtime_error(server.error().message());
    thread_ = std::thread([this, s = std::move(*server), h = std::make_shared<FnHandler>(std::move(fn))]() mutable {
        result_ = std::move(s).serve(h, stop_);
    });
}

RunningServer::~RunningServer() { stop(); }

std::expected<void, ControlError> RunningServer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The join above makes this read safe from the serving thread's write. The result is copied,
    // not moved out, so a second call, such as the destructor's, returns the same one.
    return result_.value_or(std::expected<void, ControlError>{});
}

namespace {

sockaddr_un address(const std::filesystem::path& path) {
    auto a = io::address_of(path);
    if (!a) throw std::runtime_error("socket path does not fit");
    return *a;
}

}  // namespace

sys::UniqueFd bound_at(const std::filesystem::path& path) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a = address(path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    return fd;
}

sys::UniqueFd connected_to(const std::filesystem::path& path) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a = address(path);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    return fd;
}

std::string send_raw(const std::filesystem::path& path, std::string_view bytes, bool shut_write) {
    sys::UniqueFd fd = connected_to(path);
    while (!bytes.empty()) {
        ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before it has read everything
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The peer then sees the end of input while its answer can still be received. Without this,
    // the loop below ends only when the server closes by itself or the read fails.
    if (shut_write) ::shutdown(fd.get(), SHUT_WR);
    std::string out;
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

int connection_threads() {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // Linux keeps at most 15 characters of a thread name, and this one is exactly 15. A thread
        // that exits before its file is read is not counted.
        if (std::getline(comm, name) && name == "corvane-control") ++n;
    }
    return n;
}

Child spawn(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // Both ends close on exec, but the copy that dup2 puts on descriptor 1 does not, so the new
    // program holds just that one.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return Child{pid, pipe_fds[0]};
}

std::string read_line(Child& child) {
    std::string line;
    char c = 0;
    // Reading single bytes leaves everything after the newline in the pipe for finish().
    while (::read(child.out, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

std::string finish(Child child, int* status) {
    std::string out;
    std::array<char, 4096> buffer;
    for (;;) {
        // Output is drained before waitpid, since a child blocked on a full pipe would never exit.
        ssize_t n = ::read(child.out, buffer.data(), buffer.size());
        if (n <= 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(child.out);
    int st = 0;
    ::waitpid(child.pid, &st, 0);
    // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
    if (status) *status = st;
    return out;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check catches a condition that came true during the final sleep.
    return done();
}

std::filesystem::path python3() { return "/usr/bin/python3"; }

std::filesystem::path script(std::string_view name) {
    return std::filesystem::path(corvane::test_support::source_dir()) / "libs/control/tests" / name;
}

}  // namespace corvane::control::test_support
