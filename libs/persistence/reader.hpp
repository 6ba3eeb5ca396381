#pragma once
// The read-only connection through which the control service answers
// queries. The caller serialises its use (one mutex for every query and
// every online copy). Each query method hands the connection and its
// arguments to one query of read/ and returns that query's result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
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

    Connection& connection() { return db_; }
    const std::filesystem::path& path() const { return path_; }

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

private:
    SqliteReader(std::filesystem::path path, Connection db) : path_(std::move(path)), db_(std::move(db)) {}
    std::filesystem::path path_;
    Connection db_;
};

}  // namespace corvane::persistence::sqlite
