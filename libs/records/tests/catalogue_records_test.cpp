// The MIB catalogue match, the vendor profile catalogue built from a
// configuration and its resolved forms, and a device's vendor profile result
// across snapshots.

#include <gtest/gtest.h>

#include <functional>

#include "libs/records/mib_bundle.hpp"
#include "libs/records/vendor_profile.hpp"

namespace corvane::records {
namespace {

// Both digests have the valid form of 64 lower-case hexadecimal characters. They differ only in
// the last one, so a comparison that looked at just a leading part would take them for equal.
const std::string digest_a(64, 'a');
const std::string digest_b = std::string(63, 'a') + "b";

// The baseline for the match tests. Optional parts are present in some places and absent in
// others: the first module has an identity OID and two revisions, the second has neither. The
// cases can therefore test both setting and clearing a value.
MibBundleRecord catalogued() {
    MibBundleRecord r;
    r.bundle_sha256 = digest_a;
    r.state = MibBundleState::enabled;
    r.installed_at_ms = 1000;
    r.total_bytes = 4096;
    r.file_count = 2;
    r.validator = "corvane-mib";
    r.validator_version = "0.1.0";
    r.validation_protocol_version = 1;
    r.diagnostic_count = 3;
    r.warning_count = 1;
    r.provenance = MibProvenance{"local_upload", "Operator supplied", std::nullopt, std::nullopt, std::nullopt, 900};
    r.modules = {MibModuleRegistration{"ACME-MIB", 0, "SMIv2", "1.3.6.1.4.1.99999", {"202401010000Z", "202301010000Z"}},
                 MibModuleRegistration{"ACME-TC", 1, "SMIv2", std::nullopt, {}}};
    return r;
}

// Copies every property a registration has from the record, so the pair matches until a case
// changes something. The initializer is positional and must follow the member order of
// MibBundleRegistration. The state is not passed on, as a registration has none.
MibBundleRegistration registration_of(const MibBundleRecord& r) {
    return MibBundleRegistration{r.bundle_sha256,
                                 r.installed_at_ms,
                                 r.total_bytes,
                                 r.file_count,
                                 r.validator,
                                 r.validator_version,
                                 r.validation_protocol_version,
                                 r.diagnostic_count,
                                 r.warning_count,
                                 r.provenance,
                                 r.modules};
}

TEST(MibCatalogueMatch, Table) {
    const MibBundleRecord record = catalogued();
    // Each case makes a single change to a matching registration, so a wrong result points at one
    // property.
    struct Case {
        const char* change;
        std::function<void(MibBundleRegistration&)> apply;
        bool matches;
    };
    // Only the installation time may differ without breaking the match. Texts compare exactly: a
    // capital letter, a trailing space or a lower-case "z" is enough for a mismatch. Order counts
    // too, as swapping the two modules shows.
    const Case cases[] = {
        {"nothing", [](MibBundleRegistration&) {}, true},
        {"installation time", [](MibBundleRegistration& r) { r.installed_at_ms = 5; }, true},
        {"digest", [](MibBundleRegistration& r) { r.bundle_sha256 = digest_b; }, false},
        {"total bytes", [](MibBundleRegistration& r) { r.total_bytes++; }, false},
        {"file count", [](MibBundleRegistration& r) { r.file_count++; }, false},
        {"validator", [](MibBundleRegistration& r) { r.validator = "Corvane-mib"; }, false},
        {"validator version", [](MibBundleRegistration& r) { r.validator_version = "0.1.0 "; }, false},
        {"protocol version", [](MibBundleRegistration& r) { r.validation_protocol_version = 2; }, false},
        {"diagnostics", [](MibBundleRegistration& r) { r.diagnostic_count = 4; }, false},
        {"warnings", [](MibBundleRegistration& r) { r.warning_count = 0; }, false},
        {"publisher set on one side", [](MibBundleRegistration& r) { r.provenance.publisher = "ACME"; }, false},
        {"acquisition absent on one side", [](MibBundleRegistration& r) { r.provenance.acquired_at_ms.reset(); },
         false},
        {"revision case", [](MibBundleRegistration& r) { r.modules[0].revisions[1] = "202301010000z"; }, false},
        {"revision dropped", [](MibBundleRegistration& r) { r.modules[0].revisions.pop_back(); }, false},
        {"identity OID present on one side", [](MibBundleRegistration& r) { r.modules[1].identity_oid = "1.3"; },
         false},
        {"source ordinal", [](MibBundleRegistration& r) { r.modules[1].source_ordinal = 0; }, false},
        {"module order", [](MibBundleRegistration& r) { std::swap(r.modules[0], r.modules[1]); }, false},
        {"module count", [](MibBundleRegistration& r) { r.modules.pop_back(); }, false},
    };
    for (const auto& c : cases) {
        // Built anew for each case so that changes do not pile up.
        MibBundleRegistration reg = registration_of(record);
        c.apply(reg);
        EXPECT_EQ(catalogue_matches(record, reg), c.matches) << c.change;
    }
    // The state is no property of the files.
    MibBundleRecord degraded = record;
    // Changed on the record side, because the registration has no state to change.
    degraded.state = MibBundleState::degraded;
    EXPECT_TRUE(catalogue_matches(degraded, registration_of(record)));
    EXPECT_EQ(catalogue_mismatch_message(digest_a),
              "MIB bundle " + digest_a + " catalogue metadata does not match its immutable manifest");
}

// State names are matched with regard to case, and the refusal repeats the stored text. The digest
// checks fail one condition at a time: upper case, one character short, and a letter outside the
// hexadecimal range.
TEST(MibCatalogueMatch, StoredStateAndDigest) {
    EXPECT_EQ(mib_bundle_state_from_database("removing"), MibBundleState::removing);
    auto r = mib_bundle_state_from_database("Enabled");
    // Must be an ASSERT: the next line reads the error, which does not exist if the conversion
    // succeeded.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid MIB bundle state in SQLite: Enabled");
    EXPECT_TRUE(is_bundle_digest(digest_a));
    EXPECT_FALSE(is_bundle_digest(std::string(64, 'A')));
    EXPECT_FALSE(is_bundle_digest(std::string(63, 'a')));
    EXPECT_FALSE(is_bundle_digest(std::string(63, 'a') + "g"));
}

// ---------------------------------------------------------------- vendor profile catalogue

mib::VendorProfileSelector selector(std::string module, std::string symbol, mib::SelectorMode mode, std::string label,
                                    std::optional<std::uint64_t> rows = std::nullopt) {
    return {std::move(module), std::move(symbol), mode, std::move(label), rows};
}

// Keeps the selector's module, symbol, mode and row limit but takes the label separately, so a
// test can give the resolved form a label that differs from the configured one.
mib::ResolvedVendorSelector resolved(const mib::VendorProfileSelector& s, std::string label, std::string oid) {
    return {s.module, s.symbol, s.mode, std::move(label), s.row_limit, std::move(oid)};
}

// Compares an enabled profile that has a resolved form with a disabled one that has none. The
// first takes labels, OIDs and the value limit from the resolved form; the second has to make do
// with its definition.
TEST(VendorProfileCatalogue, ResolvedAndUnresolvedProfiles) {
    using M = mib::SelectorMode;
    // The spaces around the name are deliberate input: the resolved form below carries "Acme", and
    // the two must still be paired.
    mib::VendorProfileDefinition acme{"  Acme  ", digest_a, {"1.3.6.1.4.1.99999"}, true, {}};
    // Three kinds of label: padded, blank and empty. Once resolved they become "Temperature",
    // "acmeFan" and "acmePortName", the last two being the symbols.
    acme.objects = {selector("ACME-MIB", "acmeTemp", M::scalar, " Temperature "),
                    selector("ACME-MIB", "acmeFan", M::scalar, "   "),
                    selector("ACME-MIB", "acmePortName", M::column, "", 32)};
    mib::VendorProfileDefinition off{"Off", digest_b, {"1.3.6.1.4.1.88888", "1.3.6.1.4.1.77777.1"}, false, {}};
    off.objects = {selector("OFF-MIB", "offThing", M::scalar, " Thing "),
                   selector("OFF-MIB", "offRows", M::column, " ", 8)};

    mib::ResolvedVendorProfile acme_resolved;
    acme_resolved.name = "Acme";  // resolution trims the name
    acme_resolved.bundle_sha256 = digest_a;
    acme_resolved.sys_object_id_prefixes = {"1.3.6.1.4.1.99999"};
    acme_resolved.selectors = {resolved(acme.objects[0], "Temperature", "1.3.6.1.4.1.99999.1.1.0"),
                               resolved(acme.objects[1], "acmeFan", "1.3.6.1.4.1.99999.1.2.0"),
                               resolved(acme.objects[2], "acmePortName", "1.3.6.1.4.1.99999.2.1.1.2")};
    // One value for each of the two scalars plus the column's limit of 32 rows: 1 + 1 + 32 = 34.
    acme_resolved.maximum_values = 34;
    acme_resolved.enabled = true;

    const std::vector<mib::VendorProfileDefinition> definitions{acme, off};
    // Every managed interface carries the same resolved forms.
    const std::vector<mib::ResolvedVendorProfile> forms{acme_resolved, acme_resolved};
    // The resolved form is passed twice, yet the result has one entry per definition, and the
    // limit below stays 34 and does not double to 68.
    const auto catalogue = vendor_profile_catalogue(definitions, forms);
    ASSERT_EQ(catalogue.size(), 2u);

    const VendorProfileRecord& a = catalogue[0];
    // The record keeps the name as configured, spaces included, although the pairing used the
    // trimmed one.
    EXPECT_EQ(a.name, "  Acme  ");
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(a.maximum_values, 34u);
    ASSERT_EQ(a.selectors.size(), 3u);
    EXPECT_EQ(a.selectors[0], (VendorProfileSelectorRecord{"ACME-MIB", "acmeTemp", "scalar", "Temperature",
                                                           std::nullopt, "1.3.6.1.4.1.99999.1.1.0"}));
    EXPECT_EQ(a.selectors[1].label, "acmeFan");
    EXPECT_EQ(a.selectors[2], (VendorProfileSelectorRecord{"ACME-MIB", "acmePortName", "column", "acmePortName", 32,
                                                           "1.3.6.1.4.1.99999.2.1.1.2"}));

    // Without a resolved form the limit is 0 and no selector has an OID, but the prefixes are
    // still listed in their configured order.
    const VendorProfileRecord& o = catalogue[1];
    EXPECT_FALSE(o.enabled);
    EXPECT_EQ(o.maximum_values, 0u);
    EXPECT_EQ(o.sys_object_id_prefixes, (std::vector<std::string>{"1.3.6.1.4.1.88888", "1.3.6.1.4.1.77777.1"}));
    ASSERT_EQ(o.selectors.size(), 2u);
    // Unresolved: the label exactly as written when it is not blank.
    EXPECT_EQ(o.selectors[0],
              (VendorProfileSelectorRecord{"OFF-MIB", "offThing", "scalar", " Thing ", std::nullopt, std::nullopt}));
    // A label of one space counts as blank, so the symbol stands in for it even without
    // resolution.
    EXPECT_EQ(o.selectors[1],
              (VendorProfileSelectorRecord{"OFF-MIB", "offRows", "column", "offRows", 8, std::nullopt}));

    // Without resolved forms (no managed interface) nothing is resolved.
    const auto bare = vendor_profile_catalogue(definitions, {});
    // The enabled profile now behaves like the unresolved one: limit 0 and the label with its
    // spaces, where the resolved form gave "Temperature".
    EXPECT_EQ(bare[0].maximum_values, 0u);
    EXPECT_EQ(bare[0].selectors[0].label, " Temperature ");
    EXPECT_FALSE(bare[0].selectors[0].resolved_oid.has_value());
    // Definitions drive the catalogue; resolved forms alone add no entry.
    EXPECT_TRUE(vendor_profile_catalogue({}, forms).empty());
}

// A profile can have a resolved form that covers only some of its selectors. Each selector falls
// back on its own, so the missing one does not affect its neighbour.
TEST(VendorProfileCatalogue, SelectorWithoutResolvedFormInAResolvedProfile) {
    mib::VendorProfileDefinition d{"P",
                                   digest_a,
                                   {"1.3.6.1.4.1.5"},
                                   true,
                                   {selector("A-MIB", "a", mib::SelectorMode::scalar, "x"),
                                    selector("A-MIB", "b", mib::SelectorMode::scalar, "")}};
    mib::ResolvedVendorProfile r{"P", digest_a, {"1.3.6.1.4.1.5"}, {resolved(d.objects[0], "", "1.3.6.1.4.1.5.1.0")},
                                 1,   true};
    const auto c = vendor_profile_catalogue(std::vector{d}, std::vector{r});
    // An empty resolved label falls back to the configured one.
    EXPECT_EQ(c[0].selectors[0].label, "x");
    EXPECT_EQ(c[0].selectors[0].resolved_oid, "1.3.6.1.4.1.5.1.0");
    // Selector "b" has neither a resolved form nor a configured label, which leaves its symbol.
    EXPECT_EQ(c[0].selectors[1].label, "b");
    EXPECT_FALSE(c[0].selectors[1].resolved_oid.has_value());
}

// Covers the order and the limit of the list. Names compare with case folded; "Beta" and "beta"
// then tie, and the capital comes first although it was entered later.
TEST(VendorProfileCatalogue, ListOrderAndLimit) {
    std::vector<VendorProfileRecord> catalogue;
    for (const char* name : {"beta", "Alpha", "Beta", "alpha2", "_x", "Zed"})
        catalogue.push_back({name, digest_a, true, 0, {}, {}});
    std::vector<std::string> names;
    for (const auto& r : vendor_profile_list(catalogue, 100)) names.push_back(r.name);
    // ASCII letters fold to lower case, so "_" (0x5F) sorts before every letter.
    EXPECT_EQ(names, (std::vector<std::string>{"_x", "Alpha", "alpha2", "Beta", "beta", "Zed"}));
    EXPECT_TRUE(vendor_profile_list(catalogue, 0).empty());
    EXPECT_EQ(vendor_profile_list(catalogue, 2).size(), 2u);
    std::vector<VendorProfileRecord> many(150, VendorProfileRecord{"p", digest_a, true, 0, {}, {}});
    // The requested limit of four billion still fits an unsigned 32-bit number, but the list stops
    // at 100 of the 150 entries.
    EXPECT_EQ(vendor_profile_list(many, 4000000000u).size(), 100u);
}

// ---------------------------------------------------------------- current values

VendorProfileCurrentValue value(std::string label, std::string oid, std::string text, UnixMs at = 0) {
    return {"ACME-MIB", "acmeObj", "column", std::move(label), std::move(oid), std::move(text), at};
}

// The snapshot's own time is left at 0, so a time seen in a merged result must have come from the
// merge call. The sysObjectID lies one arc below the matched prefix.
VendorProfileCurrent snapshot(std::string name, std::string digest, bool complete,
                              std::vector<VendorProfileCurrentValue> values) {
    return {std::move(name),  std::move(digest), "1.3.6.1.4.1.99999.1", "1.3.6.1.4.1.99999", complete, 0,
            std::move(values)};
}

// Reduces a result to pairs, so that one comparison checks which values are present, their order
// and their times.
std::vector<std::pair<std::string, UnixMs>> oids_and_times(const VendorProfileCurrent& c) {
    std::vector<std::pair<std::string, UnixMs>> out;
    for (const auto& v : c.values) out.emplace_back(v.oid, v.observed_at_ms);
    return out;
}

// Follows one device through several snapshots. A complete snapshot replaces the earlier values;
// an incomplete one adds to them, but only under the same profile name and bundle digest.
TEST(VendorProfileCurrentMerge, SnapshotsReplaceOrKeepValues) {
    std::vector<VendorProfileCurrentValue> five;
    // All five share a label, so their order in the results depends on the OID alone.
    for (int i = 1; i <= 5; ++i) five.push_back(value("L", "1.3.6.1.4.1.99999.2." + std::to_string(i), "v"));
    // With no earlier result the snapshot is taken as it is and stamped with the given time, 100.
    const auto first = merge_vendor_profile_snapshot(std::nullopt, snapshot("Acme", digest_a, true, five), 100);
    ASSERT_EQ(first.values.size(), 5u);
    EXPECT_EQ(first.observed_at_ms, 100u);

    // Complete with three: exactly those three.
    auto three = five;
    three.resize(3);
    // The values ending in 4 and 5 must disappear: a complete read that lacks them means they are
    // no longer current.
    EXPECT_EQ(merge_vendor_profile_snapshot(first, snapshot("Acme", digest_a, true, three), 200).values.size(), 3u);

    // Incomplete, same profile and bundle, two read again: all five stay.
    auto again = std::vector{value("L", "1.3.6.1.4.1.99999.2.2", "new"), value("L", "1.3.6.1.4.1.99999.2.4", "new")};
    const auto partial = merge_vendor_profile_snapshot(first, snapshot("Acme", digest_a, false, again), 300);
    EXPECT_FALSE(partial.complete);
    EXPECT_EQ(partial.observed_at_ms, 300u);
    // Times are kept per value: the two read again carry 300, the three retained ones still carry
    // 100, while the result as a whole carries 300.
    EXPECT_EQ(oids_and_times(partial), (std::vector<std::pair<std::string, UnixMs>>{{"1.3.6.1.4.1.99999.2.1", 100},
                                                                                    {"1.3.6.1.4.1.99999.2.2", 300},
                                                                                    {"1.3.6.1.4.1.99999.2.3", 100},
                                                                                    {"1.3.6.1.4.1.99999.2.4", 300},
                                                                                    {"1.3.6.1.4.1.99999.2.5", 100}}));
    // Index 1 is the OID ending in 2, one of the two read again, so its text must be replaced
    // along with its time.
    EXPECT_EQ(partial.values[1].value, "new");

    // Incomplete under another name or digest: only its own values.
    EXPECT_EQ(merge_vendor_profile_snapshot(first, snapshot("Other", digest_a, false, again), 400).values.size(), 2u);
    // The digest alone is enough to drop the earlier values, even though the profile name is the
    // same.
    EXPECT_EQ(merge_vendor_profile_snapshot(first, snapshot("Acme", digest_b, false, again), 400).values.size(), 2u);
    // All reads failed: a result without values.
    const auto failed = merge_vendor_profile_snapshot(std::nullopt, snapshot("Acme", digest_a, false, {}), 500);
    // Merging an empty incomplete snapshot still gives a result, one marked as not complete.
    EXPECT_FALSE(failed.complete);
    EXPECT_TRUE(failed.values.empty());
}

// The label is compared first and by bytes, so "B" (0x42) precedes "a" (0x61) and "b". The two
// values labelled "b" are then ordered by OID as text, which puts the arc 10 before the arc 2
// because "1" sorts before "2".
TEST(VendorProfileCurrentMerge, ValuesAreOrderedAsText) {
    const auto merged = merge_vendor_profile_snapshot(
        std::nullopt,
        snapshot("Acme", digest_a, true,
                 {value("b", "1.3.6.1.4.1.99999.2.2", "x"), value("b", "1.3.6.1.4.1.99999.2.10", "x"),
                  value("a", "1.3.6.1.4.1.99999.9", "x"), value("B", "1.3.6.1.4.1.99999.8", "x")}),
        1);
    std::vector<std::string> oids;
    for (const auto& v : merged.values) oids.push_back(v.oid);
    EXPECT_EQ(oids, (std::vector<std::string>{"1.3.6.1.4.1.99999.8", "1.3.6.1.4.1.99999.9", "1.3.6.1.4.1.99999.2.10",
                                              "1.3.6.1.4.1.99999.2.2"}));
}

// A snapshot is checked against the texts observed on the device, and one message is returned even
// when several things are wrong.
TEST(VendorProfileSnapshotCheck, FirstBreachIsReported) {
    // The second OID does not occur in the valid snapshot, which shows that a snapshot need not
    // use everything that was observed.
    const std::map<std::string, std::string> observed{{"1.3.6.1.4.1.99999.2.1", "v"}, {"1.3.6.1.4.1.99999.2.2", "w"}};
    const auto good = snapshot("Acme", digest_a, true, {value("Port", "1.3.6.1.4.1.99999.2.1", "v")});
    // The unchanged snapshot has to pass first; otherwise the refusals below would prove nothing
    // about the changes.
    ASSERT_TRUE(check_vendor_profile_snapshot(good, observed).has_value());

    const std::string name_msg = "vendor profile name is outside bounds";
    const std::string digest_msg = "vendor profile bundle digest is invalid";
    const std::string oid_msg = "vendor profile sysObjectID or matched prefix is invalid";
    const std::string count_msg = "vendor profile value count exceeds its limit";
    // One message covers all faults of a single value, from its module name to a text that differs
    // from the observed one.
    const std::string value_msg = "vendor profile value metadata is invalid or inconsistent";
    struct Case {
        const char* what;
        std::function<void(VendorProfileCurrent&)> apply;
        std::string message;
    };
    // Several cases sit just past a limit: 97 characters of name, 129 of label, 513 values, and
    // the arc 4294967296, one more than 32 bits hold. The prefix ending in 9999 is a leading part
    // of the text but not of the arcs, so it is refused. The 513 copies also repeat an OID, yet
    // the count message is expected, so the count is checked before the values.
    const Case cases[] = {
        {"blank name", [](VendorProfileCurrent& s) { s.profile_name = " \t"; }, name_msg},
        {"long name", [](VendorProfileCurrent& s) { s.profile_name = std::string(97, 'n'); }, name_msg},
        {"control in name", [](VendorProfileCurrent& s) { s.profile_name = "a\x7F"; }, name_msg},
        {"name checked before digest",
         [](VendorProfileCurrent& s) {
             // Two faults at once: both the name and the digest are bad, and the name's message
             // must win.
             s.profile_name = "";
             s.bundle_sha256 = "x";
         },
         name_msg},
        {"upper-case digest", [](VendorProfileCurrent& s) { s.bundle_sha256 = std::string(64, 'A'); }, digest_msg},
        {"prefix of an arc", [](VendorProfileCurrent& s) { s.matched_prefix = "1.3.6.1.4.1.9999"; }, oid_msg},
        {"prefix longer", [](VendorProfileCurrent& s) { s.matched_prefix = s.sys_object_id + ".1"; }, oid_msg},
        {"arc beyond u32", [](VendorProfileCurrent& s) { s.sys_object_id = "1.3.6.1.4.1.99999.4294967296"; }, oid_msg},
        {"empty arc", [](VendorProfileCurrent& s) { s.sys_object_id = "1.3.6.1.4.1.99999..1"; }, oid_msg},
        {"513 values", [](VendorProfileCurrent& s) { s.values.assign(513, s.values[0]); }, count_msg},
        {"module name", [](VendorProfileCurrent& s) { s.values[0].module = "1ACME"; }, value_msg},
        {"symbol with underscore", [](VendorProfileCurrent& s) { s.values[0].symbol = "acme_obj"; }, value_msg},
        {"blank label", [](VendorProfileCurrent& s) { s.values[0].label = " "; }, value_msg},
        {"long label", [](VendorProfileCurrent& s) { s.values[0].label = std::string(129, 'l'); }, value_msg},
        {"OID twice", [](VendorProfileCurrent& s) { s.values.push_back(s.values[0]); }, value_msg},
        {"value differs", [](VendorProfileCurrent& s) { s.values[0].value = "w"; }, value_msg},
        {"OID not observed", [](VendorProfileCurrent& s) { s.values[0].oid = "1.3.6.1.4.1.99999.2.3"; }, value_msg},
    };
    for (const auto& c : cases) {
        // Every case starts from the valid snapshot, so an earlier change cannot cause a later
        // refusal.
        VendorProfileCurrent s = good;
        c.apply(s);
        auto r = check_vendor_profile_snapshot(s, observed);
        // Stops the test here if a bad snapshot is accepted, since there would be no error message
        // to read on the next line.
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    // The sysObjectID may equal its prefix; a snapshot may hold no values.
    VendorProfileCurrent equal = good;
    // Equality is the boundary of the prefix rule; the "prefix longer" case above lies just beyond
    // it.
    equal.matched_prefix = equal.sys_object_id;
    equal.values.clear();
    EXPECT_TRUE(check_vendor_profile_snapshot(equal, {}).has_value());
    // Exactly 512 values of 4,096 bytes pass.
    VendorProfileCurrent full = good;
    full.values.clear();
    std::map<std::string, std::string> many;
    // Each value needs an OID of its own, as repeats are refused, and its text is taken from the
    // same map it is checked against.
    for (int i = 0; i < 512; ++i) {
        const std::string oid = "1.3.6.1.4.1.99999.2." + std::to_string(i);
        many[oid] = std::string(4096, 'v');
        full.values.push_back(value("Port", oid, many[oid]));
    }
    EXPECT_TRUE(check_vendor_profile_snapshot(full, many).has_value());
}

}  // namespace
}  // namespace corvane::records
