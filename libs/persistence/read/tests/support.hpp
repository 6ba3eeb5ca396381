#pragma once
// A migrated store file seeded with SQL through the store's own connection,
// and the read-only reader over the same file.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite::read::test_support {

struct SeedDevice {
    std::int64_t id = 0;
    std::string mac;
    std::optional<std::string> name{};
    std::uint64_t last_seen_ms = 1000;
    bool reachable = true;
    std::string role = "unassigned";
    std::string level = "observed";
    // Recorded as the device's current address on "eth0".
    std::optional<std::string> address{};
};

class ReadDb {
public:
    ReadDb();
    // Runs SQL on the read-write connection; a failure throws (failing the test).
    void exec(const std::string& sql);
    void add_device(const SeedDevice& device);
    void add_tag(std::int64_t device_id, const std::string& tag);
    void add_assignment(const std::string& registry, const std::string& prefix_hex, const std::string& organization);

    sqlite::Connection& writer() { return store_->connection(); }
    sqlite::SqliteReader& reader();
    const std::filesystem::path& path() const { return path_; }

private:
    persistence::test_support::TempDir dir_;
    std::filesystem::path path_;
    std::optional<sqlite::SqliteStore> store_;
    std::optional<sqlite::SqliteReader> reader_;
};

// SQL text literal: the text between single quotes, quotes doubled.
std::string quoted(const std::string& text);

}  // namespace corvane::persistence::sqlite::read::test_support
