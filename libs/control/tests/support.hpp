#pragma once
// Helpers shared by the control tests: a private socket directory, a server
// running on its own thread with a scriptable handler, raw socket exchanges
// and child processes.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "libs/control/server.hpp"
#include "libs/sys/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::control {
// Failures show the display text.
inline void PrintTo(const ControlError& e, std::ostream* out) { *out << e.message(); }
}  // namespace corvane::control

namespace corvane::control::test_support {

// A fresh scratch directory of mode 0700, removed with everything in it.
corvane::test_support::TempDir scratch_dir();

using HandlerFn = std::function<Response(const Request&, const PeerCredentials&)>;

// Answers ok with a mutation whose message is the request as the codec
// writes it again: what the server decoded, made visible to the peer.
Response echo(const Request& request, const PeerCredentials& peer);

class FnHandler final : public ControlHandler {
public:
    explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
    Response execute(const Request& request, const PeerCredentials& peer) override { return fn_(request, peer); }

private:
    HandlerFn fn_;
};

// A bound server served on a thread until stop() or destruction.
class RunningServer {
public:
    RunningServer(std::filesystem::path socket_path, HandlerFn fn = echo);
    ~RunningServer();
    // Sets the stop flag and waits for serve() to return; its result.
    std::expected<void, ControlError> stop();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::optional<std::expected<void, ControlError>> result_;
    std::thread thread_;
};

// A Unix stream socket bound at `path` (not listening yet); throws on failure.
sys::UniqueFd bound_at(const std::filesystem::path& path);
// A blocking Unix stream socket connected to `path`; throws on failure.
sys::UniqueFd connected_to(const std::filesystem::path& path);

// Connects to `path` (blocking), writes `bytes`, shuts the sending side down
// when asked, and reads until the server closes.
std::string send_raw(const std::filesystem::path& path, std::string_view bytes, bool shut_write = true);

// Threads of this process named like the server's connection threads.
int connection_threads();

// A child process with its standard output on a pipe, for peers that run
// beside the test (a stand-in daemon) or whose pid the test needs.
struct Child {
    pid_t pid = -1;
    int out = -1;
};
Child spawn(const std::vector<std::string>& argv);
// Reads one line of the child's output (a readiness signal).
std::string read_line(Child& child);
// Reads the child's output to its end and reaps it; the output.
std::string finish(Child child, int* status = nullptr);

// Polls `done` every few milliseconds; false if it is still false after a
// generous deadline (a hung test, not a timing measurement).
bool eventually(const std::function<bool()>& done);

std::filesystem::path python3();
std::filesystem::path script(std::string_view name);

}  // namespace corvane::control::test_support
