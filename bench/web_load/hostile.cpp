// The console under hostile clients: the real `corvane-web serve` beside the
// fake daemon (web/tests/browser/console_harness), a fresh one per flood,
// and web/http/tests/hostile.py's floods. Prints, per flood, the share of a
// normal client's requests answered while it ran (GET /healthz and a
// signed-in page on new connections, where the flood has one), the
// console's RSS at rest before it, its peak (VmHWM), and its RSS 3 s after
// the flood's connections closed, with what the flood saw:
//   ordinary: CONNECTIONS h2c connections of /healthz through h2load;
//   header flood: 100 streams a connection, each with 100 fields of 4,000
//     bytes (a few bytes each on the wire through HPACK's table);
//   stall flood: window 0 and 100 streams a connection with 15 KB heads,
//     of /healthz (a compiled-in answer) and of /login (a rendered one);
//   stall-light flood: the same with ordinary heads;
//   each of these three as one host spreads it over its addresses, as the
//     console counts its clients (web/http/clients.hpp), in a namespace of
//     their own (root): from one address (the control) and from 256 IPv4
//     addresses, each a client of its own, beside another (127.0.0.2); from
//     256 addresses of one /64, and from 4 in each of 64 /64s of one /48,
//     each beside a neighbour in the flood's first /64 and a client of
//     another /48. Each normal client makes 20 tries (GET /healthz on new
//     connections) while the flood holds its connections;
//   and the cases of web/http/tests/hostile_test.cpp's table that hold the
//     console while a normal client tries (their counts are the table's):
//     endless heads, trickled windows, unread pipelines, trickled bodies,
//     unread long-target redirects, unread signed-in pages, the HTTP/2 heads
//     and bodies queued behind stalled answers, 150 16 MB uploads with a bad
//     token; as root, in a namespace of its own, endless heads and unread
//     pipelines over TLS, half-done handshakes, ffdhe-only hellos kept in
//     flight and in one burst against a console on one and two cores (with the
//     console's CPU seconds per attacker CPU second), the IPv6 /64 floods
//     of the sign-in page and the throttle, and the floods the table holds
//     beside a normal client's tries (HEADs, resets across connections,
//     GETs closed at once; the console on two cores, the clients on the
//     others), weighed: the normal client's tries alternate between the
//     flood paused (the control) and running, in rounds, and the ratio of
//     its medians is printed beside them; a returning client's handshakes
//     beside replayed hellos from fresh addresses of 1,000 /48s, weighed
//     against the same flood from one /48 (the console on one core); and
//     in a namespace of small TCP
//     buffers, the legitimate users on slow links (the 1.5 MB page at
//     24 KB/s, /healthz beside it on one HTTP/2 connection, two at once, 32
//     users at 200 KB/s, a download beside 400 empty connections a second
//     under a descriptor limit of 300), whose outcome is theirs.
//   web_hostile_bench [CONNECTIONS=1024]
// CORVANE_HOSTILE_CASE=NAME[,NAME...] runs only the cases of those names in
// hostile.py (or the floods of those kinds).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "web/core/sessions.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/topology/tests/topology_fixture.hpp"

namespace {

using namespace corvane;
using web::test_support::ConsoleHarness;
using web::test_support::ConsoleListen;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), 0 when unreadable.
long status_kib(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return 0;
}

std::string mib(long kib) { return fmt::format("{:.0f} MiB", kib / 1024.0); }

// The process's user and system time so far (/proc/PID/stat), in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The value of "key: value" in the driver's output, or nothing.
std::optional<std::string> line_of(const std::string& out, std::string_view key) {
    const auto prefix = fmt::format("{}: ", key);
    const auto at = out.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + prefix.size();
    return out.substr(start, out.find('\n', start) - start);
}

const std::string scans_script =
    R"([{"command": "scan_page", "ok": {"kind": "scan_page", "value": {"scans": [], "next_before_id": null}}}])";

struct Case {
    std::string name;
    std::vector<std::string> argv;  // "{port}" stands for the console's port
    std::string script = scans_script;
    ConsoleListen listen{};
    // The clients run on the CPUs the console does not (as in the test).
    bool clients_apart = false;
};

// The CPUs of this process the console is not pinned to ("2,3,..."), or none.
std::optional<std::string> cpus_past(const std::vector<int>& console) {
    cpu_set_t ours;
    CPU_ZERO(&ours);
    if (::sched_getaffinity(0, sizeof ours, &ours) != 0) return std::nullopt;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &ours) && std::ranges::find(console, cpu) == console.end()) cpus.push_back(cpu);
    if (cpus.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(cpus, ","));
}

void run_case(const Case& c) {
    if (const char* only = std::getenv("CORVANE_HOSTILE_CASE"); only && *only) {
        std::vector<std::string> names;
        for (std::string_view rest = only; !rest.empty();) {
            const auto comma = rest.find(',');
            names.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        if (std::ranges::none_of(names,
                                 [&](const std::string& n) { return std::ranges::find(c.argv, n) != c.argv.end(); }))
            return;
    }
    auto console = ConsoleHarness::start(c.script, c.listen);
    if (!console) {
        fmt::print("{:<34} the console did not start: {}\n", c.name, console.error());
        return;
    }
    const auto port = console->base_url().substr(console->base_url().rfind(':') + 1);
    std::vector<std::string> argv = c.argv;
    for (auto& a : argv)
        if (const auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, port);
    if (c.clients_apart && c.listen.cores)
        if (auto others = cpus_past(console->cpus())) argv.insert(argv.begin(), {"taskset", "--cpu-list", *others});
    const long rest = status_kib(console->pid(), "VmRSS");
    const double cpu_before = cpu_seconds(console->pid());
    test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(600);
    const auto began = std::chrono::steady_clock::now();
    auto r = test_support::run_program(argv, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const long peak = status_kib(console->pid(), "VmHWM");
    const double console_cpu = cpu_seconds(console->pid()) - cpu_before;
    // The flood's connections are closed; what the console still holds of
    // them shows a little later.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = status_kib(console->pid(), "VmRSS");
    std::string seen = r ? r->out : r.error();
    if (auto hostile = line_of(seen, "hostile"))
        seen = *hostile;
    else if (auto flood = line_of(seen, "flood"))
        seen = *flood;
    else if (const auto req = seen.find("requests: "); req != std::string::npos)
        seen = seen.substr(req, seen.find('\n', req) - req);
    if (r && !r->exited_zero()) seen += " (" + r->describe() + ")";
    const std::string normal = r ? line_of(r->out, "normal").value_or("-") : "-";
    fmt::print("{:<34} rest {:>7}  peak {:>8}  after {:>8}  {:>5.1f} s  normal {}  | {}\n", c.name, mib(rest),
               mib(peak), mib(after), seconds, normal, seen);
    if (r)
        if (auto figure = line_of(r->out, "figure"); figure && *figure != seen) fmt::print("{:<34} {}\n", "", *figure);
    // A weighed case: its times beside the flood against its control.
    if (r)
        if (auto weighed = line_of(r->out, "weighed")) fmt::print("{:<34} {}\n", "", *weighed);
    // The attacker reports its own CPU time (its /proc/self/stat) over the attack.
    if (r)
        if (auto attacker = line_of(r->out, "attacker cpu"); attacker && std::atof(attacker->c_str()) > 0)
            fmt::print("{:<34} console CPU {:.1f} s, attacker CPU {} s: {:.1f} console seconds per attacker second\n",
                       "", console_cpu, *attacker, console_cpu / std::atof(attacker->c_str()));
    std::fflush(stdout);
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
    const std::string driver = test_support::source_dir() + "/web/http/tests/hostile.py";
    const std::string n = std::to_string(connections);
    auto table_case = [&](std::string name, std::string hostile, const ConsoleListen& listen = {},
                          std::string script = scans_script) {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         driver,
                                         "{port}",
                                         std::move(hostile),
                                         std::string(ConsoleHarness::username),
                                         std::string(ConsoleHarness::password),
                                         std::to_string(web::sessions::max_stored_sessions),
                                         "--host",
                                         listen.host};
        if (listen.tls) args.push_back("--tls");
        return Case{std::move(name), std::move(args), std::move(script), listen};
    };

    std::vector<Case> cases;
    if (test_support::program_installed("h2load"))
        cases.push_back({"ordinary (h2load /healthz)",
                         {"h2load", "-n", std::to_string(connections * 10), "-c", n, "-m", "1",
                          "http://127.0.0.1:{port}/healthz"}});
    cases.push_back(table_case("endless heads (1,100)", "endless-heads"));
    cases.push_back(table_case("trickled windows (1,030)", "trickled-windows"));
    cases.push_back(table_case("unread pipelines (1,030)", "slow-pipelines"));
    cases.push_back(table_case("trickled bodies (1,030)", "trickled-bodies"));
    cases.push_back(table_case("unread long redirects (1,000)", "long-redirects"));
    cases.push_back(
        table_case("unread 1 MB pages (40 x 16)", "unread-pages", {}, web::test_support::large_scans_script()));
    cases.push_back(table_case("HTTP/2 heads and bodies (1,024)", "heads-and-bodies"));
    cases.push_back(table_case("16 MB uploads, bad token (150)", "bad-token-uploads"));

    fmt::print("{} connections for h2load and the floods of many addresses; RSS per case (a fresh console each)\n",
               connections);
    for (const auto& c : cases) run_case(c);

    // TLS on a private address, clients from a /64 and slow links need
    // namespaces: each set of cases runs in one made for it.
    auto in_namespace = [](std::string_view what, std::string_view suffix, const std::string& set_up,
                           const std::function<std::vector<Case>()>& make) {
        if (auto why = test_support::missing_namespace_privilege()) {
            fmt::print("{} skipped: {}\n", what, *why);
            return;
        }
        auto ns = test_support::Netns::create(suffix);
        if (!ns) {
            fmt::print("{} skipped: {}\n", what, ns.error());
            return;
        }
        if (auto made = ns->sh(set_up); !made) {
            fmt::print("{} skipped: {}\n", what, made.error());
            return;
        }
        test_support::NetnsScope inside(ns->name());
        if (!inside.ok()) {
            fmt::print("{} skipped: {}\n", what, inside.error());
            return;
        }
        for (const auto& c : make()) run_case(c);
    };
    in_namespace("TLS and IPv6 floods", "hostile-bench",
                 "ip addr add 10.51.0.1/32 dev lo && sysctl -qw net.ipv6.conf.all.disable_ipv6=0 "
                 "net.ipv6.conf.default.disable_ipv6=0 net.ipv6.conf.lo.disable_ipv6=0 && "
                 "ip -6 route add local 2001:db8:51::/64 dev lo && "
                 "ip -6 route add local 2001:db8:52::/64 dev lo && "
                 "ip -6 route add local 2001:db8:60::/48 dev lo && ip -6 route add local 2001:db8:400::/38 dev lo && "
                 "ip -6 addr add fd51::1/128 dev lo nodad",
                 [&] {
                     const ConsoleListen tls{"10.51.0.1", true};
                     // The key-exchange cases against a console on one core
                     // (hellos in flight) and two (the burst), as in the test.
                     const ConsoleListen tls_one_core{"10.51.0.1", true, std::nullopt, 1};
                     const ConsoleListen tls_two_cores{"10.51.0.1", true, std::nullopt, 2};
                     const ConsoleListen v6{"::1", false};
                     // The table's floods beside a normal client, weighed.
                     const web::topology_fixture::LargeSite site;
                     auto steps = web::topology_fixture::load_steps(site.devices, site.graph);
                     steps.emplace_back(scans_script.substr(1, scans_script.size() - 2));
                     const auto topology_and_scans = web::topology_fixture::script(steps);
                     auto weighed = [&](std::string name, std::string hostile) {
                         auto c = table_case(std::move(name), std::move(hostile), tls_two_cores, topology_and_scans);
                         c.argv.push_back("--weigh");
                         c.clients_apart = true;
                         return c;
                     };
                     // A returning client's handshakes beside replayed hellos
                     // from 1,000 /48s against the same from one /48.
                     auto returning = table_case("hellos from 1,000 /48s, weighed", "hellos-from-fresh-48s",
                                                 {"fd51::1", true, std::nullopt, 1});
                     returning.argv.push_back("--weigh");
                     returning.clients_apart = true;
                     return std::vector<Case>{
                         returning,
                         weighed("HEAD flood, weighed", "head-flood"),
                         weighed("resets across conns., weighed", "resets-across-connections"),
                         weighed("GETs closed at once, weighed", "get-and-close"),
                         table_case("endless heads over TLS (1,100)", "endless-heads", tls),
                         table_case("unread pipelines over TLS (1,030)", "slow-pipelines", tls),
                         table_case("half-done TLS handshakes (1,100)", "half-handshakes", tls),
                         table_case("ffdhe hellos in flight (64)", "ffdhe-in-flight", tls_one_core),
                         table_case("ffdhe hellos in a burst (1,000)", "ffdhe-burst", tls_two_cores),
                         table_case("one /64's sign-in pages (10,050)", "v6-session-flood", v6),
                         table_case("one /64's throttle fill (1,035)", "v6-throttle-fill", v6)};
                 });
    // One host's floods from many addresses: in 127.0.0.0/8 (every IPv4
    // address its own client), in 2001:db8:60::/48 (a /64 or a /48 one
    // client at that level), beside normal clients of their own addresses;
    // first from one address, the control.
    in_namespace("Floods from many addresses", "floods-bench",
                 "sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0 "
                 "net.ipv6.conf.lo.disable_ipv6=0 && ip -6 route add local 2001:db8:51::/64 dev lo && "
                 "ip -6 route add local 2001:db8:60::/48 dev lo",
                 [&] {
                     struct Placement {
                         std::string name;
                         ConsoleListen listen;
                         std::vector<std::string> flood;   // its connections' addresses, in turn
                         std::vector<std::string> beside;  // a normal client from each
                     };
                     constexpr int addresses = 256;
                     // The control: the same flood from one address.
                     const Placement one{"one address", {}, {"127.0.0.3"}, {"127.0.0.2"}};
                     Placement v4{"256 IPv4 addrs", {}, {}, {"127.0.0.2"}};
                     // The neighbour shares only the /64's part with the
                     // flood; the other /48 is a client of its own.
                     const std::vector<std::string> v6_beside = {"2001:db8:60:100::2", "2001:db8:51::2"};
                     Placement net{"256 addrs of a /64", {"::1", false}, {}, v6_beside};
                     Placement site{"64 /64s of a /48", {"::1", false}, {}, v6_beside};
                     for (int i = 0; i < addresses; ++i) {
                         v4.flood.push_back(fmt::format("127.1.{}.{}", i / 128, 1 + i % 128));
                         net.flood.push_back(fmt::format("2001:db8:60:100::{:x}", 0x100 + i));
                         site.flood.push_back(fmt::format("2001:db8:60:{:x}::{:x}", 0x100 + i % 64, 0x100 + i / 64));
                     }
                     std::vector<Case> floods;
                     for (const auto& where : {one, v4, net, site}) {
                         auto flood = [&](std::string name, std::vector<std::string> args) {
                             std::vector<std::string> argv = {"/usr/bin/python3", driver, "{port}", "flood"};
                             argv.insert(argv.end(), args.begin(), args.end());
                             argv.insert(argv.end(), {"--host", where.listen.host, "--from",
                                                      fmt::format("{}", fmt::join(where.flood, ",")), "--beside",
                                                      fmt::format("{}", fmt::join(where.beside, ","))});
                             floods.push_back(Case{fmt::format("{}, {}", name, where.name), std::move(argv),
                                                   scans_script, where.listen});
                         };
                         flood("header flood", {"headers", n});
                         for (const auto* kind : {"stall", "stall-light"})
                             for (const auto* path : {"/healthz", "/login"})
                                 flood(fmt::format("{} {}", kind, path), {kind, n, path});
                     }
                     return floods;
                 });
    // Small TCP buffers and an Ethernet MTU: a client reading at a fixed
    // rate looks slow to the console as on a real link.
    in_namespace("Users on slow links", "slow-link-bench",
                 "ip link set lo mtu 1500 && "
                 "sysctl -qw net.ipv4.tcp_wmem='4096 16384 32768' net.ipv4.tcp_rmem='4096 16384 32768'",
                 [&] {
                     const auto page = web::test_support::large_scans_script(6);
                     const ConsoleListen table_of_172{"127.0.0.1", false, 300};
                     return std::vector<Case>{
                         table_case("1.5 MB page at 24 KB/s", "slow-page", {}, page),
                         table_case("/healthz beside it (HTTP/2)", "small-behind-page", {}, page),
                         table_case("two pages on one HTTP/2 conn.", "two-pages", {}, page),
                         table_case("32 users at 200 KB/s", "many-users", {}, page),
                         table_case("download beside empty flood", "download-beside-empty-flood", table_of_172, page)};
                 });
    return 0;
}
