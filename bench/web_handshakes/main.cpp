// What one client's TLS handshakes cost the console, and what a normal
// client's signed-in page takes beside them, against the real
// `corvane-web serve` on one core (TLS, in a namespace of its own, root
// only). web/http/tests/hostile.py's handshake-cost case runs, interleaved
// in rounds, a normal client's tries alone (the control), beside one
// address replaying a recorded ClientHello and resetting each connection as
// the console answers it (400 in flight), and beside one address finishing
// whole handshakes (8 threads: a client that pays for its own). For each it
// prints the console's CPU per the attacker's, the console's share of its
// core, the attacker's handshakes answered a second and the page's median.
//   web_handshakes_bench
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "web/core/sessions.hpp"
#include "web/tests/browser/console_harness.hpp"

using namespace corvane;

int main() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 16384));
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (auto why = test_support::missing_namespace_privilege()) {
        fmt::print("skipped: {}\n", *why);
        return 0;
    }
    auto ns = test_support::Netns::create("handshakes-bench");
    if (!ns) {
        fmt::print("skipped: {}\n", ns.error());
        return 1;
    }
    if (auto made = ns->sh("ip addr add 10.51.0.1/32 dev lo"); !made) {
        fmt::print("skipped: {}\n", made.error());
        return 1;
    }
    test_support::NetnsScope inside(ns->name());
    if (!inside.ok()) {
        fmt::print("skipped: {}\n", inside.error());
        return 1;
    }
    const web::test_support::ConsoleListen listen{"10.51.0.1", true, std::nullopt, 1};
    const std::string scans =
        R"([{"command": "scan_page", "ok": {"kind": "scan_page", "value": {"scans": [], "next_before_id": null}}}])";
    auto console = web::test_support::ConsoleHarness::start(scans, listen);
    if (!console) {
        fmt::print("the console did not start: {}\n", console.error());
        return 1;
    }
    const auto port = console->base_url().substr(console->base_url().rfind(':') + 1);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     test_support::source_dir() + "/web/http/tests/hostile.py",
                                     port,
                                     "handshake-cost",
                                     std::string(web::test_support::ConsoleHarness::username),
                                     std::string(web::test_support::ConsoleHarness::password),
                                     std::to_string(web::sessions::max_stored_sessions),
                                     "--host",
                                     listen.host,
                                     "--tls",
                                     "--console-pid",
                                     std::to_string(console->pid())};
    // The clients on the CPUs the console does not have.
    cpu_set_t ours;
    CPU_ZERO(&ours);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof ours, &ours) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &ours)) cpus.push_back(cpu);
    if (cpus.size() > 1)
        argv.insert(argv.begin(),
                    {"taskset", "--cpu-list", fmt::format("{}", fmt::join(cpus.begin() + 1, cpus.end(), ","))});
    test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(600);
    auto r = test_support::run_program(argv, options);
    if (!r) {
        fmt::print("the driver did not run: {}\n", r.error());
        return 1;
    }
    fmt::print("console on one core; per condition, over the normal client's tries (rounds interleaved):\n");
    for (auto at = r->out.find("figure: "); at != std::string::npos; at = r->out.find("figure: ", at)) {
        at += 8;
        fmt::print("  {}\n", r->out.substr(at, r->out.find('\n', at) - at));
    }
    if (!r->exited_zero()) fmt::print("the driver failed: {}\n{}\n", r->describe(), r->err);
    return r->exited_zero() ? 0 : 1;
}
