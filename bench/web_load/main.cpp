// The console under load. One process holds the control server, the service
// over the 65,536-device store and a scheduler draining the command channel;
// two child processes of this program run the console's engine and chain
// (plain HTTP and TLS) with the public routes plus "/bench/devices", which
// renders a 100-device device_page from the daemon. h2load drives /healthz
// and the device page over h2c, TLS h2, HTTP/1.1 and TLS HTTP/1.1. Prints
// requests/s and p50/p99 (from h2load's log) per case, the console's peak
// RSS with 1,024 connections open (over TLS from 32 addresses, as root, in a
// namespace), and one summary line last.
// The topology cases add a 1,000-edge forwarding graph to the store (two
// switches, 500 attached devices each, projected by the store's own
// rebuild) and drive "/topology" and "/topology/print" through bench routes
// without sign-in; they print the largest page and where one load's time
// goes (daemon requests, layout, view model, rendering).
// Signed in (a cookie from "/bench/sign-in"), the monitoring pages "/",
// "/events", "/scans" and "/inventory.csv" with a tag matching 1,000
// devices, with 1 and 32 clients: requests/s, p50/p99 and the 408 count.
// Signed in too, the device page for random ids (h2c and TLS HTTP/1.1), the
// LLDP evidence page and the inspector JSON: the same figures.
// Signed in, "/admin/storage", "/admin/mibs" and "/admin/notifications" with
// 1 and 32 clients: requests/s, p50/p99 and the non-200 count.
// With CPU lists the console runs on the first and h2load (one thread per
// CPU) on the second, so that the two do not take turns on the same cores.
// "healthz" after them runs the /healthz cases alone, without the store or
// the daemon. Each /healthz case prints the console's CPU time a request
// beside its rate: on a busy machine the steadier of the two.
//   web_load_bench [SCALE=1.0] [CONSOLE_CPUS LOAD_CPUS [healthz]]   e.g. 1 0-3 4,5
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/seed/device_store.hpp"
#include "bench/seed/in_process_daemon.hpp"
#include "bench/web_load/h2load.hpp"
#include "libs/control/client.hpp"
#include "libs/control/service.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/topology.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls.hpp"
#include "web/tests/engine_support.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/http/blocking.hpp"
#include "web/http/server.hpp"
#include "web/pages/formatting.hpp"
#include "web/topology/layout.hpp"
#include "web/topology/topology_page.hpp"

namespace {

using namespace corvane;
using namespace corvane::web;

// ---------------------------------------------------------------- child: the console

int serve_child(const std::string& kind, const std::string& port_file, const std::string& socket,
                const std::string& cert, const std::string& key, const std::string& host) {
    http::Runtime runtime;
    Router router = authenticated_routes();
    router.add("GET", "/bench/devices", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
        auto socket_path = c.state.socket;
        auto executor = co_await asio::this_coro::executor;
        // The job is handed over outside the co_await expression: g++ 12
        // mishandles a closure temporary with non-trivial captures there.
        auto pending = http::run_blocking(c.blocking, executor, [socket_path] {
            control::ControlClient client(socket_path, std::chrono::seconds(2));
            return control_client::device_page(client, records::DeviceListFilter{}, std::nullopt, 100);
        });
        auto page = co_await std::move(pending);
        if (!page || !*page) co_return http::text_response(503, "device page failed");
        std::string html = "<!doctype html><html lang=\"en\"><body><ul>";
        for (const auto& d : (*page)->devices)
            html += fmt::format("<li>{} {}</li>", d.display_name.value_or("-"), d.mac_address);
        html += "</ul></body></html>";
        http::Response r(200);
        r.add_header("content-type", "text/html; charset=utf-8");
        r.set_body(std::move(html));
        co_return r;
    });
    // Topology: the page and the report as the signed-in routes serve them.
    router.add("GET", "/bench/topology", RouteGroup::open, topology_page::page);
    router.add("GET", "/bench/topology/print", RouteGroup::open, topology_page::print);
    // Monitoring pages: the load signs in once through this route.
    router.add("POST", "/bench/sign-in", RouteGroup::open, [](RequestContext& c) -> asio::awaitable<http::Response> {
        auto user = c.backend.user_by_id("admin");
        c.session.sign_in({user->id(), std::string(user->check_value())});
        co_return http::Response(204);
    });
    AppState state;
    state.socket = socket;
    state.login_throttle = std::make_shared<SharedLoginThrottle>();
    auto app = std::make_shared<Application>(state, auth::Backend(auth::StoredAdmin{"admin", "$argon2id$x"}),
                                             std::move(router), runtime.blocking());
    http::ServerOptions options;
    options.listen = {asio::ip::make_address(host), 0};
    if (kind == "tls") {
        auto context = http::load_tls_context(cert, key);
        if (!context) return 1;
        options.tls = *context;
    }
    auto server = http::Server::bind(runtime, options, [app](http::Request& r) { return app->handle(r); });
    if (!server) return 1;
    {
        std::ofstream out(port_file + ".tmp");
        out << (*server)->local_endpoint().port() << "\n";
    }
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    (*server)->serve();
    return 0;
}

// ---------------------------------------------------------------- parent: the load

// Devices 1 and 2 become switches joined by LLDP; devices 3..1002 are learned
// on them by BRIDGE-MIB, 500 each; the store's rebuild projects the graph.
std::expected<void, std::string> seed_forwarding_graph(const std::filesystem::path& db) {
    using namespace corvane::persistence::sqlite;
    auto store = SqliteStore::open_internal(db);
    if (!store) return std::unexpected(store.error().message());
    auto& c = store->connection();
    auto seed = [&]() -> StoreResult<void> {
        CORVANE_TRY(auto tx, Transaction::begin(c, TransactionMode::immediate));
        CORVANE_TRY_VOID(c.exec("UPDATE devices SET role = 'switch', display_name = 'switch-' || id WHERE id <= 2"));
        CORVANE_TRY(
            auto lldp,
            c.prepare("INSERT INTO lldp_neighbor_evidence (advertising_device_id, local_port_number, "
                      "local_port_subtype, local_port_value, local_interface_index, remote_chassis_subtype, "
                      "remote_chassis_value, remote_port_subtype, remote_port_value, remote_device_id, "
                      "source_reference, first_observed_ms, last_observed_ms, active, confidence) VALUES (?1, "
                      "48, 'interface_name', 'p48', 48, 'mac_address', ?2, 'interface_name', 'p47', ?3, 'l', 1, "
                      "2, 1, 'strong')"));
        for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{1, 2}, {2, 1}}) {
            CORVANE_TRY_VOID(lldp->bind(1, from));
            CORVANE_TRY_VOID(lldp->bind(2, fmt::format("02:00:00:00:00:{:02x}", to)));
            CORVANE_TRY_VOID(lldp->bind(3, to));
            CORVANE_TRY_VOID(lldp->run());
        }
        CORVANE_TRY(auto bridge,
                    c.prepare("INSERT INTO bridge_forwarding_evidence (advertising_device_id, endpoint_mac_address, "
                              "bridge_port, interface_index, remote_device_id, resolution_status, fdb_status, "
                              "source_reference, first_observed_ms, last_observed_ms, active, confidence) VALUES (?1, "
                              "?2, ?3, ?3, ?4, 'unresolved', 'learned', 'b', 1, 2, 1, 'strong')"));
        for (std::int64_t device = 3; device < 1003; ++device) {
            CORVANE_TRY_VOID(bridge->bind(1, std::int64_t{1 + device % 2}));
            CORVANE_TRY_VOID(bridge->bind(2, fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (device >> 16) & 255,
                                                         (device >> 8) & 255, device & 255)));
            CORVANE_TRY_VOID(bridge->bind(3, std::int64_t{1 + device % 46}));
            CORVANE_TRY_VOID(bridge->bind(4, device));
            CORVANE_TRY_VOID(bridge->run());
        }
        CORVANE_TRY_VOID(rebuild_topology_projection(c, 3));
        return tx.commit();
    };
    if (auto r = seed(); !r) return std::unexpected(r.error().message());
    return {};
}

using Figures = bench::H2loadFigures;

// taskset for h2load, and its thread count, when the CPUs are split.
std::vector<std::string> load_launcher;
int load_threads = 1;

Figures h2load(std::vector<std::string> args, const std::filesystem::path& log) {
    // h2load refuses more threads than clients.
    int threads = load_threads;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-c") threads = std::min(threads, std::atoi(args[i + 1].c_str()));
    if (threads > 1) args.insert(args.begin(), {"-t", std::to_string(threads)});
    return bench::run_h2load(args, log, load_launcher);
}

// How many CPUs a taskset list ("0-3,6") names.
int cpu_count(std::string_view list) {
    int count = 0;
    while (!list.empty()) {
        const auto item = list.substr(0, list.find(','));
        const auto dash = item.find('-');
        const int first = std::atoi(std::string(item.substr(0, dash)).c_str());
        const int last = dash == std::string_view::npos ? first : std::atoi(std::string(item.substr(dash + 1)).c_str());
        count += std::max(0, last - first + 1);
        list.remove_prefix(std::min(list.size(), item.size() + 1));
    }
    return count;
}

long peak_rss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// The CPU time a process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text;
    std::getline(in, text);
    // The fields after the command's closing parenthesis, from the state (3rd) on.
    std::istringstream fields(text.substr(std::min(text.size(), text.rfind(')') + 1)));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "serve")
        return serve_child(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : "",
                           argc > 7 ? argv[7] : "127.0.0.1");
    const double scale = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
    const bool healthz_only = argc > 4 && std::string_view(argv[4]) == "healthz";
    std::vector<std::string> console_launcher;
    if (argc > 3) {
        console_launcher = {"taskset", "-c", argv[2]};
        load_launcher = {"taskset", "-c", argv[3]};
        load_threads = std::max(1, cpu_count(argv[3]));
    }
    if (!corvane::test_support::program_installed("h2load")) {
        fmt::print(stderr, "h2load is not installed\n");
        return 1;
    }
    auto dir = corvane::test_support::TempDir::create("web-load");
    if (!dir) return 1;
    const auto db = dir->path() / "corvane.db";
    if (auto seeded = healthz_only ? std::expected<void, std::string>{} : bench::seed_device_store(db); !seeded) {
        fmt::print(stderr, "{}\n", seeded.error());
        return 1;
    }
    if (auto seeded = healthz_only ? std::expected<void, std::string>{} : seed_forwarding_graph(db); !seeded) {
        fmt::print(stderr, "forwarding graph: {}\n", seeded.error());
        return 1;
    }
    // Monitoring pages: a tag on 1,000 devices spread over the store, the
    // export's filter.
    if (!healthz_only) {
        auto store = persistence::sqlite::SqliteStore::open_internal(db);
        if (!store || !store->connection().exec("INSERT INTO device_tags (device_id, tag, created_at_ms) "
                                                "SELECT id, 'export-1000', 1 FROM devices WHERE id % 64 = 0 "
                                                "ORDER BY id LIMIT 1000")) {
            fmt::print(stderr, "cannot tag the export's devices\n");
            return 1;
        }
    }
    using namespace corvane::control;
    const auto socket = dir->path() / "control.sock";
    std::unique_ptr<bench::InProcessDaemon> daemon;
    if (!healthz_only) {
        auto started = bench::InProcessDaemon::start(
            {db, socket,
             ServicePaths{dir->path() / "backups", dir->path() / "mibs", dir->path() / "imports", dir->path() / "v"}, 0,
             0, [](const DaemonAction&) -> std::expected<DaemonActionResult, AppError> {
                 return DaemonActionResult{"noop", "nothing", std::nullopt, std::nullopt};
             }});
        if (!started) {
            fmt::print(stderr, "{}\n", started.error());
            return 1;
        }
        daemon = std::move(*started);
    }

    auto certs = corvane::test_support::make_test_certificates(dir->path(), "DNS:localhost");
    if (!certs) return 1;
    struct Child {
        pid_t pid = -1;
        unsigned short port = 0;
    };
    // The children are this program in its serving mode.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    // `inside`: the command that runs it in a namespace.
    auto start = [&](const std::string& kind, const std::vector<std::string>& inside = {},
                     const std::string& host = "127.0.0.1") {
        Child child;
        const auto port_file = dir->path() / fmt::format("port-{}-{}", kind, host);
        std::vector<std::string> command = inside;
        command.insert(command.end(), console_launcher.begin(), console_launcher.end());
        command.insert(command.end(), {self, "serve", kind, port_file.string(), socket.string(), certs->server_cert,
                                       certs->server_key, host});
        child.pid = corvane::test_support::start_program(command);
        for (int i = 0; i < 400 && child.port == 0; ++i) {
            if (auto text = corvane::test_support::read_file(port_file))
                child.port = static_cast<unsigned short>(std::atoi(text->c_str()));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return child;
    };
    const Child plain = start("plain");
    const Child tls = start("tls");
    if (plain.port == 0 || tls.port == 0) {
        fmt::print(stderr, "the console did not start\n");
        return 1;
    }

    struct Case {
        std::string name;
        std::string url;
        bool h1;
        int requests;
        int clients;
        int streams;
    };
    const auto n = [&](int base) { return std::to_string(std::max(100, static_cast<int>(base * scale))); };
    const std::string http = fmt::format("http://127.0.0.1:{}", plain.port);
    const std::string https = fmt::format("https://127.0.0.1:{}", tls.port);
    const std::vector<Case> cases = {
        {"/healthz h2c", http + "/healthz", false, 400000, 64, 16},
        {"/healthz TLS h2", https + "/healthz", false, 400000, 64, 16},
        {"/healthz HTTP/1.1", http + "/healthz", true, 200000, 64, 1},
        {"/healthz TLS HTTP/1.1", https + "/healthz", true, 200000, 64, 1},
        {"device page h2c", http + "/bench/devices", false, 20000, 8, 2},
        {"device page TLS h2", https + "/bench/devices", false, 20000, 8, 2},
        {"device page HTTP/1.1", http + "/bench/devices", true, 20000, 16, 1},
        {"device page TLS HTTP/1.1", https + "/bench/devices", true, 20000, 16, 1},
        {"/topology h2c", http + "/bench/topology", false, 1000, 8, 1},
        {"/topology TLS HTTP/1.1", https + "/bench/topology", true, 1000, 8, 1},
        {"/topology/print h2c", http + "/bench/topology/print", false, 1000, 8, 1},
    };
    fmt::print("{}; console on {} worker threads{}; scale {}\n", healthz_only ? "/healthz alone" : "65536 devices",
               argc > 3 ? cpu_count(argv[2]) : static_cast<int>(std::thread::hardware_concurrency()),
               argc > 3 ? fmt::format(" (CPUs {}, h2load on {})", argv[2], argv[3]) : "", scale);
    // 1,024 connections at once against each console, first: the peak RSS
    // afterwards would otherwise be the largest page's (the topology's).
    // Over h2c from one address.
    const auto many = h2load({"-n", "10240", "-c", "1024", "-m", "1", http + "/healthz"}, dir->path() / "many.log");
    const long rss = peak_rss_kib(plain.pid);
    fmt::print("1024 connections h2c: {:.0f} req/s{}; console peak RSS {} KiB\n", many.rps,
               many.failure.empty() ? "" : "  FAILED: " + many.failure, rss);
    // Over TLS, one address opening 1,024 connections at once is a flood its
    // handshake turns hold back (a burst of 64, then 32 a second): the
    // connections come from 32 addresses, 32 each, within their bursts, to
    // a console of their own in a namespace (root). There every address of
    // 198.51.100.0/24 is local and a connection to one leaves from it, so
    // each h2load's target is its own source address.
    const std::string many_tls = "1024 connections TLS h2 (32 addresses x 32)";
    constexpr int addresses = 32;
    if (auto why = corvane::test_support::missing_namespace_privilege()) {
        fmt::print("{}: skipped: {}\n", many_tls, *why);
    } else if (auto ns = corvane::test_support::Netns::create("web-load"); !ns) {
        fmt::print("{}: FAILED: no namespace: {}\n", many_tls, ns.error());
    } else if (auto routed = ns->sh("ip route add local 198.51.100.0/24 dev lo"); !routed) {
        fmt::print("{}: FAILED: {}\n", many_tls, routed.error());
    } else {
        const std::vector<std::string> inside = {"ip", "netns", "exec", ns->name()};
        const Child wide = start("tls", inside, "0.0.0.0");
        std::vector<Figures> loads(addresses);
        const auto began = std::chrono::steady_clock::now();
        if (wide.port != 0) {
            auto launcher = inside;
            launcher.insert(launcher.end(), load_launcher.begin(), load_launcher.end());
            // Joined as it goes, before what they read.
            std::vector<std::jthread> threads;
            for (int i = 0; i < addresses; ++i)
                threads.emplace_back([&, i] {
                    loads[i] = bench::run_h2load(
                        {"-n", std::to_string(10240 / addresses), "-c", std::to_string(1024 / addresses), "-m", "1",
                         fmt::format("https://198.51.100.{}:{}/healthz", i + 1, wide.port)},
                        dir->path() / fmt::format("many-{}.log", i), launcher);
                });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        int done = 0;
        std::string failure = wide.port == 0 ? "the console did not start" : "";
        for (int i = 0; i < addresses; ++i) {
            done += loads[i].requests;
            if (failure.empty() && !loads[i].failure.empty())
                failure = fmt::format("198.51.100.{}: {}", i + 1, loads[i].failure);
        }
        fmt::print("{}: {:.0f} req/s{}; console peak RSS {} KiB\n", many_tls, done / seconds,
                   failure.empty() ? "" : "  FAILED: " + failure, peak_rss_kib(wide.pid));
        if (wide.pid > 0) {
            ::kill(wide.pid, SIGKILL);
            int status = 0;
            ::waitpid(wide.pid, &status, 0);
        }
    }
    std::string summary;
    for (const auto& c : cases) {
        const bool healthz = c.url.ends_with("/healthz");
        if (healthz_only && !healthz) continue;
        std::vector<std::string> args = {
            "-n", n(c.requests), "-c", std::to_string(c.clients), "-m", std::to_string(c.streams)};
        if (c.h1) args.push_back("--h1");
        args.push_back(c.url);
        const pid_t console = c.url.starts_with(https) ? tls.pid : plain.pid;
        const double cpu_before = cpu_seconds(console);
        const auto f = h2load(args, dir->path() / "h2load.log");
        const double cpu_us = (cpu_seconds(console) - cpu_before) * 1e6 / std::max(1, f.requests);
        fmt::print("{:<26} {:>9.0f} req/s  p50 {:7.2f} ms  p99 {:7.2f} ms{}{}\n", c.name, f.rps, f.p50_ms, f.p99_ms,
                   healthz ? fmt::format("  console CPU {:.1f} us/req", cpu_us) : "",
                   f.failure.empty() ? "" : "  FAILED: " + f.failure);
        summary += fmt::format("{}{} {:.0f}/s p99 {:.2f}ms", summary.empty() ? "" : "; ", c.name, f.rps, f.p99_ms);
    }
    if (healthz_only) {
        for (const auto& child : {plain, tls}) {
            ::kill(child.pid, SIGKILL);
            int status = 0;
            ::waitpid(child.pid, &status, 0);
        }
        fmt::print("summary: {}\n", summary);
        return 0;
    }
    // The topology pages' size and the layout's share of their time.
    for (const auto* path : {"/bench/topology", "/bench/topology/print"}) {
        const auto page = web::test_support::curl(http + path);
        fmt::print("{:<26} {} bytes (status {})\n", path, page.body.size(), page.status);
    }
    // Where one load's time goes, in this process: the three daemon
    // requests (with the JSON both ways), the layout, the view model and the
    // two renderings; medians of 30 rounds, one round at a time.
    {
        const control::ControlClient client(socket, std::chrono::seconds(10));
        std::map<std::string, std::vector<double>> stages;
        std::size_t node_count = 0, edge_count = 0;
        std::string failure;
        for (int round = 0; round < 30 && failure.empty(); ++round) {
            auto clock = std::chrono::steady_clock::now();
            auto lap = [&](const char* stage) {
                const auto now = std::chrono::steady_clock::now();
                stages[stage].push_back(std::chrono::duration<double, std::milli>(now - clock).count());
                clock = now;
            };
            auto status = control_client::status(client);
            lap("1 status");
            records::DeviceListFilter filter;
            filter.sort = records::DeviceSort::last_seen;
            auto devices = control_client::request<std::vector<records::DeviceSummary>>(
                client, control::command::DeviceList{filter, topology_page::device_list_limit}, "devices");
            lap("2 device_list 500");
            auto graph = control_client::request<records::TopologyGraph>(
                client, control::command::TopologyGraph{std::nullopt, false, topology_page::topology_edge_limit},
                "topology");
            lap("3 topology_graph 1000");
            if (!status || !devices || !graph) {
                failure = !status ? status.error() : !devices ? devices.error().message : graph.error().message;
                break;
            }
            node_count = graph->nodes.size();
            edge_count = graph->edges.size();
            // The JSON's share of the graph request: the daemon's encoding
            // and the console's reading back.
            clock = std::chrono::steady_clock::now();
            const auto answer = control::encode_response(control::Response::ok(*graph)) + "\n";
            lap("3a of which the daemon encodes");
            if (!control::decode_response(answer)) failure = "the graph's answer does not read back";
            lap("3b of which the console decodes");
            const auto layout = web::topology::layout_graph(*graph);
            lap("4 layout");
            auto load = topology_page::build_topology_load(*status, *devices, *graph, layout, false, std::nullopt,
                                                           formatting::current_timestamp_ms());
            lap("5 view model");
            const auto page = topology_page::render_page(load, "token", false);
            lap("6 page rendering");
            const std::set<std::string_view> kinds = {"gateway", "lldp", "fdb", "ip"};
            topology_page::apply_print_filter(load, topology_page::PrintScope::all, kinds);
            const auto report = topology_page::render_report(load, topology_page::PrintScope::all, kinds, false,
                                                             formatting::current_timestamp_ms());
            lap("7 report filter and rendering");
            if (page.status != 200 || report.status != 200) failure = "rendering failed";
        }
        if (!failure.empty()) {
            fmt::print("topology stages: the load failed: {}\n", failure);
        } else {
            fmt::print("topology stages ({} nodes, {} edges), median / max of 30:\n", node_count, edge_count);
            for (auto& [stage, ms] : stages) {
                std::sort(ms.begin(), ms.end());
                fmt::print("  {:<30} {:8.2f} ms {:8.2f} ms\n", stage, ms[ms.size() / 2], ms.back());
                if (stage == "4 layout") summary += fmt::format("; layout {:.2f}ms", ms[ms.size() / 2]);
            }
        }
    }
    // ---- monitoring pages, signed in, over h2c
    {
        web::test_support::CurlOptions o;
        o.method = "POST";
        const auto signed_in = web::test_support::curl(http + "/bench/sign-in", o);
        std::string cookie;
        for (const auto& c : signed_in.all("set-cookie")) cookie = c.substr(0, c.find(';'));
        if (cookie.empty()) fmt::print("monitoring pages: sign-in failed: {} {}\n", signed_in.status, signed_in.error);
        const std::pair<std::string, std::string> pages[] = {
            {"/", "/"},
            {"/events", "/events"},
            {"/scans", "/scans"},
            {"/inventory.csv (1,000)", "/inventory.csv?tag=export-1000"},
        };
        for (std::size_t page = 0; page < std::size(pages); ++page) {
            const auto& [name, path] = pages[page];
            for (const int clients : {1, 32}) {
                // A log of its own per case: h2load appends to an existing one.
                const auto log = dir->path() / fmt::format("pages-{}-{}.log", page, clients);
                const int requests =
                    path.starts_with("/inventory") ? (clients == 1 ? 30 : 96) : (clients == 1 ? 200 : 640);
                const auto f =
                    h2load({"-n", std::to_string(std::max(clients, static_cast<int>(requests * scale))), "-c",
                            std::to_string(clients), "-m", "1", "-H", "cookie: " + cookie, http + path},
                           log);
                std::ifstream in(log);
                std::string text;
                long timed_out = 0;
                std::map<int, long> other;
                while (std::getline(in, text)) {
                    std::istringstream fields(text);
                    double start = 0, status = 0;
                    if (!(fields >> start >> status)) continue;
                    if (status == 408)
                        ++timed_out;
                    else if (status != 200)
                        ++other[static_cast<int>(status)];
                }
                std::string others;
                for (const auto& [status, count] : other) others += fmt::format("  {}: {}", status, count);
                const std::string label = fmt::format("{} x{}", name, clients);
                fmt::print("{:<30} {:>7.1f} req/s  p50 {:7.2f} ms  p99 {:7.2f} ms  408s {}{}\n", label, f.rps, f.p50_ms,
                           f.p99_ms, timed_out, others);
                summary += fmt::format("; {} {:.1f}/s p99 {:.1f}ms 408s {}", label, f.rps, f.p99_ms, timed_out);
            }
        }
    }
    // ---- administration pages, signed in, over h2c: storage (one read and
    // the certificate panel), the MIB library (the catalogue) and the
    // notification providers, each one daemon read.
    {
        web::test_support::CurlOptions o;
        o.method = "POST";
        std::string cookie;
        for (const auto& c : web::test_support::curl(http + "/bench/sign-in", o).all("set-cookie"))
            cookie = c.substr(0, c.find(';'));
        int logs = 0;
        for (const auto* path : {"/admin/storage", "/admin/mibs", "/admin/notifications"}) {
            for (const int clients : {1, 32}) {
                // A log of its own per case: h2load appends to an existing one.
                const auto log = dir->path() / fmt::format("admin-{}.log", logs++);
                const int requests = clients == 1 ? 400 : 3200;
                const auto f =
                    h2load({"-n", std::to_string(std::max(clients, static_cast<int>(requests * scale))), "-c",
                            std::to_string(clients), "-m", "1", "-H", "cookie: " + cookie, http + path},
                           log);
                std::ifstream in(log);
                std::string text;
                long not_ok = 0;
                while (std::getline(in, text)) {
                    std::istringstream fields(text);
                    double start = 0, status = 0;
                    if (!(fields >> start >> status)) continue;
                    not_ok += status != 200;
                }
                const std::string label = fmt::format("{} x{}", path, clients);
                fmt::print("{:<30} {:>7.1f} req/s  p50 {:7.2f} ms  p99 {:7.2f} ms  non-200 {}{}\n", label, f.rps,
                           f.p50_ms, f.p99_ms, not_ok, f.failure.empty() ? "" : "  FAILED: " + f.failure);
                summary += fmt::format("; {} {:.1f}/s p99 {:.1f}ms", label, f.rps, f.p99_ms);
            }
        }
    }
    // ---- device pages, signed in: /devices/{id} (four daemon requests each)
    // for random ids over h2c and TLS HTTP/1.1, the LLDP evidence page and
    // the inspector JSON.
    {
        // Each console keeps its own sessions.
        const auto sign_in = [](const std::string& base) {
            web::test_support::CurlOptions o;
            o.method = "POST";
            o.extra = {"--insecure"};
            std::string cookie;
            for (const auto& c : web::test_support::curl(base + "/bench/sign-in", o).all("set-cookie"))
                cookie = c.substr(0, c.find(';'));
            return cookie;
        };
        const std::string plain_cookie = sign_in(http);
        const std::string tls_cookie = sign_in(https);
        std::mt19937 random(20261214);
        std::uniform_int_distribution<int> ids(1, bench::seeded_devices);
        int files = 0;
        const auto urls = [&](const std::string& base, const std::string& suffix) {
            const auto file = dir->path() / fmt::format("device-urls-{}", files++);
            std::ofstream out(file);
            for (int i = 0; i < 2000; ++i) out << base << "/devices/" << ids(random) << suffix << "\n";
            return file.string();
        };
        struct DeviceCase {
            std::string name;
            std::string urls;
            bool h1;
            const std::string& cookie;
        };
        const std::vector<DeviceCase> device_cases = {
            {"/devices/{id} h2c", urls(http, ""), false, plain_cookie},
            {"/devices/{id} TLS HTTP/1.1", urls(https, ""), true, tls_cookie},
            {"/devices/{id}/lldp h2c", urls(http, "/lldp"), false, plain_cookie},
            {"/devices/{id}/inspector h2c", urls(http, "/inspector"), false, plain_cookie},
        };
        for (const auto& c : device_cases) {
            std::vector<std::string> args = {"-n", n(4000), "-c", "8", "-m", "1", "-H", "cookie: " + c.cookie,
                                             "-i", c.urls};
            if (c.h1) args.push_back("--h1");
            // A log of its own per case: h2load appends to an existing one.
            const auto log = dir->path() / fmt::format("device-{}.log", files++);
            const auto f = h2load(args, log);
            std::ifstream in(log);
            std::string text;
            long timed_out = 0, other = 0;
            while (std::getline(in, text)) {
                std::istringstream fields(text);
                double start = 0, status = 0;
                if (!(fields >> start >> status)) continue;
                timed_out += status == 408;
                other += status != 408 && status != 200;
            }
            fmt::print("{:<30} {:>7.1f} req/s  p50 {:7.2f} ms  p99 {:7.2f} ms  408s {}  other non-200 {}{}\n", c.name,
                       f.rps, f.p50_ms, f.p99_ms, timed_out, other, f.failure.empty() ? "" : "  FAILED: " + f.failure);
            summary += fmt::format("; {} {:.1f}/s p99 {:.1f}ms 408s {}", c.name, f.rps, f.p99_ms, timed_out);
        }
    }
    for (const auto& child : {plain, tls}) {
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
    }
    daemon.reset();
    fmt::print("summary: {}; peak RSS at 1024 connections {} KiB\n", summary, rss);
    return 0;
}
