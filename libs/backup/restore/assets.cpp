// The MIB side of a restore: every bundle of the set is staged in a hidden
// directory of the library's digest directory, checked, and moved into place
// with a rename that never replaces; an installed bundle is checked, not
// copied again.

#include <fmt/format.h>

#include "libs/backup/restore/journal.hpp"
#include "libs/backup/restore/phases.hpp"
#include "libs/backup/verify.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::backup::restore {

namespace fs = std::filesystem;

namespace {

// Creates the directory when nothing is there, else checks it.
Result<bool> ensure_directory(const fs::path& path, std::string_view label, const std::optional<Owner>& owner) {
    // The result is true only for a directory made just now, which tells the caller that its
    // parent has a new entry to flush.
    CORVANE_TRY(bool exists, path_entry_exists(path));
    if (!exists) {
        CORVANE_TRY_VOID(backup::create_directory(path, owner));
        return true;
    }
    CORVANE_TRY_VOID(require_directory(path, label));
    return false;
}

}  // namespace

// Copies the bundle without hashing it, so the caller must run verify_staged_bundle before the
// copy is used. A failure leaves a partial tree behind, which publish_bundles replaces on the next
// run.
Result<void> stage_bundle(const fs::path& set, const BackupBundle& bundle, const fs::path& directory,
                          const std::optional<Owner>& owner) {
    CORVANE_TRY_VOID(backup::create_directory(directory, owner));
    CORVANE_TRY_VOID(backup::create_directory(directory / "sources", owner));
    for (const auto& file : bundle.files) {
        CORVANE_TRY(std::string relative, bundle_relative_path(bundle, file.path));
        CORVANE_TRY_VOID(copy_exact_file(set / file.path, directory / relative, file.bytes, owner));
    }
    // copy_exact_file flushes the contents of the files but not their names. Flushing both
    // directories keeps a crash after the later rename from leaving an installed bundle with
    // missing entries.
    CORVANE_TRY_VOID(sync_directory(directory / "sources"));
    return sync_directory(directory);
}

// Serves staged and installed bundles alike. It compares the file names before the contents, so
// the loop at the end hashes a tree already known to have the right files.
Result<void> verify_staged_bundle(const fs::path& set, const BackupBundle& bundle, const fs::path& directory) {
    const std::string& digest = bundle.bundle_sha256;
    CORVANE_TRY_VOID(require_directory(directory, "restored MIB bundle"));
    CORVANE_TRY_VOID(require_directory(directory / "sources", "restored MIB sources"));
    CORVANE_TRY_VOID(validate_bundle_manifest(directory / "manifest.json", digest));
    std::set<std::string> expected;
    for (const auto& file : bundle.files) {
        CORVANE_TRY(std::string relative, bundle_relative_path(bundle, file.path));
        expected.insert(std::move(relative));
    }
    CORVANE_TRY(auto found, collect_private_tree(directory, {"symbolic link in restored MIB bundle: {}",
                                                             "special file in restored MIB bundle: {}"}));
    // Comparing whole sets catches extra files as well as missing ones: with manifest.json and
    // sources/A expected, a stray sources/B is enough to refuse the bundle.
    if (found != expected)
        return std::unexpected(
            BackupError::invalid(fmt::format("installed MIB bundle {} file set differs from backup", digest)));
    for (const auto& file : bundle.files) {
        CORVANE_TRY(std::string relative, bundle_relative_path(bundle, file.path));
        CORVANE_TRY(BackupFile installed, inspect_file(directory, relative, file.bytes));
        // The set's own file is hashed again too, so a set that changed since its manifest was
        // written is noticed here.
        CORVANE_TRY(BackupFile source, inspect_file(set, file.path, file.bytes));
        if (installed.sha256 != file.sha256 || source.sha256 != file.sha256)
            return std::unexpected(
                BackupError::invalid(fmt::format("installed MIB bundle {} does not match backup", digest)));
    }
    return {};
}

Result<void> verify_installed_bundle(const fs::path& library, const fs::path& set, const BackupBundle& bundle) {
    return verify_staged_bundle(set, bundle, library / "sha256" / bundle.bundle_sha256);
}

// Handles one bundle at a time, so a rerun finds the bundles an earlier run finished and counts
// them as reused. With three bundles and one already installed, the result is two published and
// one reused.
Result<PublishCounts> publish_bundles(const RestoreContext& c) {
    const fs::path& root = c.request.mib_library;
    const fs::path& set = c.request.backup_set;
    fs::path digests = root / "sha256";
    CORVANE_TRY_VOID(ensure_directory(root, "MIB library", c.owner));
    CORVANE_TRY(bool created, ensure_directory(digests, "MIB digest directory", c.owner));
    if (created) CORVANE_TRY_VOID(sync_directory(root));

    PublishCounts counts;
    for (const auto& bundle : c.manifest.mib_bundles) {
        fs::path installed = digests / bundle.bundle_sha256;
        fs::path staging = digests / fmt::format("{}{}", staging_bundle_prefix, bundle.bundle_sha256);
        CORVANE_TRY(bool is_installed, path_entry_exists(installed));
        if (is_installed) {
            // An installed bundle that differs from the backup ends the restore; it is not
            // repaired or replaced.
            CORVANE_TRY_VOID(verify_installed_bundle(root, set, bundle));
            ++counts.reused;
            continue;
        }
        CORVANE_TRY(bool is_staged, path_entry_exists(staging));
        if (!is_staged) {
            CORVANE_TRY_VOID(stage_bundle(set, bundle, staging, c.owner));
        } else if (!verify_staged_bundle(set, bundle, staging)) {
            // Left incomplete by an interrupted run: stage it again.
            CORVANE_TRY_VOID(require_directory(staging, "MIB restore staging directory"));
            // Reached after any failed check of the staged tree. The directory check before it
            // stops the restore if something other than a directory has the staging name.
            CORVANE_TRY_VOID(remove_tree(staging));
            CORVANE_TRY_VOID(sync_directory(digests));
            CORVANE_TRY_VOID(stage_bundle(set, bundle, staging, c.owner));
        }
        // This check covers a fresh copy, which has not been hashed yet, and must precede the
        // rename that makes the bundle visible under its digest.
        CORVANE_TRY_VOID(verify_staged_bundle(set, bundle, staging));
        // Both names are in the digest directory, so the bundle appears there complete in a single
        // step.
        CORVANE_TRY_VOID(rename_no_replace(staging, installed));
        CORVANE_TRY_VOID(sync_directory(digests));
        ++counts.published;
    }
    return counts;
}

}  // namespace corvane::backup::restore
