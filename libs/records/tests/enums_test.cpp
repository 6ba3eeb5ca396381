/*
 * Pins the texts of the record enumerations and the rules for reading them back from database
 * text, a form field and JSON. The readers compare exactly, without trimming or case folding, but
 * word their errors differently by source, so the tests compare whole messages. The JSON part also
 * covers the page cursor, which contains a DeviceSort and passes on its rules. The last test fixes
 * the percentages at which storage pressure changes band.
 */
#include <gtest/gtest.h>

#include "libs/records/records.hpp"

namespace corvane::records {
namespace {

// A change to an enumerator's text, its position or the number of entries fails here, so a new
// enumerator has to be added to the expected string.
TEST(RecordEnums, TextsInDeclarationOrder) {
    // Joins the texts with a space after each one, the last included, so one comparison covers
    // spelling, order and count. This is why the expected strings end in a space.
    auto texts = [](const auto& names) {
        std::string out;
        for (const auto& [value, text] : names) out += std::string(text) + " ";
        return out;
    };
    EXPECT_EQ(texts(json::Enum<MonitoringLevel>::names), "observed monitored critical ");
    EXPECT_EQ(texts(json::Enum<DeviceRole>::names),
              "unassigned router switch access_point firewall server printer client iot_device other ");
    EXPECT_EQ(texts(json::Enum<DeviceSort>::names), "last_seen name vendor state role ");
    EXPECT_EQ(texts(json::Enum<RetentionProfile>::names), "compact default extended ");
    EXPECT_EQ(texts(json::Enum<StoragePressure>::names), "normal advisory warning critical ");
    // The enumerations of the evidence, topology and MIB catalogue records.
    EXPECT_EQ(texts(json::Enum<GatewayResolution>::names),
              "resolved_current resolved_historical unresolved ambiguous on_link ");
    EXPECT_EQ(texts(json::Enum<LldpRemoteResolution>::names),
              "chassis_mac management_address_current management_address_historical ambiguous unresolved ");
    EXPECT_EQ(texts(json::Enum<BridgeRemoteResolution>::names), "inventory_mac advertising_device unresolved ");
    EXPECT_EQ(texts(json::Enum<TopologyNodeKind>::names), "collector device advertised ");
    EXPECT_EQ(texts(json::Enum<TopologyInterfaceKind>::names),
              "collector_interface managed_interface advertised_port ");
    EXPECT_EQ(texts(json::Enum<TopologyEdgeKind>::names),
              "default_route direct_neighbor endpoint_attachment routed_neighbor routed_path ");
    EXPECT_EQ(texts(json::Enum<TopologyEvidenceSourceKind>::names),
              "gateway lldp bridge q_bridge ip_neighbor ip_route ");
    EXPECT_EQ(texts(json::Enum<MibBundleState>::names), "disabled enabled degraded removing ");
    // These enumerators end in an underscore because switch and default are C++ keywords; the text
    // must not carry it.
    EXPECT_EQ(text(DeviceRole::switch_), "switch");
    EXPECT_EQ(text(RetentionProfile::default_), "default");
}

// One stored text and whether the strict reader takes it.
struct StoredCase {
    std::string stored;
    bool accepted;
};

// Near misses differ from a valid role by case, separator or surrounding blanks; a number and an
// empty text are refused too.
TEST(RecordEnums, DeviceRoleFromDatabaseIsStrict) {
    const std::vector<StoredCase> cases = {
        {"access_point", true},
        {"Access_Point", false},
        {"access-point", false},
        {"access_point ", false},
        {" router", false},
        {"1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = device_role_from_database(c.stored);
        if (c.accepted) {
            ASSERT_TRUE(r.has_value()) << c.stored;
            // Writing the role again must give the stored text, so reading and writing use the
            // same spelling.
            EXPECT_EQ(text(*r), c.stored);
        } else {
            ASSERT_FALSE(r.has_value()) << c.stored;
            // The stored text is appended unquoted and untrimmed: " router" leaves two spaces
            // after the colon.
            EXPECT_EQ(r.error().message(), "invalid device role in SQLite: " + c.stored);
        }
    }
    // The table above accepts a single role, so this loop covers the complete list of names.
    for (const auto& [role, t] : json::Enum<DeviceRole>::names) EXPECT_EQ(device_role_from_database(t), role);
}

TEST(RecordEnums, MonitoringLevelAndProfileFromStoredText) {
    EXPECT_EQ(monitoring_level_from_database("critical"), MonitoringLevel::critical);
    // An empty text is an error and not a default level; the message then ends right after the
    // colon and space.
    EXPECT_EQ(monitoring_level_from_database("").error().message(), "invalid device monitoring level in SQLite: ");
    EXPECT_EQ(monitoring_level_from_database("Observed").error().message(),
              "invalid device monitoring level in SQLite: Observed");
    EXPECT_EQ(retention_profile_from_str("extended"), RetentionProfile::extended);
    EXPECT_EQ(retention_profile_from_str("Default").error().message(), "invalid retention profile in SQLite: Default");
    // A trailing newline is enough to refuse the text, and it is kept in the message.
    EXPECT_EQ(retention_profile_from_str("default\n").error().message(),
              "invalid retention profile in SQLite: default\n");
}

// The same profile names as in the database, but a refusal lists the permitted values instead of
// mentioning SQLite.
TEST(RecordEnums, ProfileFormField) {
    EXPECT_EQ(retention_profile_from_form("compact"), RetentionProfile::compact);
    EXPECT_EQ(retention_profile_from_form(" compact").error().message(),
              "unknown variant ` compact`, expected one of `compact`, `default`, `extended`");
    EXPECT_EQ(retention_profile_from_form("COMPACT").error().message(),
              "unknown variant `COMPACT`, expected one of `compact`, `default`, `extended`");
}

TEST(RecordEnums, DeviceSortJsonReader) {
    // The parse result is dereferenced unchecked, so inputs here must be well-formed JSON; only
    // the reader's own refusals are under test.
    auto web = [](std::string_view text) { return device_sort_from_web(*json::parse(text)); };
    EXPECT_EQ(web(R"("vendor")"), DeviceSort::vendor);
    // The object form names the variant by its single key, with null as the value; whitespace in
    // the text makes no difference.
    EXPECT_EQ(web(" { \"vendor\" : null } "), DeviceSort::vendor);
    // Each input breaks one rule: wrong case in either form, a number, two keys, a member value
    // other than null, and null itself. Wrong case gives the same message for the string and the
    // object form.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"("Vendor")", "unknown variant `Vendor`, expected one of `last_seen`, `name`, `vendor`, `state`, `role`"},
        {R"({"Vendor":null})",
         "unknown variant `Vendor`, expected one of `last_seen`, `name`, `vendor`, `state`, `role`"},
        {"2", "invalid type: integer `2`, expected string or map"},
        {R"({"vendor":null,"name":null})", "invalid value: map, expected map with a single key"},
        {R"({"vendor":1})", "invalid type: integer `1`, expected unit variant"},
        {R"({"vendor":{}})", "invalid type: map, expected unit variant"},
        {"null", "invalid type: null, expected string or map"},
    };
    for (const auto& [input, message] : refused) {
        auto r = web(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().text(), message) << input;
    }
    // The control protocol's reader takes an empty object as the member's
    // value as well.
    EXPECT_EQ(json::from_text<DeviceSort>(R"({"vendor":{}})"), DeviceSort::vendor);
}

// The cursor reads from an object or from an array, like the other records, but its sort follows
// the stricter web rule.
TEST(RecordEnums, DevicePageCursorWebReader) {
    auto web = [](std::string_view text) { return device_page_cursor_from_web(*json::parse(text)); };
    // The initialiser order (sort, primary value, last seen, id) is also the order of the array
    // form.
    const DevicePageCursor expected{DeviceSort::name, "alpha", 5, 9};
    // Keys may come in any order, and the unknown `extra` is skipped.
    EXPECT_EQ(web(R"({"id":9,"last_seen_ms":5,"primary_value":"alpha","sort":"name","extra":[1]})"), expected);
    EXPECT_EQ(web(R"([{"name":null},"alpha",5,9])"), expected);
    // A primary_value that is left out reads as none, and no error is raised.
    EXPECT_EQ(web(R"({"sort":"last_seen","last_seen_ms":5,"id":9})"),
              (DevicePageCursor{DeviceSort::last_seen, std::nullopt, 5, 9}));
    // Rules of the cursor itself are the daemon's to check.
    EXPECT_EQ(web(R"(["state","7",0,0])"), (DevicePageCursor{DeviceSort::state, "7", 0, 0}));
    // A second `id` is refused although both values are equal. The last two cases show that the
    // web rule against {} reaches the nested sort in both the object and the array form.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"sort":"name","last_seen_ms":5,"id":9,"id":9})", "duplicate field `id`"},
        {R"(["name","alpha",5])", "invalid length 3, expected struct DevicePageCursor with 4 elements"},
        {R"(["name","alpha",5,9,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"({"sort":"name","primary_value":"alpha","id":9})", "missing field `last_seen_ms`"},
        {R"({"sort":{"name":{}},"last_seen_ms":5,"id":9})", "invalid type: map, expected unit variant"},
        {R"([{"name":{}},"alpha",5,9])", "invalid type: map, expected unit variant"},
    };
    for (const auto& [input, message] : refused) {
        auto r = web(input);
        ASSERT_FALSE(r.has_value()) << input;
        EXPECT_EQ(r.error().text(), message) << input;
    }
}

// Tests both sides of each boundary. The lower bound belongs to the higher band: 69 is normal and
// 70 advisory, 84 advisory and 85 warning, 94 warning and 95 critical.
TEST(RecordEnums, StoragePressureBands) {
    const std::vector<std::pair<int, StoragePressure>> cases = {
        {0, StoragePressure::normal},    {69, StoragePressure::normal},    {70, StoragePressure::advisory},
        {84, StoragePressure::advisory}, {85, StoragePressure::warning},   {94, StoragePressure::warning},
        {95, StoragePressure::critical}, {100, StoragePressure::critical},
    };
    // The percentage stays an int until the call, because streaming a std::uint8_t into the
    // failure message would print a character instead of a number.
    for (const auto& [percent, pressure] : cases)
        EXPECT_EQ(storage_pressure_for(static_cast<std::uint8_t>(percent)), pressure) << percent;
}

}  // namespace
}  // namespace corvane::records
