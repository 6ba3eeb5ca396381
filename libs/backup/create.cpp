/*
 * Builds a backup set inside a pending directory next to the destination and gives it its final
 * name only once its parts are written, flushed and verified. create_backup_set drives the order:
 * database copy, MIB bundles, manifest, checksums, directory flushes, verification, rename.
 * copy_mib_library checks each bundle before copying it through copy_asset_file, whose file
 * records flow into the manifest and from there into the checksums. An error returns at once, and
 * PendingCleanup then removes the half-built directory.
 */
#include "libs/backup/create.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "libs/backup/verify.hpp"
#include "libs/persistence/backup.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::backup {

namespace fs = std::filesystem;

namespace {

BackupError invalid(std::string text) { return BackupError::invalid(std::move(text)); }

// Removes the pending directory unless disarmed; a failed removal is ignored.
class PendingCleanup {
public:
    explicit PendingCleanup(fs::path path) : path_(std::move(path)) {}
    // A copy would remove the directory when the first of the two objects is destroyed, while the
    // other still guards it.
    PendingCleanup(const PendingCleanup&) = delete;
    PendingCleanup& operator=(const PendingCleanup&) = delete;
    ~PendingCleanup() {
        if (path_) (void)remove_tree(*path_);
    }
    void disarm() { path_.reset(); }

private:
    std::optional<fs::path> path_;
};

// Entry names of a directory in byte order.
Result<std::vector<std::string>> sorted_entries(const fs::path& dir) {
    sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error(errno));
    CORVANE_TRY(auto names, directory_entries(fd.get()));
    // readdir promises no order. Sorting gives the bundles their ascending digest order and lets
    // the source numbering be checked by index.
    std::ranges::sort(names);
    return names;
}

// lstat: false when nothing is there.
Result<bool> entry_metadata(const fs::path& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(io_error(errno));
}

}  // namespace

// Reads the whole source file into memory, writes it under pending, and records size and digest
// from those same bytes, so the record describes what was written even if the source changes
// afterwards. The recorded path is relative to the set root. On failure nothing is added to files.
Result<void> copy_asset_file(const fs::path& source, const fs::path& pending, const fs::path& relative,
                             std::vector<BackupFile>& files) {
    CORVANE_TRY(std::string bytes, read_bounded_regular(source, small_file_byte_limit));
    CORVANE_TRY_VOID(write_new_file(pending / relative, bytes));
    CORVANE_TRY(std::string path, portable_path(relative));
    files.push_back(BackupFile{std::move(path), bytes.size(), sha256_hex(bytes)});
    return {};
}

Result<std::vector<BackupBundle>> copy_mib_library(const fs::path& library, const fs::path& pending) {
    std::vector<BackupBundle> bundles;
    struct stat st {};
    CORVANE_TRY(bool library_exists, entry_metadata(library, st));
    // A missing library is not an error: the set then holds only the database, the manifest and
    // the checksums.
    if (!library_exists) return bundles;
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            invalid(fmt::format("MIB library is not a non-symbolic-link directory: {}", display_path(library))));
    // st still holds the lstat result for the library here; the next entry_metadata call
    // overwrites it.
    CORVANE_TRY_VOID(require_private_mode(st, 0700, library));
    fs::path digests = library / "sha256";
    CORVANE_TRY(bool digests_exist, entry_metadata(digests, st));
    if (!digests_exist) return bundles;
    CORVANE_TRY_VOID(require_directory(digests, "MIB digest directory"));

    CORVANE_TRY(auto all, sorted_entries(digests));
    std::vector<std::string> names;
    for (auto& name : all)
        if (!name.starts_with('.')) names.push_back(std::move(name));
    if (names.size() > max_bundles)
        return std::unexpected(invalid(fmt::format("MIB library contains more than {} bundles", max_bundles)));
    // Returning before mibs is created keeps the rule that sync_directory_tree relies on: no
    // bundles means no mibs directory to flush.
    if (names.empty()) return bundles;
    // mkdir makes one level at a time, so parents come first.
    CORVANE_TRY_VOID(backup::create_directory(pending / "mibs"));
    CORVANE_TRY_VOID(backup::create_directory(pending / "mibs" / "sha256"));

    std::uint64_t total = 0;
    for (const auto& name : names) {
        if (!is_utf8(name)) return std::unexpected(invalid("MIB bundle directory name is not UTF-8"));
        // The name becomes a path component and a manifest entry, so it must be 64 lowercase hex
        // digits before it is joined to a path.
        CORVANE_TRY_VOID(validate_digest(name));
        fs::path bundle_dir = digests / name;
        CORVANE_TRY_VOID(require_directory(bundle_dir, "MIB bundle"));
        CORVANE_TRY_VOID(validate_bundle_manifest(bundle_dir / "manifest.json", name));
        // Kept relative, because it is joined to pending for writing and also recorded as the path
        // within the set.
        fs::path target = fs::path("mibs") / "sha256" / name;
        CORVANE_TRY_VOID(backup::create_directory(pending / target));
        std::vector<BackupFile> files;
        CORVANE_TRY_VOID(copy_asset_file(bundle_dir / "manifest.json", pending, target / "manifest.json", files));
        CORVANE_TRY_VOID(require_directory(bundle_dir / "sources", "MIB sources"));
        CORVANE_TRY_VOID(backup::create_directory(pending / target / "sources"));
        CORVANE_TRY(auto sources, sorted_entries(bundle_dir / "sources"));
        if (sources.empty() || sources.size() > max_bundle_sources)
            return std::unexpected(invalid("MIB bundle source count is outside the supported range"));
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (!is_utf8(sources[i])) return std::unexpected(invalid("MIB source object name is not UTF-8"));
            // With sorted names, the entry at index i must be i padded to four digits: 0000, 0001
            // and so on. If 0001 is missing, index 1 holds 0002 and the bundle is refused. Hidden
            // or stray files are refused the same way, since nothing is skipped here.
            if (sources[i] != fmt::format("{:04}", i))
                return std::unexpected(invalid(
                    fmt::format("MIB source objects must be contiguously numbered; found {} at {}", sources[i], i)));
            CORVANE_TRY_VOID(
                copy_asset_file(bundle_dir / "sources" / sources[i], pending, target / "sources" / sources[i], files));
        }
        std::uint64_t bundle_bytes = 0;
        for (const auto& f : files) bundle_bytes += f.bytes;
        if (bundle_bytes > bundle_byte_limit)
            return std::unexpected(invalid(fmt::format("MIB bundle {} exceeds the backup byte limit", name)));
        // Compared by subtraction, since total + bundle_bytes could itself wrap around and pass
        // the limit check below.
        if (bundle_bytes > std::numeric_limits<std::uint64_t>::max() - total)
            return std::unexpected(invalid("MIB library byte count overflow"));
        total += bundle_bytes;
        if (total > library_byte_limit) return std::unexpected(invalid("MIB library exceeds the backup byte limit"));
        bundles.push_back(BackupBundle{name, std::move(files)});
    }
    return bundles;
}

// Flushes directories from the innermost outwards, ending with the set root. The files were
// already flushed by write_new_file, but their names are only durable once the directories holding
// them are flushed too.
Result<void> sync_directory_tree(const fs::path& set, const BackupManifest& manifest) {
    if (!manifest.mib_bundles.empty()) {
        for (const auto& bundle : manifest.mib_bundles) {
            fs::path dir = set / "mibs" / "sha256" / bundle.bundle_sha256;
            CORVANE_TRY_VOID(sync_directory(dir / "sources"));
            CORVANE_TRY_VOID(sync_directory(dir));
        }
        CORVANE_TRY_VOID(sync_directory(set / "mibs" / "sha256"));
        CORVANE_TRY_VOID(sync_directory(set / "mibs"));
    }
    return sync_directory(set);
}

Result<BackupSummary> create_backup_set(persistence::sqlite::SqliteReader reader, const fs::path& library,
                                        const fs::path& destination) {
    CORVANE_TRY_VOID(validate_destination(destination));
    auto parent = parent_path(destination);
    if (!parent || parent->empty()) return std::unexpected(invalid("destination must have a parent directory"));
    CORVANE_TRY_VOID(secure_directory(*parent));
    // A sibling of the destination lies on the same file system, which the final rename needs.
    fs::path pending = pending_path(*parent);
    CORVANE_TRY_VOID(backup::create_directory(pending));
    // Armed only after the directory was created here, so a failed create never removes a
    // directory that belongs to someone else.
    PendingCleanup cleanup(pending);

    auto database_failure = [](const auto& e) { return BackupError::database(e.message()); };
    CORVANE_TRY_VOID_MAP(persistence::sqlite::backup_connection(reader.connection(), pending / database_file_name),
                         database_failure);
    BackupManifest manifest;
    // Size and digest are taken from the finished copy, so this must follow the database backup.
    CORVANE_TRY(manifest.database, inspect_file(pending, database_file_name, database_byte_limit));
    CORVANE_TRY(manifest.mib_bundles, copy_mib_library(library, pending));
    manifest.version = 1;
    manifest.created_at_ms = unix_time_ms();
    // The manifest must be on disk before write_checksums, which reads it back to list its digest.
    CORVANE_TRY_VOID(write_json_file(pending / manifest_file_name, manifest));
    CORVANE_TRY_VOID(write_checksums(pending, manifest));
    CORVANE_TRY_VOID(sync_directory_tree(pending, manifest));
    CORVANE_TRY_VOID(verify_backup_set(pending));
    CORVANE_TRY_VOID(rename_no_replace(pending, destination));
    // The rename is an entry change in the parent, so the parent has to be flushed for the new
    // name to survive a crash.
    CORVANE_TRY_VOID(sync_directory(*parent));
    // After the rename the pending name is gone. If the flush above fails, the cleanup finds
    // nothing to remove, which remove_tree counts as success, and the renamed set stays.
    cleanup.disarm();
    return verify_backup_set(destination);
}

}  // namespace corvane::backup
