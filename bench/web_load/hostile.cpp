// The console's peak memory under hostile HTTP/2 clients: the real
// `corvane-web serve` on a loopback port (no daemon: the floods ask only
// /healthz and /login), a fresh one per case, and web/http/tests/hostile.py's
// floods at 1,024 connections. Prints, per case, the console's peak RSS
// (VmHWM) and what the flood saw:
//   ordinary: 1,024 h2c connections of /healthz through h2load;
//   header flood: 100 streams a connection, each with 100 fields of 4,000
//     bytes (a few bytes each on the wire through HPACK's table);
//   stall flood: window 0 and 100 streams a connection with 15 KB heads,
//     of /healthz (a compiled-in answer) and of /login (a rendered one);
//   stall-light flood: the same with ordinary heads, so that every stream
//     is taken; a connection makes its answers a few at a time, each set
//     held until the stall time resets it.
//   web_hostile_bench [CONNECTIONS=1024]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace corvane;

long peak_rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct Console {
    pid_t pid = -1;
    std::string port;
};

// A console of its own for one case; its credential is written by init-admin.
std::expected<Console, std::string> start_console(const std::filesystem::path& dir) {
    const auto web = test_support::web_program();
    const auto auth = dir / "admin.json";
    if (!std::filesystem::exists(auth)) {
        test_support::RunOptions o;
        o.input = "bench password for the console\n";
        auto init = test_support::run_program({web, "init-admin", "--auth-file", auth.string(), "--password-stdin"}, o);
        if (!init || !init->exited_zero()) return std::unexpected(init ? init->describe() : init.error());
    }
    auto port = test_support::free_port();
    if (!port) return std::unexpected(port.error());
    Console c{-1, std::to_string(*port)};
    c.pid = test_support::start_program({web, "serve", "--listen", "127.0.0.1:" + c.port, "--auth-file", auth.string(),
                                         "--socket", (dir / "no-daemon.sock").string(), "--mib-staging-directory",
                                         (dir / "staging").string()});
    const bool up = test_support::poll_until(
        [&] {
            auto r = test_support::run_program(
                {"curl", "-sf", "-o", "/dev/null", "--max-time", "2", "http://127.0.0.1:" + c.port + "/healthz"});
            return r && r->exited_zero();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    if (!up) {
        test_support::stop_program(c.pid);
        return std::unexpected(std::string("the console did not answer"));
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
    // The floods hold thousands of sockets on this side too.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 16384));
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    auto dir = test_support::TempDir::create("web-hostile-bench");
    if (!dir) {
        fmt::print(stderr, "{}\n", dir.error());
        return 1;
    }
    const std::string driver = test_support::source_dir() + "/web/http/tests/hostile.py";
    struct Case {
        std::string name;
        std::vector<std::string> argv;  // "{port}" stands for the console's port
    };
    const std::string n = std::to_string(connections);
    std::vector<Case> cases;
    if (test_support::program_installed("h2load"))
        cases.push_back({"ordinary (h2load /healthz)",
                         {"h2load", "-n", std::to_string(connections * 10), "-c", n, "-m", "1",
                          "http://127.0.0.1:{port}/healthz"}});
    cases.push_back({"header flood", {"/usr/bin/python3", driver, "{port}", "flood", "headers", n}});
    for (const auto* kind : {"stall", "stall-light"})
        for (const auto* path : {"/healthz", "/login"})
            cases.push_back({fmt::format("{} flood {}", kind, path),
                             {"/usr/bin/python3", driver, "{port}", "flood", kind, n, path}});

    fmt::print("{} connections; console peak RSS per case (a fresh console each)\n", connections);
    for (const auto& c : cases) {
        auto console = start_console(dir->path());
        if (!console) {
            fmt::print("{:<28} the console did not start: {}\n", c.name, console.error());
            continue;
        }
        std::vector<std::string> argv = c.argv;
        for (auto& a : argv)
            if (const auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, console->port);
        test_support::RunOptions options;
        options.time_limit = std::chrono::seconds(600);
        const auto began = std::chrono::steady_clock::now();
        auto r = test_support::run_program(argv, options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::string seen = r ? r->out : r.error();
        if (const auto at = seen.find("flood: "); at != std::string::npos)
            seen = seen.substr(at + 7, seen.find('\n', at) - at - 7);
        else if (const auto req = seen.find("requests: "); req != std::string::npos)
            seen = seen.substr(req, seen.find('\n', req) - req);
        if (r && !r->exited_zero()) seen += " (" + r->describe() + ")";
        const long peak = peak_rss_kib(console->pid);
        fmt::print("{:<28} peak RSS {:>8} KiB ({:.0f} MiB)  {:.1f} s  {}\n", c.name, peak, peak / 1024.0, seconds,
                   seen);
        test_support::stop_program(console->pid);
    }
    return 0;
}
