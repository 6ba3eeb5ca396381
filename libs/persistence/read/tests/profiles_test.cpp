/*
 * Checks how the reader returns the catalogue of vendor profiles and the profile last matched for
 * a device. Rows are inserted out of order on purpose, so the expected sequences show the reader's
 * own sorting.
 */
#include <gtest/gtest.h>

#include "libs/persistence/read/tests/support.hpp"

namespace corvane::persistence::sqlite::read::test_support {
namespace {

// The parentheses matter: with braces the string would hold two characters instead of 64.
const std::string digest(64, 'a');

TEST(ReadVendorProfiles, CatalogueOrderCapAndSelectors) {
    ReadDb db;
    // Alpha and alpha differ in case alone and must stay two profiles.
    for (const char* name : {"beta", "alpha", "Alpha"})
        db.exec(
            fmt::format("INSERT INTO vendor_profiles (name, bundle_sha256, enabled, maximum_values)"
                        " VALUES ('{}', '{}', 1, 16)",
                        name, digest));
    // For prefixes and selectors alike, ordinal 1 goes in before ordinal 0, and the reader must
    // return them by ordinal.
    db.exec(
        "INSERT INTO vendor_profile_prefixes (profile_name, ordinal, prefix) VALUES ('beta', 1, '1.3.6.1.4.1.9'),"
        " ('beta', 0, '1.3.6.1.4.1.2636');"
        "INSERT INTO vendor_profile_selectors (profile_name, ordinal, module_name, symbol_name, selector_mode,"
        " display_label, row_limit, resolved_oid) VALUES ('beta', 1, 'B-MIB', 'bTemp', 'scalar', 'Temp', NULL,"
        " NULL), ('beta', 0, 'B-MIB', 'bFans', 'column', 'Fans', 8, '1.3.6.1.4.1.9.1')");
    auto& reader = db.reader();
    auto profiles = reader.vendor_profiles(500);
    ASSERT_TRUE(profiles) << profiles.error().message();
    std::vector<std::string> names;
    for (const auto& p : *profiles) names.push_back(p.name);
    // Capitals sort first, as in byte order: 'A' is 65 and 'a' is 97. This also makes beta the
    // last entry, which back() relies on.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
    const auto& beta = profiles->back();
    EXPECT_EQ(beta.sys_object_id_prefixes, (std::vector<std::string>{"1.3.6.1.4.1.2636", "1.3.6.1.4.1.9"}));
    ASSERT_EQ(beta.selectors.size(), 2u);
    EXPECT_EQ(beta.selectors[0].symbol, "bFans");
    EXPECT_EQ(beta.selectors[0].row_limit, 8u);
    EXPECT_FALSE(beta.selectors[1].resolved_oid);
    // Here a limit of 0 does mean no rows, and it is not an error.
    auto none = reader.vendor_profiles(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ReadVendorProfiles, DeviceCurrentProfileWithAndWithoutValues) {
    ReadDb db;
    db.add_device({.id = 1, .mac = "00:10:00:00:00:01"});
    db.add_device({.id = 2, .mac = "00:10:00:00:00:02"});
    // The measured values stand in snmp_current, their labels in vendor_profile_value_current, and
    // device and OID connect the two. The Temp rows differ in time, 50 against 45, to show which
    // one is reported.
    db.exec(fmt::format(
        "INSERT INTO vendor_profile_current (device_id, profile_name, bundle_sha256, sys_object_id, matched_prefix,"
        " complete, observed_at_ms) VALUES (1, 'beta', '{0}', '1.3.6.1.4.1.9.1.1', '1.3.6.1.4.1.9', 1, 50),"
        " (2, 'beta', '{0}', '1.3.6.1.4.1.9.1.1', '1.3.6.1.4.1.9', 0, 40);"
        "INSERT INTO snmp_current (device_id, oid, value, observed_at_ms) VALUES (1, '1.3.6.1.4.1.9.2', '41', 50),"
        " (1, '1.3.6.1.4.1.9.3', 'ok', 50);"
        "INSERT INTO vendor_profile_value_current (device_id, oid, profile_name, bundle_sha256, module_name,"
        " symbol_name, selector_mode, display_label, observed_at_ms) VALUES (1, '1.3.6.1.4.1.9.3', 'beta', '{0}',"
        " 'B-MIB', 'bState', 'scalar', 'State', 50), (1, '1.3.6.1.4.1.9.2', 'beta', '{0}', 'B-MIB', 'bTemp',"
        " 'scalar', 'Temp', 45)",
        digest));
    auto detail = db.reader().device(1);
    ASSERT_TRUE(detail) << detail.error().message();
    ASSERT_TRUE((*detail)->vendor_profile);
    const auto& current = *(*detail)->vendor_profile;
    EXPECT_TRUE(current.complete);
    ASSERT_EQ(current.values.size(), 2u);
    // State precedes Temp although its OID is the higher one.
    EXPECT_EQ(current.values[0].label, "State");
    EXPECT_EQ(current.values[1].value, "41");
    // The time is that of the profile's value row, not the 50 in snmp_current.
    EXPECT_EQ(current.values[1].observed_at_ms, 45u);
    EXPECT_EQ((*detail)->current_oids.size(), 2u);

    // A matched profile without values is still present, with an empty list; it is not dropped
    // from the detail.
    auto without_values = db.reader().device(2);
    ASSERT_TRUE(without_values);
    ASSERT_TRUE((*without_values)->vendor_profile);
    EXPECT_TRUE((*without_values)->vendor_profile->values.empty());
    EXPECT_FALSE((*without_values)->vendor_profile->complete);
}

}  // namespace
}  // namespace corvane::persistence::sqlite::read::test_support
