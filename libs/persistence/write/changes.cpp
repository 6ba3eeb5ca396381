/*
 * Applies edits to single devices and acknowledges events. Each device function works inside an
 * immediate transaction, and an error return on the way skips the commit. Identity changes and
 * deletions also rebuild the topology projection before committing, so the device rows and the
 * graph change together or not at all; a monitoring level change leaves the graph alone.
 * Acknowledging an event opens no transaction here and relies on one guarded UPDATE.
 */
#include "libs/persistence/write/changes.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/events.hpp"
#include "libs/persistence/topology.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::persistence::sqlite {
namespace {

collector::CollectorError device_not_found(std::int64_t id) {
    return store_error(fmt::format("device {} was not found", id));
}

StoreResult<void> run_one(Connection& db, std::string_view sql, std::int64_t id) { return execute(db, sql, id); }

}  // namespace

bool is_printable_utf8(std::string_view text) { return text::is_valid_utf8(text) && !text::contains_control(text); }

StoreResult<records::DeviceIdentityUpdate> update_device_identity(Connection& db, std::int64_t device_id,
                                                                  const records::DeviceIdentityUpdate& update,
                                                                  std::uint64_t now_ms) {
    CORVANE_TRY_MAP(const records::DeviceIdentityUpdate valid, update.validated(), read::from_records);

    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    // An unset role is bound as NULL, and COALESCE then keeps the stored role. The other columns
    // are overwritten even when the update leaves them empty.
    std::optional<std::string_view> role;
    if (valid.role) role = records::text(*valid.role);
    CORVANE_TRY_VOID(execute(db,
                             "UPDATE devices SET display_name = ?1, notes = ?2, pinned = ?3,"
                             " management_url = ?4, role = COALESCE(?5, role) WHERE id = ?6",
                             valid.display_name, valid.notes, valid.pinned, valid.management_url, role, device_id));
    // The count must be read before the next statement replaces it. No matching row means the
    // device does not exist.
    if (db.changes() == 0) return std::unexpected(device_not_found(device_id));

    // Tags are replaced as a set: removing the old ones first drops those missing from the update
    // and keeps the inserts from meeting their earlier copies.
    CORVANE_TRY_VOID(run_one(db, "DELETE FROM device_tags WHERE device_id = ?1", device_id));
    CORVANE_TRY(std::int64_t now, to_i64(now_ms));
    CORVANE_TRY(Statement * insert,
                db.prepare("INSERT INTO device_tags(device_id, tag, created_at_ms) VALUES (?1, ?2, ?3)"));
    for (const auto& tag : valid.tags) {
        CORVANE_TRY_VOID(insert->bind_all(device_id, tag, now));
        CORVANE_TRY_VOID(insert->run());
    }
    // Node labels come from the inventory, so a new display name shows in the graph only after a
    // rebuild. If that fails, the identity change is not committed either.
    CORVANE_TRY_VOID(rebuild_topology_projection(db, now_ms));
    CORVANE_TRY_VOID(transaction.commit());
    return valid;
}

StoreResult<records::MonitoringLevel> update_monitoring_level(Connection& db, std::int64_t device_id,
                                                              records::MonitoringLevel level) {
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    CORVANE_TRY(auto found, query_optional(
                                db, "SELECT monitoring_level FROM devices WHERE id = ?1",
                                [](Columns& row) { return row.text("device monitoring level"); }, device_id));
    if (!found) return std::unexpected(device_not_found(device_id));
    const std::string& stored = *found;
    // An unknown stored level is reported and not overwritten, so bad data is not hidden by the
    // update.
    if (stored != "observed" && stored != "monitored" && stored != "critical")
        return std::unexpected(store_error(fmt::format("invalid device monitoring level in SQLite: {}", stored)));

    CORVANE_TRY_VOID(
        execute(db, "UPDATE devices SET monitoring_level = ?1 WHERE id = ?2", records::text(level), device_id));
    // Only the observed level discards conditions and expectations. LLDP expectations are matched
    // at both ends, since the device may be the advertiser or the expected remote.
    if (level == records::MonitoringLevel::observed) {
        CORVANE_TRY_VOID(run_one(db, "DELETE FROM device_availability_conditions WHERE device_id = ?1", device_id));
        // The move condition goes with its expectation, the LLDP conditions
        // with theirs (foreign keys).
        CORVANE_TRY_VOID(run_one(db, "DELETE FROM topology_attachment_expectations WHERE device_id = ?1", device_id));
        CORVANE_TRY_VOID(run_one(db,
                                 "DELETE FROM topology_lldp_adjacency_expectations"
                                 " WHERE advertising_device_id = ?1 OR expected_remote_device_id = ?1",
                                 device_id));
    }
    CORVANE_TRY_VOID(transaction.commit());
    return level;
}

StoreResult<void> delete_device(Connection& db, std::int64_t device_id, std::uint64_t now_ms) {
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    CORVANE_TRY_VOID(run_one(db, "DELETE FROM devices WHERE id = ?1", device_id));
    if (db.changes() == 0) return std::unexpected(device_not_found(device_id));
    CORVANE_TRY_VOID(rebuild_topology_projection(db, now_ms));
    return transaction.commit();
}

StoreResult<bool> acknowledge_event(Connection& db, std::int64_t event_id, std::string_view identity,
                                    std::uint64_t now_ms) {
    // The limits apply to the trimmed name, and that is also what gets stored: " ann " is recorded
    // as "ann", while blanks alone are refused.
    const std::string_view name = text::trim(identity);
    if (name.empty() || name.size() > max_acknowledgement_identity_bytes || !is_printable_utf8(name))
        return std::unexpected(store_error(fmt::format("acknowledgement identity must be 1-{} printable UTF-8 bytes",
                                                       max_acknowledgement_identity_bytes)));
    CORVANE_TRY(std::int64_t now, to_i64(now_ms));
    // The IS NULL guard keeps the first acknowledgement, so a repeat cannot change its time or
    // name.
    CORVANE_TRY_VOID(execute(db,
                             "UPDATE events SET acknowledged_at_ms = ?1, acknowledged_by = ?2"
                             " WHERE id = ?3 AND acknowledged_at_ms IS NULL",
                             now, name, event_id));
    // True means this call made the acknowledgement. Zero changes can mean two things, so the
    // event is looked up: absent is an error, present means it was acknowledged before and gives
    // false.
    if (db.changes() > 0) return true;
    CORVANE_TRY(auto event, read::query_event(db, event_id));
    if (!event) return std::unexpected(store_error(fmt::format("event {} was not found", event_id)));
    return false;
}

}  // namespace corvane::persistence::sqlite
