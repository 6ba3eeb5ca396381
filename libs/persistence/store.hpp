#pragma once
// The read-write store: owns the database file, its modes and the one
// read-write connection. Used by exactly one thread; no lock of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "libs/collector/collector.hpp"
#include "libs/collector/config.hpp"
#include "libs/persistence/write/config.hpp"
#include "libs/persistence/connection.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/records/evidence.hpp"
#include "libs/records/mib_bundle.hpp"
#include "libs/oui/registry.hpp"
#include "libs/records/oui.hpp"
#include "libs/records/requests.hpp"
#include "libs/records/storage.hpp"
#include "libs/topology/evidence.hpp"

namespace corvane::persistence::sqlite {

// Milliseconds since the epoch; every time the store writes comes from it.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_clock_ms();

class SqliteStore final : public collector::ObservationSink {
public:
    // Opens, secures and migrates the database at `path`. Without a policy
    // the stored one is used; a given policy replaces it.
    static StoreResult<SqliteStore> open_internal(const std::filesystem::path& path,
                                                  std::optional<records::RetentionPolicy> policy = std::nullopt,
                                                  Clock clock = system_clock_ms);

    SqliteStore(SqliteStore&&) noexcept = default;
    SqliteStore& operator=(SqliteStore&&) noexcept = default;

    // Takes in the live configuration: the event policy copy first (never
    // undone), then the notification policy, then the vendor-profile
    // catalogue.
    std::expected<void, collector::CollectorError> apply_config(const collector::CollectorConfig& config) override;
    // Checks the run's bounds and records it in one IMMEDIATE transaction,
    // then runs one maintenance batch and resets the file modes. A database
    // at its ceiling gets one maintenance batch and one more try.
    std::expected<void, collector::CollectorError> publish(collector::ScanRun run) override;

    // Deliveries due at `now_ms` (limit clamped to 1..100) and the outcomes
    // the dispatcher reports back.
    StoreResult<std::vector<read::PendingNotification>> pending_notifications(std::uint64_t now_ms,
                                                                              std::uint64_t limit);
    StoreResult<void> mark_notification_delivered(std::int64_t event_id, std::string_view channel,
                                                  std::uint64_t now_ms);
    StoreResult<void> mark_notification_failed(std::int64_t event_id, std::string_view channel, std::uint64_t now_ms,
                                               std::string_view error);

    // Up to `max_batches` retention batches, the projection rebuild when rows
    // went, an incremental vacuum and the ceiling again; the outcome is
    // recorded in storage_maintenance.
    StoreResult<records::StorageMaintenanceStatus> run_storage_maintenance(std::uint32_t max_batches,
                                                                           std::uint32_t vacuum_pages);
    // One batch, 64 vacuum pages: after each recorded run.
    StoreResult<void> prune_after_scan();
    // 32 batches, 256 vacuum pages: the operator's prune.
    StoreResult<records::StorageMaintenanceStatus> prune_storage();
    // Switches to the profile's presets, saves them, prunes and reports.
    StoreResult<records::StorageStatus> update_retention_profile(records::RetentionProfile profile);
    // Replaces the stored default routes with the kernel's (one IMMEDIATE
    // transaction with the projection rebuild), resets the file modes and
    // returns every gateway evidence row, stale ones included.
    StoreResult<std::vector<records::GatewayEvidence>> replace_default_routes(
        std::span<const topology::DefaultRouteObservation> routes, std::uint64_t observed_ms);

    // The storage report for this database.
    StoreResult<records::StorageStatus> storage_status();

    // The operator's changes (changes.hpp), each followed by the file modes.
    StoreResult<records::DeviceIdentityUpdate> update_device_identity(std::int64_t device_id,
                                                                      const records::DeviceIdentityUpdate& update);
    StoreResult<records::MonitoringLevel> update_monitoring_level(std::int64_t device_id,
                                                                  records::MonitoringLevel level);
    StoreResult<void> delete_device(std::int64_t device_id);
    StoreResult<bool> acknowledge_event(std::int64_t event_id, std::string_view identity);

    // The MIB catalogue (mib_library.hpp); each write is followed by the
    // file modes.
    StoreResult<std::vector<records::MibBundleRecord>> mib_bundles(std::uint32_t limit);
    StoreResult<records::MibBundleRecord> register_mib_bundle(records::MibBundleRegistration registration);
    StoreResult<records::MibBundleRecord> set_mib_bundle_enabled(std::string_view digest, bool enabled);
    StoreResult<records::MibBundleRecord> mark_mib_bundle_degraded(std::string_view digest);
    StoreResult<records::MibBundleRecord> restore_degraded_mib_bundle(std::string_view digest);

    // The registry update lifecycle (oui.hpp); each returns the status.
    // Followed by the file modes.
    StoreResult<records::OuiRegistryStatus> replace_oui_registry(const oui::RegistrySnapshot& snapshot);
    StoreResult<records::OuiRegistryStatus> configure_oui_updates(const collector::OuiRegistryConfig& config,
                                                                  std::uint64_t now_ms);
    StoreResult<records::OuiRegistryStatus> mark_oui_update_started(std::uint64_t now_ms);
    StoreResult<records::OuiRegistryStatus> mark_oui_update_failed(std::uint64_t now_ms, std::string_view message);
    StoreResult<records::OuiRegistryStatus> mark_oui_update_succeeded(std::uint64_t now_ms);
    StoreResult<records::OuiRegistryStatus> oui_registry_status();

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
    // Recording proper: BEGIN IMMEDIATE to COMMIT; rolled back on failure.
    StoreResult<void> record_run(const collector::ScanRun& run);
    // From the page figures alone (no row counts): cheap before every run.
    StoreResult<records::StoragePressure> storage_pressure();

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
