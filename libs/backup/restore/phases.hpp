#pragma once
// The restore's phases. Each looks at what is on disk first and does only what
// is missing, refusing any state an interrupted run of the same restore cannot
// have left, so a rerun after a crash at any point completes the restore.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/backup/primitives.hpp"

namespace corvane::backup::restore {

// What every phase works from.
struct RestoreContext {
    const RestoreRequest& request;
    const BackupManifest& manifest;
    const RestoreJournal& journal;
    std::filesystem::path database_directory;
    std::optional<Owner> owner;  // given to everything the restore creates
};

// database
Result<void> copy_exact_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                             std::uint64_t limit, const std::optional<Owner>& owner);
Result<std::optional<BackupFile>> inspect_optional_database(const std::filesystem::path& directory,
                                                            std::string_view name);
Result<void> rename_exchange(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> stage_database(const RestoreContext& context);
Result<void> exchange_database(const RestoreContext& context);
Result<void> publish_rollback(const RestoreContext& context);

// assets
struct PublishCounts {
    std::uint64_t published = 0;
    std::uint64_t reused = 0;
};
Result<PublishCounts> publish_bundles(const RestoreContext& context);
Result<void> stage_bundle(const std::filesystem::path& set, const BackupBundle& bundle,
                          const std::filesystem::path& directory, const std::optional<Owner>& owner);
Result<void> verify_staged_bundle(const std::filesystem::path& set, const BackupBundle& bundle,
                                  const std::filesystem::path& directory);
Result<void> verify_installed_bundle(const std::filesystem::path& library, const std::filesystem::path& set,
                                     const BackupBundle& bundle);

}  // namespace corvane::backup::restore
