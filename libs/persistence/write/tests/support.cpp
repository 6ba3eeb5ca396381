/*
 * Builds a throwaway store file for tests and fills it with SQL rows. The constructor opens the
 * store and inserts scan run 1, which the observations added later refer to. Each helper then
 * formats its statements and hands them to seed, which runs them on the store's own connection.
 */
#include "libs/persistence/write/tests/support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::persistence::test_support {

EvidenceStore::EvidenceStore() : path_(dir_ / "corvane.db") {
    auto store = sqlite::SqliteStore::open_internal(path_);
    if (!store) throw std::runtime_error(store.error().message());
    store_.emplace(std::move(*store));
    seed(
        "INSERT INTO scan_runs (id, interface, collector, status, started_at_ms, finished_at_ms, result_count, "
        "issue_count) VALUES (1, 'eth0', 'snmp', 'success', 1, 2, 0, 0)");
}

void EvidenceStore::seed(const std::string& sql) {
    auto done = db().exec(sql);
    // ASSERT_TRUE returns from seed only, so the caller carries on after a failed statement.
    ASSERT_TRUE(done) << done.error().message() << "\n" << sql;
}

// Ids from 0 to 255 fill exactly two digits: 10 gives 00:00:00:00:00:0a.
std::string device_mac(std::int64_t id) { return fmt::format("00:00:00:00:00:{:02x}", id); }

void EvidenceStore::device(std::int64_t id) {
    seed(
        fmt::format("INSERT INTO devices (id, mac_address, first_seen_ms, last_seen_ms) VALUES ({0}, '{1}', 1, 1);"
                    "INSERT INTO observations (id, scan_run_id, device_id, kind, observed_at_ms) "
                    "VALUES ({0}, 1, {0}, 'snmp', 1)",
                    id, device_mac(id)));
}

void EvidenceStore::current_address(std::int64_t id, const std::string& address) {
    // last_insert_rowid() is the address row inserted just before, so the two statements must stay
    // in this order. A device that already has a state row only has its current address replaced.
    seed(
        fmt::format("INSERT INTO addresses (device_id, address, address_family, interface, first_seen_ms, "
                    "last_seen_ms) VALUES ({0}, '{1}', 4, 'eth0', 1, 1);"
                    "INSERT INTO device_state (device_id, current_address_id, reachable, snmp_available, "
                    "last_seen_ms, scan_status) VALUES ({0}, last_insert_rowid(), 1, 1, 1, 'success') "
                    "ON CONFLICT (device_id) DO UPDATE SET current_address_id = excluded.current_address_id",
                    id, address));
}

void EvidenceStore::former_address(std::int64_t id, const std::string& address) {
    // OR IGNORE leaves an existing state row, and so its current address, untouched.
    seed(
        fmt::format("INSERT INTO addresses (device_id, address, address_family, interface, first_seen_ms, "
                    "last_seen_ms) VALUES ({0}, '{1}', 4, 'eth1', 1, 1);"
                    "INSERT OR IGNORE INTO device_state (device_id, current_address_id, reachable, "
                    "snmp_available, last_seen_ms, scan_status) VALUES ({0}, NULL, 1, 1, 1, 'success')",
                    id, address));
}

}  // namespace corvane::persistence::test_support
