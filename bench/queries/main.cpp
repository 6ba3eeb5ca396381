// Times the console's heaviest read queries on a large inventory: 65,536
// devices with their addresses and tags, 131,072 events and a topology of
// 4,095 edges with their evidence. The registry is the real IEEE one that
// Debian's ieee-data ships (MA-L, MA-M, MA-S, through the product's parser),
// and every other device has a globally administered MAC under a real
// assignment; the rest keep synthetic ones. Prints p50 and p99 per query.
//   queries_bench [ROUNDS] [DIR] [IEEE_DIR]   DIR (kept afterwards) defaults to a new directory under
//   /tmp, removed at the end; IEEE_DIR defaults to /usr/share/ieee-data
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/oui/registry.hpp"

#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::persistence::sqlite::SqliteReader;
using corvane::persistence::sqlite::SqliteStore;
namespace records = corvane::records;

// The inserts run in dependency order, because later ones select from devices and from the
// evidence table. Device MACs fall under the eight synthetic prefixes: device 9 gets
// 00:01:00:00:00:09, which matches prefix 000100 of Vendor 1. Edge i joins nodes i and i + 1, so
// 4,096 nodes carry 4,095 edges. Evidence rows go two to an edge through 1 + (id - 1) / 2: rows 1
// and 2 to edge 1, row 8190 to edge 4095. ANALYZE follows the commit so that the planner has
// statistics on the full tables.
constexpr const char* seed_sql = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 7)
INSERT INTO oui_assignments (prefix_bits, prefix_hex, registry, organization, organization_address)
SELECT 24, printf('00%02X00', i), 'MA-L', 'Vendor ' || (i % 5), '' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65536)
INSERT INTO devices (id, mac_address, display_name, first_seen_ms, last_seen_ms, role, monitoring_level)
SELECT i, printf('00:%02x:00:%02x:%02x:%02x', i % 8, (i >> 16) & 255, (i >> 8) & 255, i & 255),
       CASE WHEN i % 3 = 0 THEN NULL ELSE 'host-' || (i % 5000) END, 1, 1000 + i % 997,
       CASE i % 4 WHEN 0 THEN 'client' WHEN 1 THEN 'server' WHEN 2 THEN 'unassigned' ELSE 'printer' END,
       CASE WHEN i % 50 = 0 THEN 'critical' ELSE 'observed' END
FROM n;
INSERT INTO addresses (id, device_id, address, address_family, interface, first_seen_ms, last_seen_ms)
SELECT id, id, printf('10.%d.%d.%d', (id >> 16) & 255, (id >> 8) & 255, id & 255), 4, 'eth0', 1, 1000 + id % 997
FROM devices;
INSERT INTO device_state (device_id, current_address_id, reachable, snmp_available, last_seen_ms, scan_status)
SELECT id, id, id % 3 != 0, 0, 1000 + id % 997, 'success' FROM devices;
INSERT INTO device_tags (device_id, tag, created_at_ms) SELECT id, 'rack-' || (id % 40), 1 FROM devices WHERE id % 4 = 0;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 131072)
INSERT INTO events (id, kind, severity, occurred_at_ms, device_id, details_json)
SELECT i, 'device_discovered', 'info', i, 1 + i % 65536, '{"address":"10.0.0.1"}' FROM n;
INSERT INTO topology_nodes (id, stable_key, kind, device_id, first_observed_ms, last_observed_ms, active)
SELECT id, 'device|' || id, 'device', id, 1, 2, 1 FROM devices WHERE id <= 4096;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4095)
INSERT INTO topology_edges (id, stable_key, kind, local_node_id, remote_node_id, first_observed_ms, last_observed_ms,
                            active, confidence)
SELECT i, 'edge|' || i, 'endpoint_attachment', i, i + 1, 1, 100 + i % 13, i % 10 != 0, 'weak' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8190)
INSERT INTO bridge_forwarding_evidence (id, advertising_device_id, endpoint_mac_address, bridge_port,
    resolution_status, fdb_status, source_reference, first_observed_ms, last_observed_ms, active, confidence)
SELECT i, 1 + (i - 1) / 2, printf('00:20:00:%02x:%02x:%02x', (i >> 16) & 255, (i >> 8) & 255, i & 255), 1 + i % 48,
       'unresolved', 'learned', 'bridge', 1, 100 + i % 13, i % 3 != 0, 'weak' FROM n;
INSERT INTO topology_edge_evidence (edge_id, source_kind, bridge_evidence_id)
SELECT 1 + (id - 1) / 2, 'bridge', id FROM bridge_forwarding_evidence;
COMMIT;
ANALYZE;
)sql";

// Milliseconds. A negative p50 marks a failed measurement, which print relies on.
struct Figures {
    double p50 = 0;
    double p99 = 0;
};

// Times each call of run on its own and passes it the round number. The first call that returns
// false drops all the times taken so far and gives the failure marker. At least one round is
// required, because the percentile lookup below subtracts one from the number of times.
Figures measure(int rounds, const std::function<bool(int)>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!run(i)) return {-1, -1};
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // Picks a measured value without interpolating: with 5 rounds, 0.50 gives index 2, the median,
    // and 0.99 gives 4.95, cut to index 4, the slowest round. The min keeps the index inside the
    // vector.
    auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
    return {at(0.50), at(0.99)};
}

void print(const std::string& what, Figures f) {
    if (f.p50 < 0) {
        fmt::print("{:<40} failed\n", what);
        return;
    }
    fmt::print("{:<40} p50 {:8.2f} ms  p99 {:8.2f} ms\n", what, f.p50, f.p99);
}

// A file that cannot be opened reads as an empty string, which load_real_registry takes as a
// missing one.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The real registry, stored as a registry update stores it, and the odd
// devices moved under its assignments: the low bits spell the device id.
bool load_real_registry(SqliteStore& store, const std::filesystem::path& ieee) {
    namespace oui = corvane::oui;
    const std::string ma_l = read_file(ieee / "oui.csv");
    const std::string ma_m = read_file(ieee / "mam.csv");
    const std::string ma_s = read_file(ieee / "oui36.csv");
    // All three files are needed. If one is missing or empty, the store keeps its synthetic
    // vendors and the result is still true, so the benchmark goes on; false is kept for real
    // failures.
    if (ma_l.empty() || ma_m.empty() || ma_s.empty()) {
        fmt::print("no IEEE registry files in {}: synthetic vendors only\n", ieee.string());
        return true;
    }
    const oui::RegistryFile files[] = {{oui::AssignmentRegistry::ma_l, ma_l},
                                       {oui::AssignmentRegistry::ma_m, ma_m},
                                       {oui::AssignmentRegistry::ma_s, ma_s}};
    auto snapshot = oui::snapshot_from_csvs(1, files, false);
    if (!snapshot) {
        fmt::print(stderr, "{}\n", snapshot.error().message());
        return false;
    }
    if (auto stored = store.replace_oui_registry(*snapshot); !stored) {
        fmt::print(stderr, "{}\n", stored.error().message());
        return false;
    }
    auto& db = store.connection();
    // One transaction covers all the updates; without it SQLite would commit each of them
    // separately.
    if (!db.exec("BEGIN")) return false;
    // OR IGNORE makes an update that would break a uniqueness constraint leave its row alone
    // instead of failing, so such a device keeps its synthetic MAC.
    auto update = db.prepare("UPDATE OR IGNORE devices SET mac_address = ?1 WHERE id = ?2");
    if (!update) return false;
    // The fixed seed makes the choice of assignments repeat from run to run as long as the
    // registry files are the same.
    std::mt19937_64 random(11);
    const auto& assignments = snapshot->assignments;
    std::uint64_t moved = 0;
    for (std::int64_t id = 1; id <= 65536; id += 2) {
        const auto& a = assignments[random() % assignments.size()];
        const unsigned bits = corvane::oui::prefix_bits(a.registry);
        // The prefix fills the top bits and the device id the rest. A 24-bit prefix leaves 24
        // bits, so id 257 ends in 00:01:01. A 36-bit prefix leaves only 12, so id 4097 keeps just
        // its low bits and ends in 001, the same as id 1; two devices can thus arrive at one MAC
        // when they draw the same assignment.
        const std::uint64_t mac =
            (a.prefix << (48 - bits)) | (static_cast<std::uint64_t>(id) & ((1ULL << (48 - bits)) - 1));
        // Only globally administered unicast prefixes: the others never show a vendor.
        if (((mac >> 40) & 3) != 0) continue;
        // Highest octet first, in lower-case hex with colons, the same form the seed script
        // writes.
        std::string text;
        for (int octet = 5; octet >= 0; --octet)
            text += fmt::format("{}{:02x}", octet == 5 ? "" : ":", (mac >> (8 * octet)) & 0xFF);
        (*update)->reset();
        // The reset has to come before the binds, because SQLite refuses to bind to a statement
        // that has been stepped and not reset.
        if (!(*update)->bind(1, text) || !(*update)->bind(2, id) || !(*update)->run()) return false;
        // An ignored update changes no row and adds 0, so moved counts the devices that really got
        // a new MAC.
        moved += static_cast<std::uint64_t>(db.changes());
    }
    // The registry and half the inventory may have changed since the seed script's ANALYZE, so the
    // statistics are gathered again.
    if (!db.exec("COMMIT; ANALYZE;")) return false;
    fmt::print("IEEE registry: {} MA-L, {} MA-M, {} MA-S assignments; {} devices under real assignments\n",
               snapshot->ma_l_count, snapshot->ma_m_count, snapshot->ma_s_count, moved);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number; raising it to 1 keeps measure from working on an
    // empty list.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    std::filesystem::path dir;
    // The directory is the second argument, so giving ROUNDS alone still means a scratch
    // directory.
    const bool scratch = argc <= 2;
    if (!scratch) {
        dir = argv[2];
    } else {
        // mkdtemp fills in the X's inside the string's own buffer, so dir is taken from pattern
        // only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "queries-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fmt::print(stderr, "cannot make a scratch directory\n");
            return 1;
        }
        dir = pattern;
    }
    const auto path = dir / "corvane.db";
    {
        // The store lives only in this block, so the writing connection is gone before the reader
        // opens the same file.
        auto store = SqliteStore::open_internal(path);
        if (!store) {
            fmt::print(stderr, "{}\n", store.error().message());
            return 1;
        }
        // The script inserts rows with fixed ids and so counts on a database that does not hold
        // them yet, which matters when DIR is reused.
        auto seeded = store->connection().exec(seed_sql);
        if (!seeded) {
            fmt::print(stderr, "{}\n", seeded.error().message());
            return 1;
        }
        if (!load_real_registry(*store, argc > 3 ? argv[3] : "/usr/share/ieee-data")) return 1;
    }
    auto reader = SqliteReader::open(path);
    if (!reader) {
        fmt::print(stderr, "{}\n", reader.error().message());
        return 1;
    }
    fmt::print("65536 devices, 131072 events, 4095 edges; {} rounds each; {} cores\n", rounds,
               std::thread::hardware_concurrency());

    // Each reader connection builds its device index on its first device
    // query and after every write; the figures below are for the kept index,
    // the rebuild is timed on its own at the end.
    if (!reader->device_page({}, std::nullopt, 100)) return 1;

    const records::DeviceSort sorts[] = {records::DeviceSort::last_seen, records::DeviceSort::name,
                                         records::DeviceSort::vendor, records::DeviceSort::state,
                                         records::DeviceSort::role};
    for (auto sort : sorts) {
        records::DeviceListFilter filter;
        filter.sort = sort;
        // Every round continues the walk from the previous page's cursor.
        std::optional<records::DevicePageCursor> cursor;
        // The cursor is captured by reference and moves on with each good page, so the rounds time
        // different depths of the list: 100 rounds of up to 100 rows reach at most 10,000 of the
        // 65,536 devices. Each sort starts again from the first page with an empty cursor.
        auto figures = measure(rounds, [&](int) {
            auto page = reader->device_page(filter, cursor, 100);
            if (!page) fmt::print(stderr, "{}\n", page.error().message());
            if (page) cursor = page->next_cursor;
            return page.has_value();
        });
        print(fmt::format("device page, {} sort", records::text(sort)), figures);
    }
    // A vendor word, a host name, and a text nothing holds.
    for (const char* text : {"cisco", "host-42", "no-such-thing"}) {
        records::DeviceListFilter filter;
        filter.search = text;
        // No cursor is kept here, so each round repeats the same first page.
        print(fmt::format("device page, search \"{}\"", text), measure(rounds, [&](int) {
                  auto page = reader->device_page(filter, {}, 100);
                  if (!page) fmt::print(stderr, "{}\n", page.error().message());
                  return page.has_value();
              }));
    }
    {
        records::DeviceListFilter filter;
        // The seeded vendors are named Vendor 0 to Vendor 4, so this filter depends on the real
        // registry for its matches. Without the IEEE files it times a vendor that the seed does
        // not contain.
        filter.vendor = "cisco";
        filter.sort = records::DeviceSort::vendor;
        print("device page, vendor filter",
              measure(rounds, [&](int) { return reader->device_page(filter, {}, 100).has_value(); }));
    }
    {
        // Starts empty, then takes each page's next_before_id, so later rounds continue from where
        // the previous page ended.
        std::optional<std::int64_t> before;
        print("event page (limit 100)", measure(rounds, [&](int) {
                  records::EventFilter filter;
                  filter.before_id = before;
                  auto page = reader->events(filter, 100);
                  if (page) before = page->next_before_id;
                  return page.has_value();
              }));
    }
    // A fixed seed gives the same sequence of devices in each run of the benchmark.
    std::mt19937 random(7);
    print("device detail", measure(rounds, [&](int) {
              auto detail = reader->device(1 + static_cast<std::int64_t>(random() % 65536));
              // The outer value says that the query worked, the inner one that the device exists.
              // Ids are drawn from 1 to 65536, all of them seeded, so an absent device counts as a
              // failure.
              return detail.has_value() && detail->has_value();
          }));
    // The seed holds 4,095 edges, so the limit of 1,000 is well below what is stored.
    print("topology graph (1000 edges)",
          measure(rounds, [&](int) { return reader->topology_graph(std::nullopt, true, 1000).has_value(); }));
    {
        // A write of the store's connection, then the first page: the reader
        // reloads the registry and rebuilds its device index.
        auto store = SqliteStore::open_internal(path);
        if (!store) return 1;
        // A tenth of the rounds, but at least 5: 100 rounds give 10 here, and 20 give 5.
        print("device page after a write (rebuild)", measure(std::max(5, rounds / 10), [&](int i) {
                  // The value differs in each round, so each update really changes the row, and
                  // from 2000 up it lies above all seeded times, which end at 1996. The write
                  // happens inside the timed call, so the figure is for the update and the page
                  // together.
                  auto touched = store->connection().exec(
                      fmt::format("UPDATE device_state SET last_seen_ms = {} WHERE device_id = 1", 2000 + i));
                  if (!touched) return false;
                  return reader->device_page({}, std::nullopt, 100).has_value();
              }));
    }
    // A given directory keeps the database for a closer look.
    if (scratch) std::filesystem::remove_all(dir);
    return 0;
}
