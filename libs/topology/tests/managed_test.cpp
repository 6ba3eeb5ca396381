/*
 * Checks how a walk of the system group and the interface tables becomes a managed profile. Each
 * table case goes through load_walk, texts_of and parse_managed_profile, and the result is
 * compared in three parts: the device identity, the interface rows flattened to one line by
 * describe, and the issue list in order. The later tests cover the row cap, the stricter
 * validation of single snapshots and the reading of status and exception words.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "libs/topology/managed.hpp"
#include "libs/topology/tests/support.hpp"

namespace corvane::topology {
namespace {

using test_support::load_walk;
using test_support::texts_of;

// "index:name|description|type|phys|admin|oper" per row, for compact expectations.
std::string describe(const std::vector<ManagedInterfaceSnapshot>& rows) {
    // An absent text is written as a dash and each row ends in a semicolon, so no rows give an
    // empty string and a failure prints both sides in one line.
    std::string out;
    for (const auto& r : rows) {
        out += fmt::format("{}:{}|{}|{}|{}|{}|{};", r.interface_index, r.name.value_or("-"),
                           r.description.value_or("-"), r.interface_type, r.physical_address.value_or("-"),
                           to_text(r.admin_status), to_text(r.operational_status));
    }
    return out;
}

// The smallest row that is accepted, plus a description: type, admin status and operational status
// are required. There is no ifName, so such rows show a dash for the name and port1, port2 and so
// on in second place.
std::string full_row(int index) {
    return fmt::format(
        "1.3.6.1.2.1.2.2.1.2.{0} = STRING: \"port{0}\"\n"
        "1.3.6.1.2.1.2.2.1.3.{0} = INTEGER: 6\n"
        "1.3.6.1.2.1.2.2.1.7.{0} = INTEGER: 1\n"
        "1.3.6.1.2.1.2.2.1.8.{0} = INTEGER: 1\n",
        index);
}

struct ManagedCase {
    std::string name;
    std::string fixture;
    // The row limit as requested. The parser holds it between 1 and 128, and its message names the
    // limit in force.
    std::size_t limit;
    // No value means that the whole identity is expected to be missing, which differs from an
    // identity with some fields left empty.
    std::optional<ManagedIdentitySnapshot> identity;
    std::string rows;
    std::vector<std::string> issues;
};

// A refused sysDescr, sysLocation or sysContact costs just that field, while a refused sysName or
// sysObjectID discards the whole identity. If nothing usable remains, as with a lone bad sysDescr,
// there is no identity either. Issues found before the identity is given up are still reported.
TEST(TopologyManaged, Table) {
    // Scalars of the system group: 1 is sysDescr, 2 sysObjectID, 4 sysContact, 5 sysName and 6
    // sysLocation. Expected identities list them in another order: name, description, object ID,
    // location, contact.
    const std::string sys = "1.3.6.1.2.1.1.";
    const std::string long_name(600, 'n');
    std::string long_hex;  // 172 bytes ending in a line feed: 515 bytes of hex text
    // The hex form has 344 digits and 171 separators, which makes the 515 bytes and goes over the
    // limit of 512, although the value itself would fit.
    for (int i = 0; i < 171; ++i) long_hex += "41 ";
    long_hex += "0A";
    // An interface index must be one positive number. A plus sign is accepted, so +5 supplies the
    // description of row 5, while 0, -5, 5.1 and a trailing dot are reported and a column OID
    // without an index is passed over. Numbers are strict otherwise: 4294967296 does not fit the
    // type field, and 01 is no admin status although 1 is. Bad cells are reported column by
    // column, then the rows left without a required value.
    const std::vector<ManagedCase> cases = {
        {"empty", "", 128, std::nullopt, "", {}},
        {"exception word only",
         sys + "1.0 = No Such Object available on this agent at this OID\n",
         128,
         std::nullopt,
         "",
         {}},
        {"identity trimmed",
         sys + "5.0 = STRING: \"  sw1  \"\n" + sys + "2.0 = OID: .1.3.6.1.4.1.8072.3.2.10\n" + sys +
             "4.0 = TEXT: no-such-instance\n",
         128,
         ManagedIdentitySnapshot{"sw1", std::nullopt, "1.3.6.1.4.1.8072.3.2.10", std::nullopt, std::nullopt},
         "",
         {}},
        {"long sysName discards identity",
         sys + "5.0 = TEXT: " + long_name + "\n" + sys + "1.0 = STRING: \"ok\"\n",
         128,
         std::nullopt,
         "",
         {"sysName must be at most 512 printable UTF-8 bytes"}},
        // A multi-line sysDescr arrives in hex and may exceed 512 bytes; the
        // rest of the identity is kept.
        {"bad sysDescr alone",
         sys + "5.0 = STRING: \"core-sw\"\n" + sys + "1.0 = Hex-STRING: " + long_hex + "\n" + sys +
             "2.0 = OID: .1.3.6.1.4.1.9.1.1\n" + sys + "6.0 = STRING: \"rack 1\"\n",
         128,
         ManagedIdentitySnapshot{"core-sw", std::nullopt, "1.3.6.1.4.1.9.1.1", "rack 1", std::nullopt},
         "",
         {"sysDescr must be at most 512 printable UTF-8 bytes"}},
        {"too long sysDescr",
         sys + "5.0 = STRING: \"core-sw\"\n" + sys + "1.0 = TEXT: " + std::string(513, 'd') + "\n",
         128,
         ManagedIdentitySnapshot{"core-sw", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         "",
         {"sysDescr must be at most 512 printable UTF-8 bytes"}},
        {"bad location and contact both reported",
         sys + "5.0 = STRING: \"a\"\n" + sys + "6.0 = TEXT: " + std::string(513, 'l') + "\n" + sys +
             "4.0 = TEXT: " + std::string(600, 'c') + "\n",
         128,
         ManagedIdentitySnapshot{"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         "",
         {"sysLocation must be at most 512 printable UTF-8 bytes",
          "sysContact must be at most 512 printable UTF-8 bytes"}},
        {"only a bad sysDescr",
         sys + "1.0 = TEXT: " + std::string(513, 'd') + "\n",
         128,
         std::nullopt,
         "",
         {"sysDescr must be at most 512 printable UTF-8 bytes"}},
        {"bad sysObjectID after bad sysDescr discards identity",
         sys + "5.0 = STRING: \"a\"\n" + sys + "1.0 = TEXT: " + std::string(513, 'd') + "\n" + sys +
             "2.0 = TEXT: " + std::string(513, 'o') + "\n",
         128,
         std::nullopt,
         "",
         {"sysDescr must be at most 512 printable UTF-8 bytes",
          "sysObjectID must be at most 512 printable UTF-8 bytes"}},
        {"full row",
         "1.3.6.1.2.1.2.2.1.2.3 = STRING: \"eth0\"\n1.3.6.1.2.1.2.2.1.3.3 = INTEGER: 6\n"
         "1.3.6.1.2.1.2.2.1.6.3 = Hex-STRING: 00 00 5E 00 53 01\n1.3.6.1.2.1.2.2.1.7.3 = TEXT:  2 \n"
         "1.3.6.1.2.1.2.2.1.8.3 = INTEGER: 7\n1.3.6.1.2.1.31.1.1.1.1.3 = STRING: \"swp3\"\n",
         128,
         std::nullopt,
         "3:swp3|eth0|6|00:00:5e:00:53:01|down|lower_layer_down;",
         {}},
        {"index forms",
         "1.3.6.1.2.1.2.2.1.2 = STRING: \"no index\"\n"
         "1.3.6.1.2.1.2.2.1.2. = STRING: \"trailing dot\"\n"
         "1.3.6.1.2.1.2.2.1.2.5.1 = STRING: \"two arcs\"\n"
         "1.3.6.1.2.1.2.2.1.2.-5 = STRING: \"negative\"\n"
         "1.3.6.1.2.1.2.2.1.2.0 = STRING: \"zero\"\n"
         "1.3.6.1.2.1.2.2.1.2.+5 = STRING: \"plus\"\n"
         "1.3.6.1.2.1.2.2.1.20.5 = INTEGER: 0\n"        // ifOutErrors: another column, not ifDescr
         "1.3.6.1.2.1.31.1.1.1.15.5 = Gauge32: 1000\n"  // ifHighSpeed, not ifName
         "1.3.6.1.2.1.2.2.1.3.5 = INTEGER: 6\n1.3.6.1.2.1.2.2.1.7.5 = INTEGER: 1\n1.3.6.1.2.1.2.2.1.8.5 = INTEGER: 1\n",
         128,
         std::nullopt,
         "5:-|plus|6|-|up|up;",
         {"managed interface OID has invalid index: 1.3.6.1.2.1.2.2.1.2.",
          "managed interface OID has invalid index: 1.3.6.1.2.1.2.2.1.2.-5",
          "managed interface OID has zero index: 1.3.6.1.2.1.2.2.1.2.0",
          "managed interface OID has invalid index: 1.3.6.1.2.1.2.2.1.2.5.1"}},
        {"bad status and type values",
         "1.3.6.1.2.1.2.2.1.3.1 = INTEGER: -1\n1.3.6.1.2.1.2.2.1.3.2 = TEXT: 4294967296\n"
         "1.3.6.1.2.1.2.2.1.3.3 = INTEGER: 6\n"
         "1.3.6.1.2.1.2.2.1.7.1 = INTEGER: 4\n1.3.6.1.2.1.2.2.1.7.2 = TEXT: 01\n1.3.6.1.2.1.2.2.1.7.3 = TEXT: up\n"
         "1.3.6.1.2.1.2.2.1.8.1 = INTEGER: 8\n1.3.6.1.2.1.2.2.1.8.2 = INTEGER: 1\n1.3.6.1.2.1.2.2.1.8.3 = INTEGER: 1\n",
         128,
         std::nullopt,
         "",
         {"ifType is invalid for interface 1", "ifType is invalid for interface 2",
          "ifAdminStatus is invalid for interface 1", "ifAdminStatus is invalid for interface 2",
          "ifAdminStatus is invalid for interface 3", "ifOperStatus is invalid for interface 1",
          "interface 1 is missing type, admin status, or operational status",
          "interface 2 is missing type, admin status, or operational status",
          "interface 3 is missing type, admin status, or operational status"}},
        {"names only",
         "1.3.6.1.2.1.2.2.1.2.4 = STRING: \"eth4\"\n1.3.6.1.2.1.31.1.1.1.1.4 = STRING: \"swp4\"\n",
         128,
         std::nullopt,
         "",
         {"interface 4 is missing type, admin status, or operational status"}},
        {"control character drops that row only",
         full_row(1) + "1.3.6.1.2.1.2.2.1.2.2 = TEXT: a\tb\n1.3.6.1.2.1.2.2.1.3.2 = INTEGER: 6\n"
                       "1.3.6.1.2.1.2.2.1.7.2 = INTEGER: 1\n1.3.6.1.2.1.2.2.1.8.2 = INTEGER: 1\n",
         128,
         std::nullopt,
         "1:-|port1|6|-|up|up;",
         {"interface description must be at most 1024 printable UTF-8 bytes"}},
        {"limit two of three",
         full_row(1) + full_row(2) + full_row(3),
         2,
         std::nullopt,
         "1:-|port1|6|-|up|up;2:-|port2|6|-|up|up;",
         {"managed interface row limit of 2 was reached"}},
        {"limit zero is one",
         full_row(1) + full_row(2),
         0,
         std::nullopt,
         "1:-|port1|6|-|up|up;",
         {"managed interface row limit of 1 was reached"}},
        // Rows are admitted in text order of the ifDescr OIDs: 10 before 2.
        {"text order decides",
         full_row(2) + full_row(10),
         1,
         std::nullopt,
         "10:-|port10|6|-|up|up;",
         {"managed interface row limit of 1 was reached"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = managed::parse_managed_profile(texts_of(load_walk(c.fixture)), c.limit);
        EXPECT_EQ(r.snapshot.identity, c.identity);
        // Compared as text, which also fixes the order of the rows.
        EXPECT_EQ(describe(r.snapshot.interfaces), c.rows);
        EXPECT_EQ(r.issues, c.issues);
    }
}

// A larger request does not lift the cap: of 130 complete rows 128 are kept, and the issue speaks
// of 128 and not of the 500 asked for.
TEST(TopologyManaged, LimitAbove128IsCapped) {
    std::string fixture;
    // Starts at 1, because index 0 would be refused as a zero index and not count as a row.
    for (int i = 1; i <= 130; ++i) fixture += full_row(i);
    auto r = managed::parse_managed_profile(texts_of(load_walk(fixture)), 500);
    EXPECT_EQ(r.snapshot.interfaces.size(), 128u);
    EXPECT_EQ(r.issues, std::vector<std::string>{"managed interface row limit of 128 was reached"});
}

// validated() refuses the whole snapshot for a 513-byte sysDescr, where the parser in the table
// above drops the field and keeps the rest. Code that calls it directly must expect the stricter
// answer.
TEST(TopologyManaged, StrictIdentityValidation) {
    ManagedIdentitySnapshot s{"ok", std::string(513, 'd'), std::nullopt, std::nullopt, std::nullopt};
    auto r = s.validated();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sysDescr must be at most 512 printable UTF-8 bytes");
    // A blank name counts as no value once trimmed, and with the other fields absent nothing is
    // left to identify the device.
    auto empty = ManagedIdentitySnapshot{" ", std::nullopt, std::nullopt, std::nullopt, std::nullopt}.validated();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "managed identity snapshot contains no identity values");
    // A default snapshot has index 0, which is refused before its other fields matter.
    auto zero = ManagedInterfaceSnapshot{}.validated();
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message(), "managed interface index must be positive");
}

// Status words must match exactly, with no trimming and no change of case, so Up and a leading
// blank give no value.
TEST(TopologyManaged, InterfaceStatusTexts) {
    EXPECT_EQ(parse_interface_status("lower_layer_down"), InterfaceStatus::lower_layer_down);
    EXPECT_EQ(parse_interface_status("Up"), std::nullopt);
    EXPECT_EQ(parse_interface_status(" up"), std::nullopt);
    EXPECT_EQ(parse_interface_status(""), std::nullopt);
    EXPECT_EQ(to_text(InterfaceStatus::not_present), "not_present");
    // optional_value, by contrast, trims first and then looks for exception words, so the padded
    // end-of-mib-view counts as absent while an ordinary text comes back without its blanks.
    EXPECT_EQ(managed::optional_value("  end-of-mib-view "), std::nullopt);
    EXPECT_EQ(managed::optional_value(" x "), "x");
}

}  // namespace
}  // namespace corvane::topology
