// The dashboard's reads under load: one process holds the control server,
// the service over a store of 65,536 devices and a scheduler draining the
// command channel; N client threads repeat the dashboard's reads on the real
// socket. Prints the reader's connection count, requests per second,
// p50/p99 per command, the largest answer, connections refused and peak RSS;
// then the console's device page alone (its ten requests one after another
// on one client, with their sum), then the same store reads made by as many
// threads on one reader directly, which shows what the reader's pool serves
// without the control service's own locking.
// The first WARMUP seconds are not counted: each reader connection loads
// the registry and builds its device index on first use (the slowest
// answer of that phase is printed).
// With COMMIT_MS above 0 a writer commits one device's sighting that often,
// as the scheduler does after a scan: each commit makes the next status
// check the whole file again and each reader connection rebuild its device
// index. Without it the file does not change and status reads the files
// only to see that they hold the bytes already checked.
//   control_load_bench [THREADS=32] [SECONDS=10] [WARMUP=2] [COMMIT_MS=0]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/seed/device_store.hpp"
#include "bench/seed/in_process_daemon.hpp"
#include "libs/control/client.hpp"
#include "libs/control/service.hpp"
#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"
#include "libs/sys/version.hpp"

namespace {

using namespace corvane;
using namespace corvane::control;
using Clock = std::chrono::steady_clock;

struct Read {
    std::string_view name;
    std::string_view line;  // the request as sent, without its newline
};

// The dashboard's reads, in the order a page load sends them.
constexpr std::array dashboard_reads{
    Read{"status", R"({"version":1,"command":"status"})"},
    Read{"inventory_summary", R"({"version":1,"command":"inventory_summary"})"},
    Read{"device_page 50", R"({"version":1,"command":"device_page","limit":50})"},
    Read{"event_page_with_devices 25", R"({"version":1,"command":"event_page_with_devices","limit":25})"},
    Read{"storage_status", R"({"version":1,"command":"storage_status"})"},
    Read{"snmp_configuration", R"({"version":1,"command":"snmp_configuration"})"},
};

// The console's device page (its overview, at 100 rows), request by request
// as the web console sends them, one after another on one client.
constexpr std::string_view any_filter =
    R"("search":null,"tag":null,"vendor":null,"reachable":null,"monitoring_level":null)";
struct PageRead {
    std::string name;
    std::string line;
};
std::string role_list(std::string_view role) {
    return fmt::format(
        R"({{"version":1,"command":"device_list","filter":{{{},"role":"{}","sort":"last_seen"}},"limit":2}})",
        any_filter, role);
}
const std::array console_page_reads{
    PageRead{"status", R"({"version":1,"command":"status"})"},
    PageRead{"inventory_summary", R"({"version":1,"command":"inventory_summary"})"},
    PageRead{"device_page 100",
             fmt::format(R"({{"version":1,"command":"device_page","filter":{{{},"role":null,"sort":"last_seen"}},)"
                         R"("cursor":null,"limit":100}})",
                         any_filter)},
    PageRead{"device_list router 2", role_list("router")},
    PageRead{"device_list switch 2", role_list("switch")},
    PageRead{"device_list access_point 2", role_list("access_point")},
    PageRead{"device_list firewall 2", role_list("firewall")},
    PageRead{"device_list server 2", role_list("server")},
    PageRead{"gateway_list 100", R"({"version":1,"command":"gateway_list","include_stale":false,"limit":100})"},
    PageRead{"event_page_with_devices 500", R"({"version":1,"command":"event_page_with_devices","limit":500})"},
};

struct Tally {
    std::vector<std::vector<double>> ms = std::vector<std::vector<double>>(dashboard_reads.size());
    std::size_t largest = 0;
    double warmup_worst = 0;
    std::uint64_t refused = 0;
    std::uint64_t errors = 0;
    std::string first_error;
};

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const int warmup = argc > 3 ? std::max(0, std::atoi(argv[3])) : 2;
    const int commit_ms = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
    std::string pattern = (std::filesystem::temp_directory_path() / "control-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const auto db = dir / "corvane.db";
    if (auto seeded = bench::seed_device_store(db); !seeded) {
        fmt::print(stderr, "{}\n", seeded.error());
        return 1;
    }
    auto daemon = bench::InProcessDaemon::start(
        {db, dir / "control.sock", ServicePaths{dir / "backups", dir / "mibs", dir / "imports", dir / "v"}, 0, 0,
         [](const DaemonAction&) -> std::expected<DaemonActionResult, AppError> {
             return DaemonActionResult{"snmp_configuration", "loaded 1 collector interface(s)", std::nullopt,
                                       std::vector<SnmpInterfaceStatus>{{"eth0", true, 161, 300}}};
         }});
    if (!daemon) {
        fmt::print(stderr, "{}\n", daemon.error());
        return 1;
    }
    const std::size_t readers = (*daemon)->readers();
    std::atomic<bool> stop{false};

    std::atomic<std::uint64_t> commits{0};
    std::thread writer([&] {
        if (commit_ms == 0) return;
        auto store = persistence::sqlite::Connection::open(db, persistence::sqlite::OpenMode::read_write);
        if (!store || !store->set_busy_timeout(5000)) return;
        for (std::uint64_t i = 1; !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(commit_ms));
            const auto sql = fmt::format(
                "UPDATE devices SET last_seen_ms = last_seen_ms + 1 WHERE id = {0};"
                "UPDATE device_state SET last_seen_ms = last_seen_ms + 1 WHERE device_id = {0}",
                1 + i % bench::seeded_devices);
            if (store->exec(sql)) ++commits;
        }
    });

    std::mutex merge;
    Tally total;
    const auto counted_from = Clock::now() + std::chrono::seconds(warmup);
    const auto end = counted_from + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            Tally mine;
            ControlClient client(dir / "control.sock", std::chrono::seconds(10));
            std::vector<Request> requests;
            for (const auto& read : dashboard_reads)
                requests.push_back(*decode_request(fmt::format("{}\n", read.line)));
            for (std::size_t i = static_cast<std::size_t>(t); Clock::now() < end; ++i) {
                const std::size_t k = i % requests.size();
                const auto start = Clock::now();
                auto r = client.request(requests[k]);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (start < counted_from) {
                    mine.warmup_worst = std::max(mine.warmup_worst, ms);
                    continue;
                }
                if (!r) {
                    ++mine.refused;
                    continue;
                }
                if (const auto* e = std::get_if<ProtocolError>(&r->outcome)) {
                    ++mine.errors;
                    if (mine.first_error.empty()) mine.first_error = fmt::format("{}: {}", e->code, e->message);
                }
                mine.ms[k].push_back(ms);
                mine.largest = std::max(mine.largest, encode_response(*r).size());
            }
            std::lock_guard lock(merge);
            for (std::size_t k = 0; k < dashboard_reads.size(); ++k)
                total.ms[k].insert(total.ms[k].end(), mine.ms[k].begin(), mine.ms[k].end());
            total.largest = std::max(total.largest, mine.largest);
            total.warmup_worst = std::max(total.warmup_worst, mine.warmup_worst);
            total.refused += mine.refused;
            total.errors += mine.errors;
            if (total.first_error.empty()) total.first_error = mine.first_error;
        });
    }
    for (auto& c : clients) c.join();
    stop = true;
    writer.join();
    daemon->reset();

    std::size_t answered = 0;
    fmt::print(
        "65536 devices, {} client threads, {} s after {} s of warm-up (slowest answer then {:.0f} ms), {} reader "
        "connections, {} commits ({})\n",
        threads, seconds, warmup, total.warmup_worst, readers, commits.load(),
        commit_ms > 0 ? fmt::format("one every {} ms", commit_ms) : std::string("none"));
    for (std::size_t k = 0; k < dashboard_reads.size(); ++k) {
        auto& v = total.ms[k];
        answered += v.size();
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
        fmt::print("{:<28} n {:7}  p50 {:8.2f} ms  p99 {:8.2f} ms\n", dashboard_reads[k].name, v.size(), at(0.5),
                   at(0.99));
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("requests per second {:.0f}\n", static_cast<double>(answered) / seconds);
    fmt::print("largest answer {} bytes; error answers {}; refused connections {}; peak RSS {} KiB\n", total.largest,
               total.errors, total.refused, usage.ru_maxrss);
    if (!total.first_error.empty()) fmt::print("first error answer: {}\n", total.first_error);

    // The console's device page alone, one request after another: where its
    // time goes on the daemon's side.
    std::vector<std::vector<double>> page_ms(console_page_reads.size() + 1);
    {
        auto page_daemon = bench::InProcessDaemon::start(
            {db, dir / "page.sock", ServicePaths{dir / "backups", dir / "mibs", dir / "imports", dir / "v"}, 0, 0, {}});
        if (!page_daemon) return 1;
        ControlClient client(dir / "page.sock", std::chrono::seconds(10));
        std::vector<Request> requests;
        for (const auto& read : console_page_reads) {
            auto decoded = decode_request(read.line + "\n");
            if (!decoded) {
                fmt::print(stderr, "bad request {}: {}\n", read.line, decoded.error());
                return 1;
            }
            requests.push_back(*decoded);
        }
        std::uint64_t failed = 0;
        for (int round = 0; round < 2 + 30; ++round) {
            double sum = 0;
            for (std::size_t k = 0; k < requests.size(); ++k) {
                const auto start = Clock::now();
                auto r = client.request(requests[k]);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (!r || std::holds_alternative<ProtocolError>(r->outcome)) ++failed;
                sum += ms;
                // The first two rounds build each connection's device index.
                if (round >= 2) page_ms[k].push_back(ms);
            }
            if (round >= 2) page_ms.back().push_back(sum);
        }
        page_daemon->reset();
        fmt::print("console device page (100 rows), one client, {} rounds; failed requests {}\n", page_ms.back().size(),
                   failed);
        for (std::size_t k = 0; k < page_ms.size(); ++k) {
            auto& v = page_ms[k];
            std::sort(v.begin(), v.end());
            auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
            const std::string name = k < console_page_reads.size() ? console_page_reads[k].name : "the whole page";
            fmt::print("{:<28} p50 {:8.2f} ms  p99 {:8.2f} ms\n", name, at(0.5), at(0.99));
        }
    }

    // The dashboard's store reads straight on one reader, side by side.
    auto direct = persistence::sqlite::SqliteReader::open(db);
    if (!direct) return 1;
    {
        // Every connection loads its indexes before the timing starts.
        std::vector<std::thread> warm;
        for (int t = 0; t < threads; ++t) warm.emplace_back([&] { (void)direct->device_page({}, std::nullopt, 50); });
        for (auto& w : warm) w.join();
    }
    const char* names[] = {"inventory_summary", "device_page 50", "events 25", "storage_status"};
    std::vector<std::vector<double>> times(std::size(names));
    std::uint64_t failed = 0;
    const auto direct_end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::vector<double>> mine(std::size(names));
            std::uint64_t my_failed = 0;
            for (std::size_t i = static_cast<std::size_t>(t); Clock::now() < direct_end; ++i) {
                const std::size_t k = i % std::size(names);
                const auto start = Clock::now();
                bool ok = false;
                switch (k) {
                    case 0: ok = direct->inventory_summary().has_value(); break;
                    case 1: ok = direct->device_page({}, std::nullopt, 50).has_value(); break;
                    case 2: ok = direct->events({}, 25).has_value(); break;
                    default: ok = direct->storage_status().has_value(); break;
                }
                if (!ok) ++my_failed;
                mine[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            std::lock_guard lock(merge);
            for (std::size_t k = 0; k < mine.size(); ++k)
                times[k].insert(times[k].end(), mine[k].begin(), mine[k].end());
            failed += my_failed;
        });
    }
    for (auto& w : workers) w.join();
    std::size_t reads = 0;
    fmt::print("reader alone: {} threads on {} connections, {} s\n", threads, direct->pool_size(), seconds);
    for (std::size_t k = 0; k < times.size(); ++k) {
        auto& v = times[k];
        reads += v.size();
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
        fmt::print("{:<28} n {:7}  p50 {:8.2f} ms  p99 {:8.2f} ms\n", names[k], v.size(), at(0.5), at(0.99));
    }
    fmt::print("reads per second {:.0f}; failed {}\n", static_cast<double>(reads) / seconds, failed);
    std::filesystem::remove_all(dir);
    return 0;
}
