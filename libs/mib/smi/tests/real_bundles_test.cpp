/*
 * Runs the bundle validator over real MIB files and checks its reports in three ways: module by
 * module against known error counts, whole bundles against stored golden reports, and whole
 * bundles against the findings of smilint. The bundles are the real files plus stubs for imports
 * the packages lack. Tests skip themselves when their files or tools are not to be had.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <tuple>

#include "libs/json/record.hpp"
#include "libs/mib/smi/base_modules.hpp"
#include "libs/mib/smi/scan.hpp"
#include "libs/mib/smi/tests/real_bundles.hpp"
#include "libs/mib/smi/validate.hpp"
#include "tests/support/paths.hpp"

namespace corvane::mib {
namespace {

namespace fs = std::filesystem;
using test_support::RealSet;

const std::vector<std::string> all_stubs = {"HCNUM-TC", "IF-MIB", "INET-ADDRESS-MIB", "SNMP-FRAMEWORK-MIB",
                                            "SNMP-VIEW-BASED-ACM-MIB"};

// Works on its own copy, so the shared set behind the caller's reference is not changed.
std::vector<SourceFile> with_stubs(std::vector<SourceFile> files) {
    auto stubs = test_support::stub_modules(all_stubs);
    files.insert(files.end(), stubs.begin(), stubs.end());
    return files;
}

std::vector<SourceFile> netsnmp_bundle() {
    auto files = test_support::netsnmp_modules().files;
    auto stubs =
        test_support::stub_modules({"HCNUM-TC", "INET-ADDRESS-MIB", "SNMP-FRAMEWORK-MIB", "SNMP-VIEW-BASED-ACM-MIB"});
    files.insert(files.end(), stubs.begin(), stubs.end());
    return files;
}

std::vector<SourceFile> debian_bundle() {
    auto files = test_support::debian_package_modules().files;
    auto stubs = test_support::stub_modules({"IF-MIB", "INET-ADDRESS-MIB"});
    files.insert(files.end(), stubs.begin(), stubs.end());
    return files;
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. The loop makes it a single statement that needs a semicolon.
#define SKIP_UNLESS_AVAILABLE(set)                                        \
    do {                                                                  \
        if ((set).missing) GTEST_SKIP() << "SKIPPED: " << *(set).missing; \
    } while (false)

// Each real module with what it imports: at level 3 only NET-SNMP-PASS-MIB
// (two base types used without import, an index without range) and SQUID-MIB
// (two rows whose arc is not 1) have errors.
TEST(RealModules, InstallableOneByOne) {
    SKIP_UNLESS_AVAILABLE(test_support::netsnmp_modules());
    SKIP_UNLESS_AVAILABLE(test_support::debian_package_modules());
    auto pool = with_stubs(test_support::netsnmp_modules().files);
    pool.insert(pool.end(), test_support::debian_package_modules().files.begin(),
                test_support::debian_package_modules().files.end());
    std::set<std::string> stubs(all_stubs.begin(), all_stubs.end());
    int checked = 0;
    for (const auto& f : pool) {
        // Stubs are in the pool only to satisfy imports and are not judged themselves.
        if (stubs.contains(f.filename)) continue;
        // at(0) throws if the scanner finds no module, so such a file fails the test. The first
        // module in the file gives the name.
        const std::string name = smi::scan_modules(f.bytes).at(0).name;
        auto r = validate_bundle(test_support::closure({name}, pool));
        ASSERT_TRUE(r) << name << ": " << r.error().message();
        int errors = 0;
        // Counts only blocking findings in the module itself; those of its imports would blur the
        // expected number.
        for (const auto& d : r->diagnostics)
            if (d.module == name && is_blocking_severity(d.severity)) ++errors;
        const int expected = name == "NET-SNMP-PASS-MIB" ? 3 : name == "SQUID-MIB" ? 2 : 0;
        EXPECT_EQ(errors, expected) << name << "\n" << json::to_pretty(r->diagnostics);
        // This verdict covers the whole closure, so for an expected count of 0 the imports must be
        // free of blocking errors as well.
        EXPECT_EQ(r->installable, expected == 0) << name;
        EXPECT_TRUE(r->unresolved.empty()) << name << "\n" << json::to_pretty(r->unresolved);
        ++checked;
    }
    // Catches files that drop out of the pool unnoticed; it also fails when a package adds a
    // module, and the number must then be updated.
    EXPECT_EQ(checked, 17);
}

// Compares the report as text, so a change in order or layout counts as a difference too. The
// skips inside leave only this helper, so callers should do nothing after it.
void compare_with_golden(const std::vector<SourceFile>& files, const std::string& golden_name) {
    auto r = validate_bundle(files);
    ASSERT_TRUE(r) << r.error().message();
    const std::string got = json::to_pretty(*r) + "\n";
    const std::string path = corvane::test_support::source_dir() + "/libs/mib/smi/tests/golden/" + golden_name;
    // When the variable is set, the current report becomes the new golden file and nothing is
    // compared.
    if (std::getenv("CORVANE_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << got;
        GTEST_SKIP() << "SKIPPED: golden report written to " << path;
    }
    const std::string want = test_support::read_file(path);
    auto golden = json::from_text<ValidationReport>(want);
    ASSERT_TRUE(golden) << path << ": " << golden.error().message();
    // A newer package release changes the files themselves, not our code.
    std::vector<std::string> want_digests, got_digests;
    for (const auto& f : golden->files) want_digests.push_back(f.filename + " " + f.sha256);
    for (const auto& f : r->files) got_digests.push_back(f.filename + " " + f.sha256);
    // Names and digests are compared first, so that changed input leads to a skip and only a
    // change in our results to a failure.
    if (want_digests != got_digests)
        GTEST_SKIP() << "SKIPPED: the fixture files differ from those " << golden_name
                     << " was made from (a package update); refresh it with CORVANE_UPDATE_GOLDEN=1";
    EXPECT_EQ(got, want);
}

TEST(RealModules, NetSnmpGoldenReport) {
    SKIP_UNLESS_AVAILABLE(test_support::netsnmp_modules());
    compare_with_golden(netsnmp_bundle(), "net-snmp.json");
}

TEST(RealModules, DebianPackagesGoldenReport) {
    SKIP_UNLESS_AVAILABLE(test_support::debian_package_modules());
    compare_with_golden(debian_bundle(), "debian-packages.json");
}

// smilint, the parser's own checker, on the same layout (base modules and a
// file per module name) finds the same (module, line, severity, code) set.
using Finding = std::tuple<std::string, std::uint64_t, std::string, std::string>;

// Lays the modules out in a temporary directory, runs smilint on them and turns its output lines
// into tuples. Trouble with the directory is told through `failure`, since an empty set alone
// could also mean no findings.
std::set<Finding> smilint_findings(const std::vector<SourceFile>& files, std::string& failure) {
    char tmpl[] = "/tmp/corvane-mib-smilint-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        failure = "mkdtemp failed";
        return {};
    }
    const fs::path dir = tmpl;
    for (const auto& m : smi::base_modules()) std::ofstream(dir / std::string(m.name), std::ios::binary) << m.text;
    std::string names;
    for (const auto& f : files)
        for (const auto& m : smi::scan_modules(f.bytes)) {
            // smilint finds a module by its file name, so a file with two modules is written
            // twice, once under each name.
            std::ofstream(dir / m.name, std::ios::binary) << f.bytes;
            names += " " + m.name;
        }
    // The empty configuration keeps local settings out. -r adds findings in imported modules, -s
    // and -m print the severity and the code that the pattern below reads, and -l 3 sets the
    // level. Module names hold only letters, digits and hyphens, so they need no quoting.
    const std::string command =
        "SMIPATH=" + dir.string() + " smilint -c /dev/null -r -s -m -l 3 -i char-illegal-string" + names + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        // A line longer than the buffer arrives in pieces and is joined again in `out`.
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    fs::remove_all(dir);
    // For example, \"/tmp/d/X-MIB:12: [3] {some-code} text\" becomes (X-MIB, 12, minor,
    // some-code), as index 3 in the table is minor. Lines of another form are passed over.
    static const std::regex line(R"(^(.*):(\d+): \[(\d)\] \{([^}]+)\} )");
    static constexpr const char* severity_names[] = {"fatal", "severe", "error", "minor", "style", "warning", "info"};
    std::set<Finding> found;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        const std::string module = fs::path(m[1].str()).filename().string();
        // Because of -r, smilint also reports on the base modules, which are not part of the
        // bundle.
        if (smi::is_base_module(module)) continue;
        found.emplace(module, std::stoull(m[2].str()), severity_names[std::stoi(m[3].str())], m[4].str());
    }
    return found;
}

TEST(RealModules, SameFindingsAsSmilint) {
    if (std::system("command -v smilint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "SKIPPED: smilint is not installed (Debian package smitools)";
    SKIP_UNLESS_AVAILABLE(test_support::netsnmp_modules());
    std::vector<std::vector<SourceFile>> bundles{netsnmp_bundle()};
    // The net-snmp set is required, while the fetched one is added only if it is there, so the
    // test still runs without a mirror.
    if (!test_support::debian_package_modules().missing) bundles.push_back(debian_bundle());
    for (const auto& files : bundles) {
        auto r = validate_bundle(files);
        ASSERT_TRUE(r) << r.error().message();
        std::set<Finding> ours;
        for (const auto& d : r->diagnostics)
            ours.emplace(d.module.value_or(""), d.line.value_or(0), d.severity, d.code);
        std::string failure;
        auto theirs = smilint_findings(files, failure);
        ASSERT_TRUE(failure.empty()) << failure;
        // Keeps two empty sets from passing as agreement, for instance if no output line matched
        // the pattern.
        EXPECT_FALSE(theirs.empty());
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
}  // namespace corvane::mib
