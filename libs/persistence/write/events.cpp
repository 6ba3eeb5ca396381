/*
 * Stores monitoring events and queues their notifications. The details are put into one canonical
 * text and measured before anything is written; then the event row is inserted, and its id ties
 * one pending delivery to each channel that accepts the severity. The MAC helper only turns a
 * failed normalisation into a store error.
 */
#include "libs/persistence/write/events.hpp"

#include "libs/topology/normalization.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "libs/json/writer.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

// Sorts nested values first, then the object's own members; arrays keep their order.
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. The stable sort leaves members with
// equal keys in their given order.
void sort_keys(json::Value& value) {
    if (value.is_array()) {
        for (auto& item : value.as_array()) sort_keys(item);
    } else if (value.is_object()) {
        auto& members = value.as_object();
        for (auto& member : members) sort_keys(member.value);
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    }
}

}  // namespace

json::Member detail(std::string key, json::Value value) {
    json::Member member;
    member.key = std::move(key);
    member.value = std::move(value);
    return member;
}

std::string event_details_text(json::Value details) {
    sort_keys(details);
    return json::to_compact(details);
}

// The caller's transaction has to cover both inserts, or an event could remain without its
// deliveries. A warning event (rank 2) reaches channels with a minimum of warning or lower, not
// one set to critical (3). With an empty policy no delivery is queued.
StoreResult<std::int64_t> insert_event(Connection& db, std::string_view kind, collector::EventSeverity severity,
                                       std::int64_t occurred_at_ms, std::optional<std::int64_t> device_id,
                                       std::optional<std::int64_t> scan_run_id, json::Value details) {
    std::string text = event_details_text(std::move(details));
    // The limit applies to the serialised text in bytes; exactly 4096 still passes.
    if (text.size() > max_event_details_bytes)
        return std::unexpected(
            store_error(fmt::format("event details exceed the {}-byte limit", max_event_details_bytes)));
    CORVANE_TRY_VOID(execute(db,
                             "INSERT INTO events (kind, severity, occurred_at_ms, device_id, scan_run_id, details_json)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             kind, collector::event_severity_text(severity), occurred_at_ms, device_id, scan_run_id,
                             text));
    // Read before the next statement, because inserting deliveries moves the connection's last
    // rowid on.
    std::int64_t id = db.last_insert_rowid();

    // Rank: critical 3, warning 2, anything else 1.
    CORVANE_TRY_VOID(
        execute(db,
                "INSERT INTO notification_deliveries (event_id, channel, status, attempts, next_attempt_at_ms)"
                " SELECT ?1, channel, 'pending', 0, ?2 FROM notification_policy"
                " WHERE (CASE minimum_severity WHEN 'critical' THEN 3 WHEN 'warning' THEN 2 ELSE 1 END)"
                " <= (CASE ?3 WHEN 'critical' THEN 3 WHEN 'warning' THEN 2 ELSE 1 END)",
                id, occurred_at_ms, collector::event_severity_text(severity)));
    return id;
}

StoreResult<std::string> normalize_mac(std::string_view text) {
    auto canonical = topology::normalization::normalize_mac(text);
    if (!canonical) return std::unexpected(store_error(fmt::format("invalid MAC address {}", text)));
    return std::move(*canonical);
}

}  // namespace corvane::persistence::sqlite
