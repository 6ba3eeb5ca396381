#pragma once
// Creation of an appliance backup set while the daemon runs: an online copy of
// the database, a copy of every MIB bundle, the manifest and SHA256SUMS, built
// in a hidden pending directory, verified, renamed into place and verified
// again. A set exists complete and verified under its name, or not at all.

#include <filesystem>
#include <vector>

#include "libs/backup/primitives.hpp"
#include "libs/persistence/reader.hpp"

namespace corvane::backup {

// `reader` is a read-only connection opened for this copy alone: the copy
// runs inside one read transaction on it, so a steady writer cannot keep it
// from finishing, and no other query shares the connection meanwhile.
Result<BackupSummary> create_backup_set(persistence::sqlite::SqliteReader reader,
                                        const std::filesystem::path& mib_library,
                                        const std::filesystem::path& destination);

// Copies every bundle of the library into `pending` (mibs/sha256/...) and
// returns their records in ascending digest order. Names beginning with "."
// (a pending or staging directory left by an interrupted installation or
// restore) are not bundles and are skipped.
Result<std::vector<BackupBundle>> copy_mib_library(const std::filesystem::path& mib_library,
                                                   const std::filesystem::path& pending);

Result<void> copy_asset_file(const std::filesystem::path& source, const std::filesystem::path& pending,
                             const std::filesystem::path& relative, std::vector<BackupFile>& files);

Result<void> sync_directory_tree(const std::filesystem::path& set, const BackupManifest& manifest);

}  // namespace corvane::backup
