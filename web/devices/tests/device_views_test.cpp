// The pure parts of the device pages: evidence rows, the device page record's
// derivations, the inspector's JSON, tag splitting and the evidence query.

#include <gtest/gtest.h>

#include <limits>

#include "web/devices/devices.hpp"
#include "web/devices/evidence_page.hpp"

namespace corvane::web {
namespace {

using records::BridgeForwardingRecord;
using records::LldpNeighborRecord;
using Subtype = topology::LldpIdentifierSubtype;

// A fixed clock in milliseconds since the Unix epoch, 2023-11-14T22:13:20Z, handed to the view
// builders so that relative and exact times come out the same on every run. The literal timestamps
// expected below depend on it: 120'000 ms earlier must read 22:11:20Z and 3'600'000 ms earlier
// 21:13:20Z.
constexpr std::uint64_t now = 1'700'000'000'000;
// The em dash shown in place of a missing value. It is not the same as an empty string, which the
// views keep for texts such as display_name.
const std::string view_dash = "\u2014";

// Fills the optional fields that lldp_view can replace with a dash, so a test can clear some of
// them and know that each dash comes from its own change.
LldpNeighborRecord full_lldp() {
    LldpNeighborRecord r;
    r.id = 5;
    r.advertising_device_id = 3;
    r.local_port_subtype = Subtype::interface_name;
    r.local_port_value = "Gi1/0/7";
    r.local_interface_index = 7;
    r.remote_chassis_subtype = Subtype::mac_address;
    r.remote_chassis_value = "00:11:22:33:44:55";
    r.remote_port_subtype = Subtype::locally_assigned;
    r.remote_port_value = "5";
    r.remote_device_id = 9;
    r.remote_resolution = records::LldpRemoteResolution::management_address_historical;
    r.management_addresses = {topology::LldpManagementAddress{1, "10.0.0.2", "10.0.0.2", {}, 0, {}},
                              topology::LldpManagementAddress{2, "fe80::1", "fe80::1", {}, 0, {}}};
    r.remote_system_name = "sw2";
    r.last_observed_ms = now - 120'000;
    r.active = true;
    return r;
}

TEST(EvidenceRows, LldpFullAndEmpty) {
    const auto full = evidence_page::lldp_view(full_lldp(), now);
    // Identifiers are the subtype word, a colon and the value, and the subtype keeps its
    // underscore. The resolution further down is prose instead, so its underscores become spaces.
    EXPECT_EQ(full.local_port, "interface_name:Gi1/0/7");
    EXPECT_EQ(full.interface_index, "7");
    EXPECT_EQ(full.remote_chassis, "mac_address:00:11:22:33:44:55");
    EXPECT_EQ(full.remote_port, "locally_assigned:5");
    EXPECT_EQ(full.remote_device, "9");
    EXPECT_EQ(full.resolution, "management address historical");
    EXPECT_EQ(full.management_address, "10.0.0.2, fe80::1");
    EXPECT_EQ(full.remote_system, "sw2");
    EXPECT_EQ(full.observed.relative, "2 minutes ago");
    EXPECT_EQ(full.observed.exact, "2023-11-14T22:11:20Z");
    EXPECT_EQ(full.advertising_device_id, 3);
    EXPECT_TRUE(full.active);

    // Starts from the full record and removes only the optional parts. An empty address list has
    // to give a dash as well, not an empty string.
    LldpNeighborRecord bare = full_lldp();
    bare.local_interface_index.reset();
    bare.remote_device_id.reset();
    bare.management_addresses.clear();
    bare.remote_system_name.reset();
    bare.remote_resolution = records::LldpRemoteResolution::chassis_mac;
    bare.active = false;
    const auto empty = evidence_page::lldp_view(bare, now);
    EXPECT_EQ(empty.interface_index, view_dash);
    EXPECT_EQ(empty.remote_device, view_dash);
    EXPECT_EQ(empty.management_address, view_dash);
    EXPECT_EQ(empty.remote_system, view_dash);
    EXPECT_EQ(empty.resolution, "chassis mac");
    EXPECT_FALSE(empty.active);
}

TEST(EvidenceRows, ForwardingWords) {
    // interface_index and remote_device_id are left unset here, which is what the two dashes below
    // rely on.
    BridgeForwardingRecord r;
    r.advertising_device_id = 4;
    r.endpoint_mac_address = "aa:bb:cc:dd:ee:ff";
    r.bridge_port = 12;
    r.remote_resolution = records::BridgeRemoteResolution::advertising_device;
    r.fdb_status = topology::BridgeFdbStatus::management;
    r.confidence = topology::EvidenceConfidence::weak;
    r.source_reference = "dot1dTpFdbTable";
    r.last_observed_ms = now;
    const auto v = evidence_page::forwarding_view(r, now);
    EXPECT_EQ(v.interface_index, view_dash);
    EXPECT_EQ(v.bridge_port, 12u);
    EXPECT_EQ(v.remote_device, view_dash);
    EXPECT_EQ(v.resolution, "advertising device");
    EXPECT_EQ(v.fdb_status, "management");
    EXPECT_EQ(v.confidence, "weak");
    EXPECT_EQ(v.source_reference, "dot1dTpFdbTable");
    EXPECT_EQ(v.observed.relative, "just now");

    // The same record is reused with both optional numbers present, so the dashes above must turn
    // into plain decimal text.
    r.interface_index = 3;
    r.remote_device_id = 8;
    r.remote_resolution = records::BridgeRemoteResolution::inventory_mac;
    const auto resolved = evidence_page::forwarding_view(r, now);
    EXPECT_EQ(resolved.interface_index, "3");
    EXPECT_EQ(resolved.remote_device, "8");
    EXPECT_EQ(resolved.resolution, "inventory mac");
}

// Baseline for the device page and inspector tests. It leaves display name, address, interface,
// attachment, identity, profile and managed interfaces unset, so a test adds just the part it is
// about. Returned by value, so changes made by one caller do not reach another.
records::DeviceDetail fixture_detail() {
    records::DeviceDetail d;
    d.device.id = 7;
    d.device.mac_address = "02:00:00:00:00:07";
    d.device.last_seen_ms = now - 3'600'000;
    d.device.scan_status = "success";
    // The last two values, registry and prefix, are joined with a space into the IEEE assignment
    // "MA-L 020000".
    d.device.vendor = records::DeviceVendor{"assigned", "Acme", "MA-L", "020000"};
    d.device.tags = {"lab", "core"};
    d.device.role = records::DeviceRole::switch_;
    d.device.monitoring_level = records::MonitoringLevel::critical;
    d.first_seen_ms = now - 86'400'000;
    return d;
}

TEST(DeviceTemplate, Derivations) {
    // One row of the table: change edits a fresh fixture_detail(), then check looks at the
    // template built from it.
    struct Case {
        std::string name;
        std::function<void(records::DeviceDetail&)> change;
        std::function<void(const devices::DeviceTemplate&)> check;
    };
    const std::vector<Case> cases = {
        {"no display name: the MAC address labels it", [](auto&) {},
         [](const auto& t) {
             // Without a display name the label falls back to the MAC address, while display_name
             // itself stays empty and gets neither the MAC nor a dash.
             EXPECT_EQ(t.label, "02:00:00:00:00:07");
             EXPECT_EQ(t.display_name, "");
             EXPECT_EQ(t.tags, "lab, core");
             EXPECT_EQ(t.vendor, "Acme");
             EXPECT_EQ(t.ieee_assignment, "MA-L 020000");
             EXPECT_EQ(t.address, view_dash);
             EXPECT_EQ(t.interface, view_dash);
             EXPECT_EQ(t.last_seen.relative, "1 hour ago");
             EXPECT_EQ(t.first_seen.relative, "1 day ago");
             EXPECT_FALSE(t.has_attachment);
             EXPECT_EQ(t.attachment_observations, 0u);
             EXPECT_FALSE(t.has_identity);
             // An absent time reads "Unknown", unlike absent texts, which read as a dash.
             EXPECT_EQ(t.identity_observed.relative, "Unknown");
             EXPECT_FALSE(t.has_profile);
             EXPECT_EQ(t.role, records::DeviceRole::switch_);
             EXPECT_EQ(t.level, records::MonitoringLevel::critical);
         }},
        {"display name wins; a registry without prefix shows a view_dash",
         [](auto& d) {
             d.device.display_name = "core switch";
             // The registry "MA-L" is still set, but the assignment needs both halves, so the
             // whole text becomes a dash and not a lone "MA-L".
             d.device.vendor.prefix.reset();
             d.device.current_address = "10.0.0.7";
             d.device.interface = "eth0";
         },
         [](const auto& t) {
             EXPECT_EQ(t.label, "core switch");
             EXPECT_EQ(t.display_name, "core switch");
             EXPECT_EQ(t.ieee_assignment, view_dash);
             EXPECT_EQ(t.address, "10.0.0.7");
             EXPECT_EQ(t.interface, "eth0");
         }},
        {"a move event makes it Moved even when established",
         [](auto& d) {
             // The last two values are the time of establishment and the move event. Both are
             // present here, and the move event must win. The 4 before them is the observation
             // count, and the missing VLAN must show as a dash.
             d.expected_attachment =
                 records::TopologyAttachmentExpectation{12, 7, std::nullopt, "qbridge_port", 0, 0, 4, now - 10, 99};
         },
         [](const auto& t) {
             EXPECT_TRUE(t.has_attachment);
             EXPECT_EQ(t.attachment_state, "Moved");
             EXPECT_EQ(t.attachment_device, "12");
             EXPECT_EQ(t.attachment_interface, "7");
             EXPECT_EQ(t.attachment_vlan, view_dash);
             EXPECT_EQ(t.attachment_source, "qbridge port");
             EXPECT_EQ(t.attachment_observations, 4u);
         }},
        {"established without a move",
         [](auto& d) {
             // Same attachment with a time of establishment but no move event, which gives
             // "Established".
             d.expected_attachment =
                 records::TopologyAttachmentExpectation{12, 7, 30, "bridge", 0, 0, 3, now - 10, std::nullopt};
         },
         [](const auto& t) {
             EXPECT_EQ(t.attachment_state, "Established");
             EXPECT_EQ(t.attachment_vlan, "30");
         }},
        {"neither: Stabilizing",
         [](auto& d) {
             // With neither an establishment time nor a move event the state falls through to
             // "Stabilizing", even though device, interface and VLAN are known.
             d.expected_attachment =
                 records::TopologyAttachmentExpectation{12, 7, 30, "bridge", 0, 0, 1, std::nullopt, std::nullopt};
         },
         [](const auto& t) { EXPECT_EQ(t.attachment_state, "Stabilizing"); }},
        {"interfaces without identity; status words",
         [](auto& d) {
             // Description and physical address are absent, and the two statuses differ (up, then
             // lower_layer_down), so swapping the admin and operational columns would fail the
             // checks.
             d.managed_interfaces = {records::ManagedInterface{3, "ge-0/0/3", std::nullopt, 6, std::nullopt,
                                                               topology::InterfaceStatus::up,
                                                               topology::InterfaceStatus::lower_layer_down, now}};
         },
         [](const auto& t) {
             EXPECT_FALSE(t.has_identity);
             // ASSERT_EQ guards the [0] accesses below. It returns from this lambda only, so the
             // remaining rows of the table still run.
             ASSERT_EQ(t.interfaces.size(), 1u);
             EXPECT_EQ(t.interfaces[0].name, "ge-0/0/3");
             EXPECT_EQ(t.interfaces[0].description, view_dash);
             EXPECT_EQ(t.interfaces[0].physical_address, view_dash);
             // The text for readers has spaces, while the class keeps the underscores of the
             // enumerator word.
             EXPECT_EQ(t.interfaces[0].operational_text, "lower layer down");
             EXPECT_EQ(t.interfaces[0].operational_class, "lower_layer_down");
             EXPECT_EQ(t.interfaces[0].admin_class, "up");
         }},
        {"identity with absent texts; profile value symbol",
         [](auto& d) {
             d.managed_identity = records::ManagedIdentity{"sw1",        std::nullopt, "1.3.6.1.4.1.9",
                                                           std::nullopt, std::nullopt, now - 60'000};
             records::VendorProfileCurrent p;
             p.profile_name = "acme";
             // An incomplete profile still counts as present and still lists its values; only
             // profile_complete tells the difference.
             p.complete = false;
             p.observed_at_ms = now;
             p.values = {records::VendorProfileCurrentValue{"IF-MIB", "ifInOctets", "counter", "In", "1.3.6.1.2.1.2",
                                                            "42", now}};
             d.vendor_profile = p;
         },
         [](const auto& t) {
             EXPECT_TRUE(t.has_identity);
             EXPECT_EQ(t.sys_name, "sw1");
             EXPECT_EQ(t.sys_description, view_dash);
             EXPECT_EQ(t.identity_observed.relative, "1 minute ago");
             EXPECT_TRUE(t.has_profile);
             EXPECT_FALSE(t.profile_complete);
             ASSERT_EQ(t.profile_values.size(), 1u);
             // Module and symbol are joined with "::", as SNMP tools write them.
             EXPECT_EQ(t.profile_values[0].qualified_symbol, "IF-MIB::ifInOctets");
             EXPECT_EQ(t.profile_values[0].metric, "In");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so a change from one case cannot leak into the next.
        // SCOPED_TRACE adds the row's name to failures reported inside the lambdas.
        auto d = fixture_detail();
        c.change(d);
        c.check(devices::device_template(d, {}, {}, {}, now));
    }
}

TEST(DeviceForms, RoleAndLevelWordsAreExact) {
    EXPECT_EQ(devices::parse_device_role("iot_device"), records::DeviceRole::iot_device);
    EXPECT_EQ(devices::parse_device_role("access_point"), records::DeviceRole::access_point);
    // The accepted word is "switch"; only the enumerator has a trailing underscore, because switch
    // is a C++ keyword.
    EXPECT_EQ(devices::parse_device_role("switch"), records::DeviceRole::switch_);
    // Matching is exact: no trimming, no case folding, and a hyphen does not stand for an
    // underscore. The empty string is rejected too and does not select a default role.
    for (const char* bad : {"iot-device", "IOT_DEVICE", "", " router", "Router", "access-point"})
        EXPECT_FALSE(devices::parse_device_role(bad)) << bad;
    EXPECT_EQ(devices::parse_monitoring_level("critical"), records::MonitoringLevel::critical);
    EXPECT_FALSE(devices::parse_monitoring_level("Critical"));
}

TEST(DeviceForms, TagsSplitAndTrimmed) {
    // Text is cut at commas, each piece loses surrounding spaces and tabs, and empty pieces are
    // dropped. Case and duplicates are kept: "lab, Lab,, lab " gives lab, Lab, lab.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {",,, ,", {}},
        {"lab, Lab,, lab ", {"lab", "Lab", "lab"}},
        {"a,b,", {"a", "b"}},
        {"  phone ,\ttrusted", {"phone", "trusted"}},
    };
    for (const auto& [text, tags] : cases) EXPECT_EQ(devices::split_tags(text), tags) << text;

    // The fifth value is the optional pinned field, present but empty. The role is passed
    // separately in parsed form, next to the form's own text.
    devices::DeviceIdentityForm form{"tok", "  Name ", "", "", std::string(""), "x, y", "router"};
    const auto update = devices::identity_update_from_form(form, records::DeviceRole::router);
    EXPECT_EQ(update.display_name, "  Name ");  // the daemon trims
    EXPECT_EQ(update.notes, "");
    EXPECT_EQ(update.management_url, "");
    EXPECT_TRUE(update.pinned);  // an empty value ticks the box
    EXPECT_EQ(update.tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(update.role, records::DeviceRole::router);
    // Browsers leave an unticked checkbox out of the submitted form, so an absent field has to
    // mean not pinned.
    form.pinned.reset();
    EXPECT_FALSE(devices::identity_update_from_form(form, records::DeviceRole::router).pinned);
}

TEST(Inspector, ViewKeysInOrderAndLabels) {
    auto d = fixture_detail();
    d.device.role = records::DeviceRole::iot_device;
    d.expected_attachment = records::TopologyAttachmentExpectation{12, 7, 30, "bridge", 0, 0, 3, now, std::nullopt};
    auto v = devices::inspector_view(d, 7, now);
    EXPECT_EQ(v.label, "02:00:00:00:00:07");
    EXPECT_EQ(v.managed_name, "");
    EXPECT_EQ(v.role_label, "iot device");
    // The sentence ends with the state in lower case. The establishment time is set and there is
    // no move event, hence "(established)".
    EXPECT_EQ(v.expected_attachment, "Device 12 \u00b7 ifIndex 7 \u00b7 VLAN 30 \u00b7 bridge (established)");
    // Set on the finished view, since inspector_view takes no token. It still has to come first in
    // the JSON.
    v.csrf_token = "T";
    // Comparing the whole string fixes the key order as well as the values, so adding, renaming or
    // moving a field needs a change here. It also shows that role keeps its underscore beside the
    // spaced role_label, and that dashes and middle dots are written as plain UTF-8, not as
    // escapes.
    EXPECT_EQ(json::to_compact(v),
              "{\"csrf_token\":\"T\",\"id\":7,\"label\":\"02:00:00:00:00:07\",\"display_name\":\"\","
              "\"managed_name\":\"\",\"role\":\"iot_device\",\"role_label\":\"iot device\","
              "\"monitoring_level\":\"critical\",\"pinned\":false,\"notes\":\"\",\"management_url\":\"\","
              "\"tags\":\"lab, core\",\"mac_address\":\"02:00:00:00:00:07\",\"address\":\"\u2014\","
              "\"interface\":\"\u2014\",\"vendor\":\"Acme\",\"state\":\"Offline\",\"snmp_available\":false,"
              "\"last_seen_relative\":\"1 hour ago\",\"last_seen_exact\":\"2023-11-14T21:13:20Z\","
              "\"expected_attachment\":\"Device 12 \u00b7 ifIndex 7 \u00b7 VLAN 30 \u00b7 bridge (established)\","
              "\"device_url\":\"/devices/7\"}");

    // From here the label's order of preference is tested: display name, then a non-empty system
    // name, then the MAC address.
    d.managed_identity = records::ManagedIdentity{"sw1", {}, {}, {}, {}, now};
    EXPECT_EQ(devices::inspector_view(d, 7, now).label, "sw1");
    // An identity whose name is empty counts as having no name, so the label goes back to the MAC
    // address.
    d.managed_identity->sys_name = "";
    EXPECT_EQ(devices::inspector_view(d, 7, now).label, "02:00:00:00:00:07");
    d.device.display_name = "mine";
    EXPECT_EQ(devices::inspector_view(d, 7, now).label, "mine");

    EXPECT_EQ(devices::attachment_sentence(std::nullopt), "Not established");
    // A missing VLAN drops its whole part from the sentence, where the device page shows a dash.
    // The move event, 4, gives "(moved)" although no establishment time is set.
    EXPECT_EQ(devices::attachment_sentence(
                  records::TopologyAttachmentExpectation{12, 7, std::nullopt, "qbridge", 0, 0, 1, std::nullopt, 4}),
              "Device 12 \u00b7 ifIndex 7 \u00b7 qbridge (moved)");
    EXPECT_EQ(devices::attachment_sentence(records::TopologyAttachmentExpectation{12, 7, std::nullopt, "qbridge", 0, 0,
                                                                                  1, std::nullopt, std::nullopt}),
              "Device 12 \u00b7 ifIndex 7 \u00b7 qbridge (stabilizing)");
}

TEST(EvidenceQuery, CursorPairAndPageSize) {
    using evidence_page::EvidenceQuery;
    // A query with either the expected error, or the expected cursor and page size. Rejected rows
    // carry size 0, which is not compared.
    struct Case {
        EvidenceQuery query;
        std::string error;  // empty: accepted
        std::optional<records::EvidencePageCursor> cursor;
        std::uint32_t size = 25;
    };
    // The largest signed 64-bit value held in an unsigned type, so last_time + 1 below is a valid
    // number just past the limit and does not wrap.
    constexpr std::uint64_t last_time = std::numeric_limits<std::int64_t>::max();
    // Rows with several faults fix the order of the checks: both cursor halves present, then a
    // positive ID, then the time's range, then the page size. For example, {last_time + 1, 0}
    // reports the ID and not the time, and {1000, -1, 10} reports the ID and not the page size. A
    // missing page size becomes 25.
    const std::vector<Case> cases = {
        {{}, "", std::nullopt, 25},
        {{std::nullopt, std::nullopt, 100}, "", std::nullopt, 100},
        {{1000, 42, 50}, "", records::EvidencePageCursor{1000, 42}, 50},
        {{1000, std::nullopt, std::nullopt}, "evidence cursor is incomplete", std::nullopt, 0},
        {{std::nullopt, 42, std::nullopt}, "evidence cursor is incomplete", std::nullopt, 0},
        {{1000, 0, std::nullopt}, "evidence cursor must contain a positive ID", std::nullopt, 0},
        {{std::nullopt, std::nullopt, 10}, "page size must be 25, 50, or 100 rows", std::nullopt, 0},
        {{1000, -1, 10}, "evidence cursor must contain a positive ID", std::nullopt, 0},
        {{std::nullopt, 5, 10}, "evidence cursor is incomplete", std::nullopt, 0},
        // Times as far as the store's signed 64-bit integers reach.
        {{last_time, 42, std::nullopt}, "", records::EvidencePageCursor{last_time, 42}, 25},
        {{last_time + 1, 42, std::nullopt}, "evidence cursor is malformed", std::nullopt, 0},
        {{std::numeric_limits<std::uint64_t>::max(), 42, 10}, "evidence cursor is malformed", std::nullopt, 0},
        {{last_time + 1, 0, std::nullopt}, "evidence cursor must contain a positive ID", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto got = evidence_page::validated_query(c.query);
        if (c.error.empty()) {
            // Must be ASSERT, because the lines below read through got. A failure here ends the
            // whole test and prints the returned error.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->first, c.cursor);
            EXPECT_EQ(got->second, c.size);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // The link to the newest rows carries no cursor but still writes out the page size, even when
    // it is the default 25.
    EXPECT_EQ(evidence_page::newest_url(7, "lldp", 25), "/devices/7/lldp?page_size=25");
    // The cursor's two halves go into the link as observed and cursor_id, always together, since
    // validated_query rejects one without the other.
    EXPECT_EQ(evidence_page::evidence_url(7, "forwarding", {1234, 42}, 50),
              "/devices/7/forwarding?page_size=50&observed=1234&cursor_id=42");
}

}  // namespace
}  // namespace corvane::web
