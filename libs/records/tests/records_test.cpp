// What individual records say beyond the common rules: field counts, the
// shortest array forms, defaults, and the device labels of events.

#include <gtest/gtest.h>

#include "libs/records/records.hpp"
#include "libs/records/tests/harness.hpp"

namespace corvane::records {
namespace {

using testing::field_count;

template <class T>
std::size_t shortest_array() {
    std::size_t n = 0;
    testing::for_each_field<T>([&](auto i, const auto& f) {
        if (f.presence != json::Presence::defaulted && f.presence != json::Presence::default_none) n = i + 1;
    });
    return n;
}

template <class T>
void expect_shape(std::size_t fields, std::size_t shortest) {
    EXPECT_EQ(field_count<T>, fields) << json::Record<T>::name;
    EXPECT_EQ(shortest_array<T>(), shortest) << json::Record<T>::name;
}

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
    expect_shape<DeviceListFilter>(7, 6);
    expect_shape<DeviceIdentityUpdate>(6, 5);
    expect_shape<ScanRunSummary>(8, 8);
    expect_shape<ScanIssueRecord>(2, 2);
    expect_shape<ScanPage>(2, 2);
    expect_shape<EventRecord>(11, 9);
    expect_shape<EventPage>(2, 2);
    expect_shape<EventFilter>(5, 5);
    expect_shape<NotificationProviderStatus>(8, 2);
    expect_shape<RetentionPolicy>(21, 21);
    expect_shape<StorageMaintenanceStatus>(6, 6);
    expect_shape<DatabaseCounts>(18, 6);
    expect_shape<StorageStatus>(18, 18);
    expect_shape<DatabaseHealth>(5, 5);
    expect_shape<OuiRegistryStatus>(9, 8);
    expect_shape<OuiUpdateStatus>(8, 8);
}

template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? "(read without error)" : r.error().message();
}

TEST(RecordReading, NamedEdgeCases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {error_of<DeviceIdentityUpdate>("{}"), "missing field `pinned` at line 1 column 2"},
        {error_of<DeviceIdentityUpdate>(R"(["n",null])"),
         "invalid length 3, expected struct DeviceIdentityUpdate with 6 elements at line 1 column 10"},
        {error_of<SnmpValue>(R"(["1.3.6","v"])"), "invalid length 2, expected struct SnmpValue with 3 elements at line 1 column 13"},
        {error_of<SnmpValue>(R"(["1.3.6","v",1,2])"), "invalid length 4, expected 3 elements in sequence at line 1 column 17"},
        {error_of<SnmpValue>(R"({"oid":"a","oid":"a","value":"v","observed_at_ms":1})"),
         "duplicate field `oid` at line 1 column 16"},
        {error_of<DeviceSummary>(R"({"ID":1,"mac_address":"m"})"), "missing field `id` at line 1 column 26"},
        {error_of<DeviceSummary>(
             R"({"id":1,"mac_address":"m","reachable":true,"snmp_available":false,"last_seen_ms":1,"scan_status":"s"})"),
         "missing field `vendor` at line 1 column 101"},
        {error_of<DeviceSummary>(R"({"id":1,"mac_address":"m","tags":null})"),
         "invalid type: null, expected a sequence at line 1 column 37"},
        {error_of<DeviceSummary>(R"({"vendor":null})"), "invalid type: null, expected struct DeviceVendor at line 1 column 14"},
        {error_of<DeviceSummary>(R"({"role":"Router"})"),
         "unknown variant `Router`, expected one of `unassigned`, `router`, `switch`, `access_point`, `firewall`, "
         "`server`, `printer`, `client`, `iot_device`, `other` at line 1 column 16"},
        {error_of<DeviceSummary>(R"({"role":{"router":1}})"), "invalid type: integer `1`, expected unit variant at line 1 column 19"},
        {error_of<DeviceSummary>(R"({"role":{"router":null,"server":null}})"),
         "invalid value: map, expected map with a single key at line 1 column 8"},
        {error_of<DeviceSummary>(R"({"last_seen_ms":"5"})"), "invalid type: string \"5\", expected u64 at line 1 column 19"},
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
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(RecordReading, DefaultsOfTheShortForms) {
    auto summary = json::from_text<DeviceSummary>(
        R"({"id":1,"mac_address":"m","reachable":true,"snmp_available":false,"last_seen_ms":1,"scan_status":"s",)"
        R"("vendor":{"status":"something new"}})");
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_FALSE(summary->pinned);
    EXPECT_TRUE(summary->tags.empty());
    EXPECT_EQ(summary->monitoring_level, MonitoringLevel::observed);
    EXPECT_EQ(summary->role, DeviceRole::unassigned);
    EXPECT_EQ(summary->vendor.status, "something new");

    auto provider = json::from_text<NotificationProviderStatus>(R"(["smtp","info"])");
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    EXPECT_EQ(*provider, (NotificationProviderStatus{"smtp", "info", 0, 0, 0, {}, {}, {}}));

    auto counts = json::from_text<DatabaseCounts>(
        R"({"devices":1,"addresses":2,"scan_runs":3,"observations":4,"scan_issues":5,"snmp_values":6})");
    ASSERT_TRUE(counts.has_value()) << counts.error().message();
    EXPECT_EQ(*counts, (DatabaseCounts{1, 2, 3, 4, 5, 6}));

    auto registry = json::from_text<OuiRegistryStatus>(R"([null,null,0,0,0,0,0,[]])");
    ASSERT_TRUE(registry.has_value()) << registry.error().message();
    EXPECT_EQ(registry->update, OuiUpdateStatus::initial());

    auto filter = json::from_text<DeviceListFilter>("{}");
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(*filter, DeviceListFilter{});
    EXPECT_EQ(filter->sort, DeviceSort::last_seen);

    auto page = json::from_text<DevicePage>(R"({"devices":[],"total_matching":0,"next_cursor":null})");
    ASSERT_TRUE(page.has_value());
    EXPECT_FALSE(page->next_cursor.has_value());

    auto event = json::from_text<EventRecord>(R"([1,"k","s",2,null,null,null,null,null,"name"])");
    ASSERT_TRUE(event.has_value()) << event.error().message();
    EXPECT_TRUE(event->details.is_null());
    EXPECT_EQ(event->device_name, "name");
    EXPECT_FALSE(event->device_mac_address.has_value());
}

TEST(RecordWriting, InitialRegistryUpdateStatus) {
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
    EXPECT_EQ(json::to_value(e).as_object().size(), 9u);
    EXPECT_EQ(json::to_value(e).as_object().back().key, "acknowledged_by");
    e.device_mac_address = "00:00:00:00:00:01";
    const json::Value v = json::to_value(e);
    ASSERT_EQ(v.as_object().size(), 10u);
    EXPECT_EQ(v.as_object().back().key, "device_mac_address");
    EXPECT_EQ(v.find("device_name"), nullptr);
}

TEST(RecordValues, VendorEquality) {
    DeviceVendor absent{"unknown", std::nullopt, std::nullopt, std::nullopt};
    DeviceVendor empty{"unknown", "", std::nullopt, std::nullopt};
    EXPECT_NE(absent, empty);
    EXPECT_EQ(absent, absent);
    EXPECT_NE(absent, (DeviceVendor{"multicast", std::nullopt, std::nullopt, std::nullopt}));
    DeviceVendor assigned{"assigned", "Acme", "MA-L", "001A2B"};
    DeviceVendor other_prefix{"assigned", "Acme", "MA-L", "001A2C"};
    EXPECT_NE(assigned, other_prefix);
}

}  // namespace
}  // namespace corvane::records
