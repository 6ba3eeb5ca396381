/*
 * Reads the notification queue, the state of the OUI registry and the vendor profiles from SQLite
 * into record structs. Integers arrive signed from the database and are range-checked before they
 * go into unsigned or narrower fields, so a bad stored value becomes an error and not a wrapped
 * number. Rows read through Columns are consumed left to right, which ties the order of the reads
 * to the SELECT list; the OUI queries address columns by index instead. Lists have an explicit
 * ORDER BY, so equal data gives equal output.
 */
#include "libs/persistence/read/notifications.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/events.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

// Takes the next column of the row and narrows it to 32 bits. The name in `which` only goes into
// the error text, to tell apart the three counts that query_notification_providers reads in a row.
StoreResult<std::uint32_t> delivery_count(Columns& row, std::string_view which) {
    CORVANE_TRY(auto count, row.i64("notification count"));
    return fit<std::uint32_t>(count, fmt::format("invalid {} notification count", which));
}

// The prefixes come back in their stored ordinal order. A profile without prefixes gives an empty
// list, not an error.
StoreResult<std::vector<std::string>> profile_prefixes(Connection& db, const std::string& name) {
    return read_rows(
        db, "SELECT prefix FROM vendor_profile_prefixes WHERE profile_name = ?1 ORDER BY ordinal",
        [](Columns& row) { return row.text("prefix"); }, name);
}

// Like profile_prefixes, keeps the stored ordinal order. The reads in the callback must follow the
// SELECT list, since no column index is given: a column added in the middle of the SQL needs its
// read at the same place.
StoreResult<std::vector<records::VendorProfileSelectorRecord>> profile_selectors(Connection& db,
                                                                                 const std::string& name) {
    return read_rows(
        db,
        "SELECT module_name, symbol_name, selector_mode, display_label, row_limit, resolved_oid"
        " FROM vendor_profile_selectors WHERE profile_name = ?1 ORDER BY ordinal",
        [](Columns& row) -> StoreResult<records::VendorProfileSelectorRecord> {
            records::VendorProfileSelectorRecord selector;
            CORVANE_TRY(selector.module, row.text("module_name"));
            CORVANE_TRY(selector.symbol, row.text("symbol_name"));
            CORVANE_TRY(selector.mode, row.text("selector_mode"));
            CORVANE_TRY(selector.label, row.text("display_label"));
            CORVANE_TRY(auto row_limit, row.optional_i64("row_limit"));
            // A NULL row limit is allowed and leaves the field untouched, which keeps "no limit
            // stored" apart from a stored 0.
            if (row_limit) {
                // Out of range is a column conversion failure.
                if (*row_limit < 0 || *row_limit > 0xFFFFFFFFll)
                    return std::unexpected(
                        database_error(fmt::format("integer {} out of range for column row_limit", *row_limit)));
                // The cast cannot lose bits after the check above: 4294967295 passes, 4294967296
                // and -1 have already returned an error.
                selector.row_limit = static_cast<std::uint32_t>(*row_limit);
            }
            CORVANE_TRY(selector.resolved_oid, row.optional_text("resolved_oid"));
            return selector;
        },
        name);
}

}  // namespace

// Lists the deliveries that are due at now_ms, longest due first, with event id and channel
// settling ties. A delivery that has failed 9 times is still listed, one with 10 attempts is not.
// The 10 is written out in the SQL here and in query_notification_providers, so a change of
// notification_attempt_ceiling has to be made in these texts too.
StoreResult<std::vector<PendingNotification>> query_pending_notifications(Connection& db, std::uint64_t now_ms,
                                                                          std::uint32_t limit) {
    // SQLite integers are signed 64-bit, so the unsigned time is converted first, and one that
    // does not fit fails before a statement is prepared.
    CORVANE_TRY(auto now, to_i64(now_ms));
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT e.id, e.kind, e.severity, e.occurred_at_ms, e.device_id, e.scan_run_id,"
                           " e.details_json, e.acknowledged_at_ms, e.acknowledged_by, d.channel, d.attempts"
                           " FROM notification_deliveries d JOIN events e ON e.id = d.event_id"
                           " WHERE d.status IN ('pending', 'failed') AND d.attempts < 10"
                           " AND d.next_attempt_at_ms <= ?1 ORDER BY d.next_attempt_at_ms, e.id, d.channel LIMIT ?2"));
    CORVANE_TRY_VOID(statement->bind_all(now, clamp_limit(limit, 100)));
    return read_rows(*statement, [](Columns& row) -> StoreResult<PendingNotification> {
        PendingNotification pending;
        CORVANE_TRY(pending.event, event_from_row(row.statement()));
        // event_from_row works on the statement itself and does not move this row's column
        // position. The nine event columns, 0 to 8, are passed over here so that the next reads
        // hit channel (9) and attempts (10). A column added to the event part of the SELECT
        // changes this number.
        row.skip(9);
        CORVANE_TRY(pending.channel, row.text("channel"));
        CORVANE_TRY(auto attempts, row.i64("attempts"));
        CORVANE_TRY(pending.attempts, fit<std::uint32_t>(attempts, "invalid notification attempt count in SQLite"));
        return pending;
    });
}

// Starts from the policy table, so a channel that has no deliveries yet is still listed, with zero
// counts and no times. Failed deliveries are split at 10 attempts: with 9 one counts as retrying,
// with 10 as exhausted. The last error is taken from the delivery with the latest next attempt,
// whatever its status, and the higher event id wins a tie.
StoreResult<std::vector<records::NotificationProviderStatus>> query_notification_providers(Connection& db) {
    CORVANE_TRY(
        Statement * statement,
        db.prepare("SELECT p.channel, p.minimum_severity,"
                   " (SELECT COUNT(*) FROM notification_deliveries d WHERE d.channel = p.channel"
                   " AND d.status = 'pending'),"
                   " (SELECT COUNT(*) FROM notification_deliveries d WHERE d.channel = p.channel"
                   " AND d.status = 'failed' AND d.attempts < 10),"
                   " (SELECT COUNT(*) FROM notification_deliveries d WHERE d.channel = p.channel"
                   " AND d.status = 'failed' AND d.attempts >= 10),"
                   " (SELECT MAX(d.delivered_at_ms) FROM notification_deliveries d WHERE d.channel = p.channel"
                   " AND d.status = 'delivered'),"
                   " (SELECT MIN(d.next_attempt_at_ms) FROM notification_deliveries d WHERE d.channel = p.channel"
                   " AND d.status = 'failed' AND d.attempts < 10),"
                   " (SELECT d.last_error FROM notification_deliveries d WHERE d.channel = p.channel"
                   " AND d.last_error IS NOT NULL ORDER BY d.next_attempt_at_ms DESC, d.event_id DESC LIMIT 1)"
                   " FROM notification_policy p ORDER BY p.channel"));
    return read_rows(*statement, [](Columns& row) -> StoreResult<records::NotificationProviderStatus> {
        records::NotificationProviderStatus p;
        CORVANE_TRY(p.provider, row.text("channel"));
        CORVANE_TRY(p.minimum_severity, row.text("minimum_severity"));
        // The three counts differ only by their place in the SELECT list, so swapping two of these
        // lines would compile and report wrong figures.
        CORVANE_TRY(p.pending_deliveries, delivery_count(row, "pending"));
        CORVANE_TRY(p.retrying_deliveries, delivery_count(row, "retrying"));
        CORVANE_TRY(p.exhausted_deliveries, delivery_count(row, "exhausted"));
        // MAX and MIN over no matching rows give NULL, so both times stay unset for a channel that
        // has delivered nothing or has nothing to retry. The retry time looks at failed deliveries
        // only, not at pending ones.
        CORVANE_TRY(p.last_delivered_at_ms, row.optional_u64("notification delivery time"));
        CORVANE_TRY(p.next_retry_at_ms, row.optional_u64("notification retry time"));
        CORVANE_TRY(p.last_error, row.optional_text("last_error"));
        return p;
    });
}

// Reads the single lifecycle row, id 1. The row has to exist: without it the call fails, and
// query_oui_registry_status fails with it.
StoreResult<records::OuiUpdateStatus> query_oui_update_status(Connection& db) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT policy, update_interval_hours, last_attempt_started_at_ms,"
                           " last_attempt_finished_at_ms, last_attempt_status, last_error_message,"
                           " next_attempt_at_ms, consecutive_failures FROM oui_update_lifecycle WHERE id = 1"));
    Stepping s(statement);
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    records::OuiUpdateStatus u;
    // These reads name their column index, so their order is free as far as the values go. It only
    // decides which error is reported when several columns are bad.
    CORVANE_TRY(u.policy, s->column_text(0, "policy"));
    CORVANE_TRY(u.last_attempt_status, s->column_text(4, "last_attempt_status"));
    CORVANE_TRY(u.last_error_message, s->column_optional_text(5, "last_error_message"));
    CORVANE_TRY(auto interval, s->column_u64(1, "OUI update interval hours"));
    // column_u64 yields 64 bits while the record holds 32, so the size is tested before the cast;
    // 4294967296 would otherwise become 0.
    if (interval > 0xFFFFFFFFu) return std::unexpected(store_error("OUI update interval exceeds u32"));
    u.update_interval_hours = static_cast<std::uint32_t>(interval);
    CORVANE_TRY(u.last_attempt_started_at_ms, s->column_optional_u64(2, "OUI attempt start"));
    CORVANE_TRY(u.last_attempt_finished_at_ms, s->column_optional_u64(3, "OUI attempt finish"));
    CORVANE_TRY(u.next_attempt_at_ms, s->column_optional_u64(6, "OUI next attempt"));
    CORVANE_TRY(auto failures, s->column_u64(7, "OUI consecutive failures"));
    // Same bound as for the interval: a count too large for the field is refused, not cut down.
    if (failures > 0xFFFFFFFFu) return std::unexpected(store_error("OUI consecutive failures exceed u32"));
    u.consecutive_failures = static_cast<std::uint32_t>(failures);
    return u;
}

// Joins two single-row tables: the metadata of the registry that was loaded and the state of its
// updates. Only the second is required, so a database where no registry has been stored still
// gives a valid status.
StoreResult<records::OuiRegistryStatus> query_oui_registry_status(Connection& db) {
    // Filled only if a metadata row is found; otherwise the registry fields stay as constructed
    // here.
    records::OuiRegistryStatus status;
    {
        CORVANE_TRY(Statement * statement,
                    db.prepare("SELECT retrieved_at_ms, sha256, ma_l_count, ma_m_count, ma_s_count,"
                               " duplicate_rows, conflicting_rows, ma_l_url, ma_m_url, ma_s_url"
                               " FROM oui_registry_metadata WHERE id = 1"));
        // The enclosing block ends the life of this object before query_oui_update_status steps a
        // statement of its own.
        Stepping s(statement);
        CORVANE_TRY(bool row, s->step());
        if (row) {
            CORVANE_TRY(auto sha256, s->column_text(1, "sha256"));
            status.sha256 = std::move(sha256);
            CORVANE_TRY(status.retrieved_at_ms, s->column_u64(0, "OUI retrieved_at_ms"));
            CORVANE_TRY(status.ma_l_count, s->column_u64(2, "MA-L count"));
            CORVANE_TRY(status.ma_m_count, s->column_u64(3, "MA-M count"));
            CORVANE_TRY(status.ma_s_count, s->column_u64(4, "MA-S count"));
            CORVANE_TRY(status.duplicate_rows, s->column_u64(5, "OUI duplicate row count"));
            CORVANE_TRY(status.conflicting_rows, s->column_u64(6, "OUI conflicting row count"));
            // Columns 7 to 9 are the MA-L, MA-M and MA-S addresses. They are appended in that
            // order, so a stored registry gives three entries whose position tells the source.
            for (int col = 7; col <= 9; ++col) {
                CORVANE_TRY(auto url, s->column_text(col, "OUI source URL"));
                status.source_urls.push_back(std::move(url));
            }
        }
    }
    // Runs with or without a metadata row, since update attempts can be recorded before any
    // registry has been stored.
    CORVANE_TRY(status.update, query_oui_update_status(db));
    return status;
}

// Works in two passes: one query lists the profiles, then two more per profile fetch its prefixes
// and selectors. Ten profiles therefore take 21 queries, which the cap on the list keeps bounded.
// Names sort without regard to ASCII case, and the plain name then orders those that differ only
// in case.
StoreResult<std::vector<records::VendorProfileRecord>> query_vendor_profiles(Connection& db, std::uint32_t limit) {
    const std::uint32_t capped = std::min(limit, records::max_vendor_profile_list);
    std::vector<records::VendorProfileRecord> profiles;
    // Runs parallel to `profiles`: entry i is the raw, still signed maximum of profile i. The two
    // must be appended to together.
    std::vector<std::int64_t> maximum_values;
    CORVANE_TRY_VOID(each_row(
        db,
        "SELECT name, bundle_sha256, enabled, maximum_values FROM vendor_profiles"
        " ORDER BY lower(name), name LIMIT ?1",
        [&](Columns& row) -> StoreResult<void> {
            records::VendorProfileRecord p;
            CORVANE_TRY(p.name, row.text("name"));
            CORVANE_TRY(p.bundle_sha256, row.text("bundle_sha256"));
            CORVANE_TRY(p.enabled, row.boolean("enabled"));
            CORVANE_TRY(auto maximum, row.i64("maximum_values"));
            profiles.push_back(std::move(p));
            maximum_values.push_back(maximum);
            return {};
        },
        capped));
    // Starts after the listing has been read to its end, so the queries per profile do not run
    // inside the callback of the outer one.
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        auto& p = profiles[i];
        CORVANE_TRY(p.sys_object_id_prefixes, profile_prefixes(db, p.name));
        CORVANE_TRY(p.selectors, profile_selectors(db, p.name));
        // The stored maximum is checked only here, after the profile's prefixes and selectors. A
        // negative value or one above 4294967295 fails the whole list and does not just drop that
        // profile.
        CORVANE_TRY(auto maximum, nonnegative(maximum_values[i], "vendor profile maximum values"));
        if (maximum > 0xFFFFFFFFu) return std::unexpected(store_error("vendor profile maximum values exceed u32"));
        p.maximum_values = static_cast<std::uint32_t>(maximum);
    }
    return profiles;
}

// Reads the profile matched for a device, then its values. A device without a profile row is a
// normal outcome and gives an empty optional; an error means that a query or a conversion failed.
StoreResult<std::optional<records::VendorProfileCurrent>> query_vendor_profile_current(Connection& db,
                                                                                       std::int64_t device_id) {
    // Carries the raw time out of the callback, as the record's own field takes it only after the
    // sign check at the end.
    std::int64_t observed = 0;
    CORVANE_TRY(auto found, query_optional(
                                db,
                                "SELECT profile_name, bundle_sha256, sys_object_id, matched_prefix, complete,"
                                " observed_at_ms FROM vendor_profile_current WHERE device_id = ?1",
                                [&](Columns& row) -> StoreResult<records::VendorProfileCurrent> {
                                    records::VendorProfileCurrent current;
                                    CORVANE_TRY(current.profile_name, row.text("profile_name"));
                                    CORVANE_TRY(current.bundle_sha256, row.text("bundle_sha256"));
                                    CORVANE_TRY(current.sys_object_id, row.text("sys_object_id"));
                                    CORVANE_TRY(current.matched_prefix, row.text("matched_prefix"));
                                    CORVANE_TRY(current.complete, row.boolean("complete"));
                                    CORVANE_TRY(observed, row.i64("vendor profile observed_at_ms"));
                                    return current;
                                },
                                device_id));
    if (!found) return std::optional<records::VendorProfileCurrent>{};
    // Refers into `found`, so what is written through it below is part of the returned value.
    records::VendorProfileCurrent& current = *found;
    {
        // The join takes the value from snmp_current and the rest, including the observation time,
        // from the profile's metadata. A metadata row with no current value for the same device
        // and OID is left out of the list.
        CORVANE_TRY(Statement * statement,
                    db.prepare("SELECT metadata.module_name, metadata.symbol_name, metadata.selector_mode,"
                               " metadata.display_label, metadata.oid, current.value, metadata.observed_at_ms"
                               " FROM vendor_profile_value_current metadata JOIN snmp_current current"
                               " ON current.device_id = metadata.device_id AND current.oid = metadata.oid"
                               " WHERE metadata.device_id = ?1 ORDER BY metadata.display_label,"
                               " metadata.module_name, metadata.symbol_name, metadata.oid"));
        CORVANE_TRY_VOID(statement->bind_all(device_id));
        CORVANE_TRY(current.values,
                    read_rows(*statement, [](Columns& row) -> StoreResult<records::VendorProfileCurrentValue> {
                        records::VendorProfileCurrentValue v;
                        CORVANE_TRY(v.module, row.text("module_name"));
                        CORVANE_TRY(v.symbol, row.text("symbol_name"));
                        CORVANE_TRY(v.mode, row.text("selector_mode"));
                        CORVANE_TRY(v.label, row.text("display_label"));
                        CORVANE_TRY(v.oid, row.text("oid"));
                        CORVANE_TRY(v.value, row.text("value"));
                        CORVANE_TRY(v.observed_at_ms, row.u64("vendor profile value observed_at_ms"));
                        return v;
                    }));
    }
    // Checked last, so a failure in reading the values is reported ahead of a negative time.
    CORVANE_TRY(current.observed_at_ms, nonnegative(observed, "vendor profile observed_at_ms"));
    return found;
}

}  // namespace corvane::persistence::sqlite::read
