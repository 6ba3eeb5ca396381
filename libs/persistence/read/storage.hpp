#pragma once
// Storage status queries: pragma figures, table row counts, the stored
// retention policy and the storage report built from them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "libs/persistence/connection.hpp"
#include "libs/records/storage.hpp"

namespace corvane::persistence::sqlite {

// The pragmas read as numbers. A closed set: the name is never outside text.
enum class Pragma { page_size, page_count, freelist_count, max_page_count };

// The tables counted by the storage report, in its order.
enum class CountedTable {
    devices,
    addresses,
    scan_runs,
    observations,
    scan_issues,
    snmp_values,
    events,
    managed_identity_current,
    managed_interface_current,
    lldp_neighbor_evidence,
    bridge_forwarding_evidence,
    vlan_forwarding_evidence,
    ip_neighbor_evidence,
    ip_route_evidence,
    topology_nodes,
    topology_interfaces,
    topology_edges,
    mib_bundles,
};

std::string_view table_name(CountedTable table);

// "SELECT COUNT(*) FROM {table}"; a negative count fails with
// "negative row count for {table}".
StoreResult<std::uint64_t> count_rows(Connection& db, CountedTable table);

namespace read {

// "PRAGMA {name}": the integer of its first row, labelled with the name.
StoreResult<std::uint64_t> pragma_u64(Connection& db, Pragma pragma);

StoreResult<records::DatabaseCounts> query_counts(Connection& db);

struct StoredRetentionPolicy {
    records::RetentionPolicy policy;
    std::uint64_t updated_at_ms = 0;
};
StoreResult<StoredRetentionPolicy> query_retention_policy(Connection& db);

// The file figures and the maintenance row are read through `db`; with a
// path the file sizes come from the file system, without one the database
// counts as its allocated bytes and the WAL as empty.
StoreResult<records::StorageStatus> query_storage_status_with_counts(Connection& db,
                                                                     const std::optional<std::filesystem::path>& path,
                                                                     const records::DatabaseCounts& counts);

// The database path with "-wal" appended.
std::filesystem::path sidecar_path(const std::filesystem::path& database);
// The file's length; 0 for a missing file; other failures are I/O errors.
StoreResult<std::uint64_t> file_size(const std::filesystem::path& path);

// The figures of the report that follow from the page figures and the
// configured ceiling alone (sizes saturate, utilisation rounds up).
struct StorageFigures {
    std::uint64_t allocated_bytes = 0;
    std::uint64_t reclaimable_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t maximum_pages = 0;
    std::uint64_t maximum_bytes = 0;
    std::uint8_t utilization_percent = 0;
    records::StoragePressure pressure = records::StoragePressure::normal;
    bool ceiling_converging = false;
};
StorageFigures storage_figures(std::uint64_t page_size, std::uint64_t page_count, std::uint64_t freelist_count,
                               std::uint64_t configured_maximum_bytes);

}  // namespace read
}  // namespace corvane::persistence::sqlite
