/*
 * Checks a scan run against fixed limits and writes it to the database. check_run_bounds needs no
 * connection, and persist_run does not call it, so the caller has to check first. persist_run
 * stores the run row, then uses its id for the issues, the observations and the condition updates,
 * in that order. The first error ends the work and leaves the rows written so far to the caller's
 * transaction.
 */
#include "libs/persistence/write/run.hpp"

#include <fmt/format.h>

#include "libs/persistence/conditions/availability.hpp"
#include "libs/persistence/conditions/scan_failure.hpp"
#include "libs/persistence/write/observation.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::write {

namespace {

StoreResult<void> refuse(std::string text) { return std::unexpected(store_error(std::move(text))); }

// Limits are inclusive: 1,024 values pass and 1,025 are refused. Text sizes are bytes, not
// characters. The OID is checked before its value, so the value message never quotes an OID longer
// than 512 bytes.
StoreResult<void> check_snmp_bounds(const collector::SnmpObservation& o) {
    if (o.values.size() > max_snmp_values_per_observation)
        return refuse(fmt::format("SNMP observation exceeds the {} OID limit", max_snmp_values_per_observation));
    for (const auto& [oid, value] : o.values) {
        if (oid.size() > max_oid_bytes) return refuse(fmt::format("SNMP OID exceeds the {}-byte limit", max_oid_bytes));
        if (value.size() > max_snmp_value_bytes)
            return refuse(fmt::format("SNMP value for {} exceeds the {}-byte limit", oid, max_snmp_value_bytes));
    }
    if (o.bridge &&
        (o.bridge->ports.size() > max_bridge_ports || o.bridge->forwarding_entries.size() > max_snapshot_entries))
        return refuse("SNMP bridge snapshot exceeds its bounded limits");
    if (o.qbridge && o.qbridge->forwarding_entries.size() > max_snapshot_entries)
        return refuse("SNMP Q-BRIDGE snapshot exceeds its bounded limit");
    if (o.ip && (o.ip->neighbors.size() > max_snapshot_entries || o.ip->routes.size() > max_snapshot_entries))
        return refuse("SNMP IP snapshot exceeds its bounded limits");
    return {};
}

}  // namespace

// Equal start and finish times pass. The counts are tested before the loops, which keeps the work
// on an oversized run small. Observations of other kinds than SNMP get no check beyond the count.
StoreResult<void> check_run_bounds(const collector::ScanRun& run) {
    if (run.interface.size() > max_interface_bytes)
        return refuse(fmt::format("scan interface exceeds the {}-byte limit", max_interface_bytes));
    if (run.finished_at_unix_ms < run.started_at_unix_ms) return refuse("scan run finished before it started");
    if (run.observations.size() > max_run_observations)
        return refuse(fmt::format("scan run exceeds the {} observation limit", max_run_observations));
    if (run.issues.size() > max_run_issues)
        return refuse(fmt::format("scan run exceeds the {} issue limit", max_run_issues));
    for (const auto& issue : run.issues) {
        if (issue.message.size() > max_issue_message_bytes)
            return refuse(fmt::format("scan issue message exceeds the {}-byte limit", max_issue_message_bytes));
        if (issue.target && issue.target->size() > max_issue_target_bytes)
            return refuse(fmt::format("scan issue target exceeds the {}-byte limit", max_issue_target_bytes));
    }
    for (const auto& observation : run.observations) {
        if (const auto* snmp = std::get_if<collector::SnmpObservation>(&observation))
            CORVANE_TRY_VOID(check_snmp_bounds(*snmp));
    }
    return {};
}

// A run with neither issues nor observations is a success, so an ARP sweep that found nothing
// still counts as a clean one in persist_run.
std::string_view run_status(const collector::ScanRun& run) {
    if (run.issues.empty()) return "success";
    return run.observations.empty() ? "failed" : "partial";
}

StoreResult<std::int64_t> persist_run(Connection& db, const collector::ScanRun& run,
                                      const collector::EventPolicyConfig& policy) {
    // Both times are converted before the first insert, so one that does not fit leaves nothing
    // written.
    CORVANE_TRY(std::int64_t started, to_i64(run.started_at_unix_ms));
    CORVANE_TRY(std::int64_t finished, to_i64(run.finished_at_unix_ms));
    std::string_view status = run_status(run);
    bool arp = run.collector == collector::CollectorKind::arp;

    CORVANE_TRY_VOID(execute(db,
                             "INSERT INTO scan_runs (interface, collector, status, started_at_ms, finished_at_ms,"
                             " result_count, issue_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             run.interface, arp ? "arp" : "snmp", status, started, finished,
                             static_cast<std::int64_t>(run.observations.size()),
                             static_cast<std::int64_t>(run.issues.size())));
    // Read at once, because the issue inserts below would replace the connection's last row id.
    std::int64_t run_id = db.last_insert_rowid();

    // The empty optional keeps an issue without a target distinct from one whose target is empty
    // text.
    for (const auto& issue : run.issues) {
        CORVANE_TRY_VOID(
            execute(db, "INSERT INTO scan_issues (scan_run_id, target, message) VALUES (?1, ?2, ?3)", run_id,
                    issue.target ? std::optional<std::string_view>(*issue.target) : std::optional<std::string_view>{},
                    issue.message));
    }

    // Only an ARP run without issues is taken as proof that a silent device is absent; after an
    // issue, the device may simply have been missed.
    bool clean_sweep = arp && status == "success";
    // This must come before the observations are written. Run afterwards, it would also mark the
    // devices this sweep has just found as unreachable.
    if (clean_sweep) {
        CORVANE_TRY_VOID(execute(db,
                                 "UPDATE device_state SET reachable = 0, last_scan_run_id = ?1, scan_status = 'success'"
                                 " WHERE current_address_id IN (SELECT id FROM addresses WHERE interface = ?2)",
                                 run_id, run.interface));
    }

    // "failed" is not needed here: a failed run has no observations, so the loop never uses the
    // context.
    RunContext context{run_id, run.interface, run.finished_at_unix_ms, run.issues.empty() ? "success" : "partial"};
    for (const auto& observation : run.observations) CORVANE_TRY_VOID(persist_observation(db, context, observation));

    // Runs for both collectors and takes the real status, including "failed".
    CORVANE_TRY_VOID(update_scan_failure_condition(db, run_id, run, status, policy.scan_failure_threshold,
                                                   policy.scan_failure_severity));
    // Recovery follows a partial ARP run too, but missing devices advance only after a clean
    // sweep, and after the recovery step.
    if (arp) {
        CORVANE_TRY_VOID(recover_available_devices(db, run_id, run.finished_at_unix_ms));
        if (clean_sweep)
            CORVANE_TRY_VOID(advance_missing_devices(db, run_id, run.interface, run.finished_at_unix_ms, policy));
    }
    return run_id;
}

}  // namespace corvane::persistence::sqlite::write
