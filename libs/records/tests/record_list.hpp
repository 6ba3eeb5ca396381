#pragma once
// Every record with a JSON form. A record added to the library joins the
// generic decoding table and the round-trip checks by being listed here.

#include <gtest/gtest.h>

#include "libs/records/records.hpp"

namespace corvane::records::testing {

using AllRecords = ::testing::Types<
    // inventory
    DeviceVendor, DeviceSummary, DevicePageCursor, DevicePage, InventorySummary, DeviceAddress, SnmpValue,
    ManagedIdentity, ManagedInterface,
    // requests
    DeviceListFilter, DeviceIdentityUpdate,
    // events
    EventRecord, EventPage, EventFilter,
    // scans
    ScanIssueRecord, ScanRunSummary, ScanPage,
    // storage and registry
    RetentionPolicy, StorageMaintenanceStatus, DatabaseCounts, StorageStatus, DatabaseHealth, OuiUpdateStatus,
    OuiRegistryStatus,
    // evidence and topology
    GatewayEvidence, LldpNeighborRecord, EvidencePageCursor, LldpNeighborPage, BridgeForwardingRecord,
    BridgeForwardingPage, TopologyAttachmentExpectation, TopologyLldpAdjacencyExpectation, TopologyNodeRecord,
    TopologyInterfaceRecord, TopologyEvidenceReference, TopologyEdgeRecord, TopologyGraph,
    // MIB catalogue, vendor profiles and device detail
    MibProvenance, MibModuleRegistration, MibBundleRecord, VendorProfileSelectorRecord, VendorProfileRecord,
    VendorProfileCurrentValue, VendorProfileCurrent, DeviceDetail,
    // notifications
    NotificationProviderStatus>;

}  // namespace corvane::records::testing
