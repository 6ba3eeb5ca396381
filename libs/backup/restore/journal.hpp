#pragma once
// The restore's request checks and its journal, a file beside the live
// database that records one restore in progress.

#include <filesystem>
#include <string_view>

#include "libs/backup/primitives.hpp"

namespace corvane::backup::restore {

// Every name the restore writes begins with this.
inline constexpr std::string_view reserved_prefix = ".corvane-restore-";
inline constexpr std::string_view journal_name = ".corvane-restore-state.json";
inline constexpr std::string_view pending_journal_name = ".corvane-restore-state.pending";
inline constexpr std::string_view staging_database_name = ".corvane-restore-database.pending";
inline constexpr std::string_view staging_bundle_prefix = ".corvane-restore-mib-";

Result<void> require_simple_name(const std::filesystem::path& path, std::string_view label);
Result<RestoreJournal> read_journal(const std::filesystem::path& path);
Result<void> validate_journal(const RestoreRequest& request, const BackupManifest& manifest,
                              const RestoreJournal& journal);

}  // namespace corvane::backup::restore
