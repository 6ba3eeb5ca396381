/*
 * Replaces the stored OUI registry and keeps the lifecycle row of its updates. A replacement runs
 * in one transaction that also compares device vendors before and after and raises an event for
 * each difference. The lifecycle functions share one path: read the current status, let the
 * records library compute the next one, and hand it to write_lifecycle, which stores it and
 * returns the status read back. Replacing the registry does not itself update the lifecycle row.
 */
#include "libs/persistence/write/oui.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "libs/json/record.hpp"
#include "libs/oui/download.hpp"
#include "libs/persistence/write/events.hpp"
#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/devices.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/records/oui_lifecycle.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {
namespace {

// An absent time stays absent, so it can be bound as NULL; a present one has to pass to_i64.
StoreResult<std::optional<std::int64_t>> optional_i64(std::optional<std::uint64_t> value) {
    if (!value) return std::nullopt;
    CORVANE_TRY(std::int64_t v, to_i64(*value));
    return v;
}

// Every time is checked before anything is written.
StoreResult<records::OuiRegistryStatus> write_lifecycle(Connection& db, const records::OuiUpdateStatus& s) {
    CORVANE_TRY(auto started, optional_i64(s.last_attempt_started_at_ms));
    CORVANE_TRY(auto finished, optional_i64(s.last_attempt_finished_at_ms));
    CORVANE_TRY(auto next, optional_i64(s.next_attempt_at_ms));
    // The row with id 1 must already exist, since an update creates none. All eight columns are
    // overwritten, so callers pass a complete status derived from the one just read, not a partial
    // change.
    CORVANE_TRY_VOID(execute(db,
                             "UPDATE oui_update_lifecycle SET policy = ?1, update_interval_hours = ?2,"
                             " last_attempt_started_at_ms = ?3, last_attempt_finished_at_ms = ?4,"
                             " last_attempt_status = ?5, last_error_message = ?6, next_attempt_at_ms = ?7,"
                             " consecutive_failures = ?8 WHERE id = 1",
                             s.policy, s.update_interval_hours, started, finished, s.last_attempt_status,
                             std::optional<std::string_view>(s.last_error_message), next, s.consecutive_failures));
    return read::query_oui_registry_status(db);
}

}  // namespace

StoreResult<records::OuiRegistryStatus> replace_oui_registry(Connection& db, const oui::RegistrySnapshot& snapshot,
                                                             std::uint64_t now_ms) {
    CORVANE_TRY(const std::int64_t now, to_i64(now_ms));
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // write between the vendor reading below and the commit. An error on the way returns before
    // the commit.
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    // Must precede the deletes, because the comparison further down needs the vendors as they were
    // under the old registry.
    CORVANE_TRY(const auto before, read::query_device_vendors(db));
    CORVANE_TRY_VOID(db.exec("DELETE FROM oui_registry_metadata"));
    // Emptying the table first keeps prefixes that are missing from the new snapshot from
    // lingering.
    CORVANE_TRY_VOID(db.exec("DELETE FROM oui_assignments"));
    CORVANE_TRY(Statement * insert,
                db.prepare("INSERT INTO oui_assignments(prefix_bits, prefix_hex, registry, organization,"
                           " organization_address) VALUES (?1, ?2, ?3, ?4, ?5)"));
    for (const auto& a : snapshot.assignments) {
        // The braces make a narrowing conversion of the prefix length a compile error.
        CORVANE_TRY_VOID(insert->bind_all(std::int64_t{oui::prefix_bits(a.registry)}, a.prefix_hex(),
                                          oui::registry_name(a.registry), a.organization, a.organization_address));
        CORVANE_TRY_VOID(insert->run());
    }
    CORVANE_TRY(Statement * meta,
                db.prepare("INSERT INTO oui_registry_metadata(id, retrieved_at_ms, sha256, ma_l_count, ma_m_count,"
                           " ma_s_count, duplicate_rows, conflicting_rows, ma_l_url, ma_m_url, ma_s_url)"
                           " VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    auto url = [](oui::AssignmentRegistry registry) {
        return fmt::format("{}{}", oui::ieee_registry_base, oui::registry_path(registry));
    };
    // The table has one URL column per registry, filled from indexes 0 to 2 below, so
    // all_registries must keep the order of the ma_l, ma_m and ma_s columns. A fourth registry
    // stops the build here until the table and the binding are extended.
    static_assert(oui::all_registries.size() == 3);
    CORVANE_TRY_VOID(meta->bind_all(snapshot.retrieved_at_ms, snapshot.sha256, snapshot.ma_l_count, snapshot.ma_m_count,
                                    snapshot.ma_s_count, snapshot.duplicate_rows, snapshot.conflicting_rows,
                                    url(oui::all_registries[0]), url(oui::all_registries[1]),
                                    url(oui::all_registries[2])));
    CORVANE_TRY_VOID(meta->run());

    CORVANE_TRY(const auto after, read::query_device_vendors(db));
    for (const auto& [id, entry] : after) {
        const auto old = before.find(id);
        // Devices not in the first reading and devices with an unchanged vendor are skipped. If
        // device 7 had vendor A before and has B now, it gets one event carrying both values.
        if (old == before.end() || old->second.second == entry.second) continue;
        json::Object details;
        details.push_back(detail("current", json::to_value(entry.second)));
        details.push_back(detail("mac_address", json::Value(entry.first)));
        details.push_back(detail("previous", json::to_value(old->second.second)));
        // No scan run caused this change, so the run id is empty. The event is written before the
        // commit and so takes effect together with the new registry.
        CORVANE_TRY_VOID(insert_event(db, "vendor_changed", collector::EventSeverity::info, now, id, std::nullopt,
                                      json::Value(std::move(details))));
    }
    CORVANE_TRY_VOID(transaction.commit());
    return read::query_oui_registry_status(db);
}

StoreResult<records::OuiRegistryStatus> configure_oui_updates(Connection& db,
                                                              const collector::OuiRegistryConfig& config,
                                                              std::uint64_t now_ms) {
    CORVANE_TRY(auto status, read::query_oui_registry_status(db));
    std::optional<records::InstalledOuiSnapshot> installed;
    // Without a retrieval time no registry counts as installed, and the digest is not passed on.
    if (status.retrieved_at_ms) installed = records::InstalledOuiSnapshot{*status.retrieved_at_ms, status.sha256};
    // Any policy value other than connected is stored as isolated.
    const auto policy = config.policy == collector::OuiUpdatePolicy::connected ? records::oui_policy_connected
                                                                               : records::oui_policy_isolated;
    return write_lifecycle(
        db, records::oui_update_configured(status.update, policy, config.update_interval_hours, installed, now_ms));
}

StoreResult<records::OuiRegistryStatus> mark_oui_update_started(Connection& db, std::uint64_t now_ms) {
    CORVANE_TRY(auto status, read::query_oui_registry_status(db));
    // This transition can be refused; the error is then converted to a store error and nothing is
    // written.
    CORVANE_TRY_MAP(const auto started, records::oui_update_started(status.update, now_ms), read::from_records);
    return write_lifecycle(db, started);
}

StoreResult<records::OuiRegistryStatus> mark_oui_update_failed(Connection& db, std::uint64_t now_ms,
                                                               std::string_view message) {
    CORVANE_TRY(auto status, read::query_oui_registry_status(db));
    return write_lifecycle(db, records::oui_update_failed(status.update, now_ms, message));
}

StoreResult<records::OuiRegistryStatus> mark_oui_update_succeeded(Connection& db, std::uint64_t now_ms) {
    CORVANE_TRY(auto status, read::query_oui_registry_status(db));
    // The digest comes from the status just read, so replace_oui_registry has to store the new
    // snapshot before this is called; otherwise the success would be recorded with the earlier
    // digest.
    return write_lifecycle(db, records::oui_update_succeeded(status.update, now_ms, status.sha256));
}

}  // namespace corvane::persistence::sqlite
