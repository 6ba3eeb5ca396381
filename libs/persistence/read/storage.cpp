#include "libs/persistence/read/storage.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>

#include "libs/persistence/files.hpp"
#include "libs/records/enums.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::persistence::sqlite {

namespace {

// Indexed by CountedTable.
constexpr std::array<NamedSql, 18> counted_tables{{
    {"devices", "SELECT COUNT(*) FROM devices"},
    {"addresses", "SELECT COUNT(*) FROM addresses"},
    {"scan_runs", "SELECT COUNT(*) FROM scan_runs"},
    {"observations", "SELECT COUNT(*) FROM observations"},
    {"scan_issues", "SELECT COUNT(*) FROM scan_issues"},
    {"snmp_values", "SELECT COUNT(*) FROM snmp_values"},
    {"events", "SELECT COUNT(*) FROM events"},
    {"managed_identity_current", "SELECT COUNT(*) FROM managed_identity_current"},
    {"managed_interface_current", "SELECT COUNT(*) FROM managed_interface_current"},
    {"lldp_neighbor_evidence", "SELECT COUNT(*) FROM lldp_neighbor_evidence"},
    {"bridge_forwarding_evidence", "SELECT COUNT(*) FROM bridge_forwarding_evidence"},
    {"vlan_forwarding_evidence", "SELECT COUNT(*) FROM vlan_forwarding_evidence"},
    {"ip_neighbor_evidence", "SELECT COUNT(*) FROM ip_neighbor_evidence"},
    {"ip_route_evidence", "SELECT COUNT(*) FROM ip_route_evidence"},
    {"topology_nodes", "SELECT COUNT(*) FROM topology_nodes"},
    {"topology_interfaces", "SELECT COUNT(*) FROM topology_interfaces"},
    {"topology_edges", "SELECT COUNT(*) FROM topology_edges"},
    {"mib_bundles", "SELECT COUNT(*) FROM mib_bundles"},
}};

// Indexed by Pragma.
constexpr std::array<NamedSql, 4> pragmas{{
    {"page_size", "PRAGMA page_size"},
    {"page_count", "PRAGMA page_count"},
    {"freelist_count", "PRAGMA freelist_count"},
    {"max_page_count", "PRAGMA max_page_count"},
}};

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Tests by division before multiplying, because the product itself would already have wrapped.
// With a = 4096 the largest b that fits is 4503599627370495; one more returns u64_max. The test
// for zero keeps the division defined.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > u64_max / a) return u64_max;
    return a * b;
}

// Lets errors of the records library pass through the CORVANE_TRY_MAP macros as store errors. Only
// the message text is carried over.
collector::CollectorError from_records(const records::Error& error) { return store_error(error.message()); }

}  // namespace

// The index is not checked, so a new enumerator needs its entry at the same position in
// counted_tables.
std::string_view table_name(CountedTable table) { return counted_tables[static_cast<std::size_t>(table)].name; }

// Counts with a full SELECT COUNT(*) on the table named by the enumerator. The entry's name serves
// as column label and in the error texts.
StoreResult<std::uint64_t> count_rows(Connection& db, CountedTable table) {
    const auto& entry = counted_tables[static_cast<std::size_t>(table)];
    CORVANE_TRY(auto count, query_optional(db, entry.sql, [&](Columns& row) { return row.i64(entry.name); }));
    if (!count) return std::unexpected(database_error(fmt::format("no row counting {}", entry.name)));
    // Has to come before the cast, which would turn -1 into 18446744073709551615.
    if (*count < 0) return std::unexpected(store_error(fmt::format("negative row count for {}", entry.name)));
    return static_cast<std::uint64_t>(*count);
}

namespace read {

StoreResult<std::uint64_t> pragma_u64(Connection& db, Pragma pragma) {
    const auto& entry = pragmas[static_cast<std::size_t>(pragma)];
    return query_u64(db, entry.sql, entry.name);
}

// Runs one count per table in separate statements. Unless the caller holds a read transaction,
// another connection may commit between two of them, and the counts then belong to slightly
// different moments.
StoreResult<records::DatabaseCounts> query_counts(Connection& db) {
    records::DatabaseCounts c;
    // Must list the fields in the order of counted_tables, since entry i receives the count of
    // table i. Names differ in places: managed_identities takes the rows of
    // managed_identity_current, ip_neighbors those of ip_neighbor_evidence.
    std::uint64_t* fields[] = {
        &c.devices,
        &c.addresses,
        &c.scan_runs,
        &c.observations,
        &c.scan_issues,
        &c.snmp_values,
        &c.events,
        &c.managed_identities,
        &c.managed_interfaces,
        &c.lldp_neighbors,
        &c.bridge_forwarding_entries,
        &c.vlan_forwarding_entries,
        &c.ip_neighbors,
        &c.ip_routes,
        &c.topology_nodes,
        &c.topology_interfaces,
        &c.topology_edges,
        &c.mib_bundles,
    };
    // Catches a table added on one side only. It compares lengths, not order, so two swapped
    // fields would still compile.
    static_assert(std::size(fields) == counted_tables.size());
    for (std::size_t i = 0; i < counted_tables.size(); ++i) {
        CORVANE_TRY(*fields[i], count_rows(db, static_cast<CountedTable>(i)));
    }
    return c;
}

// Loads the single policy row in two stages: first all 22 columns as they are stored, then the
// checks. A column that cannot be read is therefore reported before any value that is out of
// range. The caller gets a policy that has passed its own validate, or an error.
StoreResult<StoredRetentionPolicy> query_retention_policy(Connection& db) {
    // Holds the row as stored: the profile as text and the 21 numbers still signed, so that
    // negative ones can be recognised later.
    struct Row {
        std::string profile;
        std::array<std::int64_t, 21> numbers{};
    };
    // Follows the SELECT list from its second column on, because the loop below reads column after
    // column with these labels. The position in this list is also the index used in `targets`.
    static constexpr std::array<std::string_view, 21> labels{
        "maximum database bytes",
        "retention policy update time",
        "observation retention",
        "scan-run retention",
        "device retention",
        "event retention",
        "topology retention",
        "maximum observations",
        "maximum scan runs",
        "maximum devices",
        "maximum events",
        "maximum gateway evidence",
        "maximum LLDP evidence",
        "maximum bridge evidence",
        "maximum VLAN evidence",
        "maximum IP-neighbor evidence",
        "maximum IP-route evidence",
        "maximum addresses per device",
        "maximum SNMP values",
        "maximum current OIDs per device",
        "prune batch size",
    };
    CORVANE_TRY(auto row,
                query_optional(db,
                               "SELECT profile, maximum_database_bytes, updated_at_ms, observation_retention_ms,"
                               " scan_run_retention_ms, device_retention_ms, event_retention_ms,"
                               " topology_evidence_retention_ms, max_observations, max_scan_runs, max_devices,"
                               " max_events, max_gateway_evidence, max_lldp_evidence, max_bridge_evidence,"
                               " max_vlan_evidence, max_ip_neighbor_evidence, max_ip_route_evidence,"
                               " max_addresses_per_device, max_snmp_values, max_snmp_oids_per_device,"
                               " prune_batch_size FROM retention_policy WHERE id = 1",
                               [](Columns& columns) -> StoreResult<Row> {
                                   Row row;
                                   CORVANE_TRY(row.profile, columns.text("retention profile"));
                                   for (std::size_t i = 0; i < labels.size(); ++i) {
                                       CORVANE_TRY(row.numbers[i], columns.i64(labels[i]));
                                   }
                                   return row;
                               }));
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    const auto& numbers = row->numbers;
    // An unknown profile name fails here, before any of the numbers is looked at.
    CORVANE_TRY_MAP(auto profile, records::retention_profile_from_str(row->profile), from_records);

    StoredRetentionPolicy stored;
    auto& p = stored.policy;
    p.profile = profile;
    // Checked in this order; index 1 (the update time) is checked last.
    struct Target {
        std::size_t index;
        std::uint64_t* field;
        std::string_view label;
    };
    // Pairs a position in `numbers` with the field it fills. Index 1 is absent because the update
    // time is not part of the policy; index 2, for example, goes to observation_retention_ms. A
    // new policy column needs an entry here, in the labels and in the SELECT, and the array sizes
    // raised.
    const Target targets[] = {
        {0, &p.maximum_database_bytes, "maximum database bytes"},
        {2, &p.observation_retention_ms, "observation retention"},
        {3, &p.scan_run_retention_ms, "scan-run retention"},
        {4, &p.device_retention_ms, "device retention"},
        {5, &p.event_retention_ms, "event retention"},
        {6, &p.topology_evidence_retention_ms, "topology retention"},
        {7, &p.max_observations, "maximum observations"},
        {8, &p.max_scan_runs, "maximum scan runs"},
        {9, &p.max_devices, "maximum devices"},
        {10, &p.max_events, "maximum events"},
        {11, &p.max_gateway_evidence, "maximum gateway evidence"},
        {12, &p.max_lldp_evidence, "maximum LLDP evidence"},
        {13, &p.max_bridge_evidence, "maximum bridge evidence"},
        {14, &p.max_vlan_evidence, "maximum VLAN evidence"},
        {15, &p.max_ip_neighbor_evidence, "maximum IP-neighbor evidence"},
        {16, &p.max_ip_route_evidence, "maximum IP-route evidence"},
        {17, &p.max_addresses_per_device, "maximum addresses per device"},
        {18, &p.max_snmp_values, "maximum SNMP values"},
        {19, &p.max_snmp_oids_per_device, "maximum current OIDs per device"},
        {20, &p.prune_batch_size, "prune batch size"},
    };
    // Stops at the first negative number, and its label tells which one it was.
    for (const auto& t : targets) {
        CORVANE_TRY(*t.field, nonnegative(numbers[t.index], t.label));
    }
    // Needs the complete policy, so it runs after the loop has filled the fields.
    CORVANE_TRY_VOID_MAP(p.validate(), from_records);
    CORVANE_TRY(stored.updated_at_ms, nonnegative(numbers[1], "retention policy update time"));
    return stored;
}

// SQLite keeps the write-ahead log next to the database, under the same name with -wal added.
std::filesystem::path sidecar_path(const std::filesystem::path& database) { return sidecar(database, "-wal"); }

// A file that does not exist counts as 0 bytes, which is normal for the log: SQLite removes it
// when the last connection closes in good order. Other failures, such as a directory that may not
// be searched, are returned as I/O errors.
StoreResult<std::uint64_t> file_size(const std::filesystem::path& path) {
    struct stat st {};
    // Asks for the size without opening the file. Closing a descriptor on a file that SQLite has
    // open in this process would drop the process's POSIX locks on it.
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing may be called between stat and this test, since it could overwrite errno.
        if (errno == ENOENT) return 0;
        return std::unexpected(collector::CollectorError::io(sys::last_os_error_text()));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Turns page numbers and the configured limit into byte figures. With 4096-byte pages, 1000 pages,
// 100 of them free, and a limit of 8192000 bytes: 4096000 allocated, 409600 reclaimable, 3686400
// used, a ceiling of 2000 pages and a utilization of 50 percent.
StorageFigures storage_figures(std::uint64_t page_size, std::uint64_t page_count, std::uint64_t freelist_count,
                               std::uint64_t configured_maximum_bytes) {
    StorageFigures f;
    f.allocated_bytes = saturating_mul(page_size, page_count);
    f.reclaimable_bytes = saturating_mul(page_size, freelist_count);
    // The comparison keeps the unsigned subtraction from wrapping if the free pages should ever
    // reach or exceed the allocated ones.
    f.used_bytes = f.allocated_bytes > f.reclaimable_bytes ? f.allocated_bytes - f.reclaimable_bytes : 0;
    // SQLite never reports a zero page size; should it, the ceiling is what
    // is allocated.
    std::uint64_t ceiling_pages = page_size != 0 ? configured_maximum_bytes / page_size : 0;
    // The ceiling is never below what the file already takes. With 1000 pages of 4096 bytes and a
    // limit of 2048000 bytes, the limit allows 500 pages but the maximum stays at 1000.
    f.maximum_pages = std::max(ceiling_pages, page_count);
    f.maximum_bytes = saturating_mul(page_size, f.maximum_pages);
    // A limit of zero would divide by zero below, so the utilization then keeps its initial value.
    if (configured_maximum_bytes != 0) {
        std::uint64_t scaled = saturating_mul(f.allocated_bytes, 100);
        // Rounds up, so a little use does not show as 0: 4096 bytes of a limit of 1000000 give
        // 409600 / 1000000 = 0 with a remainder, hence 1 percent.
        std::uint64_t percent = scaled / configured_maximum_bytes + (scaled % configured_maximum_bytes != 0 ? 1 : 0);
        // Capped before the cast to 8 bits, where 300 percent would turn into 44.
        f.utilization_percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(percent, 100));
    }
    f.pressure = records::storage_pressure_for(f.utilization_percent);
    // Tells a database above its limit from one exactly at it. Both show 100 percent because of
    // the cap, but only the first sets this flag.
    f.ceiling_converging = configured_maximum_bytes < f.allocated_bytes;
    return f;
}

// Puts together the storage part of the status reply. The counts come from the caller and are
// copied in unchanged. Both single rows, policy and maintenance, must exist, or the call fails.
StoreResult<records::StorageStatus> query_storage_status_with_counts(Connection& db,
                                                                     const std::optional<std::filesystem::path>& path,
                                                                     const records::DatabaseCounts& counts) {
    CORVANE_TRY(auto stored, query_retention_policy(db));
    CORVANE_TRY(auto page_size, pragma_u64(db, Pragma::page_size));
    CORVANE_TRY(auto page_count, pragma_u64(db, Pragma::page_count));
    CORVANE_TRY(auto freelist_count, pragma_u64(db, Pragma::freelist_count));
    auto figures = storage_figures(page_size, page_count, freelist_count, stored.policy.maximum_database_bytes);

    records::StorageStatus status;
    // With a path the sizes come from the file system and may differ from the page figures, for
    // instance while committed pages are still in the log. Without one there is no file to ask, so
    // the allocated bytes stand in and the log counts as empty.
    if (path) {
        // The read:: prefix is needed: with a path as argument, an unqualified call would also
        // find std::filesystem::file_size and be ambiguous.
        CORVANE_TRY(status.database_file_bytes, read::file_size(*path));
        CORVANE_TRY(status.wal_file_bytes, read::file_size(sidecar_path(*path)));
    } else {
        status.database_file_bytes = figures.allocated_bytes;
        status.wal_file_bytes = 0;
    }

    // Holds the maintenance row as stored, signed numbers included, until the checks below.
    struct Maintenance {
        std::optional<std::int64_t> started, finished;
        std::int64_t rows_removed = 0;
        bool more = false;
        std::int64_t vacuum = 0;
        std::optional<std::string> error;
    };
    CORVANE_TRY(auto found, query_optional(db,
                                           "SELECT last_started_at_ms, last_finished_at_ms, last_rows_removed,"
                                           " more_eligible, last_incremental_vacuum_pages, last_error"
                                           " FROM storage_maintenance WHERE id = 1",
                                           [](Columns& row) -> StoreResult<Maintenance> {
                                               Maintenance r;
                                               CORVANE_TRY(r.started, row.optional_i64("storage maintenance start"));
                                               CORVANE_TRY(r.finished, row.optional_i64("storage maintenance finish"));
                                               CORVANE_TRY(r.rows_removed, row.i64("storage maintenance rows"));
                                               CORVANE_TRY(r.more, row.boolean("storage maintenance more eligible"));
                                               CORVANE_TRY(r.vacuum, row.i64("storage maintenance vacuum pages"));
                                               CORVANE_TRY(r.error, row.optional_text("storage maintenance error"));
                                               return r;
                                           }));
    // A missing row is an error. Times that were never set are stored as NULL in an existing row
    // and are simply left unset below.
    if (!found) return std::unexpected(database_error("Query returned no rows"));
    auto& m = status.maintenance;
    if (found->started) {
        CORVANE_TRY(m.last_started_at_ms, nonnegative(*found->started, "storage maintenance start"));
    }
    if (found->finished) {
        CORVANE_TRY(m.last_finished_at_ms, nonnegative(*found->finished, "storage maintenance finish"));
    }
    // Negative numbers are refused here, as in the policy, before they reach the unsigned fields.
    CORVANE_TRY(m.last_rows_removed, nonnegative(found->rows_removed, "storage maintenance rows"));
    CORVANE_TRY(m.last_incremental_vacuum_pages, nonnegative(found->vacuum, "storage maintenance vacuum pages"));
    m.more_eligible = found->more;
    m.last_error = std::move(found->error);

    status.policy = stored.policy;
    status.counts = counts;
    status.policy_updated_at_ms = stored.updated_at_ms;
    status.page_size_bytes = page_size;
    status.allocated_pages = page_count;
    status.reclaimable_pages = freelist_count;
    status.maximum_pages = figures.maximum_pages;
    status.allocated_bytes = figures.allocated_bytes;
    status.used_bytes = figures.used_bytes;
    status.reclaimable_bytes = figures.reclaimable_bytes;
    // The limit as set in the policy. maximum_bytes below is the effective one: rounded down to
    // whole pages, but raised to the allocated size when the database is already larger.
    status.configured_maximum_bytes = stored.policy.maximum_database_bytes;
    status.maximum_bytes = figures.maximum_bytes;
    status.ceiling_converging = figures.ceiling_converging;
    status.utilization_percent = figures.utilization_percent;
    status.pressure = figures.pressure;
    return status;
}

}  // namespace read
}  // namespace corvane::persistence::sqlite
