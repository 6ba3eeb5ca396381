#pragma once
// Small real fixtures for the backup tests: SQLite files made by the sqlite3
// program, backup sets laid out file by file, and listings of trees.

#include <filesystem>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "libs/backup/records.hpp"

namespace corvane::backup::test_support {

namespace fs = std::filesystem;

// A scratch directory (mode 0700) under $TMPDIR or /tmp, removed with
// everything in it when the object goes.
class Scratch {
public:
    Scratch();
    Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};
inline Scratch scratch() { return Scratch(); }

// A program run without a shell: exit status (-1 when a signal ended it,
// then `signal`), standard output and standard error.
struct RunResult {
    int exit_status = -1;
    int signal = 0;
    std::string out;
    std::string err;
    bool ok() const { return exit_status == 0; }
    std::string describe() const;
};
RunResult run(const std::vector<std::string>& argv);
RunResult run_shell(const std::string& command);
std::string shell_quote(const std::string& text);
bool installed(const std::string& program);

// Runs sqlite3 on a database file with one SQL text; fails the test on error.
std::string sqlite(const fs::path& database, const std::string& sql);

// A store-like database: schema_migrations at `version` and a table `note`
// holding `label`. Mode 0600.
void make_database(const fs::path& path, const std::string& label, int version = 26);

// sha256sum's digest of a file.
std::string sha256_of(const fs::path& path);

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0600));
void make_dir(const fs::path& path, fs::perms mode = fs::perms(0700));
std::string read_all(const fs::path& path);

// One MIB bundle as installed: a manifest naming its digest and its sources.
struct BundleSpec {
    std::string digest;
    std::vector<std::string> sources;
};
std::string bundle_manifest_text(const std::string& digest);
std::string digest_of_letter(char c);  // 64 copies of c

// Lays out a MIB library "sha256/{digest}/{manifest.json,sources/nnnn}".
void make_library(const fs::path& library, const std::vector<BundleSpec>& bundles);

// Writes a complete, valid set at `set` (which must not exist) from a database
// file and bundles, the way creation lays it out; returns its manifest.
BackupManifest make_set(const fs::path& set, const fs::path& database, const std::vector<BundleSpec>& bundles);

// "relative-path mode owner size" for every entry under root, sorted; names
// listed in `skip` are left out.
std::string listing(const fs::path& root, const std::vector<std::string>& skip = {});

}  // namespace corvane::backup::test_support
