// web_fake_daemon: a stand-in for the daemon's control socket, for the
// console's tests. It serves a Unix socket, answers each request line from a
// script, and records every request line it received.
//
//   web_fake_daemon --socket DIR/corvane.sock --script SCRIPT.json --record REQUESTS.log
//
// The script is a JSON array of steps. For each connection the first step
// that matches (its "command", when given, equals the request's command tag,
// its "contains", when given, occurs in the request line, and it has uses
// left) answers it:
//
//   {"command": "status",                       optional: match only this command
//    "contains": "\"before_id\":40",            optional: match only requests whose line holds this text
//    "times": 1,                                optional: uses before the step is spent (default: no limit)
//    "delay_ms": 3000,                          optional: wait before answering
//    "hold_until": "release",                   optional: then wait until a file of this name
//                                               stands in the socket's directory
//    and exactly one answer:
//    "ok": {"kind": "status", "value": {...}}   a success response of that kind (any kind: "another kind" too)
//    "error": {"code": "not_found", "message": "..."}   an error response
//    "raw": "bytes"                             these bytes as they are (add "\n" yourself)
//    "fill": {"byte": "x", "count": 4194305, "newline": true}   count copies of a byte, then maybe "\n"
//    "close": true                              close without answering
//   }
//
// A request that no step matches gets the error internal_error "fake daemon:
// no scripted answer for {command}". Every received line (without its
// newline) is appended to the record file before the answer is written, one
// per line, so a test that got its answer finds its request recorded. The
// program runs until it is killed; the test owns the socket's directory.
//
// Like the daemon's control server, it serves at most
// control::max_control_connections connections at once, each counted until
// its thread ends (after the close); a connection beyond that is closed at
// once, unread and unrecorded, with one line on standard error.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/control/server.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/sys/fd.hpp"

namespace {

using corvane::json::Value;

struct Step {
    std::string command;   // empty: any
    std::string contains;  // empty: any
    long times = -1;       // -1: no limit
    long delay_ms = 0;
    std::string hold_until;  // empty: no hold
    std::string answer;      // the bytes to write
    bool close = false;
};

std::mutex steps_mutex;
std::vector<Step> steps;
std::mutex record_mutex;
std::string record_path;
std::filesystem::path socket_directory;

std::string text_of(const Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

std::string response_line(const Value& outcome, bool ok) {
    corvane::json::Object object;
    object.push_back({"version", Value(std::uint64_t{1}), {}});
    object.push_back({"status", Value(ok ? "ok" : "error"), {}});
    object.push_back({ok ? "data" : "error", outcome, {}});
    return corvane::json::to_compact(Value(std::move(object))) + "\n";
}

bool load_script(const std::string& path, std::string& error) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = corvane::json::parse(text.str());
    if (!parsed || !parsed->is_array()) {
        error = parsed ? "script is not a JSON array" : parsed.error().message();
        return false;
    }
    for (const Value& item : parsed->as_array()) {
        if (!item.is_object()) {
            error = "script step is not an object";
            return false;
        }
        Step step;
        step.command = text_of(item.find("command"));
        step.contains = text_of(item.find("contains"));
        if (const Value* t = item.find("times"); t && t->kind() == corvane::json::Kind::unsigned_integer)
            step.times = static_cast<long>(t->as_unsigned());
        if (const Value* d = item.find("delay_ms"); d && d->kind() == corvane::json::Kind::unsigned_integer)
            step.delay_ms = static_cast<long>(d->as_unsigned());
        step.hold_until = text_of(item.find("hold_until"));
        if (const Value* ok = item.find("ok")) {
            step.answer = response_line(*ok, true);
        } else if (const Value* err = item.find("error")) {
            step.answer = response_line(*err, false);
        } else if (const Value* raw = item.find("raw"); raw && raw->is_string()) {
            step.answer = raw->as_string();
        } else if (const Value* fill = item.find("fill"); fill && fill->is_object()) {
            const std::string byte = text_of(fill->find("byte"));
            const Value* count = fill->find("count");
            if (byte.size() != 1 || !count || count->kind() != corvane::json::Kind::unsigned_integer) {
                error = "fill needs one byte and a count";
                return false;
            }
            step.answer.assign(count->as_unsigned(), byte[0]);
            if (const Value* nl = fill->find("newline"); nl && nl->is_bool() && nl->as_bool()) step.answer += '\n';
        } else if (const Value* close = item.find("close"); close && close->is_bool() && close->as_bool()) {
            step.close = true;
        } else {
            error = "script step has no answer";
            return false;
        }
        steps.push_back(std::move(step));
    }
    return true;
}

std::string read_request(int fd) {
    std::string line;
    char buffer[8192];
    while (line.size() <= 65'536) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) break;
    }
    if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
}

void record(const std::string& line) {
    std::lock_guard lock(record_mutex);
    std::ofstream out(record_path, std::ios::app);
    out << line << '\n';
    out.flush();
}

void serve(int connection) {
    const std::string line = read_request(connection);
    record(line);
    std::string command;
    if (auto request = corvane::json::parse(line); request && request->is_object())
        command = text_of(request->find("command"));
    Step chosen;
    bool found = false;
    {
        std::lock_guard lock(steps_mutex);
        for (auto& step : steps) {
            if (step.times == 0) continue;
            if (!step.command.empty() && step.command != command) continue;
            if (!step.contains.empty() && line.find(step.contains) == std::string::npos) continue;
            if (step.times > 0) --step.times;
            chosen = step;
            found = true;
            break;
        }
    }
    if (!found) {
        corvane::json::Object error;
        error.push_back({"code", Value("internal_error"), {}});
        error.push_back({"message", Value("fake daemon: no scripted answer for " + command), {}});
        chosen.answer = response_line(Value(std::move(error)), false);
    }
    if (chosen.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(chosen.delay_ms));
    if (!chosen.hold_until.empty()) {
        std::error_code ignored;
        while (!std::filesystem::exists(socket_directory / chosen.hold_until, ignored))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (chosen.close) return;
    std::string_view rest = chosen.answer;
    while (!rest.empty()) {
        const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Connections being served: raised only while below the bound, so it never
// passes it.
std::atomic<std::uint32_t> live{0};

bool take_slot() {
    std::uint32_t n = live.load();
    while (n < corvane::control::max_control_connections)
        if (live.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void connection_thread(corvane::sys::UniqueFd connection) {
    serve(connection.get());
    connection.reset();
    live.fetch_sub(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string socket_path, script_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--socket")
            socket_path = argv[i + 1];
        else if (flag == "--script")
            script_path = argv[i + 1];
        else if (flag == "--record")
            record_path = argv[i + 1];
    }
    if (socket_path.empty() || script_path.empty() || record_path.empty()) {
        std::cerr << "usage: web_fake_daemon --socket PATH --script FILE --record FILE\n";
        return 2;
    }
    socket_directory = std::filesystem::path(socket_path).parent_path();
    std::string error;
    if (!load_script(script_path, error)) {
        std::cerr << "web_fake_daemon: " << error << "\n";
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    corvane::sys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!listener || socket_path.size() >= sizeof address.sun_path) {
        std::cerr << "web_fake_daemon: cannot create the socket\n";
        return 1;
    }
    // Bound and listening under a temporary name first: once the socket
    // stands at its path, it accepts.
    const std::string staging = socket_path + ".new";
    if (staging.size() >= sizeof address.sun_path) {
        std::cerr << "web_fake_daemon: socket path too long\n";
        return 1;
    }
    std::memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
    ::unlink(staging.c_str());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0 || ::rename(staging.c_str(), socket_path.c_str()) != 0) {
        std::cerr << "web_fake_daemon: bind " << socket_path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::cerr << "web_fake_daemon: accept: " << std::strerror(errno) << "\n";
            return 1;
        }
        corvane::sys::UniqueFd connection(fd);
        if (!take_slot()) {
            std::cerr << "web_fake_daemon: control connection rejected: concurrency limit reached\n";
            continue;
        }
        std::thread(connection_thread, std::move(connection)).detach();
    }
}
