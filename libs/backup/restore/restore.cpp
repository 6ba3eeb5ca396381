/*
 * Restores a backup set in a fixed order: verify the set, refuse while a control socket exists,
 * take the database lock, check sidecars and names, then settle on a journal and run the phases.
 * The journal is on disk under its final name before the first phase and is removed after the last
 * check, so a run that stops in between leaves it for the next one. That next run reads it back,
 * compares it with the request and goes through the same phases again. One RestoreContext carries
 * the request, manifest, journal, directory and owner through the phases.
 */
#include "libs/backup/restore/restore.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/backup/database_lock.hpp"
#include "libs/backup/restore/journal.hpp"
#include "libs/backup/restore/phases.hpp"
#include "libs/backup/verify.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::backup::restore {

namespace fs = std::filesystem;

namespace {

BackupError refused(std::string_view what, const fs::path& path) {
    return BackupError::invalid(fmt::format("{}: {}", what, display_path(path)));
}

// Another holder of the lock is a refusal; an OS failure is I/O.
BackupError lock_failure(const DatabaseLockError& e) {
    return e.in_use ? BackupError::invalid(e.text) : BackupError::io(e.text);
}

// Whoever owns the live database (else its directory) owns what the restore
// creates: a root-run restore must leave files the daemon's user can open.
std::optional<Owner> live_owner(const fs::path& database) {
    struct stat st {};
    // lstat reads the entry itself, so for a symbolic link the owner is that of the link, not of
    // its target.
    if (::lstat(database.c_str(), &st) == 0) return Owner{st.st_uid, st.st_gid};
    auto parent = parent_path(database);
    if (parent && !parent->empty() && ::lstat(parent->c_str(), &st) == 0) return Owner{st.st_uid, st.st_gid};
    return std::nullopt;
}

// The flag is true whenever the journal was already on disk, under either name, and ends up in the
// summary as recovered_interrupted_restore.
struct FoundJournal {
    RestoreJournal journal;
    bool recovered = false;
};

// Looks for the final name first, then the pending one, and starts a new restore when neither
// gives a usable journal. A journal found under the final name is returned without comparing it
// with the request; the caller does that next.
Result<FoundJournal> find_or_create_journal(const RestoreRequest& request, const BackupManifest& manifest,
                                            const fs::path& dir, const std::optional<Owner>& owner) {
    fs::path journal_path = dir / journal_name;
    fs::path pending_path = dir / pending_journal_name;

    CORVANE_TRY(bool journal_exists, path_entry_exists(journal_path));
    if (journal_exists) {
        CORVANE_TRY(RestoreJournal journal, read_journal(journal_path));
        return FoundJournal{std::move(journal), true};
    }
    CORVANE_TRY(bool pending_exists, path_entry_exists(pending_path));
    if (pending_exists) {
        auto pending = read_journal(pending_path);
        if (pending) {
            // A pending journal that parses was written whole but not yet renamed. It is compared
            // with the request before the rename, so one that belongs to another request is not
            // promoted.
            CORVANE_TRY_VOID(validate_journal(request, manifest, *pending));
            CORVANE_TRY_VOID(rename_no_replace(pending_path, journal_path));
            CORVANE_TRY_VOID(sync_directory(dir));
            return FoundJournal{std::move(*pending), true};
        }
        // Torn by a crash while it was written: drop it and start afresh.
        struct stat st {};
        // lstat keeps a symbolic link from passing as the regular file it points to; a link is
        // refused below and left in place.
        if (::lstat(pending_path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(refused("restore journal pending path is not a regular file", pending_path));
        CORVANE_TRY_VOID(require_private_mode(st, 0600, pending_path));
        CORVANE_TRY_VOID(remove_file(pending_path));
        CORVANE_TRY_VOID(sync_directory(dir));
    }

    // This applies to a fresh start alone. A resumed restore has returned above, because its
    // earlier run may already have put the previous database there.
    CORVANE_TRY(bool rollback_exists, path_entry_exists(request.rollback_database));
    if (rollback_exists)
        return std::unexpected(refused("rollback destination already exists", request.rollback_database));
    std::string database_name(*file_name(request.database.native()));
    // The digest taken here is recorded as the original one, so it must be read before any phase
    // touches the live database.
    CORVANE_TRY(BackupFile live, inspect_file(dir, database_name, database_byte_limit));
    CORVANE_TRY_VOID(verify_sqlite(request.database));

    RestoreJournal journal;
    journal.version = 1;
    journal.database_name = database_name;
    journal.rollback_name = std::string(*file_name(request.rollback_database.native()));
    journal.original_database_sha256 = live.sha256;
    journal.restored_database_sha256 = manifest.database.sha256;
    // The digests keep the manifest's order, and validate_journal refuses the same bundles in
    // another order.
    for (const auto& bundle : manifest.mib_bundles) journal.mib_bundle_sha256s.push_back(bundle.bundle_sha256);
    // Writing under the pending name and renaming afterwards means the final name never shows a
    // half-written journal. The directory sync then makes the rename itself last through a crash.
    CORVANE_TRY_VOID(write_json_file(pending_path, journal, owner));
    CORVANE_TRY_VOID(rename_no_replace(pending_path, journal_path));
    CORVANE_TRY_VOID(sync_directory(dir));
    return FoundJournal{std::move(journal), false};
}

}  // namespace

Result<RestoreSummary> restore_backup_set(const RestoreRequest& request) {
    CORVANE_TRY(BackupSummary verified, verify_backup_set(request.backup_set));

    // The test is for the path entry, not for a listening process, so a socket file left behind by
    // a dead daemon also stops the restore.
    CORVANE_TRY(bool daemon_running, path_entry_exists(request.socket));
    if (daemon_running) return std::unexpected(refused("control socket exists; stop the daemon first", request.socket));

    // Held until the restore returns, so no daemon opens the database meanwhile.
    CORVANE_TRY_MAP(DatabaseLock lock, lock_database(request.database), lock_failure);
    std::optional<Owner> owner = live_owner(request.database);
    // The lock file gets the database's owner too, so that a restore run by root does not leave it
    // belonging to root.
    CORVANE_TRY_VOID(adopt_owner(lock.fd(), owner));

    // A write-ahead log can hold commits that are not yet in the main file. For corvane.db the
    // names tried are corvane.db-wal and corvane.db-shm.
    for (std::string_view suffix : {"-wal", "-shm"}) {
        fs::path sidecar(request.database.native() + std::string(suffix));
        CORVANE_TRY(bool exists, path_entry_exists(sidecar));
        if (exists)
            return std::unexpected(
                refused("SQLite sidecar exists; stop the daemon and checkpoint the database first", sidecar));
    }

    auto dir = parent_path(request.database);
    if (!dir || dir->empty()) return std::unexpected(BackupError::invalid("database must have a parent directory"));
    // Comparing components instead of text lets /var//lib/db and /var/lib/./rollback count as
    // neighbours.
    auto rollback_parent = parent_components(request.rollback_database.native());
    if (!rollback_parent || rollback_parent->names.empty() ||
        *rollback_parent != *parent_components(request.database.native()))
        return std::unexpected(BackupError::invalid("rollback database must be in the live database directory"));
    // These two checks must come before the file_name dereferences below and in
    // find_or_create_journal: file_name has no value for a path ending in "..", and such a path is
    // refused here.
    CORVANE_TRY_VOID(require_simple_name(request.database, "database"));
    CORVANE_TRY_VOID(require_simple_name(request.rollback_database, "rollback database"));
    // SQLite takes such a file for the database's log or journal on the next
    // open and deletes it: the only copy of the previous database.
    const std::string database_name(*file_name(request.database.native()));
    for (std::string_view suffix : {"-wal", "-shm", "-journal", ".lock"})
        if (*file_name(request.rollback_database.native()) == database_name + std::string(suffix))
            return std::unexpected(
                refused("rollback database would be a side file of the live database", request.rollback_database));
    CORVANE_TRY_VOID(require_directory(*dir, "database parent directory"));
    CORVANE_TRY(BackupManifest manifest, read_manifest(request.backup_set));

    CORVANE_TRY(FoundJournal found, find_or_create_journal(request, manifest, *dir, owner));
    CORVANE_TRY_VOID(validate_journal(request, manifest, found.journal));

    RestoreContext context{request, manifest, found.journal, *dir, owner};
    // Bundles go first, so a failure while publishing them returns before the live database has
    // been exchanged.
    CORVANE_TRY(PublishCounts counts, publish_bundles(context));
    CORVANE_TRY_VOID(stage_database(context));
    CORVANE_TRY_VOID(exchange_database(context));
    CORVANE_TRY_VOID(publish_rollback(context));
    // The result is checked while the journal still exists. An error here returns early and leaves
    // the journal for another run.
    CORVANE_TRY_VOID(verify_sqlite(request.database));
    for (const auto& bundle : manifest.mib_bundles)
        CORVANE_TRY_VOID(verify_installed_bundle(request.mib_library, request.backup_set, bundle));
    CORVANE_TRY_VOID(remove_file(*dir / journal_name));
    CORVANE_TRY_VOID(sync_directory(*dir));

    RestoreSummary summary;
    summary.backup_set = verified.path;
    summary.database = display_path(request.database);
    summary.rollback_database = display_path(request.rollback_database);
    summary.mib_library = display_path(request.mib_library);
    summary.mib_bundles_published = counts.published;
    summary.mib_bundles_reused = counts.reused;
    summary.recovered_interrupted_restore = found.recovered;
    return summary;
}

}  // namespace corvane::backup::restore
