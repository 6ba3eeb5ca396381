/*
 * Prepares the database file and its directory on disk with owner-only modes, turning failed
 * system calls into file errors. Existing files are examined through an open descriptor, so the
 * type check and what follows concern the same file. New files are created exclusively, and their
 * mode is set again afterwards because the umask filters the one given to open.
 */
#include "libs/persistence/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::persistence::sqlite {

namespace {

// Takes the error number as an argument, so that formatting here cannot change `errno` before it
// is read.
collector::CollectorError os_file_error(std::string_view what, const std::filesystem::path& path, int error) {
    return file_error(fmt::format("{} {}: {}", what, path.string(), sys::os_error_text(error)));
}

// The parent as written, or "." for a bare file name.
std::filesystem::path parent_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Climbs to the nearest existing ancestor, then creates downward as the recursion returns: for a
// missing a/b, a is made before b. Directories that already exist keep their mode.
StoreResult<void> make_directories(const std::filesystem::path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) == 0) return {};
    auto parent = directory.parent_path();
    // The parent of the root is the root itself, and a relative path ends in an empty parent; both
    // stop the recursion.
    if (!parent.empty() && parent != directory) {
        auto made = make_directories(parent);
        if (!made) return made;
    }
    if (::mkdir(directory.c_str(), 0700) != 0) {
        // Created meanwhile by someone else: theirs, left as it is.
        if (errno == EEXIST) return {};
        return std::unexpected(os_file_error("cannot create directory", directory, errno));
    }
    // The umask may have taken bits away, never added any; chmod makes the
    // mode exact.
    if (::chmod(directory.c_str(), 0700) != 0)
        return std::unexpected(os_file_error("cannot set the mode of", directory, errno));
    return {};
}

}  // namespace

StoreResult<void> prepare_parent(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) return {};
    struct stat st {};
    if (::lstat(parent.c_str(), &st) == 0) return {};
    return make_directories(parent);
}

StoreResult<void> check_private_parent(const std::filesystem::path& path) {
    auto parent = parent_of(path);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return std::unexpected(os_file_error("cannot read", parent, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(file_error(fmt::format("{} is not a directory", parent.string())));
    if (st.st_uid != ::geteuid())
        return std::unexpected(
            file_error(fmt::format("directory {} is not owned by the user running this program", parent.string())));
    // Write permission on a directory governs creating and renaming its entries, whatever the
    // modes of the files. 0755 passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(file_error(fmt::format("directory {} is writable by group or others", parent.string())));
    return {};
}

StoreResult<void> create_file_if_missing(const std::filesystem::path& path) {
    // O_PATH first: closing a descriptor of a file that SQLite holds locks on
    // would drop those locks (POSIX locks are per process), and a descriptor
    // opened with O_PATH carries no locks.
    sys::UniqueFd existing(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (existing) {
        struct stat st {};
        if (::fstat(existing.get(), &st) != 0) return std::unexpected(os_file_error("cannot read", path, errno));
        // O_PATH with O_NOFOLLOW opens the link itself instead of failing, so a link has to be
        // caught here by its type.
        if (S_ISLNK(st.st_mode))
            return std::unexpected(file_error(fmt::format("{} is a symbolic link", path.string())));
        if (!S_ISREG(st.st_mode))
            return std::unexpected(file_error(fmt::format("{} is not a regular file", path.string())));
        return {};
    }
    if (errno != ENOENT) return std::unexpected(os_file_error("cannot open", path, errno));
    sys::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The retry goes back through the type checks, so a link or directory that appeared in between
    // is still refused.
    if (!created) {
        // Created by someone else in between: take it as existing.
        if (errno == EEXIST) return create_file_if_missing(path);
        return std::unexpected(os_file_error("cannot create", path, errno));
    }
    if (::fchmod(created.get(), 0600) != 0)
        return std::unexpected(os_file_error("cannot set the mode of", path, errno));
    // Closed explicitly so that a failure reaches the caller.
    if (created.close() != 0) return std::unexpected(os_file_error("cannot close", path, errno));
    return {};
}

// O_EXCL makes the existence test and the creation one step; a symbolic link at the path, even a
// dangling one, counts as existing.
StoreResult<void> create_new_file(const std::filesystem::path& path) {
    sys::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created) return std::unexpected(os_file_error("cannot create", path, errno));
    if (::fchmod(created.get(), 0600) != 0)
        return std::unexpected(os_file_error("cannot set the mode of", path, errno));
    if (created.close() != 0) return std::unexpected(os_file_error("cannot close", path, errno));
    return {};
}

StoreResult<void> set_private_mode(const std::filesystem::path& path, bool missing_ok) {
    // See create_file_if_missing for O_PATH; the mode is then set through the
    // descriptor's /proc name, which names the file itself and not a link.
    sys::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (missing_ok && errno == ENOENT) return {};
        return std::unexpected(os_file_error("cannot open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_file_error("cannot read", path, errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(file_error(fmt::format("{} is a symbolic link", path.string())));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(file_error(fmt::format("{} is not a regular file", path.string())));
    // The mask includes the setuid, setgid and sticky bits, so 04600 is not taken for 0600 and
    // gets reset.
    if ((st.st_mode & 07777) == 0600) return {};
    // fchmod refuses an O_PATH descriptor, hence chmod on the /proc name; `fd` must stay open
    // until that call returns.
    auto by_descriptor = fmt::format("/proc/self/fd/{}", fd.get());
    if (::chmod(by_descriptor.c_str(), 0600) != 0)
        return std::unexpected(os_file_error("cannot set the mode of", path, errno));
    return {};
}

// Appends to the text because the path operator `/` would add a component: data/x.db with -wal
// gives data/x.db-wal, not data/x.db/-wal.
std::filesystem::path sidecar(const std::filesystem::path& database, std::string_view suffix) {
    std::string text = database.native();
    text.append(suffix);
    return text;
}

}  // namespace corvane::persistence::sqlite
