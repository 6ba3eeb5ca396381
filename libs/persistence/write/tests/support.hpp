#pragma once
// A migrated store file with a few devices, for the evidence writer and
// projection tests; rows are seeded with SQL and read back with sqlite3.

#include <cstdint>
#include <filesystem>
#include <string>

#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::test_support {

class EvidenceStore {
public:
    EvidenceStore();
    sqlite::SqliteStore& store() { return *store_; }
    sqlite::Connection& db() { return store_->connection(); }
    const std::filesystem::path& path() const { return path_; }
    // Runs `sql` on the store's own connection; fails the test on an error.
    void seed(const std::string& sql);
    // sqlite3's view of the file.
    std::string query(const std::string& sql) const { return sqlite3_cli(path_, sql); }
    // A device with MAC 00:00:00:00:00:{id in two hex digits}, plus a scan
    // run and an SNMP observation of it whose id equals the device id.
    void device(std::int64_t id);
    // Gives device `id` the current address `address` (with state row).
    void current_address(std::int64_t id, const std::string& address);
    // Adds a former address of device `id`.
    void former_address(std::int64_t id, const std::string& address);

private:
    TempDir dir_;
    std::filesystem::path path_;
    std::optional<sqlite::SqliteStore> store_;
};

std::string device_mac(std::int64_t id);

}  // namespace corvane::persistence::test_support
