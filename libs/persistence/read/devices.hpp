#pragma once
// Device and inventory queries: the filtered list, the keyset page with its
// total, the inventory totals, tags, the vendor of every device, and one
// device's detail.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/detail.hpp"
#include "libs/records/device.hpp"
#include "libs/records/requests.hpp"

namespace corvane::persistence::sqlite::read {

StoreResult<std::vector<records::DeviceSummary>> query_devices(Connection& db, const records::DeviceListFilter& filter,
                                                               std::uint32_t limit);
StoreResult<records::DevicePage> query_device_page(Connection& db, const records::DeviceListFilter& filter,
                                                   const std::optional<records::DevicePageCursor>& cursor,
                                                   std::uint32_t page_size);
// `filter` must already be validated.
StoreResult<std::uint64_t> query_device_count(Connection& db, const records::DeviceListFilter& filter);
StoreResult<records::InventorySummary> query_inventory_summary(Connection& db);
StoreResult<std::vector<std::string>> query_device_tags(Connection& db, std::int64_t device_id);

using DeviceVendors = std::map<std::int64_t, std::pair<std::string, records::DeviceVendor>>;
StoreResult<DeviceVendors> query_device_vendors(Connection& db);

// The vendor of a stored MAC given the registry assignment its longest
// prefix matched (all three present, or none).
StoreResult<records::DeviceVendor> device_vendor(std::string_view mac_address,
                                                 const std::optional<std::string>& organization,
                                                 const std::optional<std::string>& registry,
                                                 const std::optional<std::string>& prefix);

// The 15 summary columns of the current row; tags are left empty.
StoreResult<records::DeviceSummary> device_summary_from_row(const Statement& row);

StoreResult<std::optional<records::DeviceDetail>> query_device(Connection& db, std::int64_t device_id);
StoreResult<std::optional<records::ManagedIdentity>> query_managed_identity(Connection& db, std::int64_t device_id);
StoreResult<std::vector<records::ManagedInterface>> query_managed_interfaces(Connection& db, std::int64_t device_id);

}  // namespace corvane::persistence::sqlite::read
