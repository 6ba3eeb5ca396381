// What individual records say beyond the common rules: field counts, the
// shortest array forms, defaults, and the device labels of events.

#include <gtest/gtest.h>

#include "libs/records/records.hpp"
#include "libs/records/tests/support.hpp"

namespace corvane::records {
namespace {

using test_support::field_count;

// Gives the length of the shortest array T can be read from: one past the last field without a
// default. A default in the middle shortens nothing, because the elements after it still need
// their positions. DeviceIdentityUpdate has defaults at indexes 2 and 5, but `tags` at index 4 has
// none, so the result is 5. A record whose fields all had defaults would give 0.
template <class T>
std::size_t shortest_array() {
    std::size_t n = 0;
    test_support::for_each_field<T>([&](auto i, const auto& f) {
        // `optional` counts as needed: such a key may be missing from an object, but its place in
        // an array must be filled, with null when there is no value. n is overwritten, not counted
        // up, so the last matching field decides.
        if (f.presence != json::Presence::defaulted && f.presence != json::Presence::default_none) n = i + 1;
    });
    return n;
}

// Both checks are non-fatal, so a changed record reports its field count and its shortest array
// together. The record name in the message tells which of the many calls failed.
template <class T>
void expect_shape(std::size_t fields, std::size_t shortest) {
    EXPECT_EQ(field_count<T>, fields) << json::Record<T>::name;
    EXPECT_EQ(shortest_array<T>(), shortest) << json::Record<T>::name;
}

// The numbers are written by hand, so a field that is added, dropped or given a default fails here
// until its expectation is changed as well. Where the two numbers differ, the gap is the run of
// defaulted fields at the end: DeviceSummary closes with four of them, and 14 - 4 = 10.
TEST(RecordShapes, FieldCountsAndShortestArrays) {
    expect_shape<DeviceSummary>(14, 10);
    expect_shape<DeviceVendor>(4, 4);
    expect_shape<DeviceAddress>(6, 6);
    expect_shape<SnmpValue>(3, 3);
    expect_shape<ManagedIdentity>(6, 6);
    expect_shape<ManagedInterface>(8, 8);
    expect_shape<InventorySummary>(6, 6);
    expect_shape<DevicePage>(3, 3);
    expect_shape<DevicePageCursor>(4, 4);
    // Six of these fields are optional, so `{}` is a complete filter as an object, yet an array
    // still needs six elements. Just the trailing `sort` may be dropped.
    expect_shape<DeviceListFilter>(7, 6);
    expect_shape<DeviceIdentityUpdate>(6, 5);
    expect_shape<ScanRunSummary>(8, 8);
    expect_shape<ScanIssueRecord>(2, 2);
    expect_shape<ScanPage>(2, 2);
    expect_shape<EventRecord>(11, 9);
    expect_shape<EventPage>(2, 2);
    expect_shape<EventFilter>(5, 5);
    // The widest gap relative to its size: two elements, provider and minimum severity, are
    // enough, and the six delivery fields after them take defaults.
    expect_shape<NotificationProviderStatus>(8, 2);
    expect_shape<RetentionPolicy>(21, 21);
    expect_shape<StorageMaintenanceStatus>(6, 6);
    expect_shape<DatabaseCounts>(18, 6);
    expect_shape<StorageStatus>(18, 18);
    expect_shape<DatabaseHealth>(5, 5);
    expect_shape<OuiRegistryStatus>(9, 8);
    expect_shape<OuiUpdateStatus>(8, 8);
    // `management_url` at index 4 may be left out of an object, but `current_oids` at index 6 has
    // no default, so the array cannot end before seven elements.
    expect_shape<DeviceDetail>(12, 7);
}

// A record's field table in one line: each key in declaration order, marked
// "?" when optional, "?*" when the array form may also end before it, "="
// when it has a default, and "-" when it is left out of the object without
// a value.
template <class T>
std::string field_table() {
    std::string out;
    test_support::for_each_field<T>([&](auto, const auto& f) {
        if (!out.empty()) out += ' ';
        out += f.name;
        switch (f.presence) {
            case json::Presence::required: break;
            case json::Presence::optional: out += '?'; break;
            // This mark and `=` are the two that shortest_array() passes over, so a trailing run
            // of them in a table must agree with the shorter number given to expect_shape().
            case json::Presence::default_none: out += "?*"; break;
            case json::Presence::defaulted: out += '='; break;
        }
        // Added after the presence mark, because leaving a key out on writing is independent of
        // how it is read. An EventRecord label is both, and comes out as `device_name?*-`.
        if (f.omit) out += '-';
    });
    return out;
}

// Comparing the whole table as one string catches a renamed, moved, added or removed field and a
// changed mark alike. Order matters because the array form identifies fields by position alone.
template <class T>
void expect_table(std::string_view table) {
    EXPECT_EQ(field_table<T>(), table) << json::Record<T>::name;
}

// Keys, order and presence rules as each record's own description gives them.
TEST(RecordShapes, FieldTables) {
    // Evidence and topology.
    expect_table<GatewayEvidence>(
        "id address_family interface next_hop metric source first_observed_ms last_observed_ms active device_id? "
        "resolution candidate_count confidence");
    // None of the optional fields here has a `*`, so the array form needs all 23 elements, with
    // null standing in for a system name or capability that is not known.
    expect_table<LldpNeighborRecord>(
        "id advertising_device_id local_port_number local_port_subtype local_port_value local_interface_index? "
        "remote_chassis_subtype remote_chassis_value remote_port_subtype remote_port_value remote_device_id? "
        "remote_resolution management_addresses remote_system_name? remote_system_description? "
        "remote_port_description? capabilities_supported? capabilities_enabled? source_reference "
        "first_observed_ms last_observed_ms active confidence");
    expect_table<EvidencePageCursor>("last_observed_ms id");
    expect_table<LldpNeighborPage>("neighbors next_cursor?");
    expect_table<BridgeForwardingRecord>(
        "id advertising_device_id endpoint_mac_address bridge_port interface_index? remote_device_id? "
        "remote_resolution fdb_status source_reference first_observed_ms last_observed_ms active confidence "
        "confirmation");
    expect_table<BridgeForwardingPage>("entries next_cursor?");
    expect_table<TopologyAttachmentExpectation>(
        "advertising_device_id interface_index vlan_id? source_kind first_candidate_at_ms last_candidate_at_ms "
        "consecutive_observations established_at_ms? active_move_event_id?");
    expect_table<TopologyLldpAdjacencyExpectation>(
        "local_interface_index expected_remote_device_id local_port_subtype local_port_value remote_chassis_subtype "
        "remote_chassis_value remote_port_subtype remote_port_value first_candidate_at_ms last_candidate_at_ms "
        "consecutive_observations established_at_ms? active_condition_kind? active_event_id?");
    expect_table<TopologyNodeRecord>(
        "id stable_key kind device_id? identity_subtype? identity_value? display_hint? first_observed_ms "
        "last_observed_ms active");
    expect_table<TopologyInterfaceRecord>(
        "id node_id stable_key kind interface_index? port_subtype? port_value? name? description? "
        "first_observed_ms last_observed_ms active");
    // `summary` shows that `-` does not imply `*`: the key disappears from a written object when
    // it has no value, but an array being read must still hold its seventh element.
    expect_table<TopologyEvidenceReference>(
        "source evidence_id active confidence first_observed_ms last_observed_ms summary?-");
    expect_table<TopologyEdgeRecord>(
        "id stable_key kind local_node_id local_interface_id? remote_node_id remote_interface_id? vlan_id? "
        "first_observed_ms last_observed_ms active confidence confirmation evidence_count evidence_truncated "
        "evidence");
    expect_table<TopologyGraph>("nodes interfaces edges");

    // MIB catalogue and vendor profiles.
    expect_table<MibBundleRecord>(
        "bundle_sha256 state installed_at_ms total_bytes file_count validator validator_version "
        "validation_protocol_version diagnostic_count warning_count provenance modules");
    expect_table<MibProvenance>("kind display_source publisher? source_uri? license_id? acquired_at_ms?");
    expect_table<MibModuleRegistration>("name source_ordinal language identity_oid? revisions");
    expect_table<VendorProfileRecord>("name bundle_sha256 enabled maximum_values sys_object_id_prefixes selectors");
    expect_table<VendorProfileSelectorRecord>("module symbol mode label row_limit? resolved_oid?");
    expect_table<VendorProfileCurrent>(
        "profile_name bundle_sha256 sys_object_id matched_prefix complete observed_at_ms values");
    expect_table<VendorProfileCurrentValue>("module symbol mode label oid value observed_at_ms");

    // Inventory.
    expect_table<DeviceSummary>(
        "id mac_address display_name? current_address? interface? reachable snmp_available last_seen_ms "
        "scan_status vendor pinned= tags= monitoring_level= role=");
    expect_table<DeviceVendor>("status name? registry? prefix?");
    expect_table<DeviceAddress>("address address_family interface first_seen_ms last_seen_ms current");
    expect_table<SnmpValue>("oid value observed_at_ms");
    expect_table<ManagedIdentity>(
        "sys_name? sys_description? sys_object_id? sys_location? sys_contact? observed_at_ms");
    expect_table<ManagedInterface>(
        "interface_index name? description? interface_type physical_address? admin_status operational_status "
        "observed_at_ms");
    // `management_url` sits between fields without defaults. When a short array ends just before
    // it, reading fills it in and then fails on `addresses`, which is what the DeviceDetail case
    // in NamedEdgeCases pins down.
    expect_table<DeviceDetail>(
        "device first_seen_ms pinned notes? management_url?* addresses current_oids vendor_profile?* "
        "managed_identity?* managed_interfaces= expected_attachment?* expected_lldp_adjacencies=");
    expect_table<InventorySummary>("total online offline critical unassigned infrastructure");
    expect_table<DevicePage>("devices total_matching next_cursor?");
    expect_table<DevicePageCursor>("sort primary_value? last_seen_ms id");
    expect_table<DeviceListFilter>("search? tag? vendor? reachable? monitoring_level? role? sort=");
    // `pinned` and `tags` carry no mark, so an update has to state both even when they are not
    // meant to change. That is why `{}` is refused with `pinned` named as the missing field.
    expect_table<DeviceIdentityUpdate>("display_name? notes? management_url?* pinned tags role?*");

    // Scans, events, notifications.
    expect_table<ScanRunSummary>("id interface collector status started_at_ms finished_at_ms result_count issues");
    expect_table<ScanIssueRecord>("target? message");
    expect_table<ScanPage>("scans next_before_id?");
    // The two labels at the end may be missing on reading and are left out on writing. The other
    // optional keys, such as `device_id`, are written as null instead.
    expect_table<EventRecord>(
        "id kind severity occurred_at_ms device_id? scan_run_id? details acknowledged_at_ms? acknowledged_by? "
        "device_name?*- device_mac_address?*-");
    expect_table<EventPage>("events next_before_id?");
    expect_table<EventFilter>("device_id? kind? severity? acknowledged? before_id?");
    expect_table<NotificationProviderStatus>(
        "provider minimum_severity pending_deliveries= retrying_deliveries= exhausted_deliveries= "
        "last_delivered_at_ms?* next_retry_at_ms?* last_error?*");

    // Storage and registry.
    expect_table<RetentionPolicy>(
        "profile maximum_database_bytes observation_retention_ms scan_run_retention_ms device_retention_ms "
        "event_retention_ms topology_evidence_retention_ms max_observations max_scan_runs max_devices max_events "
        "max_gateway_evidence max_lldp_evidence max_bridge_evidence max_vlan_evidence max_ip_neighbor_evidence "
        "max_ip_route_evidence max_addresses_per_device max_snmp_values max_snmp_oids_per_device "
        "prune_batch_size");
    expect_table<StorageMaintenanceStatus>(
        "last_started_at_ms? last_finished_at_ms? last_rows_removed more_eligible last_incremental_vacuum_pages "
        "last_error?");
    // The first six counts must be given; the twelve from `events` onwards have defaults. An
    // object or array holding just the six older positions therefore still reads.
    expect_table<DatabaseCounts>(
        "devices addresses scan_runs observations scan_issues snmp_values events= managed_identities= "
        "managed_interfaces= lldp_neighbors= bridge_forwarding_entries= vlan_forwarding_entries= ip_neighbors= "
        "ip_routes= topology_nodes= topology_interfaces= topology_edges= mib_bundles=");
    expect_table<StorageStatus>(
        "policy counts policy_updated_at_ms database_file_bytes wal_file_bytes page_size_bytes allocated_pages "
        "reclaimable_pages maximum_pages allocated_bytes used_bytes reclaimable_bytes configured_maximum_bytes "
        "maximum_bytes ceiling_converging utilization_percent pressure maintenance");
    expect_table<DatabaseHealth>("schema_version integrity_check counts oui_registry storage");
    expect_table<OuiRegistryStatus>(
        "retrieved_at_ms? sha256? ma_l_count ma_m_count ma_s_count duplicate_rows conflicting_rows source_urls "
        "update=");
    expect_table<OuiUpdateStatus>(
        "policy update_interval_hours last_attempt_started_at_ms? last_attempt_finished_at_ms? "
        "last_attempt_status last_error_message? next_attempt_at_ms? consecutive_failures");
}

// Gives the reader's error message, or a fixed text when reading succeeds. That text equals none
// of the expected messages, so an input that is wrongly accepted shows up as an ordinary mismatch
// instead of a call to error() on a good result.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? "(read without error)" : r.error().message();
}

// These messages are compared in full, including the position, so changed wording or a reader that
// stops at another character fails the test. Columns count from 1 in the JSON text: `{}` lacks
// `pinned`, which is noticed at the closing brace, column 2.
TEST(RecordReading, NamedEdgeCases) {
    // The calls to error_of() run while this list is being built. In a short array the reported
    // length is the index of the first element that could not be filled, not the number given:
    // `["n",null]` holds two, `management_url` falls back to its default, and `pinned` at index 3
    // is lacking, hence length 3. Keys match by exact case, so `ID` does not supply `id`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {error_of<DeviceIdentityUpdate>("{}"), "missing field `pinned` at line 1 column 2"},
        {error_of<DeviceIdentityUpdate>(R"(["n",null])"),
         "invalid length 3, expected struct DeviceIdentityUpdate with 6 elements at line 1 column 10"},
        // management_url takes its default, so addresses (position 5) is the
        // first element the short array lacks.
        {error_of<DeviceDetail>(R"([[1,"m",null,null,null,true,true,1,"s",["u",null,null,null]],1,true,null])"),
         "invalid length 5, expected struct DeviceDetail with 12 elements at line 1 column 73"},
        {error_of<SnmpValue>(R"(["1.3.6","v"])"),
         "invalid length 2, expected struct SnmpValue with 3 elements at line 1 column 13"},
        {error_of<SnmpValue>(R"(["1.3.6","v",1,2])"),
         "invalid length 4, expected 3 elements in sequence at line 1 column 17"},
        {error_of<SnmpValue>(R"({"oid":"a","oid":"a","value":"v","observed_at_ms":1})"),
         "duplicate field `oid` at line 1 column 16"},
        {error_of<DeviceSummary>(R"({"ID":1,"mac_address":"m"})"), "missing field `id` at line 1 column 26"},
        {error_of<DeviceSummary>(
             R"({"id":1,"mac_address":"m","reachable":true,"snmp_available":false,"last_seen_ms":1,"scan_status":"s"})"),
         "missing field `vendor` at line 1 column 101"},
        {error_of<DeviceSummary>(R"({"id":1,"mac_address":"m","tags":null})"),
         "invalid type: null, expected a sequence at line 1 column 37"},
        {error_of<DeviceSummary>(R"({"vendor":null})"),
         "invalid type: null, expected struct DeviceVendor at line 1 column 14"},
        {error_of<DeviceSummary>(R"({"role":"Router"})"),
         "unknown variant `Router`, expected one of `unassigned`, `router`, `switch`, `access_point`, `firewall`, "
         "`server`, `printer`, `client`, `iot_device`, `other` at line 1 column 16"},
        {error_of<DeviceSummary>(R"({"role":{"router":1}})"),
         "invalid type: integer `1`, expected unit variant at line 1 column 19"},
        {error_of<DeviceSummary>(R"({"role":{"router":null,"server":null}})"),
         "invalid value: map, expected map with a single key at line 1 column 8"},
        {error_of<DeviceSummary>(R"({"last_seen_ms":"5"})"),
         "invalid type: string \"5\", expected u64 at line 1 column 19"},
        {error_of<StorageStatus>(R"({"utilization_percent":256})"),
         "invalid value: integer `256`, expected u8 at line 1 column 26"},
        {error_of<OuiRegistryStatus>(R"({"ma_l_count":0,"ma_m_count":0,"ma_s_count":0,"duplicate_rows":0,)"
                                     R"("conflicting_rows":0,"source_urls":[],"update":null})"),
         "invalid type: null, expected struct OuiUpdateStatus at line 1 column 116"},
        {error_of<OuiRegistryStatus>("[null,null,0,0,0,0,0]"),
         "invalid length 7, expected struct OuiRegistryStatus with 9 elements at line 1 column 21"},
        {error_of<EventRecord>(R"([1,"k","s",2,null,null,{},null])"),
         "invalid length 8, expected struct EventRecord with 11 elements at line 1 column 31"},
        {error_of<EventRecord>(R"({"id":1,"kind":"k","severity":"s","occurred_at_ms":2})"),
         "missing field `details` at line 1 column 53"},
        // A bad element inside a list decides for the whole record.
        {error_of<ScanPage>(R"({"scans":[{"id":1},{"id":"x"}]})"), "missing field `interface` at line 1 column 18"},
    };
    // A mismatch does not end the loop, so one run shows all the cases that differ.
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Reads the shortest accepted form of several records and checks what the reader filled in. The
// error cases above cover the other side, where one element or key too few is given.
TEST(RecordReading, DefaultsOfTheShortForms) {
    auto summary = json::from_text<DeviceSummary>(
        R"({"id":1,"mac_address":"m","reachable":true,"snmp_available":false,"last_seen_ms":1,"scan_status":"s",)"
        R"("vendor":{"status":"something new"}})");
    // ASSERT is needed before the result is dereferenced below; a plain EXPECT would carry on into
    // a result that holds no value.
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_FALSE(summary->pinned);
    EXPECT_TRUE(summary->tags.empty());
    EXPECT_EQ(summary->monitoring_level, MonitoringLevel::observed);
    EXPECT_EQ(summary->role, DeviceRole::unassigned);
    // The vendor status is plain text to the reader: an unfamiliar word is kept as it is, unlike
    // `role`, where an unknown variant is an error.
    EXPECT_EQ(summary->vendor.status, "something new");

    auto provider = json::from_text<NotificationProviderStatus>(R"(["smtp","info"])");
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    // Whole-record equality covers the three zero counts and the three empty optionals in one
    // check, so a default that changes for one of them is noticed.
    EXPECT_EQ(*provider, (NotificationProviderStatus{"smtp", "info", 0, 0, 0, {}, {}, {}}));

    auto counts = json::from_text<DatabaseCounts>(
        R"({"devices":1,"addresses":2,"scan_runs":3,"observations":4,"scan_issues":5,"snmp_values":6})");
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    // Six initialisers are given and the remaining twelve members keep their own initial values,
    // so this also checks that the reader's defaults agree with those of the struct.
    EXPECT_EQ(*counts, (DatabaseCounts{1, 2, 3, 4, 5, 6}));

    auto registry = json::from_text<OuiRegistryStatus>(R"([null,null,0,0,0,0,0,[]])");
    ASSERT_TRUE(registry.has_value()) << registry.error().message();
    // A missing `update` becomes the initial status, not an empty one. This holds when the element
    // is absent; an explicit null is refused, as the OuiRegistryStatus case above shows.
    EXPECT_EQ(registry->update, OuiUpdateStatus::initial());

    auto filter = json::from_text<DeviceListFilter>("{}");
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(*filter, DeviceListFilter{});
    // Checked by name as well, because the comparison above would still pass if the default sort
    // changed in the struct and the reader together.
    EXPECT_EQ(filter->sort, DeviceSort::last_seen);

    auto page = json::from_text<DevicePage>(R"({"devices":[],"total_matching":0,"next_cursor":null})");
    ASSERT_TRUE(page.has_value());
    EXPECT_FALSE(page->next_cursor.has_value());

    // Ten of eleven elements: the array ends after `device_name`, so just the MAC label is
    // defaulted. The null in seventh place is a real value for `details`, which takes JSON of any
    // kind; leaving the key out of an object is an error.
    auto event = json::from_text<EventRecord>(R"([1,"k","s",2,null,null,null,null,null,"name"])");
    ASSERT_TRUE(event.has_value()) << event.error().message();
    EXPECT_TRUE(event->details.is_null());
    EXPECT_EQ(event->device_name, "name");
    EXPECT_FALSE(event->device_mac_address.has_value());
}

TEST(RecordWriting, InitialRegistryUpdateStatus) {
    // Comparing the exact text fixes the key order and shows that the times and the error message
    // are written as null when empty, not left out.
    EXPECT_EQ(json::to_compact(OuiUpdateStatus::initial()),
              R"({"policy":"isolated","update_interval_hours":168,"last_attempt_started_at_ms":null,)"
              R"("last_attempt_finished_at_ms":null,"last_attempt_status":"never","last_error_message":null,)"
              R"("next_attempt_at_ms":null,"consecutive_failures":0})");
}

TEST(RecordWriting, EventLabelsAreLeftOutWhenAbsent) {
    EventRecord e;
    e.id = 1;
    e.kind = "scan_failed";
    e.severity = "warning";
    e.details = *json::parse("{}");
    // EventRecord has 11 fields and both labels are unset, so 11 - 2 = 9 keys remain. Unset
    // optionals without the omit flag, such as `scan_run_id`, are among the nine.
    EXPECT_EQ(json::to_value(e).as_object().size(), 9u);
    EXPECT_EQ(json::to_value(e).as_object().back().key, "acknowledged_by");
    // Setting the second label alone shows that the two are left out independently: the size
    // becomes 9 + 1 = 10 and the MAC address directly follows `acknowledged_by`.
    e.device_mac_address = "00:00:00:00:00:01";
    const json::Value v = json::to_value(e);
    ASSERT_EQ(v.as_object().size(), 10u);
    EXPECT_EQ(v.as_object().back().key, "device_mac_address");
    // find() gives a null pointer when the key is not in the object at all, which separates an
    // omitted label from one written as null.
    EXPECT_EQ(v.find("device_name"), nullptr);
}

// Equality must look at all four members, since the comparisons of whole records rely on it to
// notice a vendor that changed.
TEST(RecordValues, VendorEquality) {
    DeviceVendor absent{"unknown", std::nullopt, std::nullopt, std::nullopt};
    DeviceVendor empty{"unknown", "", std::nullopt, std::nullopt};
    // No name and an empty name are different values; treating them as equal would hide a reader
    // or writer that turns one into the other.
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent, absent);
    EXPECT_NE(absent, (DeviceVendor{"multicast", std::nullopt, std::nullopt, std::nullopt}));
    DeviceVendor assigned{"assigned", "Acme", "MA-L", "001A2B"};
    DeviceVendor other_prefix{"assigned", "Acme", "MA-L", "001A2C"};
    // The two differ in the last digit of the prefix alone, so a comparison that stopped at
    // status, name and registry would fail here.
    EXPECT_NE(assigned, other_prefix);
}

}  // namespace
}  // namespace corvane::records
