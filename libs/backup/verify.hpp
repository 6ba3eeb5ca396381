#pragma once
// Verification of a backup set: exactly the expected files, each with the size
// and SHA-256 the manifest records, SHA256SUMS agreeing byte for byte, and a
// database that opens read-only, passes the integrity check and carries a
// schema version this program can open. It only reads.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/backup/primitives.hpp"

namespace corvane::backup {

Result<BackupSummary> verify_backup_set(const std::filesystem::path& set);

// "backup-manifest.json" of a set, read (2 MiB) and parsed.
Result<BackupManifest> read_manifest(const std::filesystem::path& set);
Result<void> validate_manifest(const BackupManifest& manifest);
// Normalised relative paths of every file the manifest implies.
Result<std::set<std::string>> expected_files(const BackupManifest& manifest);
// The database entry, then every bundle file in manifest order.
std::vector<const BackupFile*> manifest_files(const BackupManifest& manifest);
Result<std::set<std::string>> collect_backup_files(const std::filesystem::path& set);
Result<void> verify_checksums(const std::filesystem::path& set, const std::map<std::string, std::string>& sums);
Result<void> verify_sqlite(const std::filesystem::path& database);
// As verify_sqlite, against a given highest supported schema version.
Result<void> verify_sqlite(const std::filesystem::path& database, std::int64_t supported_version);
Result<void> validate_destination(const std::filesystem::path& destination);
Result<void> validate_bundle_manifest(const std::filesystem::path& manifest, std::string_view digest);

// The part of a bundle file's manifest path after "mibs/sha256/{digest}/":
// "manifest.json" or "sources/" and four ASCII digits.
Result<std::string> bundle_relative_path(const BackupBundle& bundle, std::string_view manifest_path);

// Walks a private tree (directories 0700, files 0600, no links or special
// files) and returns the relative paths of its regular files; the texts name
// what a link or a special file was found in.
struct TreeRules {
    std::string_view symbolic_link;  // "symbolic link in backup set: {}"
    std::string_view special_file;   // "special file in backup set: {}"
};
Result<std::set<std::string>> collect_private_tree(const std::filesystem::path& root, const TreeRules& rules);

}  // namespace corvane::backup
