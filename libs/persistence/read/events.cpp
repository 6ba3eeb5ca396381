/*
 * Reads event history and scan runs out of SQLite and turns the rows into record structs. The
 * single-event and filtered queries share one column list and one row reader, so the order of the
 * list and the reader's column numbers must change together. The paged queries walk from the
 * newest id downwards and ask for one row more than the page holds; a surplus row shows that a
 * further page exists and is then cut off. Scan runs also get their issues, through a second query
 * per run.
 */
#include "libs/persistence/read/events.hpp"

#include "libs/json/value.hpp"
#include "libs/persistence/read/common.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

// The LEFT JOIN keeps events that have no matching device; their two label columns come back NULL.
#define CORVANE_EVENT_COLUMNS                                                                        \
    "SELECT e.id, e.kind, e.severity, e.occurred_at_ms, e.device_id, e.scan_run_id, e.details_json," \
    " e.acknowledged_at_ms, e.acknowledged_by, d.display_name, d.mac_address"                        \
    " FROM events e LEFT JOIN devices d ON d.id = e.device_id"

constexpr std::string_view event_sql = CORVANE_EVENT_COLUMNS " WHERE e.id = ?1";
// A NULL parameter switches its condition off, so one statement serves any mix of filters. ?4 is
// compared with the 0 or 1 that IS NOT NULL yields: 1 keeps acknowledged events, 0 the open ones.
constexpr std::string_view events_sql = CORVANE_EVENT_COLUMNS
    " WHERE (?1 IS NULL OR e.device_id = ?1) AND (?2 IS NULL OR e.kind = ?2) AND (?3 IS NULL OR e.severity = ?3)"
    " AND (?4 IS NULL OR (e.acknowledged_at_ms IS NOT NULL) = ?4) AND (?5 IS NULL OR e.id < ?5)"
    " ORDER BY e.id DESC LIMIT ?6";
#undef CORVANE_EVENT_COLUMNS

#define CORVANE_SCAN_COLUMNS "SELECT id, interface, collector, status, started_at_ms, finished_at_ms, result_count"
constexpr std::string_view scan_page_sql =
    CORVANE_SCAN_COLUMNS " FROM scan_runs WHERE ?1 IS NULL OR id < ?1 ORDER BY id DESC LIMIT ?2";
// Orders by finish time, not by id: run 7 finished at 2000 comes before run 9 finished at 1500,
// while the page statement puts 9 first. The id only settles equal times.
constexpr std::string_view recent_scans_sql =
    CORVANE_SCAN_COLUMNS " FROM scan_runs ORDER BY finished_at_ms DESC, id DESC LIMIT ?1";
#undef CORVANE_SCAN_COLUMNS

// The event's eleven columns: the event's own nine, then its device's labels.
StoreResult<records::EventRecord> labelled_event(Columns& row) {
    CORVANE_TRY(auto event, event_from_row(row.statement()));
    // event_from_row reads the statement by column number and leaves the position of `row` alone,
    // so the event columns are stepped over here to reach the labels.
    row.skip(9);
    CORVANE_TRY(event.device_name, row.optional_text("display_name"));
    CORVANE_TRY(event.device_mac_address, row.optional_text("mac_address"));
    return event;
}

// Each read takes the next column in turn, so the reads must keep the order of
// CORVANE_SCAN_COLUMNS; the strings do not select a column.
StoreResult<records::ScanRunSummary> scan_from_row(Columns& row) {
    records::ScanRunSummary scan;
    CORVANE_TRY(scan.id, row.i64("id"));
    CORVANE_TRY(scan.interface, row.text("interface"));
    CORVANE_TRY(scan.collector, row.text("collector"));
    CORVANE_TRY(scan.status, row.text("status"));
    CORVANE_TRY(scan.started_at_ms, row.u64("started_at_ms"));
    CORVANE_TRY(scan.finished_at_ms, row.u64("finished_at_ms"));
    CORVANE_TRY(scan.result_count, row.u64("result_count"));
    return scan;
}

// The runs of `statement`, each with its issues (read while the run
// statement is still open, so they come from its view).
StoreResult<std::vector<records::ScanRunSummary>> scans_with_issues(Connection& db, Statement& statement) {
    return read_rows(statement, [&](Columns& row) -> StoreResult<records::ScanRunSummary> {
        CORVANE_TRY(auto scan, scan_from_row(row));
        // Needs scan.id, so it follows scan_from_row. It also runs for the look-ahead row that a
        // page later drops.
        CORVANE_TRY(scan.issues, query_scan_issues(db, scan.id));
        return scan;
    });
}

}  // namespace

// Ids and plain text are read before the value checks, so the column numbers do not run in
// sequence. A row with both a bad time and broken JSON reports the time.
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
    // Text that is not valid JSON fails the row; it does not become an event with empty details.
    if (!parsed) return std::unexpected(store_error("invalid event details in SQLite: " + parsed.error().message()));
    event.details = std::move(*parsed);
    CORVANE_TRY(event.acknowledged_at_ms, row.column_optional_u64(first + 7, "event acknowledgement time"));
    return event;
}

StoreResult<std::optional<records::EventRecord>> query_event(Connection& db, std::int64_t event_id) {
    return query_optional(db, event_sql, labelled_event, event_id);
}

StoreResult<records::EventPage> query_events(Connection& db, const records::EventFilter& filter, std::uint32_t limit) {
    // The validated filter `f` is what gets bound below, not the caller's `filter`.
    CORVANE_TRY_MAP(const records::EventFilter f, filter.validated(), from_records);
    const std::uint32_t clamped = clamp_limit(limit, 1000);
    records::EventPage page;
    CORVANE_TRY(page.events, read_rows(db, events_sql, labelled_event, f.device_id, f.kind, f.severity, f.acknowledged,
                                       f.before_id, static_cast<std::int64_t>(clamped) + 1));
    // With a clamped limit of 50 the query asked for 51 rows. If 51 arrive, the last is dropped
    // and the id of the 50th becomes the cursor, from which the next call resumes through e.id <
    // ?5. With 50 or fewer no cursor is set.
    if (page.events.size() > clamped) {
        page.events.resize(clamped);
        page.next_before_id = page.events.back().id;
    }
    return page;
}

StoreResult<std::vector<records::ScanIssueRecord>> query_scan_issues(Connection& db, std::int64_t scan_run_id) {
    return read_rows(
        db, "SELECT target, message FROM scan_issues WHERE scan_run_id = ?1 ORDER BY id",
        [](Columns& row) -> StoreResult<records::ScanIssueRecord> {
            records::ScanIssueRecord issue;
            CORVANE_TRY(issue.target, row.optional_text("target"));
            CORVANE_TRY(issue.message, row.text("message"));
            return issue;
        },
        scan_run_id);
}

StoreResult<records::ScanPage> query_scan_page(Connection& db, std::optional<std::int64_t> before_id,
                                               std::uint32_t page_size) {
    // The cursor and page size are checked before a statement is prepared. An unfit page size is
    // an error here, where query_events clamps its limit.
    if (before_id && *before_id < 1) return std::unexpected(store_error("scan cursor must be a positive ID"));
    CORVANE_TRY_VOID(check_page_size(page_size));
    CORVANE_TRY(Statement * statement,
                prepare_bound(db, scan_page_sql, before_id, static_cast<std::int64_t>(page_size) + 1));
    records::ScanPage page;
    CORVANE_TRY(page.scans, scans_with_issues(db, *statement));
    if (page.scans.size() > page_size) {
        page.scans.resize(page_size);
        page.next_before_id = page.scans.back().id;
    }
    return page;
}

StoreResult<std::vector<records::ScanRunSummary>> query_recent_scans(Connection& db, std::uint32_t limit) {
    // There is no cursor and no look-ahead row: the clamped limit is bound as it is.
    CORVANE_TRY(Statement * statement, prepare_bound(db, recent_scans_sql, clamp_limit(limit, 1000)));
    return scans_with_issues(db, *statement);
}

}  // namespace corvane::persistence::sqlite::read
