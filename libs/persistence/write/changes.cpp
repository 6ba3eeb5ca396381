#include "libs/persistence/changes.hpp"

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

StoreResult<void> run_one(Connection& db, std::string_view sql, std::int64_t id) {
    CORVANE_TRY(Statement * st, db.prepare(sql));
    CORVANE_TRY_VOID(st->bind(1, id));
    return st->run();
}

}  // namespace

bool is_printable_utf8(std::string_view text) { return text::is_valid_utf8(text) && !text::contains_control(text); }

StoreResult<records::DeviceIdentityUpdate> update_device_identity(Connection& db, std::int64_t device_id,
                                                                  const records::DeviceIdentityUpdate& update,
                                                                  std::uint64_t now_ms) {
    auto checked = update.validated();
    if (!checked) return std::unexpected(read::from_records(checked.error()));
    const records::DeviceIdentityUpdate& valid = *checked;

    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    CORVANE_TRY(Statement * st, db.prepare("UPDATE devices SET display_name = ?1, notes = ?2, pinned = ?3,"
                                           " management_url = ?4, role = COALESCE(?5, role) WHERE id = ?6"));
    CORVANE_TRY_VOID(st->bind_optional(1, std::optional<std::string_view>(valid.display_name)));
    CORVANE_TRY_VOID(st->bind_optional(2, std::optional<std::string_view>(valid.notes)));
    CORVANE_TRY_VOID(st->bind(3, std::int64_t{valid.pinned ? 1 : 0}));
    CORVANE_TRY_VOID(st->bind_optional(4, std::optional<std::string_view>(valid.management_url)));
    std::optional<std::string_view> role;
    if (valid.role) role = records::text(*valid.role);
    CORVANE_TRY_VOID(st->bind_optional(5, role));
    CORVANE_TRY_VOID(st->bind(6, device_id));
    CORVANE_TRY_VOID(st->run());
    if (db.changes() == 0) return std::unexpected(device_not_found(device_id));

    CORVANE_TRY_VOID(run_one(db, "DELETE FROM device_tags WHERE device_id = ?1", device_id));
    CORVANE_TRY(std::int64_t now, to_i64(now_ms));
    CORVANE_TRY(Statement * insert,
                db.prepare("INSERT INTO device_tags(device_id, tag, created_at_ms) VALUES (?1, ?2, ?3)"));
    for (const auto& tag : valid.tags) {
        CORVANE_TRY_VOID(insert->bind(1, device_id));
        CORVANE_TRY_VOID(insert->bind(2, tag));
        CORVANE_TRY_VOID(insert->bind(3, now));
        CORVANE_TRY_VOID(insert->run());
    }
    CORVANE_TRY_VOID(rebuild_topology_projection(db, now_ms));
    CORVANE_TRY_VOID(transaction.commit());
    return valid;
}

StoreResult<records::MonitoringLevel> update_monitoring_level(Connection& db, std::int64_t device_id,
                                                              records::MonitoringLevel level) {
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    CORVANE_TRY(Statement * st, db.prepare("SELECT monitoring_level FROM devices WHERE id = ?1"));
    CORVANE_TRY_VOID(st->bind(1, device_id));
    CORVANE_TRY(bool found, st->step());
    if (!found) return std::unexpected(device_not_found(device_id));
    CORVANE_TRY(std::string stored, st->column_text(0, "device monitoring level"));
    st->reset();
    if (stored != "observed" && stored != "monitored" && stored != "critical")
        return std::unexpected(store_error(fmt::format("invalid device monitoring level in SQLite: {}", stored)));

    CORVANE_TRY(Statement * update, db.prepare("UPDATE devices SET monitoring_level = ?1 WHERE id = ?2"));
    CORVANE_TRY_VOID(update->bind(1, records::text(level)));
    CORVANE_TRY_VOID(update->bind(2, device_id));
    CORVANE_TRY_VOID(update->run());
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
    const std::string_view name = text::trim(identity);
    if (name.empty() || name.size() > max_acknowledgement_identity_bytes || !is_printable_utf8(name))
        return std::unexpected(store_error(fmt::format("acknowledgement identity must be 1-{} printable UTF-8 bytes",
                                                       max_acknowledgement_identity_bytes)));
    CORVANE_TRY(std::int64_t now, to_i64(now_ms));
    CORVANE_TRY(Statement * st, db.prepare("UPDATE events SET acknowledged_at_ms = ?1, acknowledged_by = ?2"
                                           " WHERE id = ?3 AND acknowledged_at_ms IS NULL"));
    CORVANE_TRY_VOID(st->bind(1, now));
    CORVANE_TRY_VOID(st->bind(2, name));
    CORVANE_TRY_VOID(st->bind(3, event_id));
    CORVANE_TRY_VOID(st->run());
    if (db.changes() > 0) return true;
    CORVANE_TRY(auto event, read::query_event(db, event_id));
    if (!event) return std::unexpected(store_error(fmt::format("event {} was not found", event_id)));
    return false;
}

}  // namespace corvane::persistence::sqlite
