// Scratch directories on the real file system.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace corvane::test_support {
namespace {

namespace fs = std::filesystem;

// The destructor does the removal at the end of the inner block. By then `b` has mode 0 with
// `c/file` still beneath it, so an ordinary user cannot list or enter it until its mode is
// changed. The FIFO adds an entry that is neither file nor directory.
TEST(TempDir, RemovesANestedTreeWithUnlistableParts) {
    fs::path where;
    {
        auto dir = TempDir::create("corvane-support");
        ASSERT_TRUE(dir) << dir.error();
        where = dir->path();
        struct stat st {};
        ASSERT_EQ(::stat(where.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(*dir / "a/b/c");
        ASSERT_TRUE(dir->write("a/b/c/file", "x"));
        ASSERT_TRUE(dir->write("top", "y"));
        ::chmod((*dir / "a/b").c_str(), 0);
        ::mkfifo((*dir / "fifo").c_str(), 0600);
    }
    EXPECT_FALSE(fs::exists(where));
}

// `outside` is declared in the outer scope, so it outlives the directory that holds the links to
// it. Reading the content back, not just testing existence, also catches a target that was
// truncated.
TEST(TempDir, NeverFollowsALinkOutOfItself) {
    auto outside = TempDir::create("corvane-outside");
    ASSERT_TRUE(outside) << outside.error();
    ASSERT_TRUE(outside->write("keep", "kept"));
    {
        auto dir = TempDir::create("corvane-support");
        ASSERT_TRUE(dir) << dir.error();
        fs::create_directory_symlink(outside->path(), *dir / "link");
        fs::create_symlink(*outside / "keep", *dir / "file-link");
    }
    auto kept = read_file(*outside / "keep");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, "kept");
}

TEST(TempDir, MovedFromOwnsNothing) {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    // Taken before the move, since a moved-from path has an unspecified value.
    const fs::path where = dir->path();
    TempDir moved = std::move(*dir);
    // Were the moved-from object still the owner, its destructor would delete the directory here
    // and the next check would fail.
    dir = std::unexpected(std::string("gone"));  // destroys the moved-from object
    EXPECT_TRUE(fs::exists(where));
    EXPECT_TRUE(moved.remove());
    EXPECT_FALSE(fs::exists(where));
}

TEST(ReadFile, NamesTheFileAndTheOsError) {
    auto missing = read_file("/nonexistent/corvane");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "/nonexistent/corvane: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::test_support
