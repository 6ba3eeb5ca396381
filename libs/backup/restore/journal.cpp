/*
 * Checks the file names a restore may work with, and reads and matches the journal that lets an
 * interrupted restore continue. read_journal only parses, so its result has to pass
 * validate_journal before a phase relies on it. Nothing here writes to disk.
 */
#include "libs/backup/restore/journal.hpp"

#include <fmt/format.h>

#include "libs/sys/expected.hpp"

namespace corvane::backup::restore {

namespace fs = std::filesystem;

Result<void> require_simple_name(const fs::path& path, std::string_view label) {
    auto name = file_name(path.native());
    if (!name || !is_utf8(*name))
        return std::unexpected(BackupError::invalid(fmt::format("{} filename must be UTF-8", label)));
    // A database with the reserved prefix could collide with the restore's own journal or staging
    // names in the same directory.
    if (name->empty() || name->starts_with(reserved_prefix))
        return std::unexpected(BackupError::invalid(fmt::format("unsafe {} filename", label)));
    return {};
}

Result<RestoreJournal> read_journal(const fs::path& path) {
    CORVANE_TRY(std::string text, read_bounded_regular(path, small_file_byte_limit));
    // Puts parse failures under one message; errors from reading the file pass through unchanged.
    auto malformed = [](const auto& e) {
        return BackupError::invalid(fmt::format("restore journal is invalid: {}", e.message()));
    };
    CORVANE_TRY_MAP(RestoreJournal journal, json::from_text<RestoreJournal>(text), malformed);
    return journal;
}

Result<void> validate_journal(const RestoreRequest& request, const BackupManifest& manifest,
                              const RestoreJournal& journal) {
    auto database = file_name(request.database.native());
    auto rollback = file_name(request.rollback_database.native());
    std::vector<std::string> bundles;
    for (const auto& bundle : manifest.mib_bundles) bundles.push_back(bundle.bundle_sha256);
    // The bundle digests must agree in order as well as in content.
    bool ok = journal.version == 1 && database && is_utf8(*database) && journal.database_name == *database &&
              rollback && is_utf8(*rollback) && journal.rollback_name == *rollback &&
              journal.restored_database_sha256 == manifest.database.sha256 && journal.mib_bundle_sha256s == bundles;
    if (!ok)
        return std::unexpected(BackupError::invalid("existing restore journal does not match this restore request"));
    return {};
}

}  // namespace corvane::backup::restore
