/*
 * Starts the scripted daemon as a child process, waits until its socket accepts, and reads back
 * the requests it recorded. The script, socket and record file share one scratch directory that
 * the object owns. `ok_step` and `error_step` build single script steps, which the caller joins
 * into the JSON array given to `start`.
 */
#include "web/tests/fake_daemon/fake_daemon_client.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"

namespace corvane::web::test_support {
namespace {

std::string quoted(std::string_view text) { return json::to_compact(json::Value(text)); }

}  // namespace

std::string FakeDaemon::program() { return corvane::test_support::built("web/web_fake_daemon"); }

std::expected<FakeDaemon, std::string> FakeDaemon::start(std::string_view script_json) {
    auto dir = corvane::test_support::TempDir::create("corvane-fake-daemon");
    if (!dir) return std::unexpected(dir.error());
    auto script = dir->write("script.json", script_json);
    if (!script) return std::unexpected(script.error());
    const auto socket = dir->path() / "corvane.sock";
    const pid_t pid =
        corvane::test_support::start_program({program(), "--socket", socket.string(), "--script", script->string(),
                                              "--record", (dir->path() / "requests.log").string()});
    if (pid < 0) return std::unexpected(std::string("could not start ") + program());
    // Takes ownership of the process before the wait, so the timeout return below also kills and
    // reaps it.
    FakeDaemon daemon(std::move(*dir), pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        struct stat st {};
        // The daemon renames its socket to this path only after listening, so seeing it here means
        // a connect will be accepted.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return daemon;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The child has just been reaped and its pid may be reused, so `stop` must not signal
            // it.
            daemon.pid_ = -1;
            return std::unexpected(std::string("web_fake_daemon ended before it listened"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(std::string("web_fake_daemon did not listen within 10 s"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FakeDaemon::FakeDaemon(corvane::test_support::TempDir dir, pid_t pid)
    : dir_(std::move(dir)), socket_(dir_.path() / "corvane.sock"), pid_(pid) {}

FakeDaemon::FakeDaemon(FakeDaemon&& other) noexcept
    : dir_(std::move(other.dir_)), socket_(std::move(other.socket_)), pid_(other.pid_) {
    // Leaves one owner of the process; otherwise the moved-from object's destructor would kill the
    // daemon.
    other.pid_ = -1;
}

FakeDaemon::~FakeDaemon() { stop(); }

void FakeDaemon::stop() {
    // The guard matters beyond skipping a repeat call: `kill` with -1 would signal every process
    // it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> FakeDaemon::requests() const {
    std::vector<std::string> out;
    auto text = corvane::test_support::read_file(dir_.path() / "requests.log");
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        out.emplace_back(rest.substr(0, nl));
        // Keeps a last line that has no newline yet. "a\nb\n" gives two entries, and an empty line
        // in between would give an empty string.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

std::string FakeDaemon::ok_step(std::string_view command, std::string_view kind, std::string_view value_json) {
    // `value_json` goes in unquoted, so it must already be valid JSON, while the other two are
    // escaped. An empty `command` makes a step that matches any command.
    return fmt::format(R"({{"command": {}, "ok": {{"kind": {}, "value": {}}}}})", quoted(command), quoted(kind),
                       value_json);
}

std::string FakeDaemon::error_step(std::string_view command, std::string_view code, std::string_view message) {
    return fmt::format(R"({{"command": {}, "error": {{"code": {}, "message": {}}}}})", quoted(command), quoted(code),
                       quoted(message));
}

}  // namespace corvane::web::test_support
