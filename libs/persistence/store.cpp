#include "libs/persistence/store.hpp"

#include <fmt/format.h>

#include <chrono>

#include "libs/persistence/files.hpp"
#include "libs/persistence/read/storage.hpp"
#include "libs/persistence/retention.hpp"
#include "libs/persistence/schema/ladder.hpp"
#include "libs/records/enums.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

constexpr int busy_timeout_ms = 5000;

constexpr std::string_view pragma_batch =
    "PRAGMA foreign_keys = ON;"
    "PRAGMA page_size = 4096;"
    "PRAGMA auto_vacuum = INCREMENTAL;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA journal_size_limit = 8388608;"
    "PRAGMA wal_autocheckpoint = 1000;";

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::uint64_t system_clock_ms() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SqliteStore::SqliteStore(std::filesystem::path path, Connection db, records::RetentionPolicy policy, Clock clock)
    : path_(std::move(path)), db_(std::move(db)), retention_policy_(std::move(policy)), clock_(std::move(clock)) {}

StoreResult<SqliteStore> SqliteStore::open_internal(const std::filesystem::path& path,
                                                    std::optional<records::RetentionPolicy> policy, Clock clock) {
    CORVANE_TRY_VOID(prepare_parent(path));
    // Another user able to write into the directory could swap the file or
    // its sidecars for links between our checks and SQLite's opens.
    CORVANE_TRY_VOID(check_private_parent(path));
    CORVANE_TRY_VOID(create_file_if_missing(path));
    CORVANE_TRY_VOID(set_private_mode(path, false));
    CORVANE_TRY_VOID(set_private_mode(sidecar(path, "-wal"), true));
    CORVANE_TRY_VOID(set_private_mode(sidecar(path, "-shm"), true));
    CORVANE_TRY(auto db, Connection::open(path, OpenMode::read_write));
    bool policy_given = policy.has_value();
    SqliteStore store(path, std::move(db),
                      policy ? std::move(*policy) : retention_policy_for(records::RetentionProfile::default_),
                      clock ? std::move(clock) : Clock(system_clock_ms));
    CORVANE_TRY_VOID(store.initialize(policy_given));
    CORVANE_TRY_VOID(store.secure_database_files());
    return store;
}

StoreResult<void> SqliteStore::initialize(bool policy_given) {
    CORVANE_TRY_VOID(db_.set_busy_timeout(busy_timeout_ms));
    CORVANE_TRY_VOID(db_.exec(pragma_batch));
    CORVANE_TRY(Statement * journal, db_.prepare("PRAGMA journal_mode = WAL"));
    CORVANE_TRY(bool row, journal->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    auto mode = journal->column_text(0, "journal mode");
    journal->reset();
    if (!mode) return std::unexpected(mode.error());
    if (!equals_ascii_case_insensitive(*mode, "wal"))
        return std::unexpected(store_error(fmt::format("could not enable SQLite WAL mode; database reported {}", *mode)));

    CORVANE_TRY_VOID(schema::migrate(db_, now_ms()));
    CORVANE_TRY_VOID(schema::ensure_foreign_key_indexes(db_));

    if (policy_given) {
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
    const std::uint64_t numbers[] = {
        p.maximum_database_bytes,   now_ms,
        p.observation_retention_ms, p.scan_run_retention_ms,
        p.device_retention_ms,      p.event_retention_ms,
        p.topology_evidence_retention_ms, p.max_observations,
        p.max_scan_runs,            p.max_devices,
        p.max_events,               p.max_gateway_evidence,
        p.max_lldp_evidence,        p.max_bridge_evidence,
        p.max_vlan_evidence,        p.max_ip_neighbor_evidence,
        p.max_ip_route_evidence,    p.max_addresses_per_device,
        p.max_snmp_values,          p.max_snmp_oids_per_device,
        p.prune_batch_size,
    };
    CORVANE_TRY_VOID(s->bind(1, records::text(p.profile)));
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
        CORVANE_TRY_VOID(s->bind_u64(static_cast<int>(i) + 2, numbers[i]));
    }
    return s->run();
}

}  // namespace corvane::persistence::sqlite
