/*
 * Defines the values that describe how large the database may grow, how large it is and how its
 * last cleanup went, with the tables that map them to JSON. The policy and the row counts are
 * building blocks: the storage report embeds both along with the maintenance result, and the
 * health record embeds the report. Everything is held by value, so a report is a self-contained
 * copy. Only the policy has a check of its own; the other structs do not enforce agreement between
 * their fields.
 */
#pragma once
// Storage and retention records: the retention policy in force, the storage
// report, the last maintenance run, row counts and the database health.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "libs/json/record.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/error.hpp"
#include "libs/records/oui.hpp"

namespace corvane::records {

// The database page size; the ceiling is a whole number of such pages.
inline constexpr std::uint64_t database_page_bytes = 4096;

// A default-constructed policy does not pass validate, since its limits all start at 0. Zero is
// refused, not read as "no limit", so whoever builds a policy must fill in every number.
struct RetentionPolicy {
    // The trailing underscore is there because default is a C++ keyword.
    RetentionProfile profile = RetentionProfile::default_;
    // In bytes, yet bound to the page size: 1,073,741,824 is accepted as 262,144 pages, one byte
    // more is refused.
    std::uint64_t maximum_database_bytes = 0;
    // The retention values are spans in milliseconds, unlike the _at_ms fields further down, which
    // are points in time. 64 bits are needed: 50 days is 4,320,000,000 ms, already past the 32-bit
    // range.
    std::uint64_t observation_retention_ms = 0;
    std::uint64_t scan_run_retention_ms = 0;
    std::uint64_t device_retention_ms = 0;
    std::uint64_t event_retention_ms = 0;
    std::uint64_t topology_evidence_retention_ms = 0;
    std::uint64_t max_observations = 0;
    std::uint64_t max_scan_runs = 0;
    std::uint64_t max_devices = 0;
    std::uint64_t max_events = 0;
    std::uint64_t max_gateway_evidence = 0;
    std::uint64_t max_lldp_evidence = 0;
    std::uint64_t max_bridge_evidence = 0;
    std::uint64_t max_vlan_evidence = 0;
    std::uint64_t max_ip_neighbor_evidence = 0;
    std::uint64_t max_ip_route_evidence = 0;
    std::uint64_t max_addresses_per_device = 0;
    std::uint64_t max_snmp_values = 0;
    std::uint64_t max_snmp_oids_per_device = 0;
    std::uint64_t prune_batch_size = 0;
    friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;

    // The policy unchanged, or the first refusal: the ceiling must be a
    // positive whole number of pages, every other value above zero. The
    // profile is not examined.
    std::expected<RetentionPolicy, Error> validate() const;
};

// The default value describes a store with no recorded maintenance: no times, nothing removed, no
// error.
struct StorageMaintenanceStatus {
    // Start and finish are separate optionals, so a run that has started but has no recorded
    // finish can be expressed.
    std::optional<std::uint64_t> last_started_at_ms;
    std::optional<std::uint64_t> last_finished_at_ms;
    std::uint64_t last_rows_removed = 0;
    bool more_eligible = false;
    std::uint64_t last_incremental_vacuum_pages = 0;
    // Absent and empty are different values here; test for presence, not for an empty text.
    std::optional<std::string> last_error;
    friend bool operator==(const StorageMaintenanceStatus&, const StorageMaintenanceStatus&) = default;
};

// Shared by the storage report and the health record. A new counter needs both a member here and a
// line in the JSON table below.
struct DatabaseCounts {
    std::uint64_t devices = 0;
    std::uint64_t addresses = 0;
    std::uint64_t scan_runs = 0;
    std::uint64_t observations = 0;
    std::uint64_t scan_issues = 0;
    std::uint64_t snmp_values = 0;
    std::uint64_t events = 0;
    std::uint64_t managed_identities = 0;
    std::uint64_t managed_interfaces = 0;
    std::uint64_t lldp_neighbors = 0;
    std::uint64_t bridge_forwarding_entries = 0;
    std::uint64_t vlan_forwarding_entries = 0;
    std::uint64_t ip_neighbors = 0;
    std::uint64_t ip_routes = 0;
    std::uint64_t topology_nodes = 0;
    std::uint64_t topology_interfaces = 0;
    std::uint64_t topology_edges = 0;
    std::uint64_t mib_bundles = 0;
    friend bool operator==(const DatabaseCounts&, const DatabaseCounts&) = default;
};

// Mixes measured inputs with figures derived from them. The names from maximum_pages to pressure
// that also occur in StorageSizes follow the rules of storage_sizes, so changing a page count or
// the ceiling by hand leaves the derived figures stale.
struct StorageStatus {
    RetentionPolicy policy;
    DatabaseCounts counts;
    std::uint64_t policy_updated_at_ms = 0;
    std::uint64_t database_file_bytes = 0;
    std::uint64_t wal_file_bytes = 0;
    std::uint64_t page_size_bytes = 0;
    std::uint64_t allocated_pages = 0;
    std::uint64_t reclaimable_pages = 0;
    std::uint64_t maximum_pages = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t reclaimable_bytes = 0;
    // The ceiling as configured, which utilization is measured against. maximum_bytes is the
    // ceiling in force and can be larger: with 4096-byte pages, a ceiling of 409,600 bytes (100
    // pages) and 120 allocated pages, maximum_bytes is 491,520.
    std::uint64_t configured_maximum_bytes = 0;
    std::uint64_t maximum_bytes = 0;
    // True while the allocated size is still above the configured ceiling, as in the example of
    // 120 pages against 100.
    bool ceiling_converging = false;
    // A whole percentage from 0 to 100, so eight bits are enough.
    std::uint8_t utilization_percent = 0;
    StoragePressure pressure = StoragePressure::normal;
    StorageMaintenanceStatus maintenance;
    friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
};

// The row counts appear twice, here and inside storage. Nothing in the struct ties the two
// together, so code that fills or edits one has to keep the other in agreement.
struct DatabaseHealth {
    std::int64_t schema_version = 0;
    // A text, not a flag: SQLite's integrity check answers "ok" or describes what it found.
    std::string integrity_check;
    DatabaseCounts counts;
    OuiRegistryStatus oui_registry;
    StorageStatus storage;
    friend bool operator==(const DatabaseHealth&, const DatabaseHealth&) = default;
};

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::RetentionPolicy> {
    using R = corvane::records::RetentionPolicy;
    static constexpr std::string_view name = "RetentionPolicy";
    // No field has a default, in contrast to the later counters of DatabaseCounts. The table names
    // fields but sets no ranges, so the rules on zero and whole pages rest on validate.
    static constexpr auto fields = Fields{
        field("profile", &R::profile),
        field("maximum_database_bytes", &R::maximum_database_bytes),
        field("observation_retention_ms", &R::observation_retention_ms),
        field("scan_run_retention_ms", &R::scan_run_retention_ms),
        field("device_retention_ms", &R::device_retention_ms),
        field("event_retention_ms", &R::event_retention_ms),
        field("topology_evidence_retention_ms", &R::topology_evidence_retention_ms),
        field("max_observations", &R::max_observations),
        field("max_scan_runs", &R::max_scan_runs),
        field("max_devices", &R::max_devices),
        field("max_events", &R::max_events),
        field("max_gateway_evidence", &R::max_gateway_evidence),
        field("max_lldp_evidence", &R::max_lldp_evidence),
        field("max_bridge_evidence", &R::max_bridge_evidence),
        field("max_vlan_evidence", &R::max_vlan_evidence),
        field("max_ip_neighbor_evidence", &R::max_ip_neighbor_evidence),
        field("max_ip_route_evidence", &R::max_ip_route_evidence),
        field("max_addresses_per_device", &R::max_addresses_per_device),
        field("max_snmp_values", &R::max_snmp_values),
        field("max_snmp_oids_per_device", &R::max_snmp_oids_per_device),
        field("prune_batch_size", &R::prune_batch_size),
    };
};

template <>
struct corvane::json::Record<corvane::records::StorageMaintenanceStatus> {
    using R = corvane::records::StorageMaintenanceStatus;
    static constexpr std::string_view name = "StorageMaintenanceStatus";
    static constexpr auto fields = Fields{
        field("last_started_at_ms", &R::last_started_at_ms),
        field("last_finished_at_ms", &R::last_finished_at_ms),
        field("last_rows_removed", &R::last_rows_removed),
        field("more_eligible", &R::more_eligible),
        field("last_incremental_vacuum_pages", &R::last_incremental_vacuum_pages),
        field("last_error", &R::last_error),
    };
};

// The first six counters have no default and the twelve from events onwards do. A counter added
// later belongs to the second group, or reports from daemons that lack it would have nothing to
// fall back on.
template <>
struct corvane::json::Record<corvane::records::DatabaseCounts> {
    using R = corvane::records::DatabaseCounts;
    static constexpr std::string_view name = "DatabaseCounts";
    // Counts of tables that older daemons did not have default to 0.
    static constexpr auto fields = Fields{
        field("devices", &R::devices),
        field("addresses", &R::addresses),
        field("scan_runs", &R::scan_runs),
        field("observations", &R::observations),
        field("scan_issues", &R::scan_issues),
        field("snmp_values", &R::snmp_values),
        field("events", &R::events).with_default(),
        field("managed_identities", &R::managed_identities).with_default(),
        field("managed_interfaces", &R::managed_interfaces).with_default(),
        field("lldp_neighbors", &R::lldp_neighbors).with_default(),
        field("bridge_forwarding_entries", &R::bridge_forwarding_entries).with_default(),
        field("vlan_forwarding_entries", &R::vlan_forwarding_entries).with_default(),
        field("ip_neighbors", &R::ip_neighbors).with_default(),
        field("ip_routes", &R::ip_routes).with_default(),
        field("topology_nodes", &R::topology_nodes).with_default(),
        field("topology_interfaces", &R::topology_interfaces).with_default(),
        field("topology_edges", &R::topology_edges).with_default(),
        field("mib_bundles", &R::mib_bundles).with_default(),
    };
};

// Placed after the tables for the policy, the counts and the maintenance status it nests: C++
// requires an explicit specialization to be declared before a use that would instantiate it.
template <>
struct corvane::json::Record<corvane::records::StorageStatus> {
    using R = corvane::records::StorageStatus;
    static constexpr std::string_view name = "StorageStatus";
    static constexpr auto fields = Fields{
        field("policy", &R::policy),
        field("counts", &R::counts),
        field("policy_updated_at_ms", &R::policy_updated_at_ms),
        field("database_file_bytes", &R::database_file_bytes),
        field("wal_file_bytes", &R::wal_file_bytes),
        field("page_size_bytes", &R::page_size_bytes),
        field("allocated_pages", &R::allocated_pages),
        field("reclaimable_pages", &R::reclaimable_pages),
        field("maximum_pages", &R::maximum_pages),
        field("allocated_bytes", &R::allocated_bytes),
        field("used_bytes", &R::used_bytes),
        field("reclaimable_bytes", &R::reclaimable_bytes),
        field("configured_maximum_bytes", &R::configured_maximum_bytes),
        field("maximum_bytes", &R::maximum_bytes),
        field("ceiling_converging", &R::ceiling_converging),
        field("utilization_percent", &R::utilization_percent),
        field("pressure", &R::pressure),
        field("maintenance", &R::maintenance),
    };
};

// Comes last because it nests the storage report, whose table stands just above.
template <>
struct corvane::json::Record<corvane::records::DatabaseHealth> {
    using R = corvane::records::DatabaseHealth;
    static constexpr std::string_view name = "DatabaseHealth";
    static constexpr auto fields = Fields{
        field("schema_version", &R::schema_version),
        field("integrity_check", &R::integrity_check),
        field("counts", &R::counts),
        field("oui_registry", &R::oui_registry),
        field("storage", &R::storage),
    };
};

// Compiled once, in codec_storage.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::RetentionPolicy);
CORVANE_JSON_EXTERN_CODEC(corvane::records::StorageMaintenanceStatus);
CORVANE_JSON_EXTERN_CODEC(corvane::records::DatabaseCounts);
CORVANE_JSON_EXTERN_CODEC(corvane::records::StorageStatus);
CORVANE_JSON_EXTERN_CODEC(corvane::records::DatabaseHealth);
