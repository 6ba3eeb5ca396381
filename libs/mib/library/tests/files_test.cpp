/*
 * Tests the file primitives of the library against a real scratch directory: private and untrusted
 * reads, writes that never replace, directory permissions, scratch names, renames and cleanup.
 * Most tests build entries with exact modes and compare the whole error message, so changing a
 * message text breaks them as well. The expected numbers and texts, such as "os error 40" for a
 * symbolic link, are those of Linux. Each test creates its own directory, but the counter behind
 * allocate_pending outlives a single call, so its test derives names from a first result.
 */
#include "libs/mib/library/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace corvane::mib::library {
namespace {

namespace fs = std::filesystem;
using corvane::test_support::TempDir;

// Throws when the directory cannot be created, because a fatal gtest assertion needs a function
// returning void.
TempDir files_scratch() {
    auto t = TempDir::create("mib-files");
    if (!t) throw std::runtime_error(t.error());
    return std::move(*t);
}

// The mode is set by chmod after writing, so the umask has no influence and read-only modes can be
// given. A failed assertion returns from put only; the calling test is marked failed but goes on.
void put(const fs::path& p, std::string_view bytes, mode_t mode) {
    std::ofstream(p, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link is not followed. The mask keeps the setuid, setgid and sticky
// bits, which lets a test show that they were cleared.
mode_t file_mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

template <class T>
std::string files_outcome(const std::expected<T, ManifestError>& r) {
    // Gives success and failure as one string, so a call that wrongly succeeds shows up as "ok"
    // against the expected message.
    return r ? "ok" : r.error().message();
}

TEST(ReadPrivateFile, ModesAndKinds) {
    auto dir = files_scratch();
    struct Case {
        mode_t mode;
        bool accepted;
    };
    // The permission bits must be exactly 0600, so the stricter 0400 is refused too. The setuid
    // and setgid bits do not count: 04600 and 02600 are accepted.
    const Case cases[] = {{0600, true},  {04600, true}, {02600, true}, {0640, false},
                          {0644, false}, {0400, false}, {0700, false}, {0660, false}};
    for (const auto& c : cases) {
        const fs::path p = dir / fmt::format("f{:o}", c.mode);
        put(p, "abc", c.mode);
        auto r = read_private_file(p, max_library_file_bytes);
        if (c.accepted) {
            EXPECT_EQ(r.value_or("refused"), "abc") << fmt::format("{:o}", c.mode);
        } else {
            EXPECT_EQ(files_outcome(r),
                      fmt::format("MIB library I/O error: {} is not an owner-only regular file", p.string()))
                << fmt::format("{:o}", c.mode);
        }
    }
    // A directory with mode 0600 has acceptable permission bits, so it can be refused only for its
    // kind.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0600), 0);
    EXPECT_EQ(files_outcome(read_private_file(dir / "sub", 10)),
              fmt::format("MIB library I/O error: {} is not an owner-only regular file", (dir / "sub").string()));
}

TEST(ReadPrivateFile, SymbolicLinkToAValidFileIsRefusedOnOpen) {
    auto dir = files_scratch();
    // The target would be accepted if named directly, which leaves the link itself as the only
    // reason for the refusal.
    put(dir / "real", "abc", 0600);
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(files_outcome(read_private_file(dir / "link", 10)),
              "MIB library I/O error: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(files_outcome(read_untrusted_file(dir / "link", 10)),
              "MIB library I/O error: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(files_outcome(read_private_file(dir / "missing", 10)),
              "MIB library I/O error: No such file or directory (os error 2)");
}

TEST(ReadFiles, SizeLimitBoundary) {
    auto dir = files_scratch();
    // The limit is inclusive: 2,097,152 bytes are read and 2,097,153 are refused.
    const std::string exact(max_library_file_bytes, 'x');
    put(dir / "exact", exact, 0600);
    put(dir / "over", exact + "y", 0600);
    EXPECT_EQ(read_private_file(dir / "exact", max_library_file_bytes).value_or("").size(), max_library_file_bytes);
    EXPECT_EQ(files_outcome(read_private_file(dir / "over", max_library_file_bytes)),
              fmt::format("MIB library I/O error: {} is too large", (dir / "over").string()));
    // Imports: any mode, their own texts.
    ASSERT_EQ(::chmod((dir / "exact").c_str(), 0444), 0);
    // Mode 0444 would be refused by read_private_file; an import is accepted with it.
    EXPECT_EQ(read_untrusted_file(dir / "exact", max_library_file_bytes).value_or("").size(), max_library_file_bytes);
    EXPECT_EQ(files_outcome(read_untrusted_file(dir / "over", max_library_file_bytes)),
              "MIB source set differs from the validated manifest: MIB import file exceeds byte limit");
    // Opening a FIFO for reading normally waits for a writer, and none comes here. If the reader
    // lost its way of avoiding that wait, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(files_outcome(read_untrusted_file(dir / "fifo", 10)),
              "MIB library I/O error: MIB import contains a non-regular file");
}

TEST(WritePrivateFile, CreatesNewFlushedOwnerOnlyFile) {
    auto dir = files_scratch();
    const mode_t old = ::umask(0);  // the mode is exact whatever the umask
    auto r = write_private_file(dir / "f", "bytes");
    ::umask(old);
    // The umask is restored before this line because a fatal assertion returns at once and would
    // leave it at 0 for the tests that follow.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(file_mode(dir / "f"), 0600u);
    EXPECT_EQ(read_private_file(dir / "f", 10).value_or(""), "bytes");
    // Nothing but the file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WritePrivateFile, NeverReplacesAnExistingEntry) {
    auto dir = files_scratch();
    put(dir / "file", "old", 0644);
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
    // A dangling link is the telling case: creating without O_EXCL would follow it and make
    // "nowhere", which the checks below show did not happen.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"file", "dir", "dangling"}) {
        EXPECT_EQ(files_outcome(write_private_file(dir / name, "new")),
                  "MIB library I/O error: File exists (os error 17)")
            << name;
    }
    EXPECT_EQ(corvane::test_support::read_file(dir / "file").value_or(""), "old");
    EXPECT_EQ(file_mode(dir / "file"), 0644u);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // Only the three original entries remain, so the refused writes left no scratch file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(SecureDirectory, CreatesRepairsAndRefuses) {
    auto dir = files_scratch();
    ASSERT_TRUE(secure_directory(dir / "new"));
    // Looks at the group and other bits only; the owner bits of a new directory are not checked
    // here.
    EXPECT_EQ(file_mode(dir / "new") & 0077, 0u);
    ASSERT_EQ(::mkdir((dir / "wide").c_str(), 0755), 0);
    // A second call, since mkdir applies the umask. The existing directory starts with setgid,
    // sticky and full access, and must come out as plain 0700.
    ASSERT_EQ(::chmod((dir / "wide").c_str(), 03777), 0);
    ASSERT_TRUE(secure_directory(dir / "wide"));
    EXPECT_EQ(file_mode(dir / "wide"), 0700u);
    // The link leads to a directory that has just been made private, yet it is refused.
    fs::create_symlink(dir / "wide", dir / "link");
    put(dir / "file", "", 0600);
    for (const char* name : {"link", "file"}) {
        EXPECT_EQ(files_outcome(secure_directory(dir / name)),
                  fmt::format("MIB library I/O error: {} is not a safe directory", (dir / name).string()));
    }
    EXPECT_EQ(files_outcome(secure_directory(dir / "missing" / "child")),
              "MIB library I/O error: No such file or directory (os error 2)");
    // A missing parent is reported, not created.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RequirePrivateDirectory, PermissionBitsExactly0700) {
    auto dir = files_scratch();
    struct Case {
        mode_t mode;
        bool accepted;
    };
    // Only the lower nine bits are compared, so 01700 and 02700 pass. 0500 is refused although it
    // grants others nothing.
    const Case cases[] = {{0700, true}, {01700, true}, {02700, true}, {0750, false}, {0500, false}, {0701, false}};
    for (const auto& c : cases) {
        const fs::path p = dir / fmt::format("d{:o}", c.mode);
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        auto r = require_private_directory(p);
        EXPECT_EQ(r.has_value(), c.accepted) << fmt::format("{:o}", c.mode);
        if (!r) {
            EXPECT_EQ(r.error().message(),
                      fmt::format("MIB library I/O error: {} is not an owner-only directory", p.string()));
        }
    }
    // "d700" is the directory the loop made for mode 0700 and accepted, so the refusal is due to
    // the link.
    fs::create_symlink(dir / "d700", dir / "link");
    EXPECT_FALSE(require_private_directory(dir / "link"));
}

TEST(AllocatePending, StepsOverLeftoversOfTheSameProcessId) {
    auto dir = files_scratch();
    // Whatever the counter holds now, the next 3 names are taken.
    auto probe = allocate_pending(dir.path());
    ASSERT_TRUE(probe);
    const std::string name = probe->filename().string();
    // Splits at the last dash: ".pending-4321-7" gives the stem ".pending-4321-" and n = 7. The
    // loop then takes 8, 9 and 10, and the next call must return 11.
    const std::string stem = name.substr(0, name.rfind('-') + 1);
    const std::uint64_t n = std::stoull(name.substr(name.rfind('-') + 1));
    for (std::uint64_t i = n + 1; i <= n + 3; ++i)
        ASSERT_EQ(::mkdir((dir / (stem + std::to_string(i))).c_str(), 0700), 0);
    auto next = allocate_pending(dir.path());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->filename().string(), stem + std::to_string(n + 4));
    EXPECT_EQ(file_mode(*next) & 0077, 0u);
    EXPECT_EQ(name.substr(0, name.find('-', 1) + 1), ".pending-");
    EXPECT_EQ(stem, fmt::format(".pending-{}-", ::getpid()));

    // Sixteen taken names in a row end the search.
    for (std::uint64_t i = n + 5; i <= n + 5 + 16; ++i)
        ASSERT_EQ(::mkdir((dir / (stem + std::to_string(i))).c_str(), 0700), 0);
    EXPECT_EQ(files_outcome(allocate_pending(dir.path())),
              "MIB library I/O error: could not allocate MIB pending directory");
    // Only a taken name leads to another attempt; a missing parent is reported at once with its
    // own error.
    EXPECT_EQ(files_outcome(allocate_named_pending(dir / "missing", ".intake")),
              "MIB library I/O error: No such file or directory (os error 2)");
}

TEST(RenameNoReplace, RefusesAnyTakenName) {
    auto dir = files_scratch();
    ASSERT_EQ(::mkdir((dir / "from").c_str(), 0700), 0);
    put(dir / "from" / "inside", "x", 0600);
    // A plain rename would silently replace an empty directory, so this target shows that the
    // no-replace rule is really in force.
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
    auto r = rename_no_replace(dir / "from", dir / "empty");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EEXIST);
    EXPECT_TRUE(fs::exists(dir / "from" / "inside"));
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
    // The explicit length 3 keeps the zero byte in the name. Passed on as a C string it would end
    // after "a" and name a different entry, so it is refused with EINVAL.
    EXPECT_EQ(rename_no_replace(dir / std::string("a\0b", 3), dir / "x").error(), EINVAL);
    ASSERT_TRUE(rename_no_replace(dir / "from", dir / "to"));
    EXPECT_TRUE(fs::exists(dir / "to" / "inside"));
}

TEST(PendingCleanup, RemovesTreeWithoutFollowingLinksUnlessDisarmed) {
    auto dir = files_scratch();
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0700), 0);
    put(dir / "outside" / "keep", "x", 0600);
    {
        auto p = allocate_pending(dir.path());
        ASSERT_TRUE(p);
        // The tree mixes a read-only directory, a read-only file and two links that lead outside;
        // the guard must remove them all without touching what the links point to.
        ASSERT_EQ(::mkdir((*p / "sub").c_str(), 0500), 0);  // removable by its owner even read-only
        put(*p / "file", "x", 0400);
        fs::create_symlink(dir / "outside", *p / "link");
        fs::create_symlink(dir / "outside", *p / "sub2");
        PendingCleanup guard(*p);
    }
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
    // Only "outside" is left. The next block adds a disarmed directory that stays, which makes the
    // final count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    {
        auto p = allocate_pending(dir.path());
        ASSERT_TRUE(p);
        PendingCleanup guard(*p);
        guard.disarm();
        PendingCleanup gone(dir / ".pending-gone");  // nothing there: nothing happens
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(IoError, DescriptionAndNumber) {
    // Pins the fixed prefixes that ManifestError puts before a text. Other tests here compare
    // against the same wording.
    EXPECT_EQ(io_error(ENOENT).message(), "MIB library I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(ManifestError(ManifestError::InvalidSourceSet{"invalid MIB import token"}).message(),
              "MIB source set differs from the validated manifest: invalid MIB import token");
}

}  // namespace
}  // namespace corvane::mib::library
