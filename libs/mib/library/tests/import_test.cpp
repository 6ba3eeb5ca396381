/*
 * Checks the way an upload enters the library: the token that names it, the directory that
 * receives it, and the claim that moves its files into a private intake under the library root.
 * The Claim tests share one temporary directory that holds both places; each writes an upload,
 * then claims it. Results are judged by exact message and by what is left on disk.
 */
#include "libs/mib/library/import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace corvane::mib::library {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode, not its target's. The mask 07777 keeps the
// sticky bit, the 1 in "1730".
std::string mode_text(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("{:o}", st.st_mode & 07777);
}

template <class T>
std::string import_outcome(const std::expected<T, ManifestError>& r) {
    return r ? "ok" : r.error().message();
}

TEST(ImportToken, Rule) {
    struct Case {
        std::string token;
        bool valid;
    };
    // After "install-" come 8 to 88 characters, so 7 and 89 fail. The refused characters sit in
    // tails of 8, such as "1234_678", so length cannot be what refuses them.
    const Case cases[] = {
        {"install-" + std::string(8, 'a'), true},
        {"install-" + std::string(7, 'a'), false},
        {"install-" + std::string(88, '9'), true},
        {"install-" + std::string(89, '9'), false},
        {"Install-12345678", false},
        {"install-1234_678", false},
        {"install-1234.678", false},
        {"install-12/45678", false},
        {"install-AZaz09--", true},
        {"preview-12345678", false},
    };
    for (const auto& c : cases) {
        auto r = validate_import_token(c.token);
        EXPECT_EQ(r.has_value(), c.valid) << c.token;
        if (!r) {
            EXPECT_EQ(r.error().message(),
                      "MIB source set differs from the validated manifest: invalid MIB import token");
        }
    }
}

TEST(ImportRoot, CreatedAndRepairedToExactly1730) {
    auto dir = corvane::test_support::TempDir::create("mib-import").value();
    // A umask of 022 would cut a plain mkdir with 1730 down to 1710, so creation has to set the
    // mode explicitly. The umask is process-wide and is put back before the ASSERT, which may
    // return early.
    const mode_t old = ::umask(022);
    auto created = prepare_import_root(dir / "mib-imports");
    ::umask(old);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(mode_text(dir / "mib-imports"), "1730");
    fs::permissions(dir / "mib-imports", fs::perms(0777));
    ASSERT_TRUE(prepare_import_root(dir / "mib-imports"));
    EXPECT_EQ(mode_text(dir / "mib-imports"), "1730");
    std::ofstream(dir / "file") << "x";
    fs::create_directory_symlink(dir / "mib-imports", dir / "link");
    for (const char* name : {"file", "link"}) {
        EXPECT_EQ(import_outcome(prepare_import_root(dir / name)),
                  fmt::format("MIB library I/O error: {} is not a safe import directory", (dir / name).string()));
    }
    EXPECT_EQ(mode_text(dir / "file"), "644");
}

// Claims by the owner of the upload itself (the two-user cases are lab tests).
class Claim : public ::testing::Test {
protected:
    // Only the import directory is made here. The library root is left to the claim, so its
    // absence shows that a refusal came first.
    void SetUp() override {
        auto t = corvane::test_support::TempDir::create("mib-claim");
        ASSERT_TRUE(t);
        dir_.emplace(std::move(*t));
        ASSERT_TRUE(prepare_import_root(box()));
    }
    fs::path box() const { return *dir_ / "mib-imports"; }
    fs::path root() const { return *dir_ / "mibs"; }
    // File names pad the number and contents do not: F05.mib holds "x5". A non-empty extra adds
    // one more entry.
    void upload(const std::string& token, int files, const std::string& extra = "") {
        fs::create_directory(box() / token);
        for (int i = 0; i < files; ++i) std::ofstream(box() / token / fmt::format("F{:02}.mib", i)) << "x" << i;
        if (!extra.empty()) std::ofstream(box() / token / extra) << "hidden";
    }
    std::expected<ClaimedBundle, ManifestError> claim(const std::string& token) {
        return claim_imported_bundle(box(), token, root(), ::getuid());
    }
    std::optional<corvane::test_support::TempDir> dir_;
};

TEST_F(Claim, SixtyFourFilesAreClaimedAndTheIntakeGoesWithTheBundle) {
    upload("install-sixty-four", 64);
    fs::path intake;
    {
        // The inner scope ends the claimed bundle's life, and with it the intake; the path is
        // copied out to be checked afterwards.
        auto c = claim("install-sixty-four");
        ASSERT_TRUE(c) << c.error().message();
        intake = c->intake();
        EXPECT_EQ(intake.parent_path(), root());
        EXPECT_TRUE(intake.filename().string().starts_with(fmt::format(".intake-{}-", ::getpid())));
        EXPECT_EQ(mode_text(intake), "700");
        EXPECT_EQ(c->filenames().size(), 64u);
        EXPECT_EQ(c->filenames().front(), "F00.mib");
        EXPECT_EQ(c->sources().back(), (SourceFile{"F63.mib", "x63"}));
        EXPECT_EQ(mode_text(intake / "F63.mib"), "600");
        EXPECT_FALSE(fs::exists(box() / "install-sixty-four"));
    }
    EXPECT_FALSE(fs::exists(intake));
}

TEST_F(Claim, CountIsCheckedBeforeTheLibraryIsTouched) {
    const std::string refused =
        "MIB source set differs from the validated manifest: import file count is outside bounds";
    upload("install-empty-0000", 0);
    EXPECT_EQ(import_outcome(claim("install-empty-0000")), refused);
    // A hidden entry counts like any other.
    upload("install-hidden-000", 64, ".hidden");
    // 64 visible files and .hidden make 65, one more than the claim accepted above.
    EXPECT_EQ(import_outcome(claim("install-hidden-000")), refused);
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_TRUE(fs::exists(box() / "install-hidden-000" / ".hidden"));
}

TEST_F(Claim, OneBadNameFailsTheWholeClaim) {
    upload("install-badname-00", 3, "zz.bak");
    EXPECT_EQ(import_outcome(claim("install-badname-00")),
              "MIB source set differs from the validated manifest: invalid MIB filename \"zz.bak\"");
    // is_empty throws on a missing path, so the root exists by now but holds no intake. The upload
    // keeps its 3 good files and zz.bak, 4 entries.
    EXPECT_TRUE(fs::is_empty(root()));
    EXPECT_EQ(std::distance(fs::directory_iterator(box() / "install-badname-00"), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace corvane::mib::library
