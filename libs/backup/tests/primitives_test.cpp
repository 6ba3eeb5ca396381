/*
 * Pins down the file formats, path rules and refusals that backup and restore share, mostly by
 * exact bytes and exact error text. It goes from manifests and checksums through path handling and
 * file checks to renames, private directories and tree removal, and ends with the summaries and
 * the restore journal. Tests that touch the disk work in their own scratch directory; the others
 * pass plain strings and records. A change of wording, key order or mode handling in the library
 * shows up here as a failure.
 */
#include "libs/backup/primitives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/backup/restore/journal.hpp"
#include "libs/backup/tests/support.hpp"
#include "libs/backup/verify.hpp"

namespace corvane::backup {
namespace {

using namespace test_support;

// Compared byte for byte, so the key order, the two-space indent and the final newline are all
// part of the format.
constexpr std::string_view golden_empty_manifest = R"({
  "version": 1,
  "created_at_ms": 1700000000000,
  "database": {
    "path": "corvane.db",
    "bytes": 8192,
    "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
  },
  "mib_bundles": []
}
)";

// Holds the same values as the golden text. The version is not assigned, so the 1 in the file
// comes from the record's default.
BackupManifest empty_manifest() {
    BackupManifest m;
    m.created_at_ms = 1'700'000'000'000;
    m.database = {"corvane.db", 8192, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
    return m;
}

TEST(BackupPrimitives, GoldenManifestAndChecksumsOfASetWithoutBundles) {
    auto dir = scratch();
    ASSERT_TRUE(write_json_file(dir / "backup-manifest.json", empty_manifest()));
    EXPECT_EQ(read_all(dir / "backup-manifest.json"), golden_empty_manifest);
    EXPECT_EQ(fs::status(dir / "backup-manifest.json").permissions(), fs::perms(0600));

    // No corvane.db exists in this directory, so its line can come from the manifest record alone.
    // The manifest's own line needs the file written above.
    ASSERT_TRUE(write_checksums(dir.path(), empty_manifest()));
    std::string manifest_digest = sha256_of(dir / "backup-manifest.json");
    EXPECT_EQ(read_all(dir / "SHA256SUMS"),
              manifest_digest +
                  "  backup-manifest.json\n"
                  "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  corvane.db\n");
    // The manifest reads back to the same record.
    auto back = json::from_text<BackupManifest>(golden_empty_manifest);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, empty_manifest());
}

TEST(BackupPrimitives, ManifestReaderTakesExtraMembersAndArraysAndRefusesMissingKeys) {
    auto dir = scratch();
    // The database is given as an array, whose values are taken by position: path, bytes, sha256.
    // The unknown member extra is ignored.
    write_file(
        dir / "backup-manifest.json",
        R"({"extra":[1,{"x":2}],"version":1,"created_at_ms":5,"database":["corvane.db",3,"ab"],"mib_bundles":[]})");
    auto m = read_manifest(dir.path());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->created_at_ms, 5u);
    EXPECT_EQ(m->database, (BackupFile{"corvane.db", 3, "ab"}));

    fs::remove(dir / "backup-manifest.json");
    write_file(dir / "backup-manifest.json", R"({"version":1,"database":["corvane.db",3,"ab"],"mib_bundles":[]})");
    auto missing = read_manifest(dir.path());
    ASSERT_FALSE(missing);
    // Column 63 is the closing brace: a field can be reported missing only once the whole object
    // has been read.
    EXPECT_EQ(missing.error().message(),
              "invalid appliance backup: manifest JSON is invalid: missing field `created_at_ms` at line 1 column 63");
}

TEST(BackupPrimitives, CheckedRelativePath) {
    struct Case {
        std::string_view text;
        std::string_view result;  // empty: refused
    };
    // A leading "./" is refused while a "." further in is dropped, and ".." is refused wherever it
    // stands. Doubled and trailing slashes disappear, and a name such as .hidden is an ordinary
    // component.
    const Case cases[] = {
        {"", ""},
        {"/corvane.db", ""},
        {"./corvane.db", ""},
        {".", ""},
        {"..", ""},
        {"mibs/../corvane.db", ""},
        {"mibs/sha256/..", ""},
        {"mibs//sha256/x/", "mibs/sha256/x"},
        {"mibs/sha256/./x", "mibs/sha256/x"},
        {"corvane.db", "corvane.db"},
        {".hidden/a", ".hidden/a"},
    };
    for (const auto& c : cases) {
        auto r = checked_relative_path(c.text);
        if (c.result.empty()) {
            ASSERT_FALSE(r) << c.text;
            // The message repeats the path as it was given, not a normalised form.
            EXPECT_EQ(r.error().message(), fmt::format("invalid appliance backup: unsafe backup path: {}", c.text));
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(r->native(), c.result);
        }
    }
}

TEST(BackupPrimitives, PathComponentsNamesAndParents) {
    EXPECT_EQ(components("/a//b/./c/"), (PathComponents{true, {"a", "b", "c"}}));
    // A leading "." is kept as a component, while the later one is dropped.
    EXPECT_EQ(components("./a/."), (PathComponents{false, {".", "a"}}));
    EXPECT_EQ(file_name("dir/db"), "db");
    // No value, rather than "..", tells callers that the path does not name an entry.
    EXPECT_EQ(file_name("dir/.."), std::nullopt);
    EXPECT_EQ(file_name("/"), std::nullopt);
    EXPECT_EQ(parent_path("/var/lib/db")->native(), "/var/lib");
    // A bare name has an empty parent, while "/" has none at all. Callers such as
    // restore_backup_set have to test for both.
    EXPECT_EQ(parent_path("db")->native(), "");
    EXPECT_EQ(parent_path("/"), std::nullopt);
    // This is what lets the rollback path be compared with the database path however the two are
    // spelled.
    EXPECT_EQ(*parent_components("/var//lib/db"), *parent_components("/var/lib/./rollback"));
}

TEST(BackupPrimitives, ValidateDigest) {
    const std::string ok = digest_of_letter('a');
    EXPECT_TRUE(validate_digest(ok));
    // The bad values are upper case, one digit short, one too long, a pending directory's name,
    // and the right length with a letter outside a to f.
    for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                            std::string(".pending-1-0"), std::string(63, 'a') + "g"}) {
        auto r = validate_digest(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text(), "invalid bundle SHA-256: " + bad);
    }
}

// Each refusal has its own text, so the table also shows which check catches which kind of entry.
TEST(BackupPrimitives, OpenRegularRefusals) {
    auto dir = scratch();
    write_file(dir / "ok", "12345");
    write_file(dir / "wide", "1", fs::perms(0640));
    write_file(dir / "setuid", "1", fs::perms(0600));
    ::chmod((dir / "setuid").c_str(), 04600);  // the set-user-id bit is not a permission bit
    make_dir(dir / "dir");
    // The target is a file that would be accepted, so the refusal is for the link itself.
    fs::create_symlink(dir / "ok", dir / "link");
    struct Case {
        std::string name;
        std::uint64_t limit;
        std::string error;  // empty: accepted
    };
    const std::string d = dir.path().native();
    // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4. The error numbers
    // in the last two rows are Linux's ELOOP and ENOENT.
    const Case cases[] = {
        {"ok", 5, ""},
        {"ok", 4, "invalid appliance backup: file exceeds byte limit: " + d + "/ok"},
        {"wide", 5, "invalid appliance backup: " + d + "/wide mode is 0640; expected 0600"},
        {"setuid", 5, ""},
        {"dir", 5, "invalid appliance backup: expected regular non-symbolic-link file: " + d + "/dir"},
        {"link", 5, "appliance backup I/O error: Too many levels of symbolic links (os error 40)"},
        {"missing", 5, "appliance backup I/O error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = read_bounded_regular(dir / c.name, c.limit);
        if (c.error.empty()) {
            // gtest evaluates the streamed text only when the check fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(BackupPrimitives, RequireDirectoryRefusals) {
    auto dir = scratch();
    make_dir(dir / "ok");
    make_dir(dir / "wide", fs::perms(0750));
    // Mode 01700 is accepted because the comparison covers the permission bits and leaves out the
    // sticky bit.
    make_dir(dir / "sticky");
    ::chmod((dir / "sticky").c_str(), 01700);
    // The link leads to a directory that passes on its own, so following it would hide the refusal
    // expected below.
    fs::create_directory_symlink(dir / "ok", dir / "link");
    write_file(dir / "file", "");
    const std::string d = dir.path().native();
    EXPECT_TRUE(require_directory(dir / "ok", "backup set"));
    EXPECT_TRUE(require_directory(dir / "sticky", "backup set"));
    // The label passed in appears in the message about the kind of entry, not in the one about the
    // mode.
    EXPECT_EQ(require_directory(dir / "wide", "backup set").error().text(), d + "/wide mode is 0750; expected 0700");
    EXPECT_EQ(require_directory(dir / "link", "backup set").error().text(),
              "backup set is not a non-symbolic-link directory: " + d + "/link");
    EXPECT_EQ(require_directory(dir / "file", "MIB sources").error().text(),
              "MIB sources is not a non-symbolic-link directory: " + d + "/file");
}

// A plain rename may replace an empty directory with another directory. Here it must fail with
// EEXIST and leave both sides as they were.
TEST(BackupPrimitives, RenameNoReplaceKeepsAnExistingEmptyDirectory) {
    auto dir = scratch();
    make_dir(dir / "a");
    write_file(dir / "a" / "x", "x");
    make_dir(dir / "b");
    auto r = rename_no_replace(dir / "a", dir / "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "File exists (os error 17)");
    EXPECT_TRUE(fs::exists(dir / "a" / "x"));
    EXPECT_TRUE(fs::is_empty(dir / "b"));
    // The explicit length keeps the NUL inside the string. As a C string the path would end there
    // and name "a" instead.
    EXPECT_EQ(rename_no_replace(std::string("a\0b", 3), dir / "c").error().text(), "source path contains NUL");
}

// The process id keeps concurrent processes apart, and the counter separates names made within one
// process.
TEST(BackupPrimitives, PendingNamesCountUpPerProcess) {
    std::string first = pending_path("/x").native();
    std::string second = pending_path("/x").native();
    std::string prefix = fmt::format("/x/.corvane-backup-pending-{}-", ::getpid());
    ASSERT_TRUE(first.starts_with(prefix));
    ASSERT_TRUE(second.starts_with(prefix));
    // The difference is tested, not the value, because other tests in the same process may already
    // have advanced the counter.
    EXPECT_EQ(std::stoull(second.substr(prefix.size())), std::stoull(first.substr(prefix.size())) + 1);
}

// Missing directories are created with mode 0700 at both levels, but an existing one with a wider
// mode is refused and not tightened.
TEST(BackupPrimitives, SecureDirectoryCreatesMissingAncestorsPrivately) {
    auto dir = scratch();
    ASSERT_TRUE(secure_directory(dir / "a" / "b"));
    EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(dir / "a" / "b").permissions(), fs::perms(0700));
    make_dir(dir / "open", fs::perms(0755));
    EXPECT_EQ(secure_directory(dir / "open").error().text(), (dir / "open").native() + " mode is 0755; expected 0700");
}

TEST(BackupPrimitives, RemoveTreeDoesNotFollowLinks) {
    auto dir = scratch();
    make_dir(dir / "outside");
    write_file(dir / "outside" / "keep", "k");
    make_dir(dir / "tree");
    make_dir(dir / "tree" / "sub");
    write_file(dir / "tree" / "sub" / "f", "f");
    // Removing the tree must delete this link and leave its target alone; a walk that followed it
    // would take outside/keep as well.
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "link");
    ASSERT_TRUE(remove_tree(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
    EXPECT_TRUE(remove_tree(dir / "tree"));  // nothing there
}

TEST(BackupPrimitives, SummariesPrintSortedKeys) {
    // The numbers all differ, so two fields swapped in the output would be noticed. The expected
    // keys are in alphabetical order, not in the order of the members.
    BackupSummary s{"/b", 1, 2, 3, 4};
    EXPECT_EQ(json::to_compact(to_json(s)),
              R"({"database_bytes":1,"mib_bundle_count":2,"mib_bytes":4,"mib_file_count":3,"path":"/b"})");
    RestoreSummary r{"s", "d", "r", "m", 1, 2, true};
    EXPECT_EQ(json::to_compact(to_json(r)),
              R"({"backup_set":"s","database":"d","mib_bundles_published":1,"mib_bundles_reused":2,)"
              R"("mib_library":"m","recovered_interrupted_restore":true,"rollback_database":"r"})");
}

TEST(RestoreJournal, ReadingAndNames) {
    auto dir = scratch();
    const std::string d = digest_of_letter('d');
    // Neither the order of the keys nor an unknown one matters when reading, just as with the
    // manifest.
    write_file(dir / "reordered",
               fmt::format(R"({{"mib_bundle_sha256s":[],"extra":1,"rollback_name":"r","database_name":"db",)"
                           R"("version":1,"original_database_sha256":"{0}","restored_database_sha256":"{0}"}})",
                           d));
    auto j = restore::read_journal(dir / "reordered");
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->rollback_name, "r");
    // A missing bundle list is an error and is not read as an empty list, although a journal may
    // hold an empty one.
    write_file(dir / "missing", R"({"version":1,"database_name":"db","rollback_name":"r",)"
                                R"("original_database_sha256":"x","restored_database_sha256":"y"})");
    EXPECT_TRUE(restore::read_journal(dir / "missing")
                    .error()
                    .text()
                    .starts_with("restore journal is invalid: missing field `mib_bundle_sha256s` at line 1"));
    // The content lacks required fields as well, so the expected text shows that the mode is
    // checked before the JSON is parsed.
    write_file(dir / "wide", "{}", fs::perms(0644));
    EXPECT_EQ(restore::read_journal(dir / "wide").error().text(),
              (dir / "wide").native() + " mode is 0644; expected 0600");

    EXPECT_EQ(restore::require_simple_name("/d/.corvane-restore-x", "rollback database").error().text(),
              "unsafe rollback database filename");
    // A path ending in ".." has no file name, and it is reported with the same words as a name
    // that is not UTF-8.
    EXPECT_EQ(restore::require_simple_name("/d/..", "database").error().text(), "database filename must be UTF-8");
    EXPECT_EQ(restore::require_simple_name("/d/\xff", "database").error().text(), "database filename must be UTF-8");
    EXPECT_TRUE(restore::require_simple_name("/d/corvane.db", "database"));

    // The entry counts even when its target is missing. The restore relies on this for the socket,
    // the sidecars, the rollback file and the journal.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(path_entry_exists(dir / "dangling"), true);
    EXPECT_EQ(path_entry_exists(dir / "nothing"), false);
}

TEST(RestoreJournal, MatchesOnlyItsOwnRequest) {
    BackupManifest m = empty_manifest();
    m.mib_bundles = {{digest_of_letter('a'), {}}, {digest_of_letter('b'), {}}};
    RestoreRequest request{"/s", "/d/corvane.db", "/d/mibs", "/d/old.db", "/run/c.sock"};
    // The original digest here occurs neither in the request nor in the manifest, and the journal
    // is still accepted.
    RestoreJournal good{1,
                        "corvane.db",
                        "old.db",
                        digest_of_letter('0'),
                        m.database.sha256,
                        {digest_of_letter('a'), digest_of_letter('b')}};
    EXPECT_TRUE(restore::validate_journal(request, m, good));
    // Each call edits a fresh copy of the good journal, so a refusal can be put down to that
    // single change.
    auto changed = [&](auto edit) {
        RestoreJournal j = good;
        edit(j);
        return restore::validate_journal(request, m, j);
    };
    // The last edit keeps the same two bundles and swaps them. It must fail too, so a journal has
    // to list them in the manifest's order.
    for (auto r : {changed([](RestoreJournal& j) { j.version = 2; }),
                   changed([](RestoreJournal& j) { j.rollback_name = "other.db"; }),
                   changed([](RestoreJournal& j) { j.database_name = "x.db"; }),
                   changed([](RestoreJournal& j) { j.restored_database_sha256 = digest_of_letter('e'); }),
                   changed([](RestoreJournal& j) { std::swap(j.mib_bundle_sha256s[0], j.mib_bundle_sha256s[1]); })}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "existing restore journal does not match this restore request");
    }
}

}  // namespace
}  // namespace corvane::backup
