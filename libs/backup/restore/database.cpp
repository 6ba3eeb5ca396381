// The database side of a restore: stage the set's database beside the live
// one, exchange the two names atomically, keep the original under the
// rollback name. The original is never deleted nor overwritten.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "libs/backup/restore/journal.hpp"
#include "libs/backup/restore/phases.hpp"
#include "libs/backup/verify.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::backup::restore {

namespace fs = std::filesystem;

// Copies a regular file of at most limit bytes to a name that must not exist yet. On failure the
// partial destination stays, and the callers recognise and remove it on a rerun.
Result<void> copy_exact_file(const fs::path& source, const fs::path& destination, std::uint64_t limit,
                             const std::optional<Owner>& owner) {
    sys::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return std::unexpected(io_error(errno));
    struct stat st {};
    // Looks at the open descriptor and not the path, so the file checked is the file read even if
    // the name is changed meanwhile.
    if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
        return std::unexpected(
            BackupError::invalid(fmt::format("restore source is invalid: {}", display_path(source))));
    sys::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(io_error(errno));
    // Allows one byte more than the limit so that growth shows. With a limit and size of 100 the
    // cap is 101: a file that grows to 150 stops at 101, which differs from 100 and is refused. At
    // the largest value the addition would wrap to 0, so it is left out.
    std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    std::uint64_t copied = 0;
    std::string buffer(1 << 16, '\0');
    while (copied < cap) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - copied));
        ssize_t n = ::read(in.get(), buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (n == 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        // write may take only part of the chunk, so the loop goes on with the rest.
        while (!chunk.empty()) {
            ssize_t w = ::write(out.get(), chunk.data(), chunk.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(io_error(errno));
            }
            chunk.remove_prefix(static_cast<std::size_t>(w));
        }
        copied += static_cast<std::uint64_t>(n);
    }
    if (copied != static_cast<std::uint64_t>(st.st_size))
        return std::unexpected(
            BackupError::invalid(fmt::format("restore source changed while copying: {}", display_path(source))));
    // Set before the fsync so that the new owner is flushed along with the data.
    CORVANE_TRY_VOID(adopt_owner(out.get(), owner));
    if (::fsync(out.get()) != 0) return std::unexpected(io_error(errno));
    if (out.close() != 0) return std::unexpected(io_error(errno));
    return {};
}

// An empty optional means that nothing is at the name. Anything else there that cannot be
// inspected is an error, so a phase does not mistake it for an absent file.
Result<std::optional<BackupFile>> inspect_optional_database(const fs::path& directory, std::string_view name) {
    CORVANE_TRY(bool exists, path_entry_exists(directory / name));
    if (!exists) return std::optional<BackupFile>{};
    CORVANE_TRY(BackupFile file, inspect_file(directory, name, database_byte_limit));
    return std::optional<BackupFile>{std::move(file)};
}

// Swaps two existing entries in one step, so the live name refers to a database at each moment.
// Both must be on the same filesystem.
Result<void> rename_exchange(const fs::path& from, const fs::path& to) {
    // c_str() ends at the first NUL, so the system call would act on a shorter path than the one
    // given.
    if (from.native().find('\0') != std::string::npos)
        return std::unexpected(BackupError::invalid("database path contains NUL"));
    if (to.native().find('\0') != std::string::npos)
        return std::unexpected(BackupError::invalid("staging path contains NUL"));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected(io_error(errno));
    return {};
}

namespace {

// An absent file matches no digest.
bool is(const std::optional<BackupFile>& file, const std::string& digest) { return file && file->sha256 == digest; }

}  // namespace

// Ends with a checked copy under the staging name, or returns early when the digests or the
// rollback file show that a previous run got at least that far.
Result<void> stage_database(const RestoreContext& c) {
    const fs::path& dir = c.database_directory;
    fs::path staging = dir / staging_database_name;
    const std::string& original = c.journal.original_database_sha256;
    const std::string& restored = c.journal.restored_database_sha256;

    CORVANE_TRY(auto staged, inspect_optional_database(dir, staging_database_name));
    if (staged) {
        // The restored digest means the copy was finished; the original digest means the exchange
        // has already happened and the old database waits to be renamed.
        if (is(staged, restored) || is(staged, original)) return {};
        CORVANE_TRY(BackupFile live, inspect_file(dir, c.journal.database_name, database_byte_limit));
        CORVANE_TRY(bool rollback_exists, path_entry_exists(dir / c.journal.rollback_name));
        // A partial copy can exist only before the exchange, when the live database is still the
        // original and there is no rollback file. In any other state the staging file is left
        // untouched.
        if (live.sha256 != original || rollback_exists)
            return std::unexpected(BackupError::invalid("restore database staging file has unexpected contents"));
        // An interrupted copy: start it again.
        CORVANE_TRY_VOID(remove_file(staging));
        CORVANE_TRY_VOID(sync_directory(dir));
    }
    CORVANE_TRY(bool rollback_exists, path_entry_exists(dir / c.journal.rollback_name));
    // With no staging file, an existing rollback name points to a completed exchange. Copying
    // again would leave a stray file, and exchange_database checks whether the state really fits.
    if (rollback_exists) return {};

    CORVANE_TRY_VOID(
        copy_exact_file(c.request.backup_set / c.manifest.database.path, staging, c.manifest.database.bytes, c.owner));
    CORVANE_TRY(BackupFile copy, inspect_file(dir, staging_database_name, database_byte_limit));
    if (copy.sha256 != restored)
        return std::unexpected(BackupError::invalid("staged restore database does not match the verified manifest"));
    CORVANE_TRY_VOID(verify_sqlite(staging));
    // The copy's contents are already flushed; this makes its name durable before the exchange
    // depends on it.
    return sync_directory(dir);
}

// Accepts three states of live, staged and rollback. Original, restored, none is swapped now;
// restored, original, none was swapped before a crash; restored, none, original has its rollback
// published too. Anything else is refused without a change.
Result<void> exchange_database(const RestoreContext& c) {
    const fs::path& dir = c.database_directory;
    const std::string& original = c.journal.original_database_sha256;
    const std::string& restored = c.journal.restored_database_sha256;
    CORVANE_TRY(auto live, inspect_optional_database(dir, c.journal.database_name));
    CORVANE_TRY(auto staged, inspect_optional_database(dir, staging_database_name));
    CORVANE_TRY(auto rollback, inspect_optional_database(dir, c.journal.rollback_name));
    if (is(live, original) && is(staged, restored) && !rollback) {
        CORVANE_TRY_VOID(rename_exchange(c.request.database, dir / staging_database_name));
        return sync_directory(dir);
    }
    if (is(live, restored) && is(staged, original) && !rollback) return {};
    if (is(live, restored) && !staged && is(rollback, original)) return {};
    return std::unexpected(BackupError::invalid("restore database state does not match a recoverable journal phase"));
}

// Must follow exchange_database, because only then does the staging name hold the original. Run
// earlier, it would file the new copy as the rollback.
Result<void> publish_rollback(const RestoreContext& c) {
    const fs::path& dir = c.database_directory;
    fs::path rollback = dir / c.journal.rollback_name;
    CORVANE_TRY(bool exists, path_entry_exists(rollback));
    if (exists) {
        CORVANE_TRY(BackupFile file, inspect_file(dir, c.journal.rollback_name, database_byte_limit));
        if (file.sha256 != c.journal.original_database_sha256)
            return std::unexpected(BackupError::invalid("rollback database has unexpected contents"));
        // The rename was done by an earlier run, and the digest confirms that the file is the
        // original.
        return {};
    }
    CORVANE_TRY_VOID(rename_no_replace(dir / staging_database_name, rollback));
    return sync_directory(dir);
}

}  // namespace corvane::backup::restore
