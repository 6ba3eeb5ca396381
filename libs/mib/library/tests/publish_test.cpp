/*
 * Checks that a bundle is published into a directory named by its digest either whole or not at
 * all, and that loading refuses a bundle altered afterwards. Most tests publish the same sample
 * bundle into a fresh root, disturb the files, the arguments or the system calls, and then load
 * the result. Some publish in this process; those that need races or injected failures run a
 * separate publisher program and judge it by its output and exit status. Names under "sha256" that
 * begin with a dot are unfinished work, and any other name must load as a complete bundle.
 */
#include "libs/mib/library/publish.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <set>

#include "libs/mib/library/tests/sample_bundle.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::mib::library {
namespace {

namespace fs = std::filesystem;
using corvane::test_support::TempDir;

// Throws rather than asserting, because gtest's ASSERT macros cannot be used in a function that
// returns a value. The caller must keep the result alive for as long as it uses paths below it.
TempDir publish_scratch() {
    auto t = TempDir::create("mib-publish");
    if (!t) throw std::runtime_error(t.error());
    return std::move(*t);
}

template <class T>
std::string publish_outcome(const std::expected<T, ManifestError>& r) {
    return r ? "ok" : r.error().message();
}

// One digest serves the whole program: the acquisition time passed to sample_manifest() plays no
// part in it, which is what lets a second publication find the first.
const std::string& digest() {
    static const std::string d = test_support::sample_manifest().bundle_sha256;
    return d;
}

// "path mode" for everything under `root`, as stat(1) shows it, sorted.
std::string listing(const fs::path& root) {
    // Changing into root first keeps the names relative, so listings do not depend on where the
    // root lies. LC_ALL=C makes the order bytewise and independent of the user's locale.
    auto r = corvane::test_support::run_shell(
        fmt::format("cd {} && find . -mindepth 1 -exec stat -c '%n %a' {{}} + | LC_ALL=C sort",
                    corvane::test_support::shell_quote(root.string())));
    EXPECT_TRUE(r && r->exited_zero());
    return r ? r->out : "";
}

std::expected<Publication, ManifestError> publish_sample(const fs::path& root, std::uint64_t at = 1'700'000'000'000) {
    return publish_validated_bundle(root, test_support::sample_sources(), test_support::sample_manifest(at));
}

TEST(Publish, NewBundleLayoutAndModes) {
    auto dir = publish_scratch();
    const fs::path root = dir / "mibs";
    auto p = publish_sample(root);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->newly_installed);
    EXPECT_EQ(p->path, root / "sha256" / digest());
    EXPECT_EQ(p->manifest, test_support::sample_manifest());
    std::string expected = "./sha256 700\n";
    expected += fmt::format("./sha256/{0} 700\n./sha256/{0}/manifest.json 600\n./sha256/{0}/sources 700\n", digest());
    // Eleven sources, 0000 to 0010. The lines are built in the order of the bytewise sort, and the
    // comparison is exact, so an extra file or a wider mode fails the test.
    for (int i = 0; i <= 10; ++i) expected += fmt::format("./sha256/{}/sources/{:04} 600\n", digest(), i);
    EXPECT_EQ(listing(root), expected);
    EXPECT_EQ(corvane::test_support::read_file(p->path / "manifest.json").value(),
              test_support::sample_manifest().to_json().value());
    // Stored by ordinal in name order: 0000 is MOD-A, 0010 is MOD-K.
    EXPECT_TRUE(corvane::test_support::read_file(p->path / "sources" / "0010").value().starts_with("MOD-K-MIB"));

    auto loaded = load_verified_sources(root, digest());
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The loader returns sources in name order, whatever order they were published in, so the
    // expected list has to be sorted too.
    auto expected_files = test_support::sample_sources();
    sort_by_filename(expected_files);
    EXPECT_EQ(loaded->second, expected_files);
}

TEST(Publish, SameContentIsReusedUnchanged) {
    auto dir = publish_scratch();
    const fs::path root = dir / "mibs";
    ASSERT_TRUE(publish_sample(root, 1));
    const std::string before = listing(root);
    struct stat first {};
    ASSERT_EQ(::stat((root / "sha256" / digest() / "manifest.json").c_str(), &first), 0);
    // Only the acquisition time differs, so the digest is the same and the bundle already in place
    // is the answer.
    auto again = publish_sample(root, 2);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->newly_installed);
    EXPECT_EQ(again->manifest.provenance.acquired_at_ms, 1u);  // the stored manifest
    EXPECT_EQ(listing(root), before);
    struct stat second {};
    ASSERT_EQ(::stat((root / "sha256" / digest() / "manifest.json").c_str(), &second), 0);
    // An equal inode shows that the manifest was not replaced by a new file, and an equal
    // nanosecond part of the time that it was not rewritten in place.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
}

TEST(Publish, SourcesAgainstTheManifest) {
    auto dir = publish_scratch();
    struct Case {
        const char* what;
        std::function<void(std::vector<SourceFile>&, InstalledManifest&)> change;
        std::string expected;
    };
    const std::string prefix = "MIB source set differs from the validated manifest: ";
    // The first three cases change the sources: order does not matter, but a byte or a file less
    // changes the digest or the count. The last three leave the sources alone and alter one
    // manifest entry, so the bundle check passes and the check of each file has to find the
    // difference.
    const Case cases[] = {
        {"any order", [](auto& s, auto&) { std::ranges::reverse(s); }, "ok"},
        {"a changed byte", [](auto& s, auto&) { s[3].bytes[0] ^= 1; }, prefix + "bundle digest or file count changed"},
        {"a file less", [](auto& s, auto&) { s.pop_back(); }, prefix + "bundle digest or file count changed"},
        {"an entry's size", [](auto&, auto& m) { m.files[2].bytes += 1; },
         prefix + "source \"MOD-C-MIB.mib\" changed after validation"},
        {"an entry's ordinal", [](auto&, auto& m) { m.files[0].ordinal = 1; },
         prefix + "source \"MOD-A-MIB.mib\" changed after validation"},
        {"an entry's digest", [](auto&, auto& m) { m.files[10].sha256[0] = 'x'; },
         prefix + "source \"MOD-K-MIB.mib\" changed after validation"},
    };
    for (const auto& c : cases) {
        auto sources = test_support::sample_sources();
        auto manifest = test_support::sample_manifest();
        c.change(sources, manifest);
        // The case's index makes the directory name unique. It is worked out from addresses, so
        // the loop has to bind c by reference; a copy would not lie in the array.
        const fs::path root = dir / fmt::format("root-{}", &c - cases);
        EXPECT_EQ(publish_outcome(publish_validated_bundle(root, sources, manifest)), c.expected) << c.what;
        if (c.expected != "ok") {
            // Refused before anything was written.
            EXPECT_FALSE(fs::exists(root)) << c.what;
        }
    }
    // Digest, size, ordinal and file hash all agree here, which leaves the file name as the only
    // ground for refusal. Matching hashes do not excuse a name that breaks the rule.
    std::vector<SourceFile> bad = {{"x.bak", "x"}};
    InstalledManifest m;
    m.bundle_sha256 = bundle_digest(bad);
    m.files.push_back({0, "x.bak", 1, hex_digest("x"), {}});
    auto refused = validate_publication_sources(bad, m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), prefix + "invalid MIB filename \"x.bak\"");
}

TEST(Load, DamagedBundlesAreRefused) {
    auto dir = publish_scratch();
    const fs::path pristine = dir / "pristine";
    ASSERT_TRUE(publish_sample(pristine));
    // The expectation is a function because some messages contain the path of the damaged copy,
    // which is known only inside the loop. Wrong modes name the path, while wrong content or a
    // wrong set of files gives the common conflict text.
    struct Case {
        const char* what;
        std::function<void(const fs::path& bundle)> damage;
        std::function<std::string(const fs::path& bundle)> expected;
    };
    const std::string conflict = "installed MIB bundle conflicts with immutable digest " + digest();
    const Case cases[] = {
        {"source 0003 at 0644", [](const fs::path& b) { fs::permissions(b / "sources" / "0003", fs::perms(0644)); },
         [](const fs::path& b) {
             return fmt::format("MIB library I/O error: {} is not an owner-only regular file",
                                (b / "sources" / "0003").string());
         }},
        {"an extra 0064",
         [](const fs::path& b) {
             std::ofstream(b / "sources" / "0064") << "x";
             // A new file takes its mode from the umask. It is set to 0600 so that the loader's
             // mode check passes and the extra file itself is what gets refused. The rewritten
             // manifests below need the same step.
             fs::permissions(b / "sources" / "0064", fs::perms(0600));
         },
         [&](const fs::path&) { return conflict; }},
        {"a changed byte",
         [](const fs::path& b) {
             // Opening for both reading and writing keeps the file, its mode and its length. Only
             // the byte at offset 5 changes, so the content alone gives the damage away.
             std::fstream f(b / "sources" / "0007", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(5);
             f.put('#');
         },
         [&](const fs::path&) { return conflict; }},
        {"a missing source", [](const fs::path& b) { fs::remove(b / "sources" / "0004"); },
         [&](const fs::path&) { return conflict; }},
        {"sources at 0750", [](const fs::path& b) { fs::permissions(b / "sources", fs::perms(0750)); },
         [](const fs::path& b) {
             return fmt::format("MIB library I/O error: {} is not an owner-only directory", (b / "sources").string());
         }},
        {"a manifest of another digest",
         [](const fs::path& b) {
             auto m = test_support::sample_manifest();
             // A well-formed digest, but not the one that names the directory; the two have to
             // agree.
             m.bundle_sha256 = std::string(64, 'a');
             fs::remove(b / "manifest.json");
             std::ofstream(b / "manifest.json") << m.to_json().value();
             fs::permissions(b / "manifest.json", fs::perms(0600));
         },
         [&](const fs::path&) { return conflict; }},
        {"another provenance in the manifest",
         [](const fs::path& b) {
             fs::remove(b / "manifest.json");
             // The acquisition time is not covered by the digest, so a manifest that differs only
             // there still loads.
             std::ofstream(b / "manifest.json") << test_support::sample_manifest(5).to_json().value();
             fs::permissions(b / "manifest.json", fs::perms(0600));
         },
         [&](const fs::path&) { return "ok"; }},
        {"an unreadable manifest",
         [](const fs::path& b) {
             fs::remove(b / "manifest.json");
             std::ofstream(b / "manifest.json") << "5";
             fs::permissions(b / "manifest.json", fs::perms(0600));
         },
         [&](const fs::path&) {
             return std::string(
                 "MIB manifest serialization failed: invalid type: integer `5`, expected struct "
                 "InstalledManifest at line 1 column 1");
         }},
    };
    for (const auto& c : cases) {
        const fs::path root = dir / fmt::format("r{}", &c - cases);
        // Each case damages a copy of its own. The copy has to keep the 0700 and 0600 modes, or
        // each case would fail on permissions instead of on its damage.
        fs::copy(pristine, root, fs::copy_options::recursive);
        const fs::path bundle = root / "sha256" / digest();
        c.damage(bundle);
        EXPECT_EQ(publish_outcome(load_verified_bundle(root, digest())), c.expected(bundle)) << c.what;
        EXPECT_EQ(publish_outcome(load_verified_sources(root, digest())), c.expected(bundle)) << c.what;
    }
    const std::string bad_digest =
        "MIB source set differs from the validated manifest: bundle digest must be 64 lowercase hexadecimal characters";
    // The three bad digests are one with an upper-case letter, one of 63 characters, and one of
    // the right length that holds "../". The root given does not exist, so getting this message
    // rather than "No such file" shows that the digest is checked before the file system is
    // touched.
    std::string upper = digest();
    upper[0] = 'A';
    for (const auto& d : {upper, digest().substr(1), std::string("../") + digest().substr(3)})
        EXPECT_EQ(publish_outcome(load_verified_bundle(dir / "nowhere", d)), bad_digest) << d;
    // Well formed but not installed, so this one passes the digest check and reaches the file
    // system.
    EXPECT_EQ(publish_outcome(load_verified_bundle(pristine, std::string(64, '0'))),
              "MIB library I/O error: No such file or directory (os error 2)");
}

TEST(Publish, OccupiedDigestNameIsLeftAlone) {
    auto dir = publish_scratch();
    // The digest's name is taken once by a regular file and once by a link to an empty directory.
    // Publication must fail, leave the entry in place and, for the link, write nothing through it
    // into the target.
    for (const bool link : {false, true}) {
        const fs::path root = dir / (link ? "link" : "file");
        fs::create_directories(root / "sha256");
        const fs::path entry = root / "sha256" / digest();
        if (link) {
            fs::create_directory(dir / "elsewhere");
            fs::create_symlink(dir / "elsewhere", entry);
        } else {
            std::ofstream(entry) << "occupied";
        }
        auto p = publish_sample(root);
        EXPECT_FALSE(p);
        EXPECT_EQ(link ? fs::is_symlink(entry) : fs::is_regular_file(fs::symlink_status(entry)), true);
        if (link) {
            EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        }
        // The entry must be the only name left, so the failed publication has also removed its
        // scratch directory.
        for (const auto& e : fs::directory_iterator(root / "sha256")) EXPECT_EQ(e.path(), entry);
    }
}

// The visible state of a library after anything happened to a publication:
// every name under "sha256" that is not hidden is a complete bundle.
void expect_no_visible_partial_bundle(const fs::path& root, const std::string& context) {
    // No "sha256" directory is a valid state too: the publisher may have stopped before making it.
    if (!fs::exists(root / "sha256")) return;
    for (const auto& e : fs::directory_iterator(root / "sha256")) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".")) continue;
        EXPECT_EQ(publish_outcome(load_verified_bundle(root, name)), "ok") << context;
    }
}

// Counts the hidden names, that is, the scratch directories left by publications that did not
// finish. A missing "sha256" counts as 0.
std::size_t pending_count(const fs::path& root) {
    std::size_t n = 0;
    if (fs::exists(root / "sha256"))
        for (const auto& e : fs::directory_iterator(root / "sha256"))
            n += e.path().filename().string().starts_with(".");
    return n;
}

TEST(Publish, RacingProcessesInstallOnce) {
    auto dir = publish_scratch();
    for (int round = 0; round < 4; ++round) {
        // Each round needs a new root, since in an old one all three processes would find the
        // bundle already there.
        const fs::path root = dir / fmt::format("r{}", round);
        const std::string p =
            corvane::test_support::shell_quote(corvane::test_support::built("libs/mib/library/mib_library_publisher"));
        const std::string r = corvane::test_support::shell_quote(root.string());
        // A shell's wait without operands returns 0 whatever its jobs returned, so a publisher
        // that failed shows only in the counts below: one "new" and two "reused". Their order is
        // left open, hence the multiset.
        auto run = corvane::test_support::run_shell(fmt::format("{0} {1} 1 & {0} {1} 2 & {0} {1} 3 & wait", p, r));
        ASSERT_TRUE(run && run->exited_zero());
        std::multiset<std::string> answers;
        std::istringstream lines(run->out);
        for (std::string line; std::getline(lines, line);) answers.insert(line);
        EXPECT_EQ(answers.count("new"), 1u) << run->out;
        EXPECT_EQ(answers.count("reused"), 2u) << run->out;
        EXPECT_EQ(pending_count(root), 0u);
        expect_no_visible_partial_bundle(root, run->out);
    }
}

// Runs the publisher under strace with one injection; false once the
// injection point lies past the run's last such call.
struct Injected {
    corvane::test_support::RunResult result;
    bool reached = false;
};

Injected publish_under_strace(const fs::path& root, const std::string& inject) {
    corvane::test_support::RunOptions options;
    // The leak checker of a sanitizer build cannot run under ptrace.
    options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    // strace's own record of the injected call (only that call traced).
    const auto trace = fs::path(root.string() + ".strace");
    // The text before the first colon is the system call: "fsync:error=EIO:when=2" is traced as
    // fsync. Writing the trace to a file keeps strace's lines out of the output that callers
    // compare.
    auto r = corvane::test_support::run_program(
        {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=" + inject.substr(0, inject.find(':')), "-e",
         "inject=" + inject, corvane::test_support::built("libs/mib/library/mib_library_publisher"), root.string()},
        options);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    Injected out;
    if (!r) return out;
    out.result = *r;
    std::ifstream in(trace);
    const std::string traced((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two signs are needed. An injected error is marked in the trace; for an injected kill, strace
    // ends by the signal that ended its tracee, and that shows in the result.
    out.reached = out.result.signal == SIGKILL || traced.find("(INJECTED)") != std::string::npos;
    return out;
}

// Kills the publisher at each call of each step's system call, then fails each
// call with EIO: never a visible partial bundle, and a later publication
// succeeds. Each action on each call is a case of its own (they share
// nothing), its calls taken in turn until strace finds no such call to
// inject into: a failure the publisher (or the loader, for openat) gets
// past does not end the case, as a run that succeeded once did, which
// left EIO in every fsync after the second untried.
struct KillPoint {
    std::string action;  // strace's fault: signal=KILL or error=EIO
    std::string call;
};

class KillPoints : public testing::TestWithParam<KillPoint> {};

TEST_P(KillPoints, InjectedAtEachCall) {
    if (!corvane::test_support::program_installed("strace")) GTEST_SKIP() << "SKIPPED: strace is not installed";
    // Having strace installed is not enough, as a container may forbid ptrace. Tracing a trivial
    // program finds that out and skips the test instead of failing it.
    auto probe = corvane::test_support::run_program({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: strace cannot trace here (no ptrace permission)";
    auto dir = publish_scratch();
    const auto& [action, call] = GetParam();
    int cases = 0;
    int injected = 0;
    // Every call number gets a fresh root, so each run makes the whole sequence from the start.
    // The loop normally ends through the break at the bottom; 60 only bounds it.
    for (int when = 1; when <= 60; ++when) {
        const fs::path root = dir / fmt::format("{}-{}-{}", action.substr(0, 3), call, when);
        auto run = publish_under_strace(root, fmt::format("{}:{}:when={}", call, action, when));
        const std::string context = fmt::format("{} {} at call {}: {}", call, action, when, run.result.out);
        expect_no_visible_partial_bundle(root, context);
        // Exit status 1 is a failure the publisher reported itself. A killed run has no exit
        // status of its own and gets no chance to clean up, so the checks on leftovers do not
        // apply to it.
        const bool failed = run.result.exit_status == 1;
        // A flush that failed fails the publication, a directory's as much as
        // a file's: a later flush need not report it again.
        if (action == "error=EIO" && call == "fsync" && run.reached) {
            EXPECT_TRUE(failed) << context;
        }
        if (failed) {
            // A failed publication removes its scratch directory, and leaves
            // no bundle that a later one would reuse as installed.
            EXPECT_EQ(pending_count(root), 0u) << context;
            EXPECT_FALSE(fs::exists(root / "sha256" / digest())) << context;
        }
        ++cases;
        if (run.reached) ++injected;
        // This has to come after the checks on the failed run, because it installs the bundle
        // whose absence they look for. Whether it installs or reuses is left open: the kill may
        // have come after the rename.
        auto again = publish_sample(root);
        EXPECT_TRUE(again) << context << (again ? "" : again.error().message());
        EXPECT_EQ(publish_outcome(load_verified_bundle(root, digest())), "ok") << context;
        if (!run.reached) break;  // past the last call
    }
    // The fault met the publisher: every step makes this call.
    EXPECT_GT(injected, 0) << cases << " cases";
    // Records in the log how far the injection reached, as a count that shrinks would not fail the
    // test.
    std::printf("[ cases    ] %s %s: %d, %d injected\n", action.c_str(), call.c_str(), cases, injected);
}

// Two faults on five system calls make ten independent cases.
std::vector<KillPoint> kill_points() {
    std::vector<KillPoint> points;
    for (const std::string action : {"signal=KILL", "error=EIO"})
        for (const std::string call : {"mkdir", "openat", "write", "fsync", "renameat2"})
            points.push_back({action, call});
    return points;
}

INSTANTIATE_TEST_SUITE_P(Publish, KillPoints, testing::ValuesIn(kill_points()),
                         [](const testing::TestParamInfo<KillPoint>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // part up to '=' is dropped: "signal=KILL" on mkdir becomes
                             // KILL_mkdir.
                             return info.param.action.substr(info.param.action.find('=') + 1) + "_" + info.param.call;
                         });

// A bundle found in place may have been renamed there by a publication that
// has not flushed the digest directory yet, or died before it did: a reuse
// flushes that directory itself before it answers, and fails when the flush
// does. The bundle stays: others may use it already.
TEST(Publish, AReuseFlushesTheDigestDirectory) {
    if (!corvane::test_support::program_installed("strace")) GTEST_SKIP() << "SKIPPED: strace is not installed";
    auto probe = corvane::test_support::run_program({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: strace cannot trace here (no ptrace permission)";
    auto dir = publish_scratch();
    const fs::path root = dir / "mibs";
    ASSERT_TRUE(publish_sample(root));
    struct Case {
        std::string inject;
        bool reached;
        int status;
        std::string out;
    };
    // All three runs reuse the same installed bundle, so their order does not matter and each must
    // leave it loadable. A reuse makes exactly one flush: failing the first with EIO is reported,
    // EINVAL is passed over, and asking for a second finds nothing to inject into.
    const Case cases[] = {
        {"fsync:error=EIO:when=1", true, 1, "MIB library I/O error: Input/output error (os error 5)\n"},
        // A file system that cannot flush a directory: as good as it gets.
        {"fsync:error=EINVAL:when=1", true, 0, "reused\n"},
        {"fsync:error=EIO:when=2", false, 0, "reused\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inject);
        auto run = publish_under_strace(root, c.inject);
        EXPECT_EQ(run.reached, c.reached);
        EXPECT_EQ(run.result.exit_status, c.status) << run.result.describe();
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(publish_outcome(load_verified_bundle(root, digest())), "ok");
    }
}

// Every flush of a publication on a file system that cannot flush a
// directory (fsync answers EINVAL there) in turn: a file's fails the
// publication, a directory's does not, and either way the library is whole.
TEST(Publish, ADirectoryThatCannotBeFlushedIsNoFailure) {
    if (!corvane::test_support::program_installed("strace")) GTEST_SKIP() << "SKIPPED: strace is not installed";
    auto probe = corvane::test_support::run_program({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: strace cannot trace here (no ptrace permission)";
    auto dir = publish_scratch();
    int installed = 0;
    int failed = 0;
    for (int when = 1; when <= 60; ++when) {
        const fs::path root = dir / fmt::format("r{}", when);
        auto run = publish_under_strace(root, fmt::format("fsync:error=EINVAL:when={}", when));
        const std::string context = fmt::format("fsync {}: {}", when, run.result.out);
        // Past the last flush the run is an undisturbed one and has to install normally, which
        // ends the loop.
        if (!run.reached) {
            EXPECT_EQ(run.result.out, "new\n") << context;
            break;
        }
        // The exit status tells which kind of flush was hit: success means a directory's, failure
        // a file's. A failed run may leave neither the bundle nor a scratch directory.
        if (run.result.exit_status == 0) {
            ++installed;
            EXPECT_EQ(run.result.out, "new\n") << context;
            EXPECT_EQ(publish_outcome(load_verified_bundle(root, digest())), "ok") << context;
        } else {
            ++failed;
            EXPECT_EQ(run.result.out, "MIB library I/O error: Invalid argument (os error 22)\n") << context;
            EXPECT_FALSE(fs::exists(root / "sha256" / digest())) << context;
        }
        EXPECT_EQ(pending_count(root), 0u) << context;
    }
    // Twelve files and fifteen directory flushes: each file's and each
    // directory's at least once.
    EXPECT_GT(installed, 0);
    // Both counts must be above zero, or one of the two branches in the loop would never have been
    // tested.
    EXPECT_GT(failed, 0);
    std::printf("[ flushes  ] %d of a directory, %d of a file\n", installed, failed);
}

TEST(Publish, InjectedRenameFailureIsReportedAndCleanedUp) {
    if (!corvane::test_support::program_installed("strace")) GTEST_SKIP() << "SKIPPED: strace is not installed";
    auto probe = corvane::test_support::run_program({"strace", "-qq", "-o", "/dev/null", "true"});
    if (!probe || !probe->exited_zero()) GTEST_SKIP() << "SKIPPED: strace cannot trace here (no ptrace permission)";
    auto dir = publish_scratch();
    const fs::path root = dir / "mibs";
    // Without a "when" the error hits every renameat2 call, so a retry of the same call could not
    // succeed either. The publisher has to report the failure and remove its scratch directory.
    auto run = publish_under_strace(root, "renameat2:error=EIO");
    EXPECT_EQ(run.result.exit_status, 1);
    EXPECT_EQ(run.result.out, "MIB library I/O error: Input/output error (os error 5)\n");
    EXPECT_FALSE(fs::exists(root / "sha256" / digest()));
    EXPECT_EQ(pending_count(root), 0u);
    EXPECT_EQ(publish_outcome(load_verified_bundle(root, digest())),
              "MIB library I/O error: No such file or directory (os error 2)");
    auto again = publish_sample(root);
    ASSERT_TRUE(again);
    // The failed attempt left nothing to reuse, so the same content now counts as newly installed.
    EXPECT_TRUE(again->newly_installed);
}

}  // namespace
}  // namespace corvane::mib::library
