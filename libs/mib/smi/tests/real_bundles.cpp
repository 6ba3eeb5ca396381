/*
 * Collects real MIB files for the tests and picks out the ones a given module needs. The two sets
 * are each built on first use and kept for the life of the process; a set that cannot be had
 * carries the reason in `missing` instead of failing. The net-snmp files come from the installed
 * package, the others from packages fetched into the build tree. closure() then follows imports
 * through a pool that the caller puts together from these sets and the stubs.
 */
#include "libs/mib/smi/tests/real_bundles.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "libs/mib/smi/scan.hpp"
#include "tests/support/paths.hpp"

namespace corvane::mib::test_support {
namespace fs = std::filesystem;

// A file that cannot be read gives an empty string, which debian_package_modules() takes to mean
// missing.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const RealSet& netsnmp_modules() {
    static const RealSet set = [] {
        RealSet s;
        const fs::path dir = "/usr/share/snmp/mibs";
        std::error_code ec;
        // With an error code, a missing directory gives an empty loop and no exception.
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file() && e.path().extension() == ".txt")
                s.files.push_back({e.path().filename().string(), read_file(e.path().string())});
        if (s.files.empty()) s.missing = "no MIB files in /usr/share/snmp/mibs (Debian package libsnmp-base)";
        // Directory order is unspecified; sorting keeps the bundles the same from run to run.
        std::ranges::sort(s.files, {}, &SourceFile::filename);
        return s;
    }();
    return set;
}

// The unpacked packages are kept in the build tree, so only the first run
// fetches them; concurrent first runs each unpack into their own directory
// and the first rename wins.
std::optional<std::string> fetch_debian_packages(const fs::path& target) {
    // x reaches this place only by the rename below, after unpacking has finished, so its presence
    // means a complete set.
    if (fs::exists(target / "x")) return std::nullopt;
    fs::create_directories(target.parent_path());
    // The scratch directory lies beside the target because rename works only within one file
    // system.
    std::string tmpl_text = (target.parent_path() / ".fetch-XXXXXX").string();
    std::vector<char> tmpl(tmpl_text.begin(), tmpl_text.end());
    tmpl.push_back('\0');
    if (!::mkdtemp(tmpl.data())) return "could not make a scratch directory";
    const fs::path dir = tmpl.data();
    const std::string command = "cd '" + dir.string() +
                                "' && apt-get download keepalived squid-common >/dev/null 2>&1"
                                " && for d in *.deb; do dpkg-deb -x \"$d\" x || exit 1; done";
    std::optional<std::string> failure;
    if (std::system(command.c_str()) != 0)
        failure = "apt-get download keepalived squid-common failed (no Debian mirror reachable?)";
    else if (::rename(dir.c_str(), target.c_str()) == 0)
        return std::nullopt;
    std::error_code ec;
    fs::remove_all(dir, ec);
    // When another run has won, the rename fails on its non-empty directory; that run's files
    // serve as well, so this is no failure.
    if (!failure && !fs::exists(target / "x")) failure = "could not keep the unpacked packages";
    return failure;
}

const RealSet& debian_package_modules() {
    static const RealSet set = [] {
        RealSet s;
        const fs::path target = fs::path(corvane::test_support::binary_dir()) / "mib-fixtures" / "debian-packages";
        if (auto failure = fetch_debian_packages(target)) {
            s.missing = *failure;
            return s;
        }
        const std::pair<const char*, const char*> wanted[] = {
            {"x/usr/share/snmp/mibs/KEEPALIVED-MIB.txt", "KEEPALIVED-MIB.txt"},
            {"x/usr/share/snmp/mibs/VRRP-MIB.txt", "VRRP-MIB.txt"},
            {"x/usr/share/snmp/mibs/VRRPv3-MIB.txt", "VRRPv3-MIB.txt"},
            {"x/usr/share/squid/mib.txt", "mib.txt"},
        };
        for (const auto& [path, name] : wanted) {
            std::string bytes = read_file((target / path).string());
            // One missing file empties the whole set, so tests see all four files or none.
            if (bytes.empty()) {
                s.missing = std::string("the unpacked packages lack ") + path;
                s.files.clear();
                break;
            }
            s.files.push_back({name, std::move(bytes)});
        }
        return s;
    }();
    return set;
}

std::vector<SourceFile> stub_modules(const std::vector<std::string>& names) {
    std::vector<SourceFile> out;
    for (const auto& n : names)
        out.push_back({n, read_file(corvane::test_support::source_dir() + "/libs/mib/smi/tests/fixtures/stubs/" + n)});
    return out;
}

// Maps module names to files, then works through a list of wanted names, adding the imports of
// each newly taken file. With several modules in a file, the imports of all of them are followed.
// If two files define the same module, the later one in the pool is used.
std::vector<SourceFile> closure(const std::vector<std::string>& roots, const std::vector<SourceFile>& pool) {
    std::map<std::string, const SourceFile*> by_module;
    std::map<const SourceFile*, std::vector<std::string>> imports;
    for (const auto& f : pool)
        for (const auto& m : smi::scan_modules(f.bytes)) {
            by_module[m.name] = &f;
            for (const auto& i : m.imports) imports[&f].push_back(i.module);
        }
    std::set<const SourceFile*> taken;
    std::vector<std::string> todo = roots;
    while (!todo.empty()) {
        std::string name = todo.back();
        todo.pop_back();
        auto it = by_module.find(name);
        // Names that are not in the pool are passed over. A file is taken once, so modules that
        // import each other do not loop.
        if (it == by_module.end() || !taken.insert(it->second).second) continue;
        for (const auto& i : imports[it->second]) todo.push_back(i);
    }
    std::vector<SourceFile> out;
    for (const auto* f : taken) out.push_back(*f);
    // The set is ordered by address, which can vary between runs, so the result is sorted by name.
    std::ranges::sort(out, {}, &SourceFile::filename);
    return out;
}

}  // namespace corvane::mib::test_support
