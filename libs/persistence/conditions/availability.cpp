#include "libs/persistence/conditions/availability.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/persistence/events.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::write {

namespace {

// A wall clock stepped back puts the run before the episode's start; the
// episode then counts as just begun rather than as negative time.
std::int64_t elapsed_since(std::int64_t run, std::int64_t first) { return std::max(run, first) - first; }

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

StoreResult<void> recover_available_devices(Connection& db, std::int64_t run_id, std::uint64_t run_ms) {
    struct Seen {
        std::int64_t device_id;
        std::optional<std::int64_t> event_id;
        std::int64_t first_missing;
        std::string mac;
        std::optional<std::string> address;
    };
    std::vector<Seen> seen;
    {
        CORVANE_TRY(Statement * s,
                    db.prepare("SELECT c.device_id, c.unavailable_event_id, c.first_missing_at_ms, d.mac_address,"
                               " a.address FROM device_availability_conditions c"
                               " JOIN device_state s ON s.device_id = c.device_id"
                               " JOIN devices d ON d.id = c.device_id"
                               " LEFT JOIN addresses a ON a.id = s.current_address_id"
                               " WHERE s.last_scan_run_id = ?1 AND s.reachable = 1"));
        CORVANE_TRY_VOID(s->bind(1, run_id));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            auto device = s->column_i64(0, "device id");
            auto event = s->column_optional_i64(1, "unavailable event id");
            auto first = s->column_optional_i64(2, "first missing time");
            auto mac = s->column_text(3, "MAC address");
            auto address = s->column_optional_text(4, "address");
            if (!device || !event || !first || !mac || !address) {
                s->reset();
                if (!device) return std::unexpected(device.error());
                if (!event) return std::unexpected(event.error());
                if (!first) return std::unexpected(first.error());
                if (!mac) return std::unexpected(mac.error());
                return std::unexpected(address.error());
            }
            seen.push_back({*device, *event, first->value_or(0), std::move(*mac), std::move(*address)});
        }
    }
    CORVANE_TRY(std::int64_t run_time, to_i64(run_ms));
    for (auto& row : seen) {
        if (row.event_id) {
            json::Object details;
            details.push_back(detail("address", optional_text(row.address)));
            details.push_back(detail("mac_address", json::Value(row.mac)));
            details.push_back(detail("outage_duration_ms", json::Value(elapsed_since(run_time, row.first_missing))));
            details.push_back(detail("unavailable_event_id", json::Value(*row.event_id)));
            details.push_back(detail("unavailable_since_ms", json::Value(row.first_missing)));
            CORVANE_TRY_VOID(insert_event(db, "device_recovered", collector::EventSeverity::info, run_time,
                                          row.device_id, run_id, json::Value(std::move(details))));
        }
        CORVANE_TRY(Statement * del, db.prepare("DELETE FROM device_availability_conditions WHERE device_id = ?1"));
        CORVANE_TRY_VOID(del->bind(1, row.device_id));
        CORVANE_TRY_VOID(del->run());
    }
    return {};
}

StoreResult<void> advance_missing_devices(Connection& db, std::int64_t run_id, std::string_view interface,
                                          std::uint64_t run_ms, const collector::EventPolicyConfig& policy) {
    {
        CORVANE_TRY(Statement * s, db.prepare("DELETE FROM device_availability_conditions WHERE device_id IN"
                                              " (SELECT id FROM devices WHERE monitoring_level = 'observed')"));
        CORVANE_TRY_VOID(s->run());
    }
    struct Missing {
        std::int64_t device_id;
        std::string level;
        std::string mac;
        std::string address;
    };
    std::vector<Missing> missing;
    {
        CORVANE_TRY(Statement * s,
                    db.prepare("SELECT d.id, d.monitoring_level, d.mac_address, a.address FROM device_state s"
                               " JOIN devices d ON d.id = s.device_id"
                               " JOIN addresses a ON a.id = s.current_address_id"
                               " WHERE s.reachable = 0 AND a.interface = ?1"
                               " AND d.monitoring_level IN ('monitored', 'critical') ORDER BY d.id"));
        CORVANE_TRY_VOID(s->bind(1, interface));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            auto device = s->column_i64(0, "device id");
            auto level = s->column_text(1, "monitoring level");
            auto mac = s->column_text(2, "MAC address");
            auto address = s->column_text(3, "address");
            if (!device || !level || !mac || !address) {
                s->reset();
                if (!device) return std::unexpected(device.error());
                if (!level) return std::unexpected(level.error());
                if (!mac) return std::unexpected(mac.error());
                return std::unexpected(address.error());
            }
            missing.push_back({*device, std::move(*level), std::move(*mac), std::move(*address)});
        }
    }
    CORVANE_TRY(std::int64_t run_time, to_i64(run_ms));
    for (const auto& device : missing) {
        CORVANE_TRY(Statement * upsert,
                    db.prepare("INSERT INTO device_availability_conditions"
                               " (device_id, missed_successful_scans, first_missing_at_ms) VALUES (?1, 1, ?2)"
                               " ON CONFLICT(device_id) DO UPDATE SET missed_successful_scans ="
                               " MIN(missed_successful_scans + 1, 1000000000)"));
        CORVANE_TRY_VOID(upsert->bind(1, device.device_id));
        CORVANE_TRY_VOID(upsert->bind(2, run_time));
        CORVANE_TRY_VOID(upsert->run());

        CORVANE_TRY(Statement * read,
                    db.prepare("SELECT missed_successful_scans, first_missing_at_ms, unavailable_event_id"
                               " FROM device_availability_conditions WHERE device_id = ?1"));
        CORVANE_TRY_VOID(read->bind(1, device.device_id));
        CORVANE_TRY(bool row, read->step());
        if (!row) return std::unexpected(database_error("Query returned no rows"));
        auto count = read->column_i64(0, "missed scans");
        auto first = read->column_optional_i64(1, "first missing time");
        auto event = read->column_optional_i64(2, "unavailable event id");
        read->reset();
        if (!count) return std::unexpected(count.error());
        if (!first) return std::unexpected(first.error());
        if (!event) return std::unexpected(event.error());

        bool critical = device.level == "critical";
        std::uint32_t needed = critical ? policy.critical_missing_scans : policy.monitored_missing_scans;
        std::uint64_t grace_secs = critical ? policy.critical_grace_secs : policy.monitored_grace_secs;
        collector::EventSeverity severity = critical ? policy.critical_severity : policy.monitored_severity;
        std::uint64_t grace_ms = grace_secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : grace_secs * 1000;
        CORVANE_TRY(std::int64_t grace, to_i64(grace_ms));
        std::int64_t first_missing = first->value_or(run_time);
        if (*event || *count < static_cast<std::int64_t>(needed) || elapsed_since(run_time, first_missing) < grace)
            continue;

        json::Object details;
        details.push_back(detail("address", json::Value(device.address)));
        details.push_back(detail("first_missing_at_ms", json::Value(first_missing)));
        details.push_back(detail("grace_ms", json::Value(grace)));
        details.push_back(detail("interface", json::Value(interface)));
        details.push_back(detail("mac_address", json::Value(device.mac)));
        details.push_back(detail("missed_successful_scans", json::Value(*count)));
        details.push_back(detail("monitoring_level", json::Value(device.level)));
        CORVANE_TRY(std::int64_t event_id, insert_event(db, "device_unavailable", severity, run_time, device.device_id,
                                                        run_id, json::Value(std::move(details))));
        CORVANE_TRY(Statement * keep, db.prepare("UPDATE device_availability_conditions SET unavailable_event_id = ?2"
                                                 " WHERE device_id = ?1"));
        CORVANE_TRY_VOID(keep->bind(1, device.device_id));
        CORVANE_TRY_VOID(keep->bind(2, event_id));
        CORVANE_TRY_VOID(keep->run());
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::write
