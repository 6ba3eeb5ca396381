/*
 * Keeps one condition row per missing device and turns a lasting absence into events. A device
 * that the run reached has its row deleted, after a "device_recovered" event if an outage had been
 * reported. A device still unreachable on the swept interface has its miss count raised, and when
 * both the count and the elapsed time meet the policy, a "device_unavailable" event is written and
 * its id stored in the row. That id stops a second report of the same outage and tells recovery
 * that there is one to close. Both functions select by device_state, so it must already reflect
 * the run.
 */
#include "libs/persistence/conditions/availability.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/persistence/write/events.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::write {

namespace {

// A wall clock stepped back puts the run before the episode's start; the
// episode then counts as just begun rather than as negative time.
std::int64_t elapsed_since(std::int64_t run, std::int64_t first) { return std::max(run, first) - first; }

// A left-joined address can be absent; the event then carries a JSON null under the key instead of
// leaving the key out.
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// A device counts as observed when its state names this run as the last one and is marked
// reachable. Nothing here opens a transaction: on an error, undoing the events and deletions
// already made is left to the caller.
StoreResult<void> recover_available_devices(Connection& db, std::int64_t run_id, std::uint64_t run_ms) {
    // Without an event_id the misses never grew into a reported outage, and the row is cleared
    // silently.
    struct Seen {
        std::int64_t device_id;
        std::optional<std::int64_t> event_id;
        std::int64_t first_missing;
        std::string mac;
        std::optional<std::string> address;
    };
    // The left join keeps a device that has no current address, so its condition is still cleared.
    // The rows are collected first because the loop below deletes from the table this query reads.
    CORVANE_TRY(auto seen, read_rows(
                               db,
                               "SELECT c.device_id, c.unavailable_event_id, c.first_missing_at_ms, d.mac_address,"
                               " a.address FROM device_availability_conditions c"
                               " JOIN device_state s ON s.device_id = c.device_id"
                               " JOIN devices d ON d.id = c.device_id"
                               " LEFT JOIN addresses a ON a.id = s.current_address_id"
                               " WHERE s.last_scan_run_id = ?1 AND s.reachable = 1",
                               [](Columns& row) -> StoreResult<Seen> {
                                   CORVANE_TRY(auto device, row.i64("device id"));
                                   CORVANE_TRY(auto event, row.optional_i64("unavailable event id"));
                                   CORVANE_TRY(auto first, row.optional_i64("first missing time"));
                                   CORVANE_TRY(auto mac, row.text("MAC address"));
                                   CORVANE_TRY(auto address, row.optional_text("address"));
                                   return Seen{device, event, first.value_or(0), std::move(mac), std::move(address)};
                               },
                               run_id));
    CORVANE_TRY(std::int64_t run_time, to_i64(run_ms));
    for (auto& row : seen) {
        if (row.event_id) {
            json::Object details;
            details.push_back(detail("address", optional_text(row.address)));
            details.push_back(detail("mac_address", json::Value(row.mac)));
            // First missing at 1000000 and seen again at 1600000 gives 600000 ms; a run stamped
            // 900000 gives 0.
            details.push_back(detail("outage_duration_ms", json::Value(elapsed_since(run_time, row.first_missing))));
            details.push_back(detail("unavailable_event_id", json::Value(*row.event_id)));
            details.push_back(detail("unavailable_since_ms", json::Value(row.first_missing)));
            CORVANE_TRY_VOID(insert_event(db, "device_recovered", collector::EventSeverity::info, run_time,
                                          row.device_id, run_id, json::Value(std::move(details))));
        }
        // Deleting the row instead of zeroing it lets the next miss insert a new one, with a count
        // of 1 and its own start time.
        CORVANE_TRY_VOID(execute(db, "DELETE FROM device_availability_conditions WHERE device_id = ?1", row.device_id));
    }
    return {};
}

// Adds one miss per call, so it must run once per sweep: a repeated call for the same run would
// count the same absence twice. The devices the sweep missed must already be marked unreachable in
// device_state.
StoreResult<void> advance_missing_devices(Connection& db, std::int64_t run_id, std::string_view interface,
                                          std::uint64_t run_ms, const collector::EventPolicyConfig& policy) {
    // Devices lowered to 'observed' lose their row whatever interface they are on, and without a
    // recovery event even if an outage had been reported.
    CORVANE_TRY_VOID(execute(db,
                             "DELETE FROM device_availability_conditions WHERE device_id IN"
                             " (SELECT id FROM devices WHERE monitoring_level = 'observed')"));
    // The address is not optional here, since the inner join on addresses leaves out devices
    // without a current one.
    struct Missing {
        std::int64_t device_id;
        std::string level;
        std::string mac;
        std::string address;
    };
    // The interface compared is that of the device's current address, so a sweep of one interface
    // counts nothing against a device last placed on another.
    CORVANE_TRY(auto missing, read_rows(
                                  db,
                                  "SELECT d.id, d.monitoring_level, d.mac_address, a.address FROM device_state s"
                                  " JOIN devices d ON d.id = s.device_id"
                                  " JOIN addresses a ON a.id = s.current_address_id"
                                  " WHERE s.reachable = 0 AND a.interface = ?1"
                                  " AND d.monitoring_level IN ('monitored', 'critical') ORDER BY d.id",
                                  [](Columns& row) -> StoreResult<Missing> {
                                      CORVANE_TRY(auto device, row.i64("device id"));
                                      CORVANE_TRY(auto level, row.text("monitoring level"));
                                      CORVANE_TRY(auto mac, row.text("MAC address"));
                                      CORVANE_TRY(auto address, row.text("address"));
                                      return Missing{device, std::move(level), std::move(mac), std::move(address)};
                                  },
                                  interface));
    CORVANE_TRY(std::int64_t run_time, to_i64(run_ms));
    for (const auto& device : missing) {
        // The first miss stores the run time as the start; later misses raise the count alone, so
        // the grace period keeps running from the first one. The cap in the SQL equals
        // max_condition_count in the header, and the two must change together.
        CORVANE_TRY_VOID(execute(db,
                                 "INSERT INTO device_availability_conditions"
                                 " (device_id, missed_successful_scans, first_missing_at_ms) VALUES (?1, 1, ?2)"
                                 " ON CONFLICT(device_id) DO UPDATE SET missed_successful_scans ="
                                 " MIN(missed_successful_scans + 1, 1000000000)",
                                 device.device_id, run_time));

        struct Episode {
            std::int64_t count;
            std::optional<std::int64_t> first, event;
        };
        // Read back after the upsert, so the count includes this sweep's miss whether the row was
        // inserted or updated.
        CORVANE_TRY(auto episode, query_optional(
                                      db,
                                      "SELECT missed_successful_scans, first_missing_at_ms, unavailable_event_id"
                                      " FROM device_availability_conditions WHERE device_id = ?1",
                                      [](Columns& row) -> StoreResult<Episode> {
                                          CORVANE_TRY(auto count, row.i64("missed scans"));
                                          CORVANE_TRY(auto first, row.optional_i64("first missing time"));
                                          CORVANE_TRY(auto event, row.optional_i64("unavailable event id"));
                                          return Episode{count, first, event};
                                      },
                                      device.device_id));
        if (!episode) return std::unexpected(database_error("Query returned no rows"));
        const auto& [count, first, event] = *episode;

        bool critical = device.level == "critical";
        // The query admits two levels, so a device that is not critical is monitored.
        std::uint32_t needed = critical ? policy.critical_missing_scans : policy.monitored_missing_scans;
        std::uint64_t grace_secs = critical ? policy.critical_grace_secs : policy.monitored_grace_secs;
        collector::EventSeverity severity = critical ? policy.critical_severity : policy.monitored_severity;
        // Comparing before multiplying keeps the unsigned product from wrapping, which could turn
        // a huge grace period into a tiny one. A grace of 300 s becomes 300000 ms.
        std::uint64_t grace_ms = grace_secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : grace_secs * 1000;
        CORVANE_TRY(std::int64_t grace, to_i64(grace_ms));
        std::int64_t first_missing = first.value_or(run_time);
        // Both thresholds must be met, and meeting them exactly is enough. With 3 scans and 300 s
        // required, misses at 0, 60 and 120 s reach the count but not the time; if the sweeps go
        // on each minute, the sixth miss, at 300 s, raises the event.
        if (event || count < static_cast<std::int64_t>(needed) || elapsed_since(run_time, first_missing) < grace)
            continue;

        json::Object details;
        details.push_back(detail("address", json::Value(device.address)));
        details.push_back(detail("first_missing_at_ms", json::Value(first_missing)));
        details.push_back(detail("grace_ms", json::Value(grace)));
        details.push_back(detail("interface", json::Value(interface)));
        details.push_back(detail("mac_address", json::Value(device.mac)));
        details.push_back(detail("missed_successful_scans", json::Value(count)));
        details.push_back(detail("monitoring_level", json::Value(device.level)));
        CORVANE_TRY(std::int64_t event_id, insert_event(db, "device_unavailable", severity, run_time, device.device_id,
                                                        run_id, json::Value(std::move(details))));
        // From here on the check above skips this device, and recover_available_devices will name
        // this event in its own.
        CORVANE_TRY_VOID(execute(db,
                                 "UPDATE device_availability_conditions SET unavailable_event_id = ?2"
                                 " WHERE device_id = ?1",
                                 device.device_id, event_id));
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::write
