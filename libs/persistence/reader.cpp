#include "libs/persistence/reader.hpp"

#include "libs/persistence/mib_library.hpp"
#include "libs/persistence/read/devices.hpp"
#include "libs/persistence/read/events.hpp"
#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/read/health.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/persistence/read/storage.hpp"
#include "libs/persistence/read/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

StoreResult<SqliteReader> SqliteReader::open(const std::filesystem::path& path) {
    CORVANE_TRY(auto db, Connection::open(path, OpenMode::read_only));
    CORVANE_TRY_VOID(db.set_busy_timeout(5000));
    return SqliteReader(path, std::move(db));
}

StoreResult<records::StorageStatus> SqliteReader::storage_status() {
    CORVANE_TRY(auto counts, read::query_counts(db_));
    return read::query_storage_status_with_counts(db_, path_, counts);
}

StoreResult<records::DatabaseHealth> SqliteReader::health() { return read::query_health(db_, path_); }

StoreResult<std::vector<records::DeviceSummary>> SqliteReader::filtered_devices(const records::DeviceListFilter& filter,
                                                                                std::uint32_t limit) {
    return read::query_devices(db_, filter, limit);
}

StoreResult<records::DevicePage> SqliteReader::device_page(const records::DeviceListFilter& filter,
                                                           const std::optional<records::DevicePageCursor>& cursor,
                                                           std::uint32_t page_size) {
    return read::query_device_page(db_, filter, cursor, page_size);
}

StoreResult<std::optional<records::DeviceDetail>> SqliteReader::device(std::int64_t device_id) {
    return read::query_device(db_, device_id);
}

StoreResult<records::InventorySummary> SqliteReader::inventory_summary() { return read::query_inventory_summary(db_); }

StoreResult<records::EventPage> SqliteReader::events(const records::EventFilter& filter, std::uint32_t limit) {
    return read::query_events(db_, filter, limit);
}

StoreResult<std::optional<records::EventRecord>> SqliteReader::event(std::int64_t event_id) {
    return read::query_event(db_, event_id);
}

StoreResult<std::vector<records::ScanRunSummary>> SqliteReader::recent_scans(std::uint32_t limit) {
    return read::query_recent_scans(db_, limit);
}

StoreResult<records::ScanPage> SqliteReader::scan_page(std::optional<std::int64_t> before_id, std::uint32_t page_size) {
    return read::query_scan_page(db_, before_id, page_size);
}

StoreResult<std::vector<records::NotificationProviderStatus>> SqliteReader::notification_providers() {
    return read::query_notification_providers(db_);
}

StoreResult<records::OuiRegistryStatus> SqliteReader::oui_registry_status() {
    return read::query_oui_registry_status(db_);
}

StoreResult<std::vector<records::VendorProfileRecord>> SqliteReader::vendor_profiles(std::uint32_t limit) {
    return read::query_vendor_profiles(db_, limit);
}

StoreResult<std::vector<records::GatewayEvidence>> SqliteReader::gateway_evidence(bool include_stale,
                                                                                  std::uint32_t limit) {
    return read::query_gateway_evidence(db_, include_stale, limit);
}

StoreResult<std::vector<records::LldpNeighborRecord>> SqliteReader::lldp_neighbors(
    std::optional<std::int64_t> device_id, bool include_stale, std::uint32_t limit) {
    return read::query_lldp_neighbors(db_, device_id, include_stale, limit);
}

StoreResult<records::LldpNeighborPage> SqliteReader::lldp_neighbor_page(
    std::optional<std::int64_t> device_id, bool include_stale, const std::optional<records::EvidencePageCursor>& cursor,
    std::uint32_t page_size) {
    return read::query_lldp_neighbor_page(db_, device_id, include_stale, cursor, page_size);
}

StoreResult<std::vector<records::BridgeForwardingRecord>> SqliteReader::bridge_forwarding(
    std::optional<std::int64_t> device_id, bool include_stale, std::uint32_t limit) {
    return read::query_bridge_forwarding(db_, device_id, include_stale, limit);
}

StoreResult<records::BridgeForwardingPage> SqliteReader::bridge_forwarding_page(
    std::optional<std::int64_t> device_id, bool include_stale, const std::optional<records::EvidencePageCursor>& cursor,
    std::uint32_t page_size) {
    return read::query_bridge_forwarding_page(db_, device_id, include_stale, cursor, page_size);
}

StoreResult<records::TopologyGraph> SqliteReader::topology_graph(std::optional<std::int64_t> device_id,
                                                                 bool include_stale, std::uint32_t limit) {
    return read::query_topology_graph(db_, device_id, include_stale, limit);
}

StoreResult<std::optional<records::MibBundleRecord>> SqliteReader::mib_bundle(std::string_view digest) {
    return query_mib_bundle(db_, digest);
}

StoreResult<std::vector<records::MibBundleRecord>> SqliteReader::mib_bundles(std::uint32_t limit) {
    return query_mib_bundles(db_, limit);
}

}  // namespace corvane::persistence::sqlite
