/*
 * Brings a store file up to a requested schema version by walking the versions in ascending order
 * and skipping those that `schema_migrations` already lists. A version's SQL, its follow-up work
 * and its row are committed together, so an interrupted run resumes at the first version without a
 * row. One version takes a path of its own, because it needs foreign keys off and SQLite ignores
 * that switch inside a transaction. The foreign-key indexes name tables that the versions create,
 * so they can only be made after the walk.
 */
#include "libs/persistence/schema/ladder.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "libs/persistence/schema/ladder_detail.hpp"
#include "libs/persistence/schema/versions.hpp"
#include "libs/persistence/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::schema {

namespace {

using sqlite::Columns;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::StoreResult;
using sqlite::Transaction;
using sqlite::TransactionMode;

// The version that rebuilds `devices` with foreign keys off.
constexpr std::int64_t device_role_version = 23;
// The version whose new edge tables are filled by a projection rebuild.
constexpr std::int64_t projection_version = 17;
// The version that gives the retention policy its profile and ceiling.
constexpr std::int64_t retention_profile_version = 22;

StoreResult<std::optional<std::int64_t>> recorded_version(Connection& db) {
    // An aggregate: always one row, NULL on an empty table.
    CORVANE_TRY(auto version, query_optional(db, "SELECT MAX(version) FROM schema_migrations",
                                             [](Columns& row) { return row.optional_i64("schema version"); }));
    // Flattens two optionals: the outer one tells whether a row came back, the inner one whether
    // its value was NULL. A new file, with no versions recorded, gives nullopt.
    return version.value_or(std::nullopt);
}

// Looks for the exact version instead of comparing with the highest one, so a gap is filled: with
// rows 1, 2 and 4, version 3 still runs.
StoreResult<bool> is_applied(Connection& db, std::int64_t version) {
    CORVANE_TRY(auto found, query_optional(
                                db, "SELECT 1 FROM schema_migrations WHERE version = ?1",
                                [](Columns& row) { return row.i64("schema version"); }, version));
    return found.has_value();
}

// A plain INSERT on the primary key, so recording a version twice is an error. Both callers run it
// inside the transaction that holds the version's changes.
StoreResult<void> record_version(Connection& db, std::int64_t version, std::uint64_t now_ms) {
    return execute(db, "INSERT INTO schema_migrations(version, applied_at_ms) VALUES (?1, ?2)", version, now_ms);
}

// Binds the time as ?1, which must be the statement's one parameter.
StoreResult<void> run_with_time(Connection& db, std::string_view sql, std::uint64_t now_ms) {
    return execute(db, sql, now_ms);
}

// A file without a policy row gets the "default" profile; one that has a
// row keeps its periods and caps but takes the default ceiling and device cap.
StoreResult<void> settle_retention_policy(Connection& db, std::uint64_t now_ms) {
    // Row 1 may already exist; the key conflict then turns the insert into a no-op. The figures
    // equal the default preset of `retention_policy_for`: 1209600000 ms is 14 days, 7776000000 ms
    // is 90.
    CORVANE_TRY_VOID(run_with_time(db, R"sql(INSERT OR IGNORE INTO retention_policy (
  id, observation_retention_ms, scan_run_retention_ms, device_retention_ms, max_observations, max_scan_runs,
  max_devices, max_addresses_per_device, max_snmp_values, max_snmp_oids_per_device, prune_batch_size,
  event_retention_ms, max_events, topology_evidence_retention_ms, max_gateway_evidence, max_lldp_evidence,
  max_bridge_evidence, max_vlan_evidence, max_ip_neighbor_evidence, max_ip_route_evidence,
  profile, maximum_database_bytes, updated_at_ms)
VALUES (1, 1209600000, 2592000000, 15552000000, 250000, 20000,
  25000, 16, 500000, 256, 1000,
  7776000000, 100000, 7776000000, 10000, 100000,
  250000, 250000, 250000, 100000,
  'default', 268435456, ?1))sql",
                                   now_ms));
    // Runs in both cases. After a fresh insert it writes the same values again; on an older row it
    // is the step that replaces them.
    return run_with_time(db,
                         "UPDATE retention_policy SET profile = 'default', maximum_database_bytes = 268435456, "
                         "max_devices = 25000, updated_at_ms = ?1 WHERE id = 1",
                         now_ms);
}

// The SQL goes first because the follow-up steps use what it creates, and the version row goes
// last. A step that fails returns before the commit, so neither the changes nor the row stay.
StoreResult<void> apply_version(Connection& db, std::int64_t version, std::uint64_t now_ms) {
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::deferred));
    if (const auto sql = version_sql(version); !sql.empty()) CORVANE_TRY_VOID(db.exec(sql));
    if (version == retention_profile_version) CORVANE_TRY_VOID(settle_retention_policy(db, now_ms));
    if (version == projection_version) CORVANE_TRY_VOID(sqlite::rebuild_topology_projection(db, now_ms));
    CORVANE_TRY_VOID(record_version(db, version, now_ms));
    return transaction.commit();
}

// The first row that refers to a missing parent, as "child:rowid -> parent".
StoreResult<std::optional<std::string>> first_foreign_key_violation(Connection& db) {
    // Checks the whole database and stops at the first hit; no row means that every reference is
    // intact. A hit reads like "events:100 -> devices".
    return query_optional(db, "SELECT \"table\", rowid, parent FROM pragma_foreign_key_check LIMIT 1",
                          [](Columns& row) -> StoreResult<std::string> {
                              CORVANE_TRY(auto child, row.text("foreign key child table"));
                              CORVANE_TRY(auto rowid, row.optional_i64("foreign key child row"));
                              CORVANE_TRY(auto parent, row.text("foreign key parent table"));
                              // A WITHOUT ROWID child has no row id to name.
                              return fmt::format("{}:{} -> {}", child,
                                                 rowid ? fmt::to_string(*rowid) : std::string("NULL"), parent);
                          });
}

// The check runs before the commit, while the rebuild can still be undone: a dangling reference
// returns an error, and neither the new table nor the version row is kept.
StoreResult<void> rebuild_devices(Connection& db, std::uint64_t now_ms) {
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::deferred));
    CORVANE_TRY_VOID(db.exec(version_sql(device_role_version)));
    CORVANE_TRY(auto violation, first_foreign_key_violation(db));
    if (violation) {
        return std::unexpected(
            sqlite::store_error(fmt::format("device-role migration left an invalid foreign key: {}", *violation)));
    }
    CORVANE_TRY_VOID(record_version(db, device_role_version, now_ms));
    return transaction.commit();
}

// Dropping `devices` with foreign keys on would cascade into every table
// that refers to it, so the rebuild runs with them off and checks the
// references itself before it commits.
StoreResult<void> apply_device_role_rebuild(Connection& db, std::uint64_t now_ms) {
    CORVANE_TRY_VOID(db.exec("PRAGMA foreign_keys = OFF;"));
    // Kept in a variable instead of returned at once, so that foreign keys are switched on again
    // after a failure too.
    auto outcome = rebuild_devices(db, now_ms);
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    auto restored = db.exec("PRAGMA foreign_keys = ON;");
    // The rebuild's own error takes precedence; trouble with switching back is reported when the
    // rebuild succeeded.
    if (!outcome) return outcome;
    return restored;
}

}  // namespace

namespace detail {

StoreResult<void> migrate_up_to(Connection& db, std::uint64_t now_ms, std::int64_t last_version) {
    // Needed before the first read of the table. A file that already has it is left as it is, so
    // one at a newer version is refused unchanged.
    CORVANE_TRY_VOID(
        db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (\n"
                "  version INTEGER PRIMARY KEY,\n"
                "  applied_at_ms INTEGER NOT NULL\n"
                ") STRICT;"));
    CORVANE_TRY(auto found, recorded_version(db));
    // Compares with the newest supported version, not with `last_version`: a file at 26 passes
    // even when the walk is asked to stop at 20, while one at 27 is refused.
    if (found && *found > latest_schema_version) {
        return std::unexpected(sqlite::store_error(fmt::format(
            "database schema version {} is newer than supported version {}", *found, latest_schema_version)));
    }
    // The second bound caps the walk, so a `last_version` of 30 still ends at 26.
    for (std::int64_t version = 1; version <= last_version && version <= latest_schema_version; ++version) {
        CORVANE_TRY(bool applied, is_applied(db, version));
        if (applied) continue;
        if (version == device_role_version) {
            CORVANE_TRY_VOID(apply_device_role_rebuild(db, now_ms));
        } else {
            CORVANE_TRY_VOID(apply_version(db, version, now_ms));
        }
    }
    return {};
}

}  // namespace detail

StoreResult<void> migrate(Connection& db, std::uint64_t now_ms) {
    return detail::migrate_up_to(db, now_ms, latest_schema_version);
}

// Makes all the indexes or none. IF NOT EXISTS lets it run on every open, but a table that does
// not exist yet makes it fail, so the full ladder must have run.
StoreResult<void> ensure_foreign_key_indexes(Connection& db) {
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::deferred));
    CORVANE_TRY_VOID(db.exec(R"sql(
CREATE INDEX IF NOT EXISTS observations_scan_run_idx ON observations(scan_run_id);
CREATE INDEX IF NOT EXISTS observations_address_idx ON observations(address_id);
CREATE INDEX IF NOT EXISTS scan_issues_scan_run_idx ON scan_issues(scan_run_id);
CREATE INDEX IF NOT EXISTS device_state_current_address_idx ON device_state(current_address_id);
CREATE INDEX IF NOT EXISTS device_state_last_scan_run_idx ON device_state(last_scan_run_id);
CREATE INDEX IF NOT EXISTS events_scan_run_idx ON events(scan_run_id);
CREATE INDEX IF NOT EXISTS snmp_current_observation_idx ON snmp_current(observation_id);
CREATE INDEX IF NOT EXISTS managed_identity_current_observation_idx ON managed_identity_current(observation_id);
CREATE INDEX IF NOT EXISTS managed_interface_current_observation_idx ON managed_interface_current(observation_id);
CREATE INDEX IF NOT EXISTS vendor_profile_current_observation_idx ON vendor_profile_current(observation_id);
CREATE INDEX IF NOT EXISTS vendor_profile_value_current_observation_idx
  ON vendor_profile_value_current(observation_id);
CREATE INDEX IF NOT EXISTS topology_edge_local_interface_idx ON topology_edges(local_interface_id);
CREATE INDEX IF NOT EXISTS topology_edge_remote_interface_idx ON topology_edges(remote_interface_id);
CREATE INDEX IF NOT EXISTS topology_lldp_adjacency_candidate_remote_idx
  ON topology_lldp_adjacency_conditions(candidate_remote_device_id);
)sql"));
    return transaction.commit();
}

}  // namespace corvane::persistence::schema
