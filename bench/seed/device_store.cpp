/*
 * Fills a fresh database with a fixed inventory for the load benchmarks. The function opens the
 * store, which has to provide the tables, and then runs one SQL script over its connection. The
 * rows depend only on the ids, so each seeding gives the same content.
 */
#include "bench/seed/device_store.hpp"

#include "libs/persistence/store.hpp"

namespace corvane::bench {
namespace {

// Devices come first because the other inserts select from them. Device 300 gets MAC
// 02:00:00:00:01:2c and address 10.0.1.44. The count in the recursion has to agree with
// seeded_devices in the header, since nothing links the two.
constexpr const char* seed_sql = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65536)
INSERT INTO devices (id, mac_address, display_name, first_seen_ms, last_seen_ms, role, monitoring_level)
SELECT i, printf('02:00:00:%02x:%02x:%02x', (i >> 16) & 255, (i >> 8) & 255, i & 255),
       'host-' || i, 1, 1000 + i % 997, 'unassigned', 'observed' FROM n;
INSERT INTO addresses (id, device_id, address, address_family, interface, first_seen_ms, last_seen_ms)
SELECT id, id, printf('10.%d.%d.%d', (id >> 16) & 255, (id >> 8) & 255, id & 255), 4, 'eth0', 1, 1000 + id % 997
FROM devices;
INSERT INTO device_state (device_id, current_address_id, reachable, snmp_available, last_seen_ms, scan_status)
SELECT id, id, id % 3 != 0, 0, 1000 + id % 997, 'success' FROM devices;
INSERT INTO events (id, kind, severity, occurred_at_ms, device_id, details_json)
SELECT id, 'device_discovered', 'info', id, id, '{"address":"10.0.0.1"}' FROM devices;
COMMIT;
ANALYZE;
)sql";

}  // namespace

std::expected<void, std::string> seed_device_store(const std::filesystem::path& db) {
    auto store = persistence::sqlite::SqliteStore::open_internal(db);
    if (!store) return std::unexpected(std::string("cannot open the store"));
    // The script opens and commits its own transaction, so it must not be run inside another one.
    if (!store->connection().exec(seed_sql)) return std::unexpected(std::string("cannot seed the store"));
    return {};
}

}  // namespace corvane::bench
