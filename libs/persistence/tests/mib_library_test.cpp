// The MIB catalogue on a store file: registration checks and limits, the
// bundle states and the order of the reads, checked with the sqlite3 tool.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "libs/persistence/reader.hpp"
#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using records::MibBundleRegistration;
using records::MibBundleState;

// Drives bundle registration, state changes and catalogue reads through a store on a file, then
// checks the outcome twice: in the records the calls return and with SQL run on the same file. The
// tests start from one valid registration keyed by a digest and change what they need, so a
// refusal points at the changed field. Each test opens its own store file, which is why plain row
// counts and queries without a WHERE clause are enough. A bundle has to be registered, or inserted
// with SQL, before its state can be changed.
std::string digest(char c) { return std::string(64, c); }

// Builds a record that passes the checks: 1 warning fits in 3 diagnostics, and source ordinals 0
// and 1 both lie below the file count of 2. Tests that change one number have to keep the others
// consistent with it.
MibBundleRegistration registration(const std::string& sha) {
    MibBundleRegistration r;
    r.bundle_sha256 = sha;
    r.installed_at_ms = 5000;
    r.total_bytes = 2048;
    r.file_count = 2;
    r.validator = "smi";
    r.validator_version = "1.0";
    r.validation_protocol_version = 1;
    r.diagnostic_count = 3;
    r.warning_count = 1;
    r.provenance.kind = "upload";
    r.provenance.display_source = "vendor.zip";
    r.provenance.license_id = "MIT";
    // Modules and revisions are given out of order, so a sorted result can't come from mere
    // insertion order. "2024" stands in both modules, and the second module has no identity OID.
    r.modules = {{"ZED-MIB", 1, "SMIv2", "1.3.6.1.4.1.9", {"2020", "2024", "2021"}},
                 {"ALPHA-MIB", 0, "SMIv1", std::nullopt, {"2024"}}};
    return r;
}

TEST(MibLibrary, RegistrationIsStoredDisabledAndReadBackInCatalogueOrder) {
    test_support::StoreFile file;
    auto r = file.store.register_mib_bundle(registration(digest('a')));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->state, MibBundleState::disabled);
    ASSERT_EQ(r->modules.size(), 2u);
    EXPECT_EQ(r->modules[0].name, "ALPHA-MIB");
    // Revisions come back in descending text order: 2020, 2024, 2021 went in for ZED-MIB, which
    // now sits at index 1 because modules are sorted by name.
    EXPECT_EQ(r->modules[1].revisions, (std::vector<std::string>{"2024", "2021", "2020"}));
    EXPECT_EQ(r->provenance.license_id, "MIT");
    EXPECT_EQ(r->provenance.publisher, std::nullopt);
    // In SQLite, joining text with NULL gives NULL, so without ifnull the unset publisher would
    // blank the whole string.
    EXPECT_EQ(file.sql("SELECT state || ' ' || module_count || ' ' || ifnull(publisher, '-') FROM mib_bundles"),
              "disabled 2 -");
    // Three revisions of ZED-MIB and one of ALPHA-MIB give 4 rows; the shared "2024" is stored
    // once per module.
    EXPECT_EQ(file.sql("SELECT count(*) FROM mib_module_revisions"), "4");

    // Enabled, then registered again with other metadata: the stored record
    // comes back unchanged.
    ASSERT_TRUE(file.store.set_mib_bundle_enabled(digest('a'), true));
    // The digest alone identifies a bundle. This record differs from the stored one in its
    // validator, and it is neither refused as a conflict nor merged.
    auto other = registration(digest('a'));
    other.validator = "other";
    auto again = file.store.register_mib_bundle(other);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->state, MibBundleState::enabled);
    EXPECT_EQ(again->validator, "smi");

    // A separate reader opens the same path, so the comparison below covers what was written to
    // the file and not state held by the store.
    auto reader = SqliteReader::open(file.path);
    ASSERT_TRUE(reader) << reader.error().text();
    auto read = reader->mib_bundle(digest('a'));
    // Two levels are tested: the outer result says the read worked, the inner optional says the
    // bundle exists. An unknown digest is therefore a success with an empty value, while a
    // malformed one is an error.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, *again);
    auto missing = reader->mib_bundle(digest('b'));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // The length is right and the letters are hexadecimal, so only the upper case can cause this
    // refusal.
    auto upper = reader->mib_bundle(std::string(64, 'A'));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().text(), "MIB bundle digest must be 64 lowercase hexadecimal characters");
}

TEST(MibLibrary, RegistrationChecksRefuseBeforeWriting) {
    struct Case {
        std::function<void(MibBundleRegistration&)> change;
        std::string message;
    };
    // Several values sit one step past a limit: 16,777,217 bytes is 16 MiB plus one, 33 validator
    // bytes exceed 32, and 4 warnings exceed the 3 diagnostics. Ordinal 2 is absent because two
    // files have ordinals 0 and 1. The bytes C2 9F encode U+009F, a control character, so the
    // license is valid UTF-8 but not printable.
    const Case cases[] = {
        {[](auto& r) { r.bundle_sha256[3] = 'F'; }, "MIB bundle digest must be 64 lowercase hexadecimal characters"},
        {[](auto& r) { r.total_bytes = 16'777'217; }, "MIB bundle byte count is outside the supported bounds"},
        {[](auto& r) { r.file_count = 65; }, "MIB file count is outside the supported bounds"},
        {[](auto& r) { r.modules.clear(); }, "MIB module count is outside the supported bounds"},
        {[](auto& r) { r.validation_protocol_version = 0; }, "MIB validation protocol version must be positive"},
        {[](auto& r) { r.diagnostic_count = 513; }, "MIB validation summary is inconsistent or too large"},
        {[](auto& r) { r.warning_count = 4; }, "MIB validation summary is inconsistent or too large"},
        {[](auto& r) { r.validator = std::string(33, 'v'); }, "MIB validator must be 1-32 printable UTF-8 bytes"},
        {[](auto& r) { r.provenance.display_source = "a\tb"; },
         "MIB display source must be 1-256 printable UTF-8 bytes"},
        {[](auto& r) { r.provenance.publisher = ""; }, "MIB publisher must be 1-256 printable UTF-8 bytes"},
        {[](auto& r) { r.provenance.license_id = "x\xC2\x9F"; }, "MIB license must be 1-128 printable UTF-8 bytes"},
        {[](auto& r) { r.modules[1].name = "ZED-MIB"; }, "duplicate MIB module \"ZED-MIB\""},
        {[](auto& r) { r.modules[0].source_ordinal = 2; },
         "MIB module \"ZED-MIB\" references an absent source ordinal"},
        {[](auto& r) { r.modules[0].revisions.push_back("2020"); }, "duplicate revision for MIB module \"ZED-MIB\""},
        {[](auto& r) { r.modules[0].identity_oid = std::string(513, '1'); },
         "MIB identity OID must be 1-512 printable UTF-8 bytes"},
    };
    // All cases share this store, so the single count after the loop proves that none of them left
    // a row behind.
    test_support::StoreFile file;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh record for each case keeps an earlier change from causing the next refusal.
        auto r = registration(digest('c'));
        c.change(r);
        auto result = file.store.register_mib_bundle(r);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.message);
    }
    EXPECT_EQ(file.sql("SELECT count(*) FROM mib_bundles"), "0");

    // The edges that pass: 512/512 diagnostics, a text at its maximum, U+00A0,
    // one revision text in two modules.
    auto edge = registration(digest('c'));
    edge.diagnostic_count = 512;
    edge.warning_count = 512;
    edge.validator = std::string(32, 'v');
    edge.provenance.display_source = "vendor\xC2\xA0zip";
    // ZED-MIB already has "2020", so the duplicate check on revisions works within a module, not
    // across the bundle.
    edge.modules[1].revisions = {"2020"};
    auto accepted = file.store.register_mib_bundle(edge);
    ASSERT_TRUE(accepted) << accepted.error().text();
}

TEST(MibLibrary, AHundredBundlesIsTheLimitAndListsAreNewestFirst) {
    test_support::StoreFile file;
    std::string insert;
    // Integer division gives neighbours the same install time: 0 and 1 get 1000, 98 and 99 get
    // 1049. That makes the digest decide the order within a pair. Zero-padding to 64 digits keeps
    // the digests valid and makes their text order match the numeric order. Odd numbers are
    // degraded, even ones enabled.
    for (int i = 0; i < 100; ++i)
        insert += fmt::format(
            "INSERT INTO mib_bundles(bundle_sha256, state, installed_at_ms, total_bytes, file_count, module_count,"
            " validator, validator_version, validation_protocol_version, diagnostic_count, warning_count,"
            " provenance_kind, display_source) VALUES ('{:064x}', '{}', {}, 1, 1, 1, 'v', '1', 1, 0, 0, 'k', 's');",
            i, i % 2 ? "degraded" : "enabled", 1000 + i / 2);
    file.sql(insert);

    auto refused = file.store.register_mib_bundle(registration(digest('d')));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "MIB library is limited to 100 installed bundles");
    // Bundle 7 is already stored, so the full library doesn't refuse it: the limit applies to new
    // digests only. Being odd, it comes back as degraded.
    auto known = registration(fmt::format("{:064x}", 7));
    auto existing = file.store.register_mib_bundle(known);
    ASSERT_TRUE(existing) << existing.error().text();
    EXPECT_EQ(existing->state, MibBundleState::degraded);
    EXPECT_EQ(file.sql("SELECT count(*) FROM mib_bundles"), "100");

    // A limit of 0 is raised to 1; it gives neither an error nor an empty list.
    auto one = file.store.mib_bundles(0);
    ASSERT_TRUE(one) << one.error().text();
    ASSERT_EQ(one->size(), 1u);
    // Installed 1049: bundles 98 and 99; the lower digest first.
    EXPECT_EQ((*one)[0].bundle_sha256, fmt::format("{:064x}", 98));
    auto all = file.store.mib_bundles(500);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 100u);
    EXPECT_EQ((*all)[1].bundle_sha256, fmt::format("{:064x}", 99));
    // The oldest pair, 0 and 1, shares time 1000. The lower digest goes first there too, which
    // leaves bundle 1 last.
    EXPECT_EQ((*all)[99].bundle_sha256, fmt::format("{:064x}", 1));

    // One stored state that is none of the four fails the whole list.
    file.sql(
        fmt::format("PRAGMA ignore_check_constraints = 1; UPDATE mib_bundles SET state = 'gone'"
                    " WHERE bundle_sha256 = '{:064x}'",
                    40));
    auto broken = file.store.mib_bundles(100);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "invalid MIB bundle state in SQLite: gone");
}

TEST(MibLibrary, StatesMoveAsAllowedAndADegradedBundleCanBeRestored) {
    test_support::StoreFile file;
    const auto sha = digest('e');
    ASSERT_TRUE(file.store.register_mib_bundle(registration(sha)));
    // Reads the column straight from the file; without a WHERE clause it relies on this test
    // holding a single bundle.
    auto state = [&] { return file.sql("SELECT state FROM mib_bundles"); };

    auto enabled = file.store.set_mib_bundle_enabled(sha, true);
    ASSERT_TRUE(enabled) << enabled.error().text();
    EXPECT_EQ(enabled->state, MibBundleState::enabled);
    // Repeating a change to the state already held succeeds, so callers needn't read the state
    // first. The same goes for marking a bundle degraded twice.
    ASSERT_TRUE(file.store.set_mib_bundle_enabled(sha, true));
    EXPECT_EQ(state(), "enabled");

    auto degraded = file.store.mark_mib_bundle_degraded(sha);
    ASSERT_TRUE(degraded) << degraded.error().text();
    EXPECT_EQ(degraded->state, MibBundleState::degraded);
    ASSERT_TRUE(file.store.mark_mib_bundle_degraded(sha));
    // Disabling is refused as well as enabling; otherwise a disable followed by an enable would
    // lead around the recovery step.
    for (bool target : {true, false}) {
        auto refused = file.store.set_mib_bundle_enabled(sha, target);
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().text(),
            fmt::format("MIB bundle {} is degraded; integrity recovery is required before changing enablement", sha));
    }
    EXPECT_EQ(state(), "degraded");

    // Restoring leads to disabled, although the bundle was enabled before it was degraded.
    // Enabling it again is a separate call.
    auto restored = file.store.restore_degraded_mib_bundle(sha);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(restored->state, MibBundleState::disabled);
    ASSERT_TRUE(file.store.set_mib_bundle_enabled(sha, true));
    // Only a degraded bundle is restored; an enabled one stays enabled.
    ASSERT_TRUE(file.store.restore_degraded_mib_bundle(sha));
    EXPECT_EQ(state(), "enabled");

    const auto absent = digest('f');
    // The braced list runs all three calls before the first check, which is harmless here because
    // none of them finds a row to change.
    for (auto result : {file.store.mark_mib_bundle_degraded(absent), file.store.set_mib_bundle_enabled(absent, true),
                        file.store.restore_degraded_mib_bundle(absent)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), fmt::format("MIB bundle {} was not found", absent));
    }
}

}  // namespace
}  // namespace corvane::persistence::sqlite
