/*
 * Keeps the monitoring data in one SQLite file: it opens and migrates the database, records scan
 * runs, prunes old rows and holds the file under a size ceiling. Opening runs in a fixed order,
 * from file modes through connection, WAL and schema to retention policy and page limit, and every
 * other method relies on that having succeeded. A published run is committed first and then
 * followed by one maintenance batch, so the file is trimmed as it grows. The retention policy held
 * in memory drives pruning, the ceiling and the pressure check, and has to agree with the row
 * saved in the database. Many of the remaining methods pass the one connection to a free function
 * and then reset the file modes.
 */
#include "libs/persistence/store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <limits>

#include "libs/persistence/files.hpp"
#include "libs/persistence/write/notifications.hpp"
#include "libs/persistence/write/changes.hpp"
#include "libs/persistence/conditions/attachment.hpp"
#include "libs/persistence/write/mib_library.hpp"
#include "libs/persistence/write/oui.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/persistence/topology.hpp"
#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/write/default_routes.hpp"
#include "libs/persistence/write/run.hpp"
#include "libs/persistence/read/storage.hpp"
#include "libs/persistence/write/retention.hpp"
#include "libs/text/utf8.hpp"
#include "libs/persistence/schema/ladder.hpp"
#include "libs/records/enums.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

// How long SQLite waits on another connection's lock before it reports busy: 5000 ms is five
// seconds.
constexpr int busy_timeout_ms = 5000;

// These run before the switch to WAL because the page size can't change once a database is in WAL
// mode. Foreign keys are off by default in SQLite and are set per connection, so the batch runs at
// every open. Without INCREMENTAL auto-vacuum the incremental_vacuum in run_storage_maintenance
// would release nothing. The journal limit of 8388608 bytes is 8 MiB; the autocheckpoint at 1000
// pages of 4096 bytes comes at about 4 MB of log.
constexpr std::string_view pragma_batch =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA page_size = 4096;"
    "PRAGMA auto_vacuum = INCREMENTAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA journal_size_limit = 8388608;"
    "PRAGMA wal_autocheckpoint = 1000;";

// Folds only A to Z and leaves other bytes as they are, so the result doesn't depend on the
// process locale.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// A clock set before 1970 gives a negative count, which the cast would turn into a huge time; it
// is reported as 0 instead.
std::uint64_t system_clock_ms() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Only takes over its arguments and does no database work. The store isn't ready until initialize
// has run, and event_policy_ keeps its default values until apply_config is called.
SqliteStore::SqliteStore(std::filesystem::path path, Connection db, records::RetentionPolicy policy, Clock clock)
    : path_(std::move(path)), db_(std::move(db)), retention_policy_(std::move(policy)), clock_(std::move(clock)) {}

// Each step returns at once on failure, so a caller gets either a fully prepared store or an
// error. The directory is prepared and checked before the file is touched, and the file gets its
// mode before SQLite opens it.
StoreResult<SqliteStore> SqliteStore::open_internal(const std::filesystem::path& path,
                                                    std::optional<records::RetentionPolicy> policy, Clock clock) {
    CORVANE_TRY_VOID(prepare_parent(path));
    // Another user able to write into the directory could swap the file or
    // its sidecars for links between our checks and SQLite's opens.
    CORVANE_TRY_VOID(check_private_parent(path));
    CORVANE_TRY_VOID(create_file_if_missing(path));
    CORVANE_TRY_VOID(set_private_mode(path, false));
    // Sidecars may be left over from an earlier run or not exist yet; the true flag marks a file
    // that may be absent.
    CORVANE_TRY_VOID(set_private_mode(sidecar(path, "-wal"), true));
    CORVANE_TRY_VOID(set_private_mode(sidecar(path, "-shm"), true));
    CORVANE_TRY(auto db, Connection::open(path, OpenMode::read_write));
    bool policy_given = policy.has_value();
    // Without a given policy the default preset only fills the member until initialize replaces it
    // with the stored one. An empty Clock passed in falls back to the system clock, because
    // calling an empty std::function throws.
    SqliteStore store(path, std::move(db),
                      policy ? std::move(*policy) : retention_policy_for(records::RetentionProfile::default_),
                      clock ? std::move(clock) : Clock(system_clock_ms));
    CORVANE_TRY_VOID(store.initialize(policy_given));
    // Switching to WAL and migrating can create the -wal and -shm files, so the modes set before
    // the open don't cover them and are applied again.
    CORVANE_TRY_VOID(store.secure_database_files());
    return store;
}

// The order matters: the busy timeout comes first so that later steps wait for locks, the schema
// must exist before the policy row can be read or written, and the ceiling needs the final policy.
StoreResult<void> SqliteStore::initialize(bool policy_given) {
    CORVANE_TRY_VOID(db_.set_busy_timeout(busy_timeout_ms));
    CORVANE_TRY_VOID(db_.exec(pragma_batch));
    CORVANE_TRY(Statement * journal, db_.prepare("PRAGMA journal_mode = WAL"));
    CORVANE_TRY(bool row, journal->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    auto mode = journal->column_text(0, "journal mode");
    // Reset before either check below, so that no return path leaves the statement open on its
    // row.
    journal->reset();
    if (!mode) return std::unexpected(mode.error());
    if (!equals_ascii_case_insensitive(*mode, "wal"))
        return std::unexpected(
            store_error(fmt::format("could not enable SQLite WAL mode; database reported {}", *mode)));

    // Migration runs before the ceiling is set on this connection, so the policy's page limit
    // doesn't constrain it.
    CORVANE_TRY_VOID(schema::migrate(db_, now_ms()));
    CORVANE_TRY_VOID(schema::ensure_foreign_key_indexes(db_));

    if (policy_given) {
        // A policy passed by the caller overwrites the stored row; otherwise the stored row
        // replaces the preset held so far. Either way memory and database agree afterwards.
        CORVANE_TRY_VOID(save_policy(now_ms()));
    } else {
        CORVANE_TRY(auto stored, read::query_retention_policy(db_));
        retention_policy_ = stored.policy;
    }
    return apply_database_ceiling();
}

StoreResult<void> SqliteStore::secure_database_files() {
    CORVANE_TRY_VOID(set_private_mode(path_, false));
    CORVANE_TRY_VOID(set_private_mode(sidecar(path_, "-wal"), true));
    return set_private_mode(sidecar(path_, "-shm"), true);
}

StoreResult<void> SqliteStore::apply_database_ceiling() {
    std::uint64_t pages = retention_policy_.maximum_database_bytes / records::database_page_bytes;
    CORVANE_TRY(auto signed_pages, to_i64(pages));
    return db_.exec(fmt::format("PRAGMA max_page_count = {}", signed_pages));
}

// A checkpoint that is held up still returns a row, with a non-zero first column, instead of an
// error. That column is therefore checked, and a blocked checkpoint is turned into a store error.
StoreResult<void> SqliteStore::checkpoint() {
    CORVANE_TRY(Statement * statement, db_.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    CORVANE_TRY(bool row, statement->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    auto busy = statement->column_i64(0, "checkpoint busy flag");
    statement->reset();
    if (!busy) return std::unexpected(busy.error());
    if (*busy != 0) return std::unexpected(store_error("SQLite WAL checkpoint was blocked by a reader"));
    return secure_database_files();
}

// The table holds a single policy under id 1, so the insert becomes an update when the row exists.
// A new policy field has to be added to the column list, the placeholders, the update list and the
// array below.
StoreResult<void> SqliteStore::save_policy(std::uint64_t now_ms) {
    const auto& p = retention_policy_;
    CORVANE_TRY(Statement * s,
                db_.prepare("INSERT INTO retention_policy (id, profile, maximum_database_bytes, updated_at_ms,"
                            " observation_retention_ms, scan_run_retention_ms, device_retention_ms,"
                            " event_retention_ms, topology_evidence_retention_ms, max_observations, max_scan_runs,"
                            " max_devices, max_events, max_gateway_evidence, max_lldp_evidence,"
                            " max_bridge_evidence, max_vlan_evidence, max_ip_neighbor_evidence,"
                            " max_ip_route_evidence, max_addresses_per_device, max_snmp_values,"
                            " max_snmp_oids_per_device, prune_batch_size)"
                            " VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16,"
                            " ?17, ?18, ?19, ?20, ?21, ?22)"
                            " ON CONFLICT(id) DO UPDATE SET profile = excluded.profile,"
                            " maximum_database_bytes = excluded.maximum_database_bytes,"
                            " updated_at_ms = excluded.updated_at_ms,"
                            " observation_retention_ms = excluded.observation_retention_ms,"
                            " scan_run_retention_ms = excluded.scan_run_retention_ms,"
                            " device_retention_ms = excluded.device_retention_ms,"
                            " event_retention_ms = excluded.event_retention_ms,"
                            " topology_evidence_retention_ms = excluded.topology_evidence_retention_ms,"
                            " max_observations = excluded.max_observations,"
                            " max_scan_runs = excluded.max_scan_runs, max_devices = excluded.max_devices,"
                            " max_events = excluded.max_events,"
                            " max_gateway_evidence = excluded.max_gateway_evidence,"
                            " max_lldp_evidence = excluded.max_lldp_evidence,"
                            " max_bridge_evidence = excluded.max_bridge_evidence,"
                            " max_vlan_evidence = excluded.max_vlan_evidence,"
                            " max_ip_neighbor_evidence = excluded.max_ip_neighbor_evidence,"
                            " max_ip_route_evidence = excluded.max_ip_route_evidence,"
                            " max_addresses_per_device = excluded.max_addresses_per_device,"
                            " max_snmp_values = excluded.max_snmp_values,"
                            " max_snmp_oids_per_device = excluded.max_snmp_oids_per_device,"
                            " prune_batch_size = excluded.prune_batch_size"));
    // The order must follow the column list after profile. All entries are integers, so two
    // swapped ones would be stored under each other's column without any error.
    const std::uint64_t numbers[] = {
        p.maximum_database_bytes,
        now_ms,
        p.observation_retention_ms,
        p.scan_run_retention_ms,
        p.device_retention_ms,
        p.event_retention_ms,
        p.topology_evidence_retention_ms,
        p.max_observations,
        p.max_scan_runs,
        p.max_devices,
        p.max_events,
        p.max_gateway_evidence,
        p.max_lldp_evidence,
        p.max_bridge_evidence,
        p.max_vlan_evidence,
        p.max_ip_neighbor_evidence,
        p.max_ip_route_evidence,
        p.max_addresses_per_device,
        p.max_snmp_values,
        p.max_snmp_oids_per_device,
        p.prune_batch_size,
    };
    CORVANE_TRY_VOID(s->bind(1, records::text(p.profile)));
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        // Parameter 1 is the profile text, so array index i goes to parameter i + 2: index 0, the
        // byte ceiling, to ?2 and index 20, the batch size, to ?22.
        CORVANE_TRY_VOID(s->bind_u64(static_cast<int>(i) + 2, numbers[i]));
    }
    return s->run();
}

namespace {

// Upper limit for a clock reading before it is cast to the signed type used in the cutoff
// arithmetic.
constexpr std::uint64_t i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::size_t max_maintenance_error_bytes = 4096;

// SQLite returns this code when a write would exceed max_page_count, and also when the disk itself
// is full.
bool database_full(const collector::CollectorError& error) { return error.sqlite_code() == SQLITE_FULL; }

}  // namespace

// The event policy is held in memory and handed to the write functions by record_run, so a change
// applies from the next recorded run. A failing notification step leaves the vendor-profile
// catalogue untouched.
std::expected<void, collector::CollectorError> SqliteStore::apply_config(const collector::CollectorConfig& config) {
    event_policy_ = config.event_policy;
    CORVANE_TRY_VOID(apply_notification_policy(db_, notification_policy_cache_, config.notifications));
    return replace_vendor_profile_catalogue(db_, config);
}

// IMMEDIATE takes the write lock at the start, so the transaction can't fail later while upgrading
// from a read lock. Returning early from any step leaves the commit undone, and the run is stored
// completely or not at all.
StoreResult<void> SqliteStore::record_run(const collector::ScanRun& run) {
    CORVANE_TRY(auto transaction, Transaction::begin(db_, TransactionMode::immediate));
    CORVANE_TRY(const std::int64_t run_id, write::persist_run(db_, run, event_policy_));
    if (run.collector == collector::CollectorKind::snmp) {
        // Only SNMP runs reach the rebuild and the condition machines. The rebuild is given the
        // time the run finished, not the store's clock, so replaying a run at a chosen time gives
        // the same result.
        CORVANE_TRY_VOID(rebuild_topology_projection(db_, run.finished_at_unix_ms));
        // The attachment and LLDP adjacency condition machines run here, after
        // the rebuild and inside the run's transaction.
        CORVANE_TRY_VOID(write::update_attachment_conditions(db_, run_id, run, event_policy_));
    }
    return transaction.commit();
}

std::expected<void, collector::CollectorError> SqliteStore::publish(collector::ScanRun run) {
    // Kept const because the run may have to be recorded twice: the second attempt needs exactly
    // the data of the first.
    const collector::ScanRun consumed = std::move(run);
    // Checked before anything is written, so a run out of bounds causes neither maintenance nor a
    // transaction.
    CORVANE_TRY_VOID(write::check_run_bounds(consumed));

    // Near the ceiling every growing write can fail; make room first.
    if (auto pressure = storage_pressure(); pressure && *pressure == records::StoragePressure::critical)
        (void)run_storage_maintenance(1, 64);

    // The first attempt. If it fails because the database is full, its transaction has been rolled
    // back, so one maintenance batch can free space before the single retry. If that batch fails
    // too, the original error is kept and returned.
    auto recorded = record_run(consumed);
    if (!recorded && database_full(recorded.error())) {
        // Maintenance otherwise runs only after a commit, so a full file
        // would refuse every run for ever.
        if (run_storage_maintenance(1, 64)) recorded = record_run(consumed);
    }
    if (!recorded) return recorded;
    // The run is already committed here, so an error from pruning or from the file modes doesn't
    // mean that the run was lost.
    CORVANE_TRY_VOID(prune_after_scan());
    return secure_database_files();
}

StoreResult<std::vector<read::PendingNotification>> SqliteStore::pending_notifications(std::uint64_t now_ms,
                                                                                       std::uint64_t limit) {
    // The minimum is taken in 64 bits before narrowing: 4294967296 becomes 100, where a plain cast
    // would make it 0. Only the upper bound is applied here; a limit of 0 is passed on as 0.
    return read::query_pending_notifications(db_, now_ms,
                                             static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 100)));
}

StoreResult<void> SqliteStore::mark_notification_delivered(std::int64_t event_id, std::string_view channel,
                                                           std::uint64_t now_ms) {
    // The sqlite:: qualifier is needed because the member of the same name hides the free
    // function. The same holds for the other forwarding methods whose names match.
    return sqlite::mark_notification_delivered(db_, event_id, channel, now_ms);
}

StoreResult<void> SqliteStore::mark_notification_failed(std::int64_t event_id, std::string_view channel,
                                                        std::uint64_t now_ms, std::string_view error) {
    return sqlite::mark_notification_failed(db_, event_id, channel, now_ms, error);
}

// Works in three stages: mark the pass as started, do the work, then record the outcome or the
// error. If the process stops midway, the row keeps its start time with an empty finish time.
StoreResult<records::StorageMaintenanceStatus> SqliteStore::run_storage_maintenance(std::uint32_t max_batches,
                                                                                    std::uint32_t vacuum_pages) {
    std::uint64_t started = now_ms();
    CORVANE_TRY(std::int64_t started_signed, to_i64(started));
    {
        // Clears the figures of the previous pass, so they can't be mistaken for results of this
        // one.
        CORVANE_TRY(Statement * s,
                    db_.prepare("UPDATE storage_maintenance SET last_started_at_ms = ?1, last_finished_at_ms = NULL,"
                                " last_rows_removed = 0, more_eligible = 0, last_incremental_vacuum_pages = 0,"
                                " last_error = NULL WHERE id = 1"));
        CORVANE_TRY_VOID(s->bind(1, started_signed));
        CORVANE_TRY_VOID(s->run());
    }

    records::StorageMaintenanceStatus outcome;
    outcome.last_started_at_ms = started;
    // A lambda so that a failing step leaves only the work and not the whole method; the code
    // below can then record the error before returning it.
    auto work = [&]() -> StoreResult<void> {
        const auto& p = retention_policy_;
        // Limited to the largest signed value, because a larger reading would turn negative in the
        // cast and move all cutoffs far into the past.
        std::int64_t now = static_cast<std::int64_t>(std::min(now_ms(), i64_max));
        CORVANE_TRY(std::int64_t observation_period, to_i64(p.observation_retention_ms));
        CORVANE_TRY(std::int64_t scan_run_period, to_i64(p.scan_run_retention_ms));
        CORVANE_TRY(std::int64_t device_period, to_i64(p.device_retention_ms));
        CORVANE_TRY(std::int64_t event_period, to_i64(p.event_retention_ms));
        CORVANE_TRY(std::int64_t evidence_period, to_i64(p.topology_evidence_retention_ms));
        CORVANE_TRY(std::int64_t batch_size, to_i64(p.prune_batch_size));
        // Each cutoff is now minus a period: at 1700000000000 with a period of one day, 86400000
        // ms, it is 1699913600000. Both operands are non-negative, so the subtraction can't
        // overflow, though a period longer than now gives a negative cutoff.
        retention::Cutoffs cutoffs{now - observation_period, now - scan_run_period, now - device_period,
                                   now - event_period, now - evidence_period};
        std::uint64_t total = 0;
        bool more = false;
        // At least one batch runs even when max_batches is 0. Each batch has its own transaction,
        // so the write lock is released in between and finished batches stay removed if a later
        // one fails.
        for (std::uint32_t batch = 0; batch < std::max<std::uint32_t>(max_batches, 1); ++batch) {
            CORVANE_TRY(auto transaction, Transaction::begin(db_, TransactionMode::deferred));
            CORVANE_TRY(std::uint64_t removed, retention::prune_batch(db_, cutoffs, p, batch_size));
            CORVANE_TRY_VOID(transaction.commit());
            if (removed == 0) {
                more = false;
                break;
            }
            // Saturating addition: the total stops at the largest value instead of wrapping round
            // to a small one.
            total = total > std::numeric_limits<std::uint64_t>::max() - removed
                        ? std::numeric_limits<std::uint64_t>::max()
                        : total + removed;
            // Set after any batch that removed rows. If the batch limit ends the loop, the flag
            // means that more rows may be eligible, not that some were found; only a batch that
            // removes nothing clears it.
            more = true;
        }
        outcome.last_rows_removed = total;
        outcome.more_eligible = more;
        // Without removed rows the projection is still valid and no pages were freed by this pass,
        // so the rebuild and the vacuum are skipped.
        if (total > 0) {
            CORVANE_TRY(auto transaction, Transaction::begin(db_, TransactionMode::deferred));
            CORVANE_TRY_VOID(rebuild_topology_projection(db_, static_cast<std::uint64_t>(now)));
            CORVANE_TRY_VOID(transaction.commit());
            CORVANE_TRY_VOID(db_.exec(fmt::format("PRAGMA incremental_vacuum({});", vacuum_pages)));
            // This is the number of pages asked for; SQLite stops earlier when the free list is
            // shorter.
            outcome.last_incremental_vacuum_pages = vacuum_pages;
        }
        // SQLite refuses a limit below the current file size, so a database that was over its
        // ceiling can be held to a lower limit once the vacuum has shrunk it.
        return apply_database_ceiling();
    };
    auto result = work();

    std::uint64_t finished = now_ms();
    CORVANE_TRY(std::int64_t finished_signed, to_i64(finished));
    if (!result) {
        // Limits the stored text to 4096 bytes and cuts it so that no UTF-8 character is split.
        std::string error_text(text::cut_utf8(result.error().message(), max_maintenance_error_bytes));
        auto s = db_.prepare("UPDATE storage_maintenance SET last_finished_at_ms = ?1, last_error = ?2 WHERE id = 1");
        // Recording the failure is best effort: errors here are ignored so that the caller gets
        // the one that stopped the work.
        if (s) {
            (void)(*s)->bind(1, finished_signed);
            (void)(*s)->bind(2, error_text);
            (void)(*s)->run();
        }
        return std::unexpected(result.error());
    }
    CORVANE_TRY(Statement * s,
                db_.prepare("UPDATE storage_maintenance SET last_finished_at_ms = ?1, last_rows_removed = ?2,"
                            " more_eligible = ?3, last_incremental_vacuum_pages = ?4, last_error = NULL WHERE id = 1"));
    CORVANE_TRY_VOID(s->bind(1, finished_signed));
    CORVANE_TRY_VOID(s->bind_u64(2, outcome.last_rows_removed));
    CORVANE_TRY_VOID(s->bind(3, std::int64_t{outcome.more_eligible ? 1 : 0}));
    CORVANE_TRY_VOID(s->bind_u64(4, outcome.last_incremental_vacuum_pages));
    CORVANE_TRY_VOID(s->run());
    // Set only after the row has been written, so the returned status matches what the database
    // holds.
    outcome.last_finished_at_ms = finished;
    return outcome;
}

StoreResult<void> SqliteStore::prune_after_scan() {
    CORVANE_TRY_VOID(run_storage_maintenance(1, 64));
    return {};
}

StoreResult<records::StorageMaintenanceStatus> SqliteStore::prune_storage() { return run_storage_maintenance(32, 256); }

StoreResult<std::vector<records::GatewayEvidence>> SqliteStore::replace_default_routes(
    std::span<const topology::DefaultRouteObservation> routes, std::uint64_t observed_ms) {
    CORVANE_TRY_VOID(write::replace_default_routes(db_, routes, observed_ms));
    CORVANE_TRY_VOID(secure_database_files());
    return read::query_gateway_evidence(db_, true, 1000);
}

StoreResult<records::StoragePressure> SqliteStore::storage_pressure() {
    CORVANE_TRY(std::uint64_t page_size, read::pragma_u64(db_, Pragma::page_size));
    CORVANE_TRY(std::uint64_t page_count, read::pragma_u64(db_, Pragma::page_count));
    CORVANE_TRY(std::uint64_t freelist, read::pragma_u64(db_, Pragma::freelist_count));
    return read::storage_figures(page_size, page_count, freelist, retention_policy_.maximum_database_bytes).pressure;
}

StoreResult<records::DeviceIdentityUpdate> SqliteStore::update_device_identity(
    std::int64_t device_id, const records::DeviceIdentityUpdate& update) {
    // The change is stamped with the store's clock. Resetting the modes comes after the write, so
    // an error from that step doesn't undo the change; the other operator changes follow the same
    // pattern.
    CORVANE_TRY(auto stored, sqlite::update_device_identity(db_, device_id, update, now_ms()));
    CORVANE_TRY_VOID(secure_database_files());
    return stored;
}

StoreResult<records::MonitoringLevel> SqliteStore::update_monitoring_level(std::int64_t device_id,
                                                                           records::MonitoringLevel level) {
    CORVANE_TRY(auto stored, sqlite::update_monitoring_level(db_, device_id, level));
    CORVANE_TRY_VOID(secure_database_files());
    return stored;
}

StoreResult<void> SqliteStore::delete_device(std::int64_t device_id) {
    CORVANE_TRY_VOID(sqlite::delete_device(db_, device_id, now_ms()));
    return secure_database_files();
}

StoreResult<bool> SqliteStore::acknowledge_event(std::int64_t event_id, std::string_view identity) {
    CORVANE_TRY(bool acknowledged, sqlite::acknowledge_event(db_, event_id, identity, now_ms()));
    CORVANE_TRY_VOID(secure_database_files());
    return acknowledged;
}

StoreResult<std::vector<records::MibBundleRecord>> SqliteStore::mib_bundles(std::uint32_t limit) {
    return query_mib_bundles(db_, limit);
}

StoreResult<records::MibBundleRecord> SqliteStore::register_mib_bundle(records::MibBundleRegistration registration) {
    CORVANE_TRY(auto record, sqlite::register_mib_bundle(db_, std::move(registration)));
    CORVANE_TRY_VOID(secure_database_files());
    return record;
}

StoreResult<records::MibBundleRecord> SqliteStore::set_mib_bundle_enabled(std::string_view digest, bool enabled) {
    CORVANE_TRY(auto record, sqlite::set_mib_bundle_enabled(db_, digest, enabled));
    CORVANE_TRY_VOID(secure_database_files());
    return record;
}

StoreResult<records::MibBundleRecord> SqliteStore::mark_mib_bundle_degraded(std::string_view digest) {
    CORVANE_TRY(auto record, sqlite::mark_mib_bundle_degraded(db_, digest));
    CORVANE_TRY_VOID(secure_database_files());
    return record;
}

StoreResult<records::MibBundleRecord> SqliteStore::restore_degraded_mib_bundle(std::string_view digest) {
    CORVANE_TRY(auto record, sqlite::restore_degraded_mib_bundle(db_, digest));
    CORVANE_TRY_VOID(secure_database_files());
    return record;
}

StoreResult<records::OuiRegistryStatus> SqliteStore::replace_oui_registry(const oui::RegistrySnapshot& snapshot) {
    CORVANE_TRY(auto status, sqlite::replace_oui_registry(db_, snapshot, now_ms()));
    CORVANE_TRY_VOID(secure_database_files());
    return status;
}

// The now_ms parameter hides the method of that name, so the caller's time is used instead of the
// store's clock. This method and the three marks below don't reset the file modes.
StoreResult<records::OuiRegistryStatus> SqliteStore::configure_oui_updates(const collector::OuiRegistryConfig& config,
                                                                           std::uint64_t now_ms) {
    return sqlite::configure_oui_updates(db_, config, now_ms);
}

StoreResult<records::OuiRegistryStatus> SqliteStore::mark_oui_update_started(std::uint64_t now_ms) {
    return sqlite::mark_oui_update_started(db_, now_ms);
}

StoreResult<records::OuiRegistryStatus> SqliteStore::mark_oui_update_failed(std::uint64_t now_ms,
                                                                            std::string_view message) {
    return sqlite::mark_oui_update_failed(db_, now_ms, message);
}

StoreResult<records::OuiRegistryStatus> SqliteStore::mark_oui_update_succeeded(std::uint64_t now_ms) {
    return sqlite::mark_oui_update_succeeded(db_, now_ms);
}

StoreResult<records::OuiRegistryStatus> SqliteStore::oui_registry_status() {
    return read::query_oui_registry_status(db_);
}

// The row counts are queried first and handed to the report, which is the costly part that
// storage_pressure avoids.
StoreResult<records::StorageStatus> SqliteStore::storage_status() {
    CORVANE_TRY(auto counts, read::query_counts(db_));
    return read::query_storage_status_with_counts(db_, path_, counts);
}

// The new policy goes into the member first because both apply_database_ceiling and save_policy
// read it from there. Until it is saved, any failure has to put the old one back.
StoreResult<records::StorageStatus> SqliteStore::update_retention_profile(records::RetentionProfile profile) {
    records::RetentionPolicy previous = retention_policy_;
    retention_policy_ = retention_policy_for(profile);
    // Puts back both the member and the page limit. The result of the second is ignored so that
    // the error which led here is the one reported.
    auto restore = [&] {
        retention_policy_ = previous;
        (void)apply_database_ceiling();
    };
    if (auto ceiling = apply_database_ceiling(); !ceiling) {
        restore();
        return std::unexpected(ceiling.error());
    }
    std::uint64_t now = now_ms();
    // The time is checked for the signed range before the row is written; if it doesn't fit, this
    // counts as a failed save and the old policy returns.
    auto saved = to_i64(now).has_value() ? save_policy(now) : StoreResult<void>(std::unexpected(to_i64(now).error()));
    if (!saved) {
        restore();
        return std::unexpected(saved.error());
    }
    // The new profile is saved and in force by now, so a failing maintenance pass returns an error
    // without switching back.
    CORVANE_TRY_VOID(run_storage_maintenance(32, 256));
    return storage_status();
}

}  // namespace corvane::persistence::sqlite
