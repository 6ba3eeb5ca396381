// Publishing files on the real file system.

#include "libs/sys/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/faults.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::sys {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string contents(const fs::path& path) {
    auto text = test_support::read_file(path);
    return text ? *text : "<" + text.error() + ">";
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = TempDir::create("corvane-publish");
        ASSERT_TRUE(made) << made.error();
        dir_.emplace(std::move(*made));
    }
    fs::path at(const char* name) const { return *dir_ / name; }
    std::optional<TempDir> dir_;
};

TEST_F(Publish, ReplacesAFileWithTheModeAskedAndLeavesNothingElse) {
    ASSERT_TRUE(dir_->write("target", "old"));
    ::chmod(at("target").c_str(), 0644);
    struct Case {
        mode_t mode;
        std::string bytes;
    };
    for (const Case& c : {Case{0600, "new"}, Case{0640, ""}, Case{0600, std::string(1 << 20, 'z')}}) {
        PublishOptions options;
        options.mode = c.mode;
        auto published = publish_file(at("target"), c.bytes, options);
        ASSERT_TRUE(published) << published.error().message();
        EXPECT_EQ(published->directory, DirectoryFlush::flushed);
        EXPECT_EQ(contents(at("target")), c.bytes);
        EXPECT_EQ(mode_of(at("target")), static_cast<unsigned>(c.mode));
        EXPECT_EQ(entries(dir_->path()), 1u);
    }
}

TEST_F(Publish, RefusesAnExistingTargetWhenReplacingIsNotAllowed) {
    PublishOptions options;
    options.replace = false;
    auto first = publish_file(at("once"), "first", options);
    ASSERT_TRUE(first) << first.error().message();
    auto second = publish_file(at("once"), "second", options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), PublishError::Kind::rename);
    EXPECT_EQ(second.error().os_error(), EEXIST);
    EXPECT_EQ(second.error().message(), "cannot rename into once: File exists (os error 17)");
    EXPECT_EQ(contents(at("once")), "first");
    EXPECT_EQ(entries(dir_->path()), 1u);
}

TEST_F(Publish, NeverWritesThroughALinkAtTheTemporaryOrTheTarget) {
    ASSERT_TRUE(dir_->write("victim", "keep"));
    fs::create_symlink(at("victim"), at(".planted"));
    PublishOptions options;
    options.temporary_name = ".planted";
    auto refused = publish_file(at("target"), "x", options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PublishError::Kind::create_temporary);
    EXPECT_EQ(refused.error().os_error(), EEXIST);
    EXPECT_EQ(contents(at("victim")), "keep");
    EXPECT_TRUE(fs::is_symlink(at(".planted")));  // not ours to remove
    EXPECT_FALSE(fs::exists(at("target")));

    // A link at the target is replaced as a name: its target stays as it was.
    fs::create_symlink(at("victim"), at("link"));
    auto replaced = publish_file(at("link"), "new");
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_FALSE(fs::is_symlink(at("link")));
    EXPECT_EQ(contents(at("link")), "new");
    EXPECT_EQ(contents(at("victim")), "keep");
}

TEST_F(Publish, AMissingDirectoryNamesTheOsError) {
    auto missing = publish_file(at("no/such/file"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), PublishError::Kind::open_directory);
    EXPECT_EQ(missing.error().message(),
              "cannot open directory " + at("no/such").string() + ": No such file or directory (os error 2)");
}

// Writing into a directory we may write but not read: the file is replaced
// and only the directory flush is reported missing. As root the check runs in
// a child that has become nobody, since root reads any directory.
TEST_F(Publish, UnreadableDirectoryIsReplacedButNotFlushed) {
    const fs::path box = at("box");
    fs::create_directory(box);
    ::chmod(dir_->path().c_str(), 0711);  // nobody passes through to the box
    ASSERT_TRUE(dir_->write("box/config", "old"));
    const auto attempt = [&] {
        if (::chdir(box.c_str()) != 0) return 10;
        auto published = publish_file("config", "new");  // a bare name, as a program run in that directory
        if (!published) return 11;
        if (published->directory != DirectoryFlush::not_opened) return 12;
        if (published->directory_error != EACCES) return 13;
        return 0;
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0) {
            if (::chown(box.c_str(), 65534, 65534) != 0 || ::chown((box / "config").c_str(), 65534, 65534) != 0 ||
                ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(20);
            }
        }
        if (::chmod(box.c_str(), 0300) != 0) ::_exit(21);
        ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(box.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 chdir, 11 failed, 12 flushed or opened, 13 other error, 2x set-up";
    EXPECT_EQ(contents(box / "config"), "new");
    EXPECT_EQ(entries(box), 1u);
}

// Each flush of a publication failed in turn (strace): the file's fails it
// before the rename, and the target stays; the directory's, after the
// rename, is said in the result, apart from a directory that could not be
// opened (above), so that a caller promising durability can fail. A file
// system that cannot flush a directory at all (EINVAL, or EBADF on the
// read-only descriptor a directory opens as) is said apart again: there is
// nothing more to do, as databases that promise durability take it.
TEST_F(Publish, AFailedDirectoryFlushIsSaidApartFromOneNotOpenedOrNotPossible) {
    if (auto why = test_support::fault_injection_unavailable()) GTEST_SKIP() << "SKIPPED: " << *why;
    struct Case {
        std::string inject;
        bool reached;
        std::string out;
        int status;
        std::string target;
    };
    const Case cases[] = {
        {"when=1:error=EIO", true, "cannot flush .publish.tmp: Input/output error (os error 5)\n", 1, "old"},
        // Only a directory is let off.
        {"when=1:error=EINVAL", true, "cannot flush .publish.tmp: Invalid argument (os error 22)\n", 1, "old"},
        {"when=2:error=EIO", true, "directory flush failed: Input/output error (os error 5)\n", 0, "new"},
        {"when=2:error=ENOSPC", true, "directory flush failed: No space left on device (os error 28)\n", 0, "new"},
        {"when=2:error=EINVAL", true, "directory cannot be flushed: Invalid argument (os error 22)\n", 0, "new"},
        {"when=2:error=EBADF", true, "directory cannot be flushed: Bad file descriptor (os error 9)\n", 0, "new"},
        {"when=3:error=EIO", false, "flushed\n", 0, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inject);
        ASSERT_TRUE(dir_->write("target", "old"));
        auto run = test_support::run_with_fault(
            {test_support::built("libs/sys/sys_publish_probe"), dir_->path().string(), "target", "new"},
            "fsync:" + c.inject);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->reached, c.reached);
        EXPECT_EQ(run->result.out, c.out);
        EXPECT_EQ(run->result.exit_status, c.status) << run->result.describe();
        EXPECT_EQ(contents(at("target")), c.target);
        EXPECT_EQ(entries(dir_->path()), 1u);
    }
}

}  // namespace
}  // namespace corvane::sys
