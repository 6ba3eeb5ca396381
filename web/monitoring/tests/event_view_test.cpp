// The event row view: labels, the details text of each kind, and times.

#include <gtest/gtest.h>

#include "libs/json/value.hpp"
#include "web/monitoring/events.hpp"

namespace corvane::web::events {
namespace {

// Text that does not parse records a test failure and yields a default Value, so the calling test
// runs on instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// The id 7, severity "warning" and time of 1,000 ms are relied on by the tests below. Device and
// acknowledgement fields are left untouched, so a test that needs them sets them itself.
records::EventRecord event(std::string kind, std::string_view details) {
    records::EventRecord r;
    r.id = 7;
    r.kind = std::move(kind);
    r.severity = "warning";
    r.occurred_at_ms = 1'000;
    r.details = parse(details);
    return r;
}

// Details that are missing, null or of the wrong type turn into fallback words. The number rows
// mark the ranges: a switch id is signed, so -4 is shown but 9223372036854775808, one past the
// signed 64-bit maximum, becomes "?". An interface index is unsigned, so -1 becomes "?" while
// 18446744073709551615 is shown. A null "expected" and an absent one differ for
// device_attachment_restored: the first gives "switch ? ifIndex ?", the second "an unknown
// attachment".
TEST(EventView, DetailsTextOfEachKind) {
    const struct {
        std::string_view kind;
        std::string_view details;
        std::string_view text;
    } cases[] = {
        {"device_discovered", R"({"address":"10.0.0.5"})", "Discovered at 10.0.0.5"},
        {"device_discovered", "{}", "Discovered at unknown address"},
        {"device_discovered", "null", "Discovered at unknown address"},
        {"device_unavailable", R"({"address":"10.0.0.6"})", "Unavailable at 10.0.0.6"},
        {"device_recovered", R"({"address":7})", "Recovered at unknown address"},
        {"address_changed", R"({"address":"10.0.0.9"})", "Address changed from no previous address to 10.0.0.9"},
        {"address_changed", R"({"address":"b","previous_address":"a"})", "Address changed from a to b"},
        {"vendor_changed", R"({"current":{"name":"Acme"}})", "Vendor changed to Acme"},
        {"vendor_changed", R"({"current":{"name":5}})", "Vendor changed to Unknown vendor"},
        {"scan_failed", R"({"interface":"eth0"})", "Repeated scan failure on eth0"},
        {"scan_failed", "{}", "Repeated scan failure on unknown interface"},
        {"device_attachment_moved",
         R"({"expected":{"advertising_device_id":3,"interface_index":12,"vlan_id":null},
             "observed":{"advertising_device_id":5,"interface_index":2,"vlan_id":40}})",
         "Moved from switch 3 ifIndex 12 to switch 5 ifIndex 2, VLAN 40"},
        {"device_attachment_restored", R"({"expected":null})", "Returned to switch ? ifIndex ?"},
        {"device_attachment_restored", "{}", "Returned to an unknown attachment"},
        {"device_attachment_restored", R"({"expected":{"advertising_device_id":-4,"interface_index":-1}})",
         "Returned to switch -4 ifIndex ?"},
        {"device_attachment_restored", R"({"expected":{"advertising_device_id":2.5,"interface_index":2.5}})",
         "Returned to switch ? ifIndex ?"},
        {"device_attachment_restored",
         R"({"expected":{"advertising_device_id":9223372036854775808,"interface_index":18446744073709551615}})",
         "Returned to switch ? ifIndex 18446744073709551615"},
        {"lldp_adjacency_lost", R"({"expected":null})", "Expected LLDP peer lost on an unknown adjacency"},
        {"lldp_adjacency_lost", R"({"expected":{}})",
         "Expected LLDP peer lost on device ? ifIndex ? \xe2\x86\x92 peer ?"},
        {"lldp_adjacency_changed",
         R"({"expected":{"advertising_device_id":4,"local_interface_index":17,"remote_device_id":9},
             "observed":{"advertising_device_id":4,"local_interface_index":17,"remote_device_id":11}})",
         "LLDP peer changed from device 4 ifIndex 17 \xe2\x86\x92 peer device 9 to device 4 ifIndex 17 \xe2\x86\x92 "
         "peer device 11"},
        {"lldp_adjacency_restored", R"({"expected":{"advertising_device_id":1,"local_interface_index":2}})",
         "Expected LLDP peer restored on device 1 ifIndex 2 \xe2\x86\x92 peer ?"},
        {"Device_Discovered", R"({"address":"x"})", "Monitoring state changed"},
        {"something_else", "{}", "Monitoring state changed"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
    // names the row by its kind and details.
    for (const auto& c : cases) {
        const EventView v = view(event(std::string(c.kind), c.details), {}, 1'000);
        EXPECT_EQ(v.summary, c.text) << c.kind << " " << c.details;
    }
    // The label is made from the kind itself, with underscores turned to spaces and the case kept.
    // It therefore works even for a kind whose summary falls back to "Monitoring state changed".
    EXPECT_EQ(view(event("Device_Discovered", "{}"), {}, 0).kind_label, "Device Discovered");
    EXPECT_EQ(view(event("device_attachment_moved", "{}"), {}, 0).kind_label, "device attachment moved");
}

// Sources are taken away one at a time to show their order: the record's name, the labels map by
// device id, the record's MAC address, the MAC address in the details, then "Unknown device".
TEST(EventView, DeviceLabelRules) {
    const DeviceLabels labels = {{3, "core-switch"}};
    // This address differs from the one set on the record below, so the result tells which of the
    // two was used.
    auto r = event("device_discovered", R"({"mac_address":"aa:bb:cc:dd:ee:ff"})");
    r.device_id = 3;
    r.device_name = "";
    r.device_mac_address = "00:11:22:33:44:55";
    EXPECT_EQ(view(r, labels, 0).device_label, "");  // a present empty name is used
    r.device_name.reset();
    EXPECT_EQ(view(r, labels, 0).device_label, "core-switch");
    EXPECT_EQ(view(r, {}, 0).device_label, "00:11:22:33:44:55");
    r.device_mac_address.reset();
    EXPECT_EQ(view(r, {}, 0).device_label, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(view(r, {}, 0).device_id, std::optional<std::int64_t>(3));
    // With no device id there is nothing to look up, so the filled labels map does not help and
    // the view's id stays empty.
    auto bare = event("scan_failed", "{}");
    const EventView v = view(bare, labels, 0);
    EXPECT_EQ(v.device_label, "Unknown device");
    EXPECT_FALSE(v.device_id);
}

TEST(EventView, SeverityTimesAndAcknowledgement) {
    auto r = event("device_discovered", "{}");
    r.occurred_at_ms = 1'000;
    // The last argument is the current time in ms: 61,000 - 1,000 = 60,000 ms, hence "1 minute
    // ago".
    EventView v = view(r, {}, 61'000);
    EXPECT_EQ(v.id, 7);
    EXPECT_EQ(v.severity, "warning");
    EXPECT_EQ(v.occurred.relative, "1 minute ago");
    EXPECT_EQ(v.occurred.exact, "1970-01-01T00:00:01Z");
    EXPECT_FALSE(v.acknowledged);
    // Without an acknowledgement the time is the unknown view, not an age counted from zero.
    EXPECT_EQ(v.acknowledged_at, formatting::TimeView::unknown());
    EXPECT_EQ(v.acknowledged_by, "");
    // The time alone marks the event as acknowledged; a missing name becomes empty text. The age
    // is 61,000 - 31,000 = 30,000 ms.
    r.acknowledged_at_ms = 31'000;
    v = view(r, {}, 61'000);
    EXPECT_TRUE(v.acknowledged);
    EXPECT_EQ(v.acknowledged_at.relative, "30 seconds ago");
    EXPECT_EQ(v.acknowledged_by, "");
    r.acknowledged_by = "admin";
    EXPECT_EQ(view(r, {}, 61'000).acknowledged_by, "admin");
}

}  // namespace
}  // namespace corvane::web::events
