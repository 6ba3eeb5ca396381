// Times recording: a 65,536-observation ARP run of new devices, then the same
// devices again; and one retention batch over a database filled to the
// "default" profile's row caps.
//   record_run [DIR]   DIR defaults to a new directory under /tmp
#include <stdlib.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/collector/scan_run.hpp"
#include "libs/persistence/write/retention.hpp"
#include "libs/persistence/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::persistence::sqlite::SqliteStore;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// On Linux the value is in KiB and is the highest the process has reached so far, so it also
// includes the observations built for the runs.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The error-code overload does not throw, so a file that is absent, such as a WAL that does not
// exist, counts as 0 bytes.
std::uintmax_t size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

corvane::collector::ScanRun arp_run(std::uint32_t count, std::uint64_t finished_ms) {
    corvane::collector::ScanRun run;
    run.interface = "lan0";
    // The subtraction is unsigned, so finished_ms must be at least 1000.
    run.started_at_unix_ms = finished_ms - 1000;
    run.finished_at_unix_ms = finished_ms;
    // Reserving first avoids regrowing the vector while tens of thousands of observations are
    // added.
    run.observations.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        corvane::collector::ArpObservation o;
        o.interface = run.interface;
        o.ipv4_address = fmt::format("10.{}.{}.{}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
        o.mac_address = fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
        o.rtt_ms = 1;
        run.observations.emplace_back(std::move(o));
    }
    return run;
}

int record_runs(const std::filesystem::path& dir) {
    auto path = dir / "record.db";
    auto store = SqliteStore::open_internal(path);
    if (!store) {
        fmt::print(stderr, "open: {}\n", store.error().message());
        return 1;
    }
    constexpr std::uint32_t count = 65'536;
    std::uint64_t now = corvane::collector::unix_time_ms();
    const char* labels[] = {"first run (all new)", "second run (same devices)"};
    std::uintmax_t wal_peak = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // The run is built before the clock starts, so only publishing is timed. The second pass
        // is stamped 60 s after the first, which makes it a later sighting of the same devices.
        auto run = arp_run(count, now + static_cast<std::uint64_t>(pass) * 60'000);
        auto start = Clock::now();
        // The run is moved in, so the caller's side adds no copy of its 65,536 observations to the
        // time; run must not be used afterwards.
        auto published = store->publish(std::move(run));
        double ms = ms_since(start);
        if (!published) {
            fmt::print(stderr, "publish: {}\n", published.error().message());
            return 1;
        }
        // SQLite names the write-ahead log after the database with -wal added. It is measured
        // while the store is still open, because closing the last connection normally removes it.
        std::uintmax_t wal = size_or_zero(path.string() + "-wal");
        wal_peak = std::max(wal_peak, wal);
        // The rate divides by seconds: 65,536 observations in 2,000 ms print as 32,768 per second.
        fmt::print("{:<28} {:>9.1f} ms  {:>9.0f} observations/s  WAL {:>6.1f} MiB\n", labels[pass], ms,
                   count / (ms / 1000.0), wal / 1048576.0);
    }
    fmt::print("{:<28} WAL peak {:.1f} MiB, database {:.1f} MiB, peak RSS {:.1f} MiB\n", "recording",
               wal_peak / 1048576.0, size_or_zero(path) / 1048576.0, peak_rss_kib() / 1024.0);
    return 0;
}

// Rows just over each capped table's cap, all recent, so the batch deletes
// by the caps alone.
int retention_batch(const std::filesystem::path& dir) {
    // A database of its own, so the rows of the recording runs do not count towards the caps here.
    auto path = dir / "retention.db";
    auto store = SqliteStore::open_internal(path);
    if (!store) {
        fmt::print(stderr, "open: {}\n", store.error().message());
        return 1;
    }
    // The caps come from the store's own policy, so the fill follows them if the defaults change.
    const auto& p = store->retention_policy();
    std::uint64_t now = corvane::collector::unix_time_ms();
    auto& db = store->connection();
    auto start = Clock::now();
    // Each table gets 1,000 rows more than its cap, parents before the children that refer to
    // them. References wrap with 1 + i % count and so stay within ids that exist: with 5 runs they
    // would go from 1 to 5. Row i is dated i ms before now, so even a million rows span less than
    // 17 minutes. The doubled braces in the events insert come out of fmt::format as an empty JSON
    // object.
    std::string fill = fmt::format(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {devices})"
        " INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms)"
        " SELECT i, printf('02:00:%02x:%02x:%02x:%02x', (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255),"
        " {now} - i, {now} - i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {runs})"
        " INSERT INTO scan_runs (id, interface, collector, status, started_at_ms, finished_at_ms, result_count,"
        " issue_count) SELECT i, 'lan0', 'arp', 'success', {now} - i, {now} - i, 0, 0 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {observations})"
        " INSERT INTO observations (id, scan_run_id, device_id, kind, observed_at_ms, rtt_ms)"
        " SELECT i, 1 + i % {runs}, 1 + i % {devices}, 'snmp', {now} - i, 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {values})"
        " INSERT INTO snmp_values (observation_id, oid, value) SELECT 1 + i % {observations}, '1.3.6.1.' || i, 'v' "
        "FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {events})"
        " INSERT INTO events (kind, severity, occurred_at_ms, device_id, details_json)"
        " SELECT 'device_discovered', 'info', {now} - i, 1 + i % {devices}, '{{}}' FROM n;"
        "COMMIT;",
        fmt::arg("devices", p.max_devices + 1000), fmt::arg("runs", p.max_scan_runs + 1000),
        fmt::arg("observations", p.max_observations + 1000), fmt::arg("values", p.max_snmp_values + 1000),
        fmt::arg("events", p.max_events + 1000), fmt::arg("now", now));
    if (auto filled = db.exec(fill); !filled) {
        fmt::print(stderr, "fill: {}\n", filled.error().message());
        return 1;
    }
    fmt::print("{:<28} {:>9.1f} ms  database {:.1f} MiB\n", "filled to the default caps", ms_since(start),
               size_or_zero(path) / 1048576.0);
    // The clock is restarted so that the fill, already printed above, does not count towards the
    // batch.
    start = Clock::now();
    auto maintenance = store->run_storage_maintenance(1, 64);
    double ms = ms_since(start);
    if (!maintenance) {
        fmt::print(stderr, "maintenance: {}\n", maintenance.error().message());
        return 1;
    }
    fmt::print("{:<28} {:>9.1f} ms  {} rows removed (batch size {})\n", "one retention batch", ms,
               maintenance->last_rows_removed, p.prune_batch_size);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        // mkdtemp needs a writable buffer ending in six X's and replaces them with the name it
        // creates.
        std::string pattern = (std::filesystem::temp_directory_path() / "record-run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fmt::print(stderr, "cannot make a scratch directory\n");
            return 1;
        }
        dir = pattern;
    }
    // Retention is timed only if recording succeeded, and the first failure becomes the exit
    // status.
    int status = record_runs(dir);
    if (status == 0) status = retention_batch(dir);
    // Both functions have returned by now and their stores are closed, so the scratch files can
    // go, after a failure as well. A directory given by the caller is left in place.
    if (argc <= 1) std::filesystem::remove_all(dir);
    return status;
}
