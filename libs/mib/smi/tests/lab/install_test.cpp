// The drop box between two real users: the web role (uid W, in the drop
// box's group G) writes uploads as the web console does, the daemon role
// (uid D, group G) prepares the drop box under umask 022 and claims. Needs
// root for setpriv; numeric ids, no accounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::test_support::RunResult;
using corvane::test_support::shell_quote;

// The ids must differ from one another, since the refusals under test turn on who owns an entry.
// The web and third users also use their uid as primary gid and get group_gid as a supplementary
// group, so both can reach the drop box and a refusal comes from ownership, not from a closed
// directory.
constexpr unsigned daemon_uid = 47101;
constexpr unsigned group_gid = 47102;
constexpr unsigned web_uid = 47103;
constexpr unsigned other_uid = 47104;

const std::string fixture_dir = corvane::test_support::source_dir() + "/libs/mib/smi/tests/fixtures/resolve";
const std::string validator_program = corvane::test_support::binary_dir() + "/mib-validator/corvane-mib-validator";

// Gives a test its own temporary tree: bin with copies of the programs, src with files to upload,
// and daemon with the drop box and the library root. The test process stays root and hands the
// work of each role to a child under that role's uid.
class DropBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to run the two roles under setpriv";
        if (!corvane::test_support::program_installed("setpriv")) GTEST_SKIP() << "SKIPPED: setpriv is not installed";
        auto t = corvane::test_support::TempDir::create("mib-dropbox");
        ASSERT_TRUE(t) << t.error();
        base_.emplace(std::move(*t));
        // The roles are neither owner nor group of this directory, so they need the bits for
        // others to pass through to bin and src.
        fs::permissions(base_->path(), fs::perms(0755));
        // The build tree may lie below a directory only root can enter (a
        // clone under mktemp -d); the roles run copies of the programs.
        const fs::path bin = base_->path() / "bin";
        fs::create_directory(bin);
        fs::permissions(bin, fs::perms(0755));
        probe_ = bin / "mib_daemon_probe";
        fs::copy_file(corvane::test_support::built("libs/mib/smi/mib_daemon_probe"), probe_);
        // The validator may not be built; validator_ then stays empty and the end-to-end test
        // skips itself.
        if (fs::exists(validator_program)) {
            validator_ = bin / "corvane-mib-validator";
            fs::copy_file(validator_program, validator_);
        }
        daemon_dir_ = base_->path() / "daemon";
        fs::create_directory(daemon_dir_);
        // The daemon must own the directory to create the box and the library in it. With 0750 the
        // web role passes through by its group membership, while users outside the group are kept
        // out.
        ASSERT_EQ(::chown(daemon_dir_.c_str(), daemon_uid, group_gid), 0);
        fs::permissions(daemon_dir_, fs::perms(0750));
        box_ = daemon_dir_ / "mib-imports";
        root_ = daemon_dir_ / "mibs";
        // Preparing as the daemon makes the box the daemon's own. The library root is not created
        // here, so tests must allow for its absence until a claim has run.
        auto r = as_daemon({"prepare", box_.string()});
        ASSERT_TRUE(r.exited_zero()) << r.describe() << r.out;
    }

    // A shell line as uid `uid` with group `gid` and supplementary group G.
    static RunResult as_user(unsigned uid, unsigned gid, const std::string& line, const std::string& mask) {
        // The inner timeout stops a hung command after 60 seconds with status 124, before this
        // outer limit of 90 is reached.
        corvane::test_support::RunOptions options;
        options.time_limit = std::chrono::seconds(90);
        // The line is handed to sh as it stands, so callers must quote the paths in it. --groups
        // replaces root's supplementary groups, and the umask is set inside the shell so that the
        // command inherits it.
        auto r = corvane::test_support::run_program(
            {"timeout", "60", "setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid),
             fmt::format("--groups={}", group_gid), "--", "sh", "-c", "umask " + mask + "; " + line},
            options);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // A program that could not be run is recorded as a test failure, and the caller gets an
        // empty result to go on with.
        return r ? *r : RunResult{};
    }

    // exec puts the probe in the shell's place, so the exit status and umask the test sees are the
    // probe's.
    RunResult as_daemon(const std::vector<std::string>& args) {
        std::string line = "exec " + shell_quote(probe_.string());
        for (const auto& a : args) line += " " + shell_quote(a);
        return as_user(daemon_uid, group_gid, line, "022");
    }

    // The claim runs as the daemon in either case; `requester` is just the uid passed on as the
    // expected uploader.
    RunResult claim(const std::string& token, unsigned requester = web_uid) {
        return as_daemon({"claim", box_.string(), token, root_.string(), std::to_string(requester)});
    }

    // Files to upload, readable by every role.
    fs::path source_dir(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        // Use a new name for each set of files: an existing directory is kept with its old files,
        // and upload() copies whatever it finds there.
        const fs::path dir = base_->path() / "src" / name;
        fs::create_directories(dir);
        fs::permissions(base_->path() / "src", fs::perms(0755));
        fs::permissions(dir, fs::perms(0755));
        for (const auto& [file, bytes] : files) {
            // The unnamed stream is destroyed at the end of this statement, so the bytes are
            // written out before the mode is set.
            std::ofstream(dir / file, std::ios::binary) << bytes;
            fs::permissions(dir / file, fs::perms(0644));
        }
        return dir;
    }

    // The upload as the web console leaves it: a 0770 directory of 0640
    // files, all in the drop box's group.
    RunResult upload(unsigned uid, const std::string& token, const fs::path& sources) {
        // Umask 027 turns the sources' 0644 into 0640, but it would also make the directory 0750,
        // hence the chmod. The chgrp is needed because new entries get the user's own primary
        // group; the owner may do it as a member of the target group. The glob passes over names
        // that begin with a dot.
        const std::string dir = shell_quote((box_ / token).string());
        return as_user(uid, uid,
                       fmt::format("mkdir {0} && chmod 0770 {0} && chgrp {1} {0} && "
                                   "for f in {2}/*; do cp \"$f\" {0}/ || exit 1; done && chgrp -R {1} {0}",
                                   dir, group_gid, shell_quote(sources.string())),
                       "027");
    }

    std::vector<std::string> library_entries() const {
        std::vector<std::string> names;
        if (fs::exists(root_))
            for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
        return names;
    }

    // Looks at the entry itself and does not follow a link. The mask keeps the sticky bit, so the
    // drop box reads \"1730\", and \"missing\" can equal no octal mode.
    static std::string mode(const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return "missing";
        return fmt::format("{:o}", st.st_mode & 07777);
    }

    std::optional<corvane::test_support::TempDir> base_;
    fs::path daemon_dir_, box_, root_, probe_, validator_;
};

// In 1730 the group may create and enter but not list, and the sticky bit keeps members from
// removing or renaming each other's entries. Umask 022 alone would cut 0730 down to 0710, so the
// exact mode shows that preparation does not depend on the umask.
TEST_F(DropBox, PreparedUnderUmask022WithExactMode) {
    EXPECT_EQ(mode(box_), "1730");
    struct stat st {};
    ASSERT_EQ(::stat(box_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, daemon_uid);
    // Repaired on the next start.
    fs::permissions(box_, fs::perms(0777));
    ASSERT_TRUE(as_daemon({"prepare", box_.string()}).exited_zero());
    EXPECT_EQ(mode(box_), "1730");
    // The link points at a box that has just been accepted, so the refusal can only come from the
    // path being a link.
    fs::create_directory_symlink(box_, daemon_dir_ / "link");
    auto r = as_daemon({"prepare", (daemon_dir_ / "link").string()});
    EXPECT_EQ(r.out, fmt::format("MIB library I/O error: {} is not a safe import directory\n",
                                 (daemon_dir_ / "link").string()));
}

// Byte order puts \"B.mib\" before \"a.mib\", as B is 0x42 and a is 0x61; an order that ignored
// case would swap them. Both texts are 31 bytes long.
TEST_F(DropBox, ValidUploadIsClaimedInByteOrder) {
    auto src = source_dir("valid",
                          {{"a.mib", "A-MIB DEFINITIONS ::= BEGIN END"}, {"B.mib", "B-MIB DEFINITIONS ::= BEGIN END"}});
    const std::string token = "install-4242-1-0";
    ASSERT_TRUE(upload(web_uid, token, src).exited_zero());
    // The upload is 0640 in the box, while the probe reports 0600 for the claimed copies.
    EXPECT_EQ(mode(box_ / token / "a.mib"), "640");
    auto r = claim(token);
    ASSERT_TRUE(r.exited_zero()) << r.out << r.err;
    EXPECT_EQ(r.out, "B.mib 31 600\na.mib 31 600\n");
    // A successful claim takes the upload out of the box; the next test shows that a refused one
    // stays.
    EXPECT_FALSE(fs::exists(box_ / token));
    // The claimed copy went with the probe.
    EXPECT_TRUE(library_entries().empty());
    EXPECT_EQ(mode(root_), "700");
}

// Runs a table of bad uploads through the same claim and compares the whole output, so a refusal
// for another reason fails as well. After that come tokens that are wrong in themselves.
TEST_F(DropBox, RefusedUploadsLeaveNothingBehind) {
    struct Case {
        const char* what;
        // Returns void because the ASSERT macros leave a function without a value.
        std::function<void(const std::string& token)> make;
        std::string expected;
        unsigned requester = web_uid;
    };
    const std::string io = "MIB library I/O error: ";
    const std::string set = "MIB source set differs from the validated manifest: ";
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 65; ++i) many.emplace_back(fmt::format("M{:02}.mib", i), "x");
    std::vector<std::pair<std::string, std::string>> nine;
    // Eight files of 2,097,152 bytes make 16,777,216; the one byte of the ninth brings the sum to
    // 16,777,217, which must be refused for its total size.
    for (int i = 0; i < 8; ++i) nine.emplace_back(fmt::format("big{}.mib", i), std::string(2'097'152, 'x'));
    nine.emplace_back("small.mib", "x");
    const auto good = std::vector<std::pair<std::string, std::string>>{{"a.mib", "x"}};
    const Case cases[] = {
        {"65 files",
         [&](const std::string& t) { ASSERT_TRUE(upload(web_uid, t, source_dir("many", many)).exited_zero()); },
         set + "import file count is outside bounds"},
        {"a subdirectory",
         [&](const std::string& t) {
             // Starts from a plain upload and adds one odd entry. The name b.mib has an accepted
             // form, so the entry is refused for its type and not its name.
             ASSERT_TRUE(upload(web_uid, t, source_dir("sub", good)).exited_zero());
             ASSERT_TRUE(as_user(web_uid, web_uid,
                                 fmt::format("mkdir {0} && chgrp {1} {0}", shell_quote((box_ / t / "b.mib").string()),
                                             group_gid),
                                 "027")
                             .exited_zero());
         },
         io + "MIB import contains a non-regular file"},
        {"a symbolic link",
         [&](const std::string& t) {
             // The link leads to a regular file beside it and is refused all the same. Error 40 is
             // ELOOP, which Linux gives when a link is opened with O_NOFOLLOW.
             ASSERT_TRUE(upload(web_uid, t, source_dir("link", good)).exited_zero());
             ASSERT_TRUE(as_user(web_uid, web_uid, "ln -s a.mib " + shell_quote((box_ / t / "b.mib").string()), "027")
                             .exited_zero());
         },
         io + "Too many levels of symbolic links (os error 40)"},
        {"a FIFO",
         [&](const std::string& t) {
             // A plain open of a FIFO for reading waits for a writer, and none comes here. A claim
             // that waited would be stopped by the timeout and fail the status check below.
             ASSERT_TRUE(upload(web_uid, t, source_dir("fifo", good)).exited_zero());
             ASSERT_TRUE(as_user(web_uid, web_uid,
                                 fmt::format("mkfifo -m 0660 {0} && chgrp {1} {0}",
                                             shell_quote((box_ / t / "b.mib").string()), group_gid),
                                 "027")
                             .exited_zero());
         },
         io + "MIB import contains a non-regular file"},
        {"a ninth 2 MiB file",
         [&](const std::string& t) { ASSERT_TRUE(upload(web_uid, t, source_dir("nine", nine)).exited_zero()); },
         set + "import exceeds total byte limit"},
        {"an upload of a third uid",
         [&](const std::string& t) { ASSERT_TRUE(upload(other_uid, t, source_dir("other", good)).exited_zero()); },
         io + "MIB import token is not a safe directory"},
        {"a file of a third uid",
         [&](const std::string& t) {
             // The directory belongs to the web user but is writable by the group, so another
             // member can add a file. A claim must therefore look at the owner of the files and
             // not just of the directory.
             ASSERT_TRUE(upload(web_uid, t, source_dir("mixed", good)).exited_zero());
             auto dir = source_dir("third", {{"c.mib", "x"}});
             ASSERT_TRUE(as_user(other_uid, other_uid,
                                 fmt::format("cp {0}/c.mib {1}/ && chgrp {2} {1}/c.mib", shell_quote(dir.string()),
                                             shell_quote((box_ / t).string()), group_gid),
                                 "027")
                             .exited_zero());
         },
         io + "MIB import token is not a safe directory"},
        {"a bad file name",
         [&](const std::string& t) {
             ASSERT_TRUE(upload(web_uid, t, source_dir("badname", {{"a.mib", "x"}, {"b.bak", "x"}})).exited_zero());
         },
         set + "invalid MIB filename \"b.bak\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Refused uploads stay in the box, so each case needs a token of its own:
        // install-case-0000, install-case-0001 and so on.
        const std::string token = fmt::format("install-case-{:04}", n++);
        c.make(token);
        // A failed ASSERT in `make` leaves only the lambda, so the test has to stop here by
        // itself.
        if (HasFatalFailure()) return;
        auto r = claim(token, c.requester);
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_status, 1) << c.what << r.describe();
        EXPECT_EQ(r.out, c.expected + "\n") << c.what;
        // symlink_status asks about the entry itself, without following a link.
        EXPECT_TRUE(fs::exists(fs::symlink_status(box_ / token))) << c.what;
        // The library root may exist after a refusal, but no partial copy may be left in it.
        for (const auto& e : library_entries()) EXPECT_FALSE(e.starts_with(".intake")) << c.what << " left " << e;
    }
    // A token naming a link to a valid upload.
    ASSERT_TRUE(upload(web_uid, "install-real-0001", source_dir("real", good)).exited_zero());
    // The link is made by the rightful uploader and leads to a valid upload, which leaves the link
    // itself as the reason for refusal.
    ASSERT_TRUE(as_user(web_uid, web_uid,
                        fmt::format("ln -s install-real-0001 {}", shell_quote((box_ / "install-link-0001").string())),
                        "027")
                    .exited_zero());
    EXPECT_EQ(claim("install-link-0001").out, io + "MIB import token is not a safe directory\n");
    EXPECT_EQ(claim("install-gone-0001").out, io + "No such file or directory (os error 2)\n");
    // The answer is about the token's form and not a missing file, so the path was not simply
    // looked up.
    EXPECT_EQ(claim("install-../x-0001").out, set + "invalid MIB import token\n");
    // The web user's own upload, claimed for another requester.
    EXPECT_EQ(claim("install-real-0001", other_uid).out, io + "MIB import token is not a safe directory\n");
    // Neither the claim through the link nor the one for the wrong requester may have used up the
    // real upload.
    EXPECT_TRUE(fs::exists(box_ / "install-real-0001" / "a.mib"));
}

// The whole install path: upload, claim, the real validator under its
// limits, the manifest, publication, verified loading and resolution.
TEST_F(DropBox, InstallEndToEnd) {
    if (!fs::exists(validator_program)) GTEST_SKIP() << "SKIPPED: corvane-mib-validator is not built in this tree";
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"EXAMPLE-MIB.mib", "OLD-MIB.my"})
        files.emplace_back(name, corvane::test_support::read_file(fixture_dir + "/" + name).value());
    const std::string token = "install-4242-77-0";
    ASSERT_TRUE(upload(web_uid, token, source_dir("bundle", files)).exited_zero());
    // Passes the copy in bin, which the daemon's uid can reach even if the build tree is closed to
    // it.
    auto r = as_daemon({"install", box_.string(), token, root_.string(), std::to_string(web_uid), validator_.string()});
    ASSERT_TRUE(r.exited_zero()) << r.out << r.err;
    // The library starts out empty, so the bundle must be reported as new and not reused.
    EXPECT_NE(r.out.find(" new\n"), std::string::npos) << r.out;
    // One search string for all three lines also checks that they are adjacent and in selector
    // order. The scalars end in the instance .0; the column in the middle has none.
    EXPECT_NE(r.out.find("oid 1.3.6.1.4.1.99991.1.1.0\noid 1.3.6.1.4.1.99991.1.3.1.3\noid 1.3.6.1.4.1.99992.2.0\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(box_ / token));
    EXPECT_EQ(mode(box_), "1730");
    // Every library entry is the daemon's, 0700 or 0600; no intake or scratch left.
    auto listing = corvane::test_support::run_shell(
        fmt::format("find {} -exec stat -c '%u:%g %a %F %n' {{}} +", shell_quote(root_.string())));
    // The listing is made by the test as root, since the library is closed to other users.
    ASSERT_TRUE(listing && listing->exited_zero());
    std::istringstream lines(listing->out);
    int entries = 0;
    for (std::string line; std::getline(lines, line); ++entries) {
        // stat calls a file without content \"regular empty file\", so an empty entry would fail
        // here too.
        EXPECT_TRUE(line.starts_with(fmt::format("{0}:{1} 700 directory ", daemon_uid, group_gid)) ||
                    line.starts_with(fmt::format("{0}:{1} 600 regular file ", daemon_uid, group_gid)))
            << line;
        EXPECT_EQ(line.find("/."), std::string::npos) << line;
    }
    EXPECT_EQ(entries, 1 + 1 + 1 + 1 + 1 + 2);  // root, sha256, bundle, manifest, sources, two files
}

}  // namespace
