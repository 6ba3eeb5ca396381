#include "libs/persistence/conditions/scan_failure.hpp"

#include "libs/json/value.hpp"
#include "libs/persistence/events.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::write {

StoreResult<void> update_scan_failure_condition(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                                std::string_view status, std::uint32_t threshold,
                                                collector::EventSeverity severity) {
    std::string_view collector = run.collector == collector::CollectorKind::arp ? "arp" : "snmp";
    if (status == "success") {
        CORVANE_TRY(Statement * s,
                    db.prepare("DELETE FROM scan_failure_conditions WHERE interface = ?1 AND collector = ?2"));
        CORVANE_TRY_VOID(s->bind(1, run.interface));
        CORVANE_TRY_VOID(s->bind(2, collector));
        return s->run();
    }
    CORVANE_TRY(std::int64_t run_time, to_i64(run.finished_at_unix_ms));
    CORVANE_TRY(Statement * upsert,
                db.prepare("INSERT INTO scan_failure_conditions"
                           " (interface, collector, consecutive_failures, first_failure_at_ms) VALUES (?1, ?2, 1, ?3)"
                           " ON CONFLICT(interface, collector) DO UPDATE SET consecutive_failures ="
                           " MIN(consecutive_failures + 1, 1000000000)"));
    CORVANE_TRY_VOID(upsert->bind(1, run.interface));
    CORVANE_TRY_VOID(upsert->bind(2, collector));
    CORVANE_TRY_VOID(upsert->bind(3, run_time));
    CORVANE_TRY_VOID(upsert->run());

    CORVANE_TRY(Statement * read, db.prepare("SELECT consecutive_failures, first_failure_at_ms, active_event_id"
                                             " FROM scan_failure_conditions WHERE interface = ?1 AND collector = ?2"));
    CORVANE_TRY_VOID(read->bind(1, run.interface));
    CORVANE_TRY_VOID(read->bind(2, collector));
    CORVANE_TRY(bool row, read->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    auto count = read->column_i64(0, "consecutive failures");
    auto first = read->column_optional_i64(1, "first failure time");
    auto event = read->column_optional_i64(2, "scan failure event id");
    read->reset();
    if (!count) return std::unexpected(count.error());
    if (!first) return std::unexpected(first.error());
    if (!event) return std::unexpected(event.error());
    if (*event || *count < static_cast<std::int64_t>(threshold)) return {};

    json::Object details;
    details.push_back(detail("collector", json::Value(collector)));
    details.push_back(detail("consecutive_failures", json::Value(*count)));
    details.push_back(detail("first_failure_at_ms", json::Value(first->value_or(run_time))));
    details.push_back(detail("interface", json::Value(run.interface)));
    details.push_back(detail("issue_count", json::Value(static_cast<std::uint64_t>(run.issues.size()))));
    details.push_back(detail("status", json::Value(status)));
    CORVANE_TRY(std::int64_t event_id, insert_event(db, "scan_failed", severity, run_time, std::nullopt, run_id,
                                                    json::Value(std::move(details))));
    CORVANE_TRY(Statement * keep, db.prepare("UPDATE scan_failure_conditions SET active_event_id = ?3"
                                             " WHERE interface = ?1 AND collector = ?2"));
    CORVANE_TRY_VOID(keep->bind(1, run.interface));
    CORVANE_TRY_VOID(keep->bind(2, collector));
    CORVANE_TRY_VOID(keep->bind(3, event_id));
    return keep->run();
}

}  // namespace corvane::persistence::sqlite::write
