#pragma once
// The read-only connections through which the control service answers
// queries. SQLite in WAL mode serves many readers at once, so the query
// methods may be called from several threads together: each takes a
// connection of its own from a small pool (as many as the cores the process
// may run on, at most 8), used by one thread at a time, and hands it with its
// arguments to one query of read/. A connection whose query ends abnormally
// (an exception unwinding through it) is poisoned and never used again; the
// others go on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/detail.hpp"
#include "libs/records/device.hpp"
#include "libs/records/event.hpp"
#include "libs/records/mib_bundle.hpp"
#include "libs/records/evidence.hpp"
#include "libs/records/notification.hpp"
#include "libs/records/oui.hpp"
#include "libs/records/requests.hpp"
#include "libs/records/scan.hpp"
#include "libs/records/storage.hpp"
#include "libs/records/topology.hpp"
#include "libs/records/vendor_profile.hpp"

namespace corvane::persistence::sqlite {

class SqliteReader {
public:
    // Fails with "SQLite error: {}" when the file does not exist: the reader
    // never creates the database.
    static StoreResult<SqliteReader> open(const std::filesystem::path& path);

    SqliteReader(SqliteReader&&) noexcept;
    SqliteReader& operator=(SqliteReader&&) noexcept;
    ~SqliteReader();

    // Most connections the pool opens.
    static constexpr std::size_t max_connections = 8;

    // The reader's first connection, outside the pool: for one owner that
    // uses it alone (an online copy opens a reader of its own for this).
    Connection& connection();
    const std::filesystem::path& path() const { return path_; }
    // Connections the query methods may use at once.
    std::size_t pool_size() const;
    // Pooled connections poisoned so far.
    std::size_t poisoned_connections() const;
    // Whole-file checks run so far for the status reply's integrity field
    // (the others took the answer of a check over the same bytes).
    std::uint64_t full_quick_checks() const;

    StoreResult<records::StorageStatus> storage_status();
    StoreResult<records::DatabaseHealth> health();

    StoreResult<std::vector<records::DeviceSummary>> filtered_devices(const records::DeviceListFilter& filter,
                                                                      std::uint32_t limit);
    StoreResult<records::DevicePage> device_page(const records::DeviceListFilter& filter,
                                                 const std::optional<records::DevicePageCursor>& cursor,
                                                 std::uint32_t page_size);
    StoreResult<std::optional<records::DeviceDetail>> device(std::int64_t device_id);
    StoreResult<records::InventorySummary> inventory_summary();

    StoreResult<records::EventPage> events(const records::EventFilter& filter, std::uint32_t limit);
    StoreResult<std::optional<records::EventRecord>> event(std::int64_t event_id);
    StoreResult<std::vector<records::ScanRunSummary>> recent_scans(std::uint32_t limit);
    StoreResult<records::ScanPage> scan_page(std::optional<std::int64_t> before_id, std::uint32_t page_size);

    StoreResult<std::vector<records::NotificationProviderStatus>> notification_providers();
    StoreResult<records::OuiRegistryStatus> oui_registry_status();
    StoreResult<std::vector<records::VendorProfileRecord>> vendor_profiles(std::uint32_t limit);

    StoreResult<std::vector<records::GatewayEvidence>> gateway_evidence(bool include_stale, std::uint32_t limit);
    StoreResult<std::vector<records::LldpNeighborRecord>> lldp_neighbors(std::optional<std::int64_t> device_id,
                                                                         bool include_stale, std::uint32_t limit);
    StoreResult<records::LldpNeighborPage> lldp_neighbor_page(std::optional<std::int64_t> device_id, bool include_stale,
                                                              const std::optional<records::EvidencePageCursor>& cursor,
                                                              std::uint32_t page_size);
    StoreResult<std::vector<records::BridgeForwardingRecord>> bridge_forwarding(std::optional<std::int64_t> device_id,
                                                                                bool include_stale,
                                                                                std::uint32_t limit);
    StoreResult<records::BridgeForwardingPage> bridge_forwarding_page(
        std::optional<std::int64_t> device_id, bool include_stale,
        const std::optional<records::EvidencePageCursor>& cursor, std::uint32_t page_size);

    StoreResult<records::TopologyGraph> topology_graph(std::optional<std::int64_t> device_id, bool include_stale,
                                                       std::uint32_t limit);

    // The MIB catalogue.
    StoreResult<std::optional<records::MibBundleRecord>> mib_bundle(std::string_view digest);
    StoreResult<std::vector<records::MibBundleRecord>> mib_bundles(std::uint32_t limit);

    // Runs `query` with a pooled connection (Connection&), waiting for one
    // to be free; fails when every connection is poisoned. The query methods
    // above all go through it.
    template <class F>
    auto with_connection(F&& query) -> std::invoke_result_t<F, Connection&>;

    class Pool;

private:
    struct Lease;
    SqliteReader(std::filesystem::path path, Connection db, std::size_t size);
    StoreResult<Lease> acquire();
    StoreResult<std::string> shared_quick_check();
    StoreResult<std::string> fresh_quick_check();

    std::filesystem::path path_;
    std::unique_ptr<Pool> pool_;
};

// One pooled connection, held by one thread; given back when the lease ends,
// poisoned instead when it ends by an exception.
struct SqliteReader::Lease {
    Lease(Pool* pool, std::size_t slot, Connection* db);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Pool* pool;
    std::size_t slot;
    Connection* db;
    int unwinding;
};

template <class F>
auto SqliteReader::with_connection(F&& query) -> std::invoke_result_t<F, Connection&> {
    auto lease = acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return query(*lease->db);
}

}  // namespace corvane::persistence::sqlite
