// Control socket round trips: 32 client threads against a server in a child
// process, first with a small answer, then with a 4 MiB one. Prints requests
// per second, latency percentiles, failed requests and the server's peak RSS.
//
// usage: control_roundtrip_bench [SECONDS_PER_PHASE]   (10 by default)

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "libs/control/client.hpp"
#include "libs/control/server.hpp"

namespace {

using namespace corvane::control;
using Clock = std::chrono::steady_clock;

// The program forks a server process, waits until it reports itself ready, and runs two timed
// phases against it over one socket. In a phase each thread repeats one request until a common end
// time; the request's limit picks the answer, 1 for the large one and 0 for the small. The fork
// comes before the client threads exist, and the server is stopped after both phases, so its peak
// memory covers both.
constexpr int clients = 32;
// With about 80 bytes of framing the large answer comes to 4194128 bytes, just under the 4194304
// of 4 MiB.
constexpr std::size_t large_body = 4 * 1024 * 1024 - 256;

std::atomic<bool> stop_flag{false};

class BenchHandler final : public ControlHandler {
public:
    Response execute(const Request& request, const PeerCredentials&) override {
        const auto* list = std::get_if<command::MibBundleList>(&request.command);
        if (list && list->limit == 1) return Response::ok(MutationResult{"large", large_, std::nullopt});
        return Response::ok(MutationResult{"small", "ok", std::nullopt});
    }

private:
    std::string large_ = std::string(large_body, 'x');
};

// The ready byte is written only after bind has succeeded, so the parent's clients find the
// socket. _Exit skips the exit handlers and static destructors that the child inherited from the
// parent.
[[noreturn]] void run_server(const std::filesystem::path& socket, int ready_fd) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { stop_flag = true; };
    ::sigaction(SIGTERM, &sa, nullptr);
    auto server = ControlServer::bind(socket);
    if (!server) {
        fmt::print(stderr, "{}\n", server.error().message());
        std::_Exit(1);
    }
    (void)::write(ready_fd, "r", 1);
    ::close(ready_fd);
    auto served = std::move(*server).serve(std::make_shared<BenchHandler>(), stop_flag);
    std::_Exit(served ? 0 : 1);
}

struct Phase {
    std::vector<double> latencies_ms;
    std::map<std::string, std::size_t> failures;
    double seconds = 0;
};

Phase run_phase(const std::filesystem::path& socket, std::uint32_t which, std::chrono::seconds length) {
    Phase phase;
    std::mutex m;
    const auto start = Clock::now();
    const auto end = start + length;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&] {
            ControlClient client(socket);
            const Request request{protocol_version, command::MibBundleList{which}};
            std::vector<double> mine;
            std::map<std::string, std::size_t> failed;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                auto r = client.request(request);
                // Only answers with data add a latency; a protocol error is counted under its
                // code, a failed request under its error message.
                if (r && r->data())
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                else
                    ++failed[r ? r->protocol_error()->code : r.error().message()];
            }
            std::lock_guard lock(m);
            phase.latencies_ms.insert(phase.latencies_ms.end(), mine.begin(), mine.end());
            for (const auto& [k, n] : failed) phase.failures[k] += n;
        });
    for (auto& t : threads) t.join();
    // The time is taken after the join because a request begun just before the end may finish
    // after it; the rate then rests on the time really used.
    phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return phase;
}

void report(std::string_view name, Phase& p) {
    std::sort(p.latencies_ms.begin(), p.latencies_ms.end());
    auto pct = [&](double q) {
        if (p.latencies_ms.empty()) return 0.0;
        // The latencies must already be sorted. With 1000 of them, 0.99 picks index 990; the
        // minimum keeps the index in range for a quantile of 1.
        return p.latencies_ms[std::min(p.latencies_ms.size() - 1, static_cast<std::size_t>(q * p.latencies_ms.size()))];
    };
    std::size_t failed = 0;
    for (const auto& [k, n] : p.failures) failed += n;
    fmt::print(
        "{:<6} answers: {:>9} in {:.1f} s = {:>9.0f} requests/s   p50 {:>8.3f} ms   p99 {:>8.3f} ms   failed {}\n",
        name, p.latencies_ms.size(), p.seconds, p.latencies_ms.size() / p.seconds, pct(0.50), pct(0.99), failed);
    for (const auto& [k, n] : p.failures) fmt::print("         {} x {}\n", n, k);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 10);
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const std::filesystem::path dir = pattern;
    const auto socket = dir / "control.sock";

    int ready[2];
    if (::pipe(ready) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        run_server(socket, ready[1]);
    }
    ::close(ready[1]);
    char c = 0;
    // If the child exits before it is ready, its end of the pipe closes and read returns 0 instead
    // of 1. This works only because the parent has closed its own write end.
    if (::read(ready[0], &c, 1) != 1) {
        fmt::print(stderr, "server did not start\n");
        return 1;
    }
    ::close(ready[0]);

    fmt::print("{} client threads, {} s per phase, answer bodies of ~{} bytes and {} bytes\n", clients, length.count(),
               80, large_body + 80);
    Phase small = run_phase(socket, 0, length);
    report("small", small);
    Phase large = run_phase(socket, 1, length);
    report("4 MiB", large);

    ::kill(child, SIGTERM);
    int status = 0;
    // wait4 reports usage for the child alone, so the client threads' memory is not in it; Linux
    // gives ru_maxrss in KiB, hence the division by 1024.
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    fmt::print("server peak RSS: {:.1f} MiB (exit status {})\n", usage.ru_maxrss / 1024.0,
               WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::filesystem::remove_all(dir);
    return 0;
}
