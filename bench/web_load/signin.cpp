// The console's TLS and sign-in costs, with the real `corvane-web serve` and
// the identity `init-tls` made, inside a network namespace of its own on
// 10.99.0.2 (root; nothing leaves the namespace). h2load drives:
//   /healthz over TLS h2 and TLS HTTP/1.1 with a new connection per request
//   (handshakes/s) and with kept connections;
//   GET /login, a new session per request: requests/s, p99, and the console's
//   RSS after 10,000 and after 20,000 sessions (the store holds at most
//   10,000, so the second figure should not grow with the first);
// and last, password verifications per second through the bounded verifier
// (in this process, with the hash `init-admin` stored).
//   web_signin_bench [SCALE=1.0]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/web_load/h2load.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "web/core/auth.hpp"
#include "web/tests/browser/signin_console.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr std::string_view password = "bench secret for the verifier";

using Figures = bench::H2loadFigures;

Figures h2load(const corvane::test_support::Netns& ns, const std::vector<std::string>& args,
               const std::filesystem::path& log) {
    return bench::run_h2load(args, log, {"ip", "netns", "exec", ns.name()});
}

long rss_kib(pid_t pid, std::string_view field = "VmRSS:") {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    return 0;
}

pid_t console = 0;

// One line per case, with the console's resident memory after it.
void print(std::string_view name, const Figures& f, std::string_view unit = "req/s") {
    fmt::print("{:<44} {:>9.0f} {}  p50 {:7.2f} ms  p99 {:7.2f} ms  RSS {} KiB{}\n", name, f.rps, unit, f.p50_ms,
               f.p99_ms, rss_kib(console), f.failure.empty() ? "" : "  FAILED: " + f.failure);
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
    if (auto why = corvane::test_support::missing_namespace_privilege()) {
        fmt::print(stderr, "needs a network namespace: {}\n", *why);
        return 1;
    }
    if (!corvane::test_support::program_installed("h2load")) {
        fmt::print(stderr, "h2load is not installed\n");
        return 1;
    }
    auto started = web::test_support::SigninConsole::start("wsb", password);
    if (!started) {
        fmt::print(stderr, "set-up failed: {}\n", started.error());
        return 1;
    }
    const auto& ns = (*started)->ns();
    const auto auth_file = (*started)->auth_file();
    const std::string base = (*started)->base_url();
    console = (*started)->console_pid();
    fmt::print("console RSS at start: {} KiB\n", rss_kib(console));
    const auto n = [&](int count) { return std::max(50, static_cast<int>(count * scale)); };
    const auto log = (*started)->dir() / "h2load.log";
    fmt::print("corvane-web serve on {} ({} cores); scale {}\n", base, std::thread::hardware_concurrency(), scale);

    // A new connection per request: rounds in which every client makes one
    // request, so each answer costs a full handshake.
    for (const bool h1 : {false, true}) {
        const int per_round = std::min(n(500), 500);
        const int rounds = std::max(1, n(4000) / per_round);
        int done = 0;
        std::string failure;
        std::vector<double> p50s, p99s;
        const auto start = Clock::now();
        for (int i = 0; i < rounds && failure.empty(); ++i) {
            std::vector<std::string> args = {"-n", std::to_string(per_round), "-c", std::to_string(per_round), "-m",
                                             "1"};
            if (h1) args.push_back("--h1");
            args.push_back(base + "/healthz");
            const auto f = h2load(ns, args, log);
            failure = f.failure;
            done += f.requests;
            p50s.push_back(f.p50_ms);
            p99s.push_back(f.p99_ms);
        }
        Figures all;
        all.rps = done / std::chrono::duration<double>(Clock::now() - start).count();
        all.failure = failure;
        // The rounds' median latencies.
        std::sort(p50s.begin(), p50s.end());
        std::sort(p99s.begin(), p99s.end());
        all.p50_ms = p50s.empty() ? 0 : p50s[p50s.size() / 2];
        all.p99_ms = p99s.empty() ? 0 : p99s[p99s.size() / 2];
        print(fmt::format("/healthz TLS {} new connection each", h1 ? "HTTP/1.1" : "h2"), all, "handshakes/s");
    }
    // Kept connections.
    print("/healthz TLS h2 kept (32 clients x 16 streams)",
          h2load(ns, {"-n", std::to_string(n(200000)), "-c", "32", "-m", "16", base + "/healthz"}, log));
    print("/healthz TLS HTTP/1.1 kept (32 clients)",
          h2load(ns, {"-n", std::to_string(n(100000)), "--h1", "-c", "32", "-m", "1", base + "/healthz"}, log));

    // The sign-in page: h2load sends no cookie, so every answer opens a session.
    const long rss_before = rss_kib(console);
    const int sessions = n(10000);
    const auto first = h2load(ns, {"-n", std::to_string(sessions), "-c", "32", "-m", "4", base + "/login"}, log);
    print(fmt::format("GET /login, a session each (first {})", sessions), first);
    const long rss_at_cap = rss_kib(console);
    const auto second = h2load(ns, {"-n", std::to_string(sessions), "-c", "32", "-m", "4", base + "/login"}, log);
    print(fmt::format("GET /login, a session each (next {})", sessions), second);
    const long rss_past_cap = rss_kib(console);
    fmt::print("console RSS: {} KiB before, {} KiB after {} sessions, {} KiB after {} (peak {} KiB)\n", rss_before,
               rss_at_cap, sessions, rss_past_cap, 2 * sessions, rss_kib(console, "VmHWM:"));

    // Verifications through the bounded verifier, with the stored hash,
    // once the console has ended.
    auto backend = web::auth::Backend::load(auth_file);
    started->reset();
    if (!backend) {
        fmt::print(stderr, "{}\n", backend.error());
        return 1;
    }
    const int jobs = std::max(8, n(64));
    std::mutex mutex;
    std::condition_variable finished;
    int left = jobs;
    int matched = 0;
    const auto start = Clock::now();
    {
        web::auth::Verifier verifier;
        for (int i = 0; i < jobs; ++i) {
            auto job = backend->verification_job({backend->username(), std::string(password)});
            job.done = [&](web::auth::Verification v) {
                std::lock_guard lock(mutex);
                matched += v == web::auth::Verification::match;
                if (--left == 0) finished.notify_one();
            };
            verifier.submit(std::move(job));
        }
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return left == 0; });
        fmt::print(
            "password verifications: {} in {:.2f} s, {:.1f}/s on {} verifier threads (peak {} at once), {} "
            "matched\n",
            jobs, std::chrono::duration<double>(Clock::now() - start).count(),
            jobs / std::chrono::duration<double>(Clock::now() - start).count(),
            web::auth::Verifier::default_concurrency, verifier.peak_running(), matched);
    }
    return 0;
}
