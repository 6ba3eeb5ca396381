#pragma once
// Event and scan history queries.

#include <cstdint>
#include <optional>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/event.hpp"
#include "libs/records/scan.hpp"

namespace corvane::persistence::sqlite::read {

// The nine event columns e.id .. e.acknowledged_by from column `first`;
// device labels are left absent.
StoreResult<records::EventRecord> event_from_row(const Statement& row, int first = 0);

StoreResult<std::optional<records::EventRecord>> query_event(Connection& db, std::int64_t event_id);
StoreResult<records::EventPage> query_events(Connection& db, const records::EventFilter& filter, std::uint32_t limit);
StoreResult<records::ScanPage> query_scan_page(Connection& db, std::optional<std::int64_t> before_id,
                                               std::uint32_t page_size);
StoreResult<std::vector<records::ScanRunSummary>> query_recent_scans(Connection& db, std::uint32_t limit);
StoreResult<std::vector<records::ScanIssueRecord>> query_scan_issues(Connection& db, std::int64_t scan_run_id);

}  // namespace corvane::persistence::sqlite::read
