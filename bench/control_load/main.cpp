// The dashboard's reads under load: one process holds the control server,
// the service over a store of 65,536 devices and a scheduler draining the
// command channel; N client threads repeat the dashboard's reads on the real
// socket. Prints the reader's connection count, requests per second,
// p50/p99 per command, the largest answer, connections refused and peak RSS;
// then the same store reads made by as many threads on one reader directly,
// which shows what the reader's pool serves without the control service's
// own locking.
// The first WARMUP seconds are not counted: each reader connection loads
// the registry and builds its device index on first use (the slowest
// answer of that phase is printed).
//   control_load_bench [THREADS=32] [SECONDS=10] [WARMUP=2]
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
    std::string pattern = (std::filesystem::temp_directory_path() / "control-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const auto db = dir / "corvane.db";
    if (auto seeded = bench::seed_device_store(db); !seeded) {
        fmt::print(stderr, "{}\n", seeded.error());
        return 1;
    }
    auto reader = persistence::sqlite::SqliteReader::open(db);
    auto server = ControlServer::bind(dir / "control.sock");
    if (!reader || !server) return 1;
    const std::size_t readers = reader->pool_size();
    auto [tx, rx] = command_channel(daemon_command_capacity);
    auto service =
        ControlService::with_mib_install(std::move(*reader), std::move(tx), 0, 0,
                                         ServicePaths{dir / "backups", dir / "mibs", dir / "imports", dir / "v"},
                                         std::string(sys::version), MibCatalogueReads::from_store());
    std::atomic<bool> stop{false};
    std::thread scheduler([&, rx = std::move(rx)]() mutable {
        while (true) {
            auto c = rx.recv_timeout(std::chrono::milliseconds(250));
            if (!c) {
                if (c.error() == RecvError::disconnected) return;
                continue;
            }
            std::move(*c).respond_with([](const DaemonAction&) -> std::expected<DaemonActionResult, AppError> {
                return DaemonActionResult{"snmp_configuration", "loaded 1 collector interface(s)", std::nullopt,
                                          std::vector<SnmpInterfaceStatus>{{"eth0", true, 161, 300}}};
            });
        }
    });
    std::thread control([&, srv = std::move(*server)]() mutable { (void)std::move(srv).serve(service, stop); });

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
    control.join();
    service.reset();
    scheduler.join();

    std::size_t answered = 0;
    fmt::print(
        "65536 devices, {} client threads, {} s after {} s of warm-up (slowest answer then {:.0f} ms), {} reader "
        "connections\n",
        threads, seconds, warmup, total.warmup_worst, readers);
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
