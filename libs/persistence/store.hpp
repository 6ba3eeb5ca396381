#pragma once
// The read-write store: owns the database file, its modes and the one
// read-write connection. Used by exactly one thread; no lock of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/collector/config.hpp"
#include "libs/persistence/connection.hpp"
#include "libs/records/storage.hpp"

namespace corvane::persistence::sqlite {

// Milliseconds since the epoch; every time the store writes comes from it.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_clock_ms();

// The notification policy rows last written, so that an unchanged
// configuration does not rewrite them. Not valid after opening.
struct NotificationPolicyCache {
    std::vector<std::pair<std::string, collector::EventSeverity>> rows;
    bool valid = false;
};

class SqliteStore {
public:
    // Opens, secures and migrates the database at `path`. Without a policy
    // the stored one is used; a given policy replaces it.
    static StoreResult<SqliteStore> open_internal(const std::filesystem::path& path,
                                                  std::optional<records::RetentionPolicy> policy = std::nullopt,
                                                  Clock clock = system_clock_ms);

    SqliteStore(SqliteStore&&) noexcept = default;
    SqliteStore& operator=(SqliteStore&&) noexcept = default;

    // Resets the database file and its existing sidecars to mode 0600.
    StoreResult<void> secure_database_files();
    // max_page_count from the policy's ceiling, in whole 4096-byte pages.
    StoreResult<void> apply_database_ceiling();
    // Truncating WAL checkpoint, then the modes.
    StoreResult<void> checkpoint();
    // Writes the policy held to row 1 of retention_policy at `now_ms`.
    StoreResult<void> save_policy(std::uint64_t now_ms);

    Connection& connection() { return db_; }
    const std::filesystem::path& path() const { return path_; }
    const records::RetentionPolicy& retention_policy() const { return retention_policy_; }
    const collector::EventPolicyConfig& event_policy() const { return event_policy_; }
    NotificationPolicyCache& notification_policy_cache() { return notification_policy_cache_; }
    std::uint64_t now_ms() const { return clock_(); }

private:
    SqliteStore(std::filesystem::path path, Connection db, records::RetentionPolicy policy, Clock clock);
    StoreResult<void> initialize(bool policy_given);

    NotificationPolicyCache notification_policy_cache_;
    std::filesystem::path path_;
    collector::EventPolicyConfig event_policy_;
    Connection db_;
    records::RetentionPolicy retention_policy_;
    Clock clock_;
};

}  // namespace corvane::persistence::sqlite
