/*
 * Keeps one row per interface and collector that counts unsuccessful runs in a row, and turns a
 * long enough streak into a single event. A success deletes the row. Another status raises the
 * count, reads the row back, and inserts an event only if the threshold is met and no event is
 * linked yet. Nothing here opens a transaction, so count, event and link change together only if
 * the caller holds one.
 */
#include "libs/persistence/conditions/scan_failure.hpp"

#include "libs/json/value.hpp"
#include "libs/persistence/write/events.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::write {

StoreResult<void> update_scan_failure_condition(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                                std::string_view status, std::uint32_t threshold,
                                                collector::EventSeverity severity) {
    std::string_view collector = run.collector == collector::CollectorKind::arp ? "arp" : "snmp";
    // Deleting the row drops the count, the first failure time and the event link together, so the
    // next failure starts a new streak at 1.
    if (status == "success") {
        return execute(db, "DELETE FROM scan_failure_conditions WHERE interface = ?1 AND collector = ?2", run.interface,
                       collector);
    }
    // Converted before the first write, so a time too large for SQLite fails the call with the
    // table unchanged.
    CORVANE_TRY(std::int64_t run_time, to_i64(run.finished_at_unix_ms));
    // On conflict only the count changes, so first_failure_at_ms keeps the time of the run that
    // opened the streak. The count stops rising at the cap.
    CORVANE_TRY_VOID(execute(db,
                             "INSERT INTO scan_failure_conditions"
                             " (interface, collector, consecutive_failures, first_failure_at_ms) VALUES (?1, ?2, 1, ?3)"
                             " ON CONFLICT(interface, collector) DO UPDATE SET consecutive_failures ="
                             " MIN(consecutive_failures + 1, 1000000000)",
                             run.interface, collector, run_time));

    struct Episode {
        std::int64_t count;
        std::optional<std::int64_t> first, event;
    };
    CORVANE_TRY(auto episode, query_optional(
                                  db,
                                  "SELECT consecutive_failures, first_failure_at_ms, active_event_id"
                                  " FROM scan_failure_conditions WHERE interface = ?1 AND collector = ?2",
                                  [](Columns& row) -> StoreResult<Episode> {
                                      // Columns hands out values left to right, so these reads
                                      // must follow the order of the SELECT list.
                                      CORVANE_TRY(auto count, row.i64("consecutive failures"));
                                      CORVANE_TRY(auto first, row.optional_i64("first failure time"));
                                      CORVANE_TRY(auto event, row.optional_i64("scan failure event id"));
                                      return Episode{count, first, event};
                                  },
                                  run.interface, collector));
    if (!episode) return std::unexpected(database_error("Query returned no rows"));
    const auto& [count, first, event] = *episode;
    // With a threshold of 3, runs one and two stop here with counts 1 and 2, the third goes on to
    // the event, and the fourth stops because an event is linked. A threshold of 0 or 1 raises on
    // the first failure.
    if (event || count < static_cast<std::int64_t>(threshold)) return {};

    json::Object details;
    details.push_back(detail("collector", json::Value(collector)));
    details.push_back(detail("consecutive_failures", json::Value(count)));
    details.push_back(detail("first_failure_at_ms", json::Value(first.value_or(run_time))));
    details.push_back(detail("interface", json::Value(run.interface)));
    details.push_back(detail("issue_count", json::Value(static_cast<std::uint64_t>(run.issues.size()))));
    details.push_back(detail("status", json::Value(status)));
    CORVANE_TRY(std::int64_t event_id, insert_event(db, "scan_failed", severity, run_time, std::nullopt, run_id,
                                                    json::Value(std::move(details))));
    // Storing the event id is what makes later failures of this streak return early.
    return execute(db,
                   "UPDATE scan_failure_conditions SET active_event_id = ?3"
                   " WHERE interface = ?1 AND collector = ?2",
                   run.interface, collector, event_id);
}

}  // namespace corvane::persistence::sqlite::write
