/*
 * Builds the databases, MIB libraries and complete backup sets that the tests work on, and reads
 * results back. Modes are set explicitly after creation because the code under test compares them
 * and the umask would otherwise decide them. make_set puts the other builders together and records
 * sizes and digests with the library's own inspect_file, so its manifest describes the files
 * really on disk. Most failures throw; a failing SQL command is recorded as a test failure
 * instead.
 */
#include "libs/backup/tests/fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "libs/backup/primitives.hpp"

namespace corvane::backup::testing {

test_support::TempDir scratch() {
    auto dir = test_support::TempDir::create("corvane-backup");
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
}

// A program that cannot be run throws, but a non-zero exit is a non-fatal failure and whatever was
// printed is still returned.
std::string sqlite(const fs::path& database, const std::string& sql) {
    auto r = test_support::run_program({"sqlite3", "-batch", database.native(), sql});
    if (!r) throw std::runtime_error(r.error());
    EXPECT_TRUE(r->exited_zero()) << r->describe();
    return r->out;
}

// The label tells one database from another after a restore. It goes into the SQL literal as it
// is, so it must not contain a single quote.
void make_database(const fs::path& path, const std::string& label, int version) {
    sqlite(path, fmt::format("CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL);"
                             "INSERT INTO schema_migrations VALUES({}, 1);"
                             "CREATE TABLE note(label TEXT NOT NULL); INSERT INTO note VALUES('{}');",
                             version, label));
    fs::permissions(path, fs::perms(0600));
}

// Uses the external program so that the library's digests are compared with an independent result.
std::string sha256_of(const fs::path& path) {
    auto r = test_support::run_program({"sha256sum", path.native()});
    if (!r || !r->exited_zero()) throw std::runtime_error("sha256sum failed");
    // The output is 64 hexadecimal digits followed by the file name.
    return r->out.substr(0, 64);
}

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path.native());
    }
    fs::permissions(path, mode);
}

void make_dir(const fs::path& path, fs::perms mode) {
    // An existing directory is no error and just gets the new mode; a missing parent throws, so
    // callers create from the top down.
    fs::create_directory(path);
    fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The doubled braces are fmt's escape for literal ones. The files list stays empty whatever
// sources the bundle has.
std::string bundle_manifest_text(const std::string& digest) {
    return fmt::format("{{\"version\":1,\"bundle_sha256\":\"{}\",\"files\":[]}}\n", digest);
}

std::string digest_of_letter(char c) { return std::string(64, c); }

void make_library(const fs::path& library, const std::vector<BundleSpec>& bundles) {
    make_dir(library);
    make_dir(library / "sha256");
    for (const auto& b : bundles) {
        fs::path dir = library / "sha256" / b.digest;
        make_dir(dir);
        write_file(dir / "manifest.json", bundle_manifest_text(b.digest));
        make_dir(dir / "sources");
        // Sources are numbered from 0000 in the order given. With none, the sources directory is
        // still there but empty.
        for (std::size_t i = 0; i < b.sources.size(); ++i)
            write_file(dir / "sources" / fmt::format("{:04}", i), b.sources[i]);
    }
}

BackupManifest make_set(const fs::path& set, const fs::path& database, const std::vector<BundleSpec>& bundles) {
    make_dir(set);
    fs::copy_file(database, set / "corvane.db");
    fs::permissions(set / "corvane.db", fs::perms(0600));
    BackupManifest m;
    m.created_at_ms = 1'700'000'000'000;
    m.database = *inspect_file(set, "corvane.db", database_byte_limit);
    std::vector<BundleSpec> sorted = bundles;
    // The manifest lists bundles by digest, whatever order the caller used.
    std::ranges::sort(sorted, {}, &BundleSpec::digest);
    if (!sorted.empty()) {
        make_library(set / "mibs", sorted);
        for (const auto& b : sorted) {
            BackupBundle bundle{b.digest, {}};
            std::string base = "mibs/sha256/" + b.digest;
            // The bundle's manifest comes first, then the sources by number, with paths relative
            // to the set.
            bundle.files.push_back(*inspect_file(set, base + "/manifest.json", small_file_byte_limit));
            for (std::size_t i = 0; i < b.sources.size(); ++i)
                bundle.files.push_back(
                    *inspect_file(set, fmt::format("{}/sources/{:04}", base, i), small_file_byte_limit));
            m.mib_bundles.push_back(std::move(bundle));
        }
    }
    // The manifest has to be on disk before the checksums, because SHA256SUMS has a line for it.
    if (auto w = write_json_file(set / "backup-manifest.json", m); !w) throw std::runtime_error(w.error().message());
    if (auto w = write_checksums(set, m); !w) throw std::runtime_error(w.error().message());
    return m;
}

// Gives one sorted line per entry, so two trees can be compared as text. A skipped name is matched
// at any depth, but the contents of a skipped directory are still listed.
std::string listing(const fs::path& root, const std::vector<std::string>& skip) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), root).native();
        if (std::ranges::find(skip, it->path().filename().native()) != skip.end()) continue;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The mask keeps the set-id and sticky bits. A directory first with mode 0700 owned by
        // root gives "first 700 0:0 -", since sizes are shown for regular files alone.
        lines.push_back(fmt::format("{} {:o} {}:{} {}", relative, st.st_mode & 07777, st.st_uid, st.st_gid,
                                    S_ISREG(st.st_mode) ? std::to_string(st.st_size) : "-"));
    }
    std::ranges::sort(lines);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace corvane::backup::testing
