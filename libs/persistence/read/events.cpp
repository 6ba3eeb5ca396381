#include "libs/persistence/read/events.hpp"

#include "libs/json/value.hpp"
#include "libs/persistence/read/common.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

#define CORVANE_EVENT_COLUMNS                                                                        \
    "SELECT e.id, e.kind, e.severity, e.occurred_at_ms, e.device_id, e.scan_run_id, e.details_json," \
    " e.acknowledged_at_ms, e.acknowledged_by, d.display_name, d.mac_address"                        \
    " FROM events e LEFT JOIN devices d ON d.id = e.device_id"

constexpr std::string_view event_sql = CORVANE_EVENT_COLUMNS " WHERE e.id = ?1";
constexpr std::string_view events_sql = CORVANE_EVENT_COLUMNS
    " WHERE (?1 IS NULL OR e.device_id = ?1) AND (?2 IS NULL OR e.kind = ?2) AND (?3 IS NULL OR e.severity = ?3)"
    " AND (?4 IS NULL OR (e.acknowledged_at_ms IS NOT NULL) = ?4) AND (?5 IS NULL OR e.id < ?5)"
    " ORDER BY e.id DESC LIMIT ?6";
#undef CORVANE_EVENT_COLUMNS

#define CORVANE_SCAN_COLUMNS "SELECT id, interface, collector, status, started_at_ms, finished_at_ms, result_count"
constexpr std::string_view scan_page_sql =
    CORVANE_SCAN_COLUMNS " FROM scan_runs WHERE ?1 IS NULL OR id < ?1 ORDER BY id DESC LIMIT ?2";
constexpr std::string_view recent_scans_sql =
    CORVANE_SCAN_COLUMNS " FROM scan_runs ORDER BY finished_at_ms DESC, id DESC LIMIT ?1";
#undef CORVANE_SCAN_COLUMNS

StoreResult<records::EventRecord> labelled_event(const Statement& row) {
    CORVANE_TRY(auto event, event_from_row(row));
    CORVANE_TRY(event.device_name, row.column_optional_text(9, "display_name"));
    CORVANE_TRY(event.device_mac_address, row.column_optional_text(10, "mac_address"));
    return event;
}

StoreResult<records::ScanRunSummary> scan_from_row(const Statement& row) {
    records::ScanRunSummary scan;
    CORVANE_TRY(scan.id, row.column_i64(0, "id"));
    CORVANE_TRY(scan.interface, row.column_text(1, "interface"));
    CORVANE_TRY(scan.collector, row.column_text(2, "collector"));
    CORVANE_TRY(scan.status, row.column_text(3, "status"));
    CORVANE_TRY(scan.started_at_ms, row.column_u64(4, "started_at_ms"));
    CORVANE_TRY(scan.finished_at_ms, row.column_u64(5, "finished_at_ms"));
    CORVANE_TRY(scan.result_count, row.column_u64(6, "result_count"));
    return scan;
}

// Runs bound on `statement`, each with its issues (read while the run
// statement is still open, so they come from its view).
StoreResult<std::vector<records::ScanRunSummary>> scans_with_issues(Connection& db, Stepping& s) {
    std::vector<records::ScanRunSummary> scans;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        CORVANE_TRY(auto scan, scan_from_row(*s));
        CORVANE_TRY(scan.issues, query_scan_issues(db, scan.id));
        scans.push_back(std::move(scan));
    }
    return scans;
}

}  // namespace

StoreResult<records::EventRecord> event_from_row(const Statement& row, int first) {
    records::EventRecord event;
    CORVANE_TRY(event.id, row.column_i64(first + 0, "id"));
    CORVANE_TRY(event.kind, row.column_text(first + 1, "kind"));
    CORVANE_TRY(event.severity, row.column_text(first + 2, "severity"));
    CORVANE_TRY(event.device_id, row.column_optional_i64(first + 4, "device_id"));
    CORVANE_TRY(event.scan_run_id, row.column_optional_i64(first + 5, "scan_run_id"));
    CORVANE_TRY(event.acknowledged_by, row.column_optional_text(first + 8, "acknowledged_by"));
    // The value checks in their order: occurred time, details, acknowledgement.
    CORVANE_TRY(event.occurred_at_ms, row.column_u64(first + 3, "event time"));
    CORVANE_TRY(auto details, row.column_text(first + 6, "details_json"));
    auto parsed = json::parse(details);
    if (!parsed) return std::unexpected(store_error("invalid event details in SQLite: " + parsed.error().message()));
    event.details = std::move(*parsed);
    CORVANE_TRY(event.acknowledged_at_ms, row.column_optional_u64(first + 7, "event acknowledgement time"));
    return event;
}

StoreResult<std::optional<records::EventRecord>> query_event(Connection& db, std::int64_t event_id) {
    CORVANE_TRY(Statement * statement, db.prepare(event_sql));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind(1, event_id));
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::optional<records::EventRecord>{};
    CORVANE_TRY(auto event, labelled_event(*s));
    return std::optional<records::EventRecord>(std::move(event));
}

StoreResult<records::EventPage> query_events(Connection& db, const records::EventFilter& filter, std::uint32_t limit) {
    auto validated = filter.validated();
    if (!validated) return std::unexpected(from_records(validated.error()));
    const auto& f = *validated;
    const std::uint32_t clamped = clamp_limit(limit, 1000);
    CORVANE_TRY(Statement * statement, db.prepare(events_sql));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind_optional(1, f.device_id));
    CORVANE_TRY_VOID(s->bind_optional(2, std::optional<std::string_view>(f.kind)));
    CORVANE_TRY_VOID(s->bind_optional(3, std::optional<std::string_view>(f.severity)));
    std::optional<std::int64_t> acknowledged;
    if (f.acknowledged) acknowledged = *f.acknowledged ? 1 : 0;
    CORVANE_TRY_VOID(s->bind_optional(4, acknowledged));
    CORVANE_TRY_VOID(s->bind_optional(5, f.before_id));
    CORVANE_TRY_VOID(s->bind(6, static_cast<std::int64_t>(clamped) + 1));
    records::EventPage page;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        CORVANE_TRY(auto event, labelled_event(*s));
        page.events.push_back(std::move(event));
    }
    if (page.events.size() > clamped) {
        page.events.resize(clamped);
        page.next_before_id = page.events.back().id;
    }
    return page;
}

StoreResult<std::vector<records::ScanIssueRecord>> query_scan_issues(Connection& db, std::int64_t scan_run_id) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT target, message FROM scan_issues WHERE scan_run_id = ?1 ORDER BY id"));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind(1, scan_run_id));
    std::vector<records::ScanIssueRecord> issues;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        records::ScanIssueRecord issue;
        CORVANE_TRY(issue.target, s->column_optional_text(0, "target"));
        CORVANE_TRY(issue.message, s->column_text(1, "message"));
        issues.push_back(std::move(issue));
    }
    return issues;
}

StoreResult<records::ScanPage> query_scan_page(Connection& db, std::optional<std::int64_t> before_id,
                                               std::uint32_t page_size) {
    if (before_id && *before_id < 1) return std::unexpected(store_error("scan cursor must be a positive ID"));
    CORVANE_TRY_VOID(check_page_size(page_size));
    CORVANE_TRY(Statement * statement, db.prepare(scan_page_sql));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind_optional(1, before_id));
    CORVANE_TRY_VOID(s->bind(2, static_cast<std::int64_t>(page_size) + 1));
    records::ScanPage page;
    CORVANE_TRY(page.scans, scans_with_issues(db, s));
    if (page.scans.size() > page_size) {
        page.scans.resize(page_size);
        page.next_before_id = page.scans.back().id;
    }
    return page;
}

StoreResult<std::vector<records::ScanRunSummary>> query_recent_scans(Connection& db, std::uint32_t limit) {
    CORVANE_TRY(Statement * statement, db.prepare(recent_scans_sql));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind(1, static_cast<std::int64_t>(clamp_limit(limit, 1000))));
    return scans_with_issues(db, s);
}

}  // namespace corvane::persistence::sqlite::read
