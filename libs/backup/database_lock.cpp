/*
 * Takes the exclusive lock that keeps a second writer away from a database, using flock on a
 * separate lock file beside it.
 */
#include "libs/backup/database_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/sys/os_error.hpp"

namespace corvane::backup {

std::filesystem::path database_lock_path(const std::filesystem::path& database) {
    // Appends to the whole name instead of replacing the extension: data.db gives data.db.lock.
    return std::filesystem::path(database.native() + ".lock");
}

std::expected<DatabaseLock, DatabaseLockError> lock_database(const std::filesystem::path& database) {
    std::filesystem::path path = database_lock_path(database);
    sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(DatabaseLockError{false, sys::last_os_error_text()});
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, the one case reported as in use. A
    // signal only repeats the attempt.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            return std::unexpected(
                DatabaseLockError{true, fmt::format("database is in use by another process: {}", path.native())});
        return std::unexpected(DatabaseLockError{false, sys::last_os_error_text()});
    }
    // The lock lives as long as the open descriptor, so ownership moves into the returned object.
    return DatabaseLock(std::move(fd));
}

}  // namespace corvane::backup
