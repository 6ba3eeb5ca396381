/*
 * Checks how the TOML configuration is validated, loaded and atomically replaced, using real files
 * in a scratch directory for each test. Loads are judged by their result or exact error; writes by
 * the contents and mode of the file and by a directory listing that would reveal a leftover
 * temporary. One test forks to give up root, and another runs the built writer program with fsync
 * failures injected. Some tests depend on state shared by the whole process: the umask, the
 * current directory and the counter that numbers temporary files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "libs/collector/provider.hpp"
#include "libs/collector/provider_internal.hpp"
#include "libs/collector/tests/support.hpp"
#include "tests/support/faults.hpp"
#include "tests/support/paths.hpp"

namespace corvane::collector {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// The two texts differ in interface name and interval, so the contents of a file show whether the
// old or the new configuration is in place.
const std::string valid_text = "[[interfaces]]\nname = 'eth0'\n";
const std::string other_text = "network_poll_interval_secs = 60\n[[interfaces]]\nname = 'eth1'\n";

// lstat describes a symbolic link itself, so a link standing where a file is expected does not
// pass for its target. The mask drops the file type: a regular file with st_mode 0100600 gives
// 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A valid document of exactly `size` bytes: the padding is a comment.
std::string padded(std::size_t size) {
    // The head is 30 bytes, so for 49152 the padding is 49152 - 30 - 1 = 49121 characters, the
    // last byte being the line feed. A size below 31 would wrap the unsigned subtraction.
    std::string head = valid_text + "#";
    return head + std::string(size - head.size() - 1, 'x') + "\n";
}

// Directory iteration has no defined order, hence the sort. Names with a leading dot are included,
// which is how a leftover temporary file would show up.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The umask belongs to the whole process, so it is put back on every way out of the scope,
// including an early return from a failed ASSERT. The call that sets the new mask also returns the
// old one.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(ConfigProvider, SizeLimitBeforeReading) {
    auto at_limit = TomlConfigProvider::validate_contents(padded(49152));
    // Streamed operands are evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(at_limit.has_value()) << at_limit.error().message();
    // One byte more is refused before TOML is read, even when it would not parse.
    for (const std::string& text : {padded(49153), std::string(49153, '[')}) {
        auto r = TomlConfigProvider::validate_contents(text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "collector configuration error: collector configuration exceeds the 49152-byte limit");
    }

    ScratchDir dir;
    TomlConfigProvider provider(dir.path() / "collector.toml");
    write_file(provider.path(), padded(49152));
    EXPECT_TRUE(provider.load().has_value());
    write_file(provider.path(), padded(49153));
    // text() is the bare message; message() puts the category, such as "collector configuration
    // error: ", in front of it, as the check above shows.
    EXPECT_EQ(provider.load().error().text(), "collector configuration exceeds the 49152-byte limit");
}

// Only a regular file is read: an endless device or a directory is named for
// what it is (a FIFO, which could block, is tested on the whole program).
TEST(ConfigProvider, OnlyARegularFileIsRead) {
    ScratchDir dir;
    fs::create_directory(dir.path() / "sub");
    write_file(dir.path() / "real.toml", valid_text);
    fs::create_symlink(dir.path() / "real.toml", dir.path() / "link.toml");
    const std::string sub = (dir.path() / "sub").string();
    struct Case {
        std::string path;
        std::string error;  // empty: loads
    };
    const Case cases[] = {
        {"/dev/zero", "collector I/O error: /dev/zero is a character device, not a regular file"},
        {sub, "collector I/O error: " + sub + " is a directory, not a regular file"},
        {(dir.path() / "link.toml").string(), ""},  // a link to a regular file is followed
    };
    for (const Case& c : cases) {
        auto r = TomlConfigProvider(c.path).load();
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(ConfigProvider, ReadFailuresAreIoErrors) {
    ScratchDir dir;
    auto missing = TomlConfigProvider(dir.path() / "absent.toml").load();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), CollectorError::Kind::io);
    EXPECT_EQ(missing.error().message(), "collector I/O error: No such file or directory (os error 2)");

    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a line feed follows, so the file is
    // not valid UTF-8. That counts as an I/O error rather than a configuration error, even though
    // the byte stands inside a TOML comment.
    write_file(dir.path() / "latin1.toml", valid_text + "# caf\xe9\n");
    auto latin1 = TomlConfigProvider(dir.path() / "latin1.toml").load();
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().kind(), CollectorError::Kind::io);

    // An empty file is read without error and fails only in validation, for want of interfaces.
    write_file(dir.path() / "empty.toml", "");
    auto empty = TomlConfigProvider(dir.path() / "empty.toml").load();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "collector configuration error: missing field `interfaces`");

    // A name made only of a blank counts as empty.
    write_file(dir.path() / "invalid.toml", "[[interfaces]]\nname = ' '\n");
    EXPECT_EQ(TomlConfigProvider(dir.path() / "invalid.toml").load().error().message(),
              "collector configuration error: collector interface names must not be empty");
}

TEST(ConfigProvider, WriteReplacesAnExisting0644FileWith0600) {
    ScratchDir dir;
    TomlConfigProvider provider(dir.path() / "collector.toml");
    write_file(provider.path(), valid_text);
    ::chmod(provider.path().c_str(), 0644);
    auto written = provider.write_atomic(other_text);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(read_file(provider.path()), other_text);
    // The 0644 of the replaced file is not carried over; the result has the mode given to the new
    // one.
    EXPECT_EQ(mode_of(provider.path()), 0600u);
    EXPECT_EQ(written->network_poll_interval_secs, 60u);
    auto loaded = provider.load();
    ASSERT_TRUE(loaded.has_value());
    // The configuration returned by the write equals what a fresh load of the file gives.
    EXPECT_EQ(*loaded, *written);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"collector.toml"});
}

TEST(ConfigProvider, InvalidTextTouchesNothing) {
    ScratchDir dir;
    TomlConfigProvider provider(dir.path() / "collector.toml");
    write_file(provider.path(), valid_text);
    // The interval goes in front because a key after [[interfaces]] would belong to that table.
    // The text is thus well-formed TOML that fails on a value.
    auto r = provider.write_atomic("network_poll_interval_secs = 0\n" + valid_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "network_poll_interval_secs must be greater than zero in recurring mode");
    EXPECT_EQ(read_file(provider.path()), valid_text);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"collector.toml"});
    // Nor is a missing parent created for a text that does not validate.
    EXPECT_FALSE(TomlConfigProvider(dir.path() / "new/collector.toml").write_atomic("").has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(ConfigProvider, SymbolicLinkRefusedAndTargetUntouched) {
    ScratchDir dir;
    auto target = dir.path() / "real.toml";
    auto link = dir.path() / "collector.toml";
    write_file(target, valid_text);
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, link);
    // Writing refuses a link as the last component of the path, whereas loading follows one.
    // Replacing by rename would put a regular file where the link was and leave its target with
    // the old text.
    auto r = TomlConfigProvider(link).write_atomic(other_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "collector configuration error: refusing to replace symbolic-link configuration " + link.string());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(read_file(target), valid_text);
    EXPECT_EQ(mode_of(target), 0644u);
    // A dangling link is refused all the same, and nothing appears at its target.
    auto dangling = dir.path() / "dangling.toml";
    fs::create_symlink(dir.path() / "nowhere.toml", dangling);
    EXPECT_FALSE(TomlConfigProvider(dangling).write_atomic(other_text).has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere.toml"));
}

// Only the last component must not be a link. One among the parents is followed, so the file ends
// up in the real directory.
TEST(ConfigProvider, ParentReachedThroughALinkIsWritten) {
    ScratchDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
    ASSERT_TRUE(TomlConfigProvider(dir.path() / "via/collector.toml").write_atomic(valid_text).has_value());
    EXPECT_EQ(read_file(dir.path() / "real/collector.toml"), valid_text);
}

TEST(ConfigProvider, MissingParentsCreated0750) {
    // With 022 a plain 0777 directory would come out as 0755, so finding 0750 shows that this mode
    // was asked for. The mask takes nothing from 0750 itself, while an inherited 077 could turn it
    // into 0700.
    UmaskGuard umask(022);
    ScratchDir dir;
    TomlConfigProvider provider(dir.path() / "etc/corvane/collector.toml");
    ASSERT_TRUE(provider.write_atomic(valid_text).has_value());
    EXPECT_EQ(mode_of(dir.path() / "etc"), 0750u);
    EXPECT_EQ(mode_of(dir.path() / "etc/corvane"), 0750u);
    EXPECT_EQ(mode_of(provider.path()), 0600u);
    EXPECT_EQ(read_file(provider.path()), valid_text);
}

TEST(ConfigProvider, PathWithoutFileName) {
    ScratchDir dir;
    auto r = TomlConfigProvider(dir.path() / "made/..").write_atomic(valid_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "collector configuration error: configuration path has no file name");
    // The directory exists afterwards though nothing here made it: missing parents are created
    // before the file name is checked. Text that does not validate is turned away earlier still,
    // before any directory is made.
    EXPECT_TRUE(fs::is_directory(dir.path() / "made"));
}

TEST(ConfigProvider, StaleTemporaryFailsTheWriteAndIsRemoved) {
    ScratchDir dir;
    TomlConfigProvider provider(dir.path() / "collector.toml");
    write_file(provider.path(), valid_text);
    // Looks at the number the next write will use without taking it, which lets the test occupy
    // that exact temporary name, built from the file name, the process id and the number.
    std::uint64_t n = internal::next_temp_file_number();
    auto stale = dir.path() / fmt::format(".collector.toml.tmp-{}-{}", ::getpid(), n);
    write_file(stale, "stale");
    auto r = provider.write_atomic(other_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "collector I/O error: File exists (os error 17)");
    // The colliding file is removed even though this write did not create it, so the leftover does
    // not outlast the failure.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(read_file(provider.path()), valid_text);
    // The next write takes the next number.
    auto next = dir.path() / fmt::format(".collector.toml.tmp-{}-{}", ::getpid(), n + 1);
    write_file(next, "stale");
    EXPECT_FALSE(provider.write_atomic(other_text).has_value());
    EXPECT_FALSE(fs::exists(next));
    EXPECT_TRUE(provider.write_atomic(other_text).has_value());
    // Three writes took n, n + 1 and n + 2. The two that failed used up their numbers too, so a
    // retry does not meet the same name again.
    EXPECT_EQ(internal::next_temp_file_number(), n + 3);
    EXPECT_EQ(read_file(provider.path()), other_text);
}

TEST(ConfigProvider, BareFileNameInTheCurrentDirectory) {
    ScratchDir dir;
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto r = TomlConfigProvider("collector.toml").write_atomic(valid_text);
    // Restored before the first assertion, because a failed ASSERT returns at once and would leave
    // the following tests in the scratch directory.
    fs::current_path(cwd);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(read_file(dir.path() / "collector.toml"), valid_text);
    EXPECT_EQ(mode_of(dir.path() / "collector.toml"), 0600u);
}

// A directory we may write but not read: the file is replaced, and the
// directory flush it cannot do is no failure. As root this runs in a child
// that has become nobody, since root reads any directory.
TEST(ConfigProvider, WriteIntoAnUnreadableDirectorySucceeds) {
    ScratchDir dir;
    const fs::path box = dir.path() / "box";
    fs::create_directory(box);
    write_file(box / "collector.toml", valid_text);
    ::chmod(dir.path().c_str(), 0711);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Assertions made in the child would be recorded only in its own copy of the test state, so it
    // reports through exit codes. _exit also skips the exit handlers and the stdio buffers copied
    // from the parent.
    if (pid == 0) {
        // Order matters: ownership is changed while still root, and the group before the user,
        // since after setuid the process may no longer change its group. Without root the whole
        // step is skipped.
        if (::geteuid() == 0 &&
            (::chown(box.c_str(), 65534, 65534) != 0 || ::chown((box / "collector.toml").c_str(), 65534, 65534) != 0 ||
             ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(20);
        }
        // Mode 0300 allows creating and renaming entries but not opening the directory for
        // reading. Reaching it by absolute path needs search permission on the scratch directory
        // as well, hence its 0711 above.
        if (::chmod(box.c_str(), 0300) != 0 || ::chdir(box.c_str()) != 0) ::_exit(21);
        // One spelling has no parent part and the other has "." as its parent; both mean the
        // current directory. The second round replaces the file that the first one wrote.
        for (const char* path : {"collector.toml", "./collector.toml"}) {
            if (!TomlConfigProvider(path).write_atomic(other_text).has_value()) ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(box.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: write_atomic failed; 2x: set-up";
    // Looking into the directory again relies on the parent having set it back to 0700, as the
    // child leaves it at 0300.
    EXPECT_EQ(read_file(box / "collector.toml"), other_text);
    EXPECT_EQ(entries(box), std::vector<std::string>{"collector.toml"});
}

// Each flush of a write failed in turn (strace). The file's fails the write
// before the rename; the directory's, after it, fails it too, unlike a
// directory that cannot be opened (above): the file is in place, but the
// rename may not survive a crash, and the caller is told. A file system that
// cannot flush a directory at all (EINVAL, or EBADF on a read-only
// descriptor) fails no write: nothing more could be done.
TEST(ConfigProvider, AFailedFlushFailsTheWrite) {
    if (auto why = corvane::test_support::fault_injection_unavailable()) GTEST_SKIP() << "SKIPPED: " << *why;
    ScratchDir dir;
    const fs::path path = dir.path() / "collector.toml";
    // Here inject is the end of a strace fault expression: when=1 strikes the file's fsync, when=2
    // the directory's, and when=3 waits for a third call that never comes, so reached is false.
    // The member file holds the contents expected afterwards.
    struct Case {
        std::string inject;
        bool reached;
        std::string out;
        std::string file;
    };
    // EINVAL appears at both positions on purpose: it fails the write when it hits the file and is
    // tolerated when it hits the directory.
    const Case cases[] = {
        {"when=1:error=EIO", true, "collector I/O error: Input/output error (os error 5)\n", valid_text},
        {"when=1:error=EINVAL", true, "collector I/O error: Invalid argument (os error 22)\n", valid_text},
        {"when=2:error=EIO", true,
         "collector I/O error: " + path.string() +
             " was replaced, but its directory could not be flushed: Input/output error (os error 5)\n",
         other_text},
        {"when=2:error=EINVAL", true, "written\n", other_text},
        {"when=2:error=EBADF", true, "written\n", other_text},
        {"when=3:error=EIO", false, "written\n", other_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inject);
        // Each case starts from the old text again, since the one before may have left the new
        // text in place.
        write_file(path, valid_text);
        auto run = corvane::test_support::run_with_fault(
            {corvane::test_support::built("libs/collector/collector_config_writer"), path.string(), other_text},
            "fsync:" + c.inject);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->reached, c.reached);
        EXPECT_EQ(run->result.out, c.out);
        EXPECT_EQ(run->result.exit_status, c.out == "written\n" ? 0 : 1) << run->result.describe();
        EXPECT_EQ(read_file(path), c.file);
        // No temporary file remains in either outcome, whether the write failed before the rename
        // or after it.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"collector.toml"});
    }
}

TEST(ConfigProvider, RenderedConfigurationValidatesEqual) {
    auto config = TomlConfigProvider::validate_contents(test_support::fixture("known_device.toml"));
    ASSERT_TRUE(config.has_value());
    // Both profile flags and a notification are set by hand, so the round trip through to_toml
    // covers them whatever the fixture contains.
    config->interfaces[0].managed_profile = true;
    config->interfaces[0].lldp_profile = true;
    config->notifications.telegram = TelegramNotificationConfig{"1:a", "c", EventSeverity::critical};
    auto text = config->to_toml();
    ASSERT_TRUE(text.has_value());
    auto again = TomlConfigProvider::validate_contents(*text);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *config);

    ScratchDir dir;
    TomlConfigProvider provider(dir.path() / "collector.toml");
    auto written = provider.write_atomic(*text);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*provider.load(), *written);
}

}  // namespace
}  // namespace corvane::collector
