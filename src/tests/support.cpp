/*
 * Serves scripted answers on a Unix socket from one background thread, and runs the real program
 * as a child process. The socket is listening before the thread starts, so a client may connect as
 * soon as the constructor returns. The thread handles one connection at a time: read to a newline,
 * record, answer, close. The recorded requests are shared with the test under a mutex.
 */
#include "src/tests/support.hpp"
#include "tests/support/paths.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace corvane::cli::test_support {

FakeServer::FakeServer(std::filesystem::path path, std::vector<std::string> answers)
    : path_(std::move(path)), answers_(std::move(answers)) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error("fake server cannot listen");
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

std::vector<std::string> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeServer::serve() {
    std::size_t next = 0;
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit lets the loop see stop_ soon after the destructor sets it, so join()
        // returns.
        if (::poll(&p, 1, 20) <= 0) continue;
        int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string line;
        char buffer[4096];
        while (line.find('\n') == std::string::npos) {
            ssize_t n = ::read(conn, buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        {
            // Recording comes before the reply, so a client holding its answer has its request in
            // requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
        }
        // When the script runs out, its last answer repeats; the list must not be empty.
        std::string answer = next < answers_.size() ? answers_[next++] : answers_.back();
        answer += "\n";
        [[maybe_unused]] auto w = ::write(conn, answer.data(), answer.size());
        ::close(conn);
    }
}

corvane::test_support::RunResult corvane(const std::vector<std::string>& args,
                                         const corvane::test_support::RunOptions& options) {
    std::vector<std::string> argv{corvane::test_support::corvane_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = corvane::test_support::run_program(argv, options);
    if (!result) throw std::runtime_error(result.error());
    return *result;
}

}  // namespace corvane::cli::test_support
