#pragma once
// Every record with a JSON form. A record added to the library joins the
// generic decoding table and the round-trip checks by being listed in its
// family here.

#include <gtest/gtest.h>

#include "libs/records/records.hpp"

namespace corvane::records::test_support {

// Families, each instantiated in its own decode_table_*.cpp.
using InventoryRecords =
    ::testing::Types<DeviceVendor, DeviceSummary, DevicePageCursor, DevicePage, InventorySummary, DeviceAddress,
                     SnmpValue, ManagedIdentity, ManagedInterface, DeviceListFilter, DeviceIdentityUpdate>;
using EventScanRecords = ::testing::Types<EventRecord, EventPage, EventFilter, ScanIssueRecord, ScanRunSummary,
                                          ScanPage, NotificationProviderStatus>;
using StorageRecords = ::testing::Types<RetentionPolicy, StorageMaintenanceStatus, DatabaseCounts, StorageStatus,
                                        DatabaseHealth, OuiUpdateStatus, OuiRegistryStatus>;
using EvidenceRecords =
    ::testing::Types<GatewayEvidence, LldpNeighborRecord, EvidencePageCursor, LldpNeighborPage, BridgeForwardingRecord,
                     BridgeForwardingPage, TopologyAttachmentExpectation, TopologyLldpAdjacencyExpectation>;
using TopologyRecords = ::testing::Types<TopologyNodeRecord, TopologyInterfaceRecord, TopologyEvidenceReference,
                                         TopologyEdgeRecord, TopologyGraph>;
using CatalogueRecords =
    ::testing::Types<MibProvenance, MibModuleRegistration, MibBundleRecord, VendorProfileSelectorRecord,
                     VendorProfileRecord, VendorProfileCurrentValue, VendorProfileCurrent, DeviceDetail>;

}  // namespace corvane::records::test_support
