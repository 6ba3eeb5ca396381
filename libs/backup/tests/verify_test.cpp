/*
 * Exercises backup set verification on real directory trees, from a whole set that must pass to
 * sets spoiled in a single respect. The fixture makes a live database in a scratch directory, and
 * the tests build sets from it, edit files or the manifest, and then compare the result or the
 * exact error text. The tampering test is driven by a table: its loop builds a new set for each
 * row, applies the row's edit and verifies. Because verification stops at its first failure, the
 * expected messages also pin the order of the checks. Listings taken before and after show that
 * verifying leaves the tree as it was.
 */
#include "libs/backup/verify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "libs/backup/tests/support.hpp"

namespace corvane::backup {
namespace {

using namespace test_support;

// A run of 64 lower-case letters from a to f has the form of a SHA-256 digest, so it serves as a
// bundle name without hashing anything.
const std::string verify_a = digest_of_letter('a');
const std::string verify_b = digest_of_letter('b');

// GoogleTest builds a new fixture object for each test, so each one starts with its own scratch
// directory and its own live.db.
class VerifyBackupSet : public ::testing::Test {
protected:
    void SetUp() override { make_database(dir / "live.db", "live"); }
    // A set with one bundle of two sources.
    BackupManifest make(const fs::path& set) {
        return make_set(set, dir / "live.db", {{verify_a, {"alpha\n", "beta\n"}}});
    }
    // SHA256SUMS is left alone, so it no longer matches the new manifest. A case using this helper
    // must therefore be refused before the checksum comparison, or it would report that mismatch
    // instead. A failed ASSERT here returns from the helper only, not from the calling test.
    void rewrite_manifest(const fs::path& set, const BackupManifest& m) {
        fs::remove(set / "backup-manifest.json");
        ASSERT_TRUE(write_json_file(set / "backup-manifest.json", m));
    }
    Scratch dir;
};

TEST_F(VerifyBackupSet, AcceptsAWholeSetAndSummarisesIt) {
    auto m = make(dir / "set");
    auto before = listing(dir / "set");
    auto s = verify_backup_set(dir / "set");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->path, (dir / "set").native());
    EXPECT_EQ(s->database_bytes, m.database.bytes);
    EXPECT_EQ(s->mib_bundle_count, 1u);
    // The bundle's manifest.json counts as a file beside its two sources, hence 3.
    EXPECT_EQ(s->mib_file_count, 3u);
    // The sources add 11 bytes: "alpha\n" is 6 and "beta\n" is 5. The size of manifest.json is
    // taken from the set's manifest.
    EXPECT_EQ(s->mib_bytes, m.mib_bundles[0].files[0].bytes + 11u);
    // Opening the database must not leave a journal, -wal or -shm file behind, nor change a mode
    // or a size.
    EXPECT_EQ(listing(dir / "set"), before);
    // The same list as sha256sum's own check reads.
    auto check = run_shell("cd " + shell_quote((dir / "set").native()) + " && sha256sum --strict -c SHA256SUMS");
    EXPECT_TRUE(check.ok()) << check.describe();
}

TEST_F(VerifyBackupSet, SetWithoutBundlesAndAPathThatNeedsPercentEncoding) {
    // Unencoded, this name would break the SQLite URI: %41 would be decoded to A, the question
    // mark would start the query and # the fragment.
    fs::path set = dir / "odd name %41?x#y";
    auto m = make_set(set, dir / "live.db", {});
    auto s = verify_backup_set(set);
    ASSERT_TRUE(s) << s.error().message();
    // The three counters are unsigned, so a single comparison of their sum with zero covers them
    // all.
    EXPECT_EQ(s->mib_bundle_count + s->mib_file_count + s->mib_bytes, 0u);
    EXPECT_FALSE(fs::exists(set / "mibs"));
    // Even an empty extra file counts. The set holds the manifest, SHA256SUMS and the database, so
    // 3 files are expected and 4 are found.
    write_file(set / "corvane.db-wal", "");
    // text() is the bare reason; message(), used in the table below, puts the error's category in
    // front of it.
    EXPECT_EQ(verify_backup_set(set).error().text(), "backup file set differs from manifest (expected 3, found 4)");
}

// Each row spoils one thing in an otherwise valid set and names the full message it must give.
// Edits that change only the manifest leave the files on disk as they were, which works because
// the manifest is validated before the tree is walked.
TEST_F(VerifyBackupSet, RefusesTamperedSets) {
    const std::string src = "mibs/sha256/" + verify_a + "/sources/";
    using Edit = std::function<void(const fs::path&, BackupManifest&)>;
    struct Case {
        std::string name;
        Edit edit;
        std::string message;
    };
    // Returns the text of SHA256SUMS and also removes the file, so a case that calls this has to
    // write it again.
    auto sums_lines = [](const fs::path& set) {
        std::string text = read_all(set / "SHA256SUMS");
        fs::remove(set / "SHA256SUMS");
        return text;
    };
    // The edits capture locals and the fixture by reference and run later, inside this same test.
    // One expected message contains the path of dir / "set", so the loop below has to build its
    // sets at that very path.
    const std::vector<Case> cases = {
        {"stray write-ahead log", [](const fs::path& s, BackupManifest&) { write_file(s / "corvane.db-wal", "w"); },
         "invalid appliance backup: backup file set differs from manifest (expected 6, found 7)"},
        {"same-size swap",
         [&](const fs::path& s, BackupManifest&) {
             // "BETA\n" has the same 5 bytes as "beta\n", so the size agrees and only the digest
             // can reveal the change.
             fs::remove(s / (src + "0001"));
             write_file(s / (src + "0001"), "BETA\n");
         },
         "invalid appliance backup: size or SHA-256 mismatch for " + src + "0001"},
        {"grown file",
         [&](const fs::path& s, BackupManifest&) {
             // The file has 6 bytes where the manifest says 5. The recorded size is the read
             // limit, so this fails as over the limit, with the full path, and not as a digest
             // mismatch.
             fs::remove(s / (src + "0001"));
             write_file(s / (src + "0001"), "beta+\n");
         },
         "invalid appliance backup: file exceeds byte limit: " + (dir / "set").native() + "/" + src + "0001"},
        {"SHA256SUMS reordered",
         [&](const fs::path& s, BackupManifest&) {
             // Moves the first line to the end. Every digest is still right, but the file is
             // compared as a whole text, so the order matters.
             std::string t = sums_lines(s);
             std::size_t first = t.find('\n') + 1;
             write_file(s / "SHA256SUMS", t.substr(first) + t.substr(0, first));
         },
         "invalid appliance backup: SHA256SUMS does not match manifest payload"},
        {"SHA256SUMS one space",
         [&](const fs::path& s, BackupManifest&) {
             std::string t = sums_lines(s);
             t.erase(t.find("  "), 1);
             write_file(s / "SHA256SUMS", t);
         },
         "invalid appliance backup: SHA256SUMS does not match manifest payload"},
        {"SHA256SUMS without final line feed",
         [&](const fs::path& s, BackupManifest&) {
             std::string t = sums_lines(s);
             t.pop_back();
             write_file(s / "SHA256SUMS", t);
         },
         "invalid appliance backup: SHA256SUMS does not match manifest payload"},
        {"symbolic link to a correct copy",
         [&](const fs::path& s, BackupManifest&) {
             // The link leads to the right bytes, so a check that followed it would find nothing
             // wrong; the link itself has to be refused.
             fs::copy_file(s / (src + "0000"), dir / "copy");
             fs::remove(s / (src + "0000"));
             fs::create_symlink(dir / "copy", s / (src + "0000"));
         },
         "invalid appliance backup: symbolic link in backup set: " + src + "0000"},
        {"named pipe", [](const fs::path& s, BackupManifest&) { ::mkfifo((s / "pipe").c_str(), 0600); },
         "invalid appliance backup: special file in backup set: pipe"},
        {"file of mode 0644",
         [](const fs::path& s, BackupManifest&) { fs::permissions(s / "corvane.db", fs::perms(0644)); },
         "invalid appliance backup: corvane.db mode is 0644; expected 0600"},
        {"directory of mode 0755",
         [](const fs::path& s, BackupManifest&) { fs::permissions(s / "mibs", fs::perms(0755)); },
         "invalid appliance backup: mibs mode is 0755; expected 0700"},
        {"upper-case digest",
         [&](const fs::path& s, BackupManifest& m) {
             // The file paths keep the old digest, yet the message is about the digest, because
             // its form is checked before any path in the bundle.
             m.mib_bundles[0].bundle_sha256 = digest_of_letter('A');
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: invalid bundle SHA-256: " + digest_of_letter('A')},
        {"SHA256SUMS inside a bundle",
         [&](const fs::path& s, BackupManifest& m) {
             m.mib_bundles[0].files.push_back({"SHA256SUMS", 10, verify_a});
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: MIB file is outside bundle " + verify_a},
        {"manifest-only bundle",
         [&](const fs::path& s, BackupManifest& m) {
             // One entry passes the check for an empty list but leaves zero sources, which is
             // below the minimum of one.
             m.mib_bundles[0].files.resize(1);
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: MIB bundle source count is outside the supported range"},
        {"source named 00a1",
         [&](const fs::path& s, BackupManifest& m) {
             // Four characters, but not four digits, so the path form fails before the numbering
             // is looked at.
             m.mib_bundles[0].files[2].path = src + "00a1";
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: invalid MIB bundle path: " + src + "00a1"},
        {"sources 0000, 0002",
         [&](const fs::path& s, BackupManifest& m) {
             // Entry 2 has to be source 0001, hence "found 0002 at 1".
             m.mib_bundles[0].files[2].path = src + "0002";
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: MIB source objects must be contiguously numbered; found 0002 at 1"},
        {"manifest.json not first",
         [&](const fs::path& s, BackupManifest& m) {
             std::swap(m.mib_bundles[0].files[0], m.mib_bundles[0].files[1]);
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: invalid MIB bundle path: " + src + "0000"},
        {"source above 2 MiB",
         [&](const fs::path& s, BackupManifest& m) {
             // One byte more than 2 MiB. The message has the relative path, unlike the grown file
             // above, because the manifest's figure is refused before any source is read.
             m.mib_bundles[0].files[1].bytes = 2'097'153;
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: file exceeds byte limit: " + src + "0000"},
        {"bundle above 18 MiB",
         [&](const fs::path& s, BackupManifest& m) {
             // Stays within the limit per file while passing the one per bundle: manifest.json and
             // sources 0002 to 0009 are nine files of 2 MiB, which is 18 MiB, and the two sources
             // of one byte take it 2 bytes over.
             m.mib_bundles[0].files[0].bytes = 2'097'152;
             for (int i = 2; i < 10; ++i)
                 m.mib_bundles[0].files.push_back({fmt::format("{}{:04}", src, i), 2'097'152, verify_a});
             m.mib_bundles[0].files[1].bytes = 1;
             m.mib_bundles[0].files[2].bytes = 1;
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: MIB bundle " + verify_a + " exceeds the backup byte limit"},
        {"bundles in descending order",
         [&](const fs::path& s, BackupManifest& m) {
             // The copy must be valid by itself so that only the order is wrong. "mibs/sha256/" is
             // 12 characters long, so replacing 64 characters from offset 12 swaps the digest in
             // each path. The digit 0 sorts before the letter a.
             auto second = m.mib_bundles[0];
             second.bundle_sha256 = digest_of_letter('0');
             for (auto& f : second.files) f.path.replace(12, 64, second.bundle_sha256);
             m.mib_bundles.push_back(second);
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: MIB bundles must be uniquely sorted by digest"},
        {"manifest version 2",
         [&](const fs::path& s, BackupManifest& m) {
             m.version = 2;
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: unsupported manifest version 2"},
        {"database above 1 GiB",
         [&](const fs::path& s, BackupManifest& m) {
             m.database.bytes = 1'073'741'825;
             rewrite_manifest(s, m);
         },
         "invalid appliance backup: database exceeds the backup byte limit"},
        {"newer schema",
         [&](const fs::path& s, BackupManifest&) {
             // The set is built again around the other database, so sizes, digests and checksums
             // all agree and verification gets as far as the schema version.
             make_database(dir / "newer.db", "x", 27);
             fs::remove_all(s);
             make_set(s, dir / "newer.db", {{verify_a, {"alpha\n", "beta\n"}}});
         },
         "appliance backup database error: database schema version 27 is newer than supported version 26"},
        {"no schema table",
         [&](const fs::path& s, BackupManifest&) {
             sqlite(dir / "bare.db", "CREATE TABLE t(x);");
             fs::permissions(dir / "bare.db", fs::perms(0600));
             fs::remove_all(s);
             make_set(s, dir / "bare.db", {{verify_a, {"alpha\n", "beta\n"}}});
         },
         "appliance backup database error: could not read schema version: no such table: schema_migrations"},
        {"empty schema table",
         [&](const fs::path& s, BackupManifest&) {
             // MAX over an empty table still yields one row, holding NULL, which is why the
             // message speaks of a column type and not of a missing row.
             sqlite(dir / "empty.db",
                    "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at_ms INTEGER);");
             fs::permissions(dir / "empty.db", fs::perms(0600));
             fs::remove_all(s);
             make_set(s, dir / "empty.db", {{verify_a, {"alpha\n", "beta\n"}}});
         },
         "appliance backup database error: could not read schema version: "
         "Invalid column type Null at index: 0, name: MAX(version)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path set = dir / "set";
        fs::remove_all(set);
        // Removes what earlier edits left beside the set, so that no case depends on another.
        // live.db stays, since make() reads it.
        for (auto f : {"newer.db", "bare.db", "empty.db", "copy"}) fs::remove(dir / f);
        BackupManifest m = make(set);
        c.edit(set, m);
        // Taken after the edit, so the later comparison shows changes made by verification alone.
        auto before = listing(set);
        auto r = verify_backup_set(set);
        // Has to be an ASSERT: reading error() from a successful result would be undefined. It
        // also ends the whole test, so later rows do not run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(listing(set), before);
    }
}

TEST_F(VerifyBackupSet, BundleManifestIdentity) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Version 1.0 and the string "1" are both refused, as the version must be written as an
    // unsigned integer. The last row is well formed but names another bundle. Doubled braces are
    // fmt's escape for a single one.
    const Case cases[] = {
        {bundle_manifest_text(verify_a), true},
        {fmt::format(R"({{"version":1.0,"bundle_sha256":"{}"}})", verify_a), false},
        {fmt::format(R"({{"version":"1","bundle_sha256":"{}"}})", verify_a), false},
        {fmt::format(R"({{"version":1,"bundle_sha256":"{}"}})", verify_b), false},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "manifest.json");
        write_file(dir / "manifest.json", c.text);
        auto r = validate_bundle_manifest(dir / "manifest.json", verify_a);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(r.error().text(), "installed MIB manifest does not identify bundle " + verify_a);
        }
    }
    // The target does not exist, but the link's own name is taken, so the destination counts as
    // present.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(validate_destination(dir / "dangling").error().text(),
              "destination already exists: " + (dir / "dangling").native());
}

}  // namespace
}  // namespace corvane::backup
