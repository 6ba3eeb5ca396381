/*
 * Implements the directory, file and cleanup steps on plain system calls. Where a file is read, it
 * is opened first and then checked through its descriptor, so the checks and the bytes concern the
 * same file. Reads go through one bounded loop, writes go through the publisher in libs/sys, and
 * removal walks down directory descriptors. Most functions turn errno into a ManifestError at
 * once, while the lower ones hand back the bare number so that callers can decide on it.
 */
#include "libs/mib/library/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "libs/sys/fd.hpp"
#include "libs/sys/publish.hpp"

namespace corvane::mib::library {
namespace {

// Shared by all threads of the process; it only has to give distinct numbers, so relaxed order is
// enough.
std::atomic<std::uint64_t> g_pending_counter{0};

std::unexpected<ManifestError> io_failure(std::string text) {
    return std::unexpected<ManifestError>(ManifestError::Io{std::move(text)});
}

std::string display(const Path& path) { return path.string(); }

}  // namespace

// The entries of an open directory but "." and ".."; the error is errno.
std::expected<std::vector<std::string>, int> list_entries_at(int dir_fd) {
    // fdopendir takes over the descriptor and closedir closes it, so a copy is used and the
    // caller's stays open. The copy shares its read position with the original, which is why the
    // stream is rewound before reading.
    int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        // close may change errno, so the reason is saved first.
        int e = errno;
        ::close(copy);
        return std::unexpected(e);
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            int e = errno;
            ::closedir(dir);
            if (e != 0) return std::unexpected(e);
            return names;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

std::expected<void, ManifestError> sync_directory(const Path& directory) {
    sys::UniqueFd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return os_failure(errno);
    // As the publisher's own flushes: a file system that flushes no
    // directory does all it can.
    if (const auto flushed = sys::flush_directory(fd.get()); !flushed.durable())
        return os_failure(flushed.directory_error);
    return {};
}

std::expected<void, ManifestError> secure_directory(const Path& directory) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a directory fails the S_ISDIR check below.
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        if (::mkdir(directory.c_str(), private_directory_mode) == 0) return {};
        // Another publisher made it between the two calls: check what is
        // there now instead of failing one of two racing publications.
        if (errno != EEXIST || ::lstat(directory.c_str(), &st) != 0) return os_failure(errno);
    }
    if (!S_ISDIR(st.st_mode)) return io_failure(fmt::format("{} is not a safe directory", display(directory)));
    if (::chmod(directory.c_str(), private_directory_mode) != 0) return os_failure(errno);
    return {};
}

// Unlike secure_directory, an existing entry is an error here (EEXIST), so success means this call
// made the directory.
std::expected<void, ManifestError> create_private_directory(const Path& directory) {
    if (::mkdir(directory.c_str(), private_directory_mode) != 0) return os_failure(errno);
    return {};
}

std::expected<void, ManifestError> require_private_directory(const Path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return os_failure(errno);
    // The mask compares only the nine permission bits. A wrong mode is refused, not repaired as in
    // secure_directory.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != private_directory_mode)
        return io_failure(fmt::format("{} is not an owner-only directory", display(directory)));
    return {};
}

std::expected<Path, ManifestError> allocate_named_pending(const Path& parent, std::string_view prefix) {
    for (int attempt = 0; attempt < pending_attempts; ++attempt) {
        // For process 4321 the first name is ".pending-4321-0". The pid separates processes and
        // the counter separates calls; a number is used up even when its name is taken, so the
        // next attempt tries a new one.
        const std::uint64_t n = g_pending_counter.fetch_add(1, std::memory_order_relaxed);
        Path path = parent / fmt::format("{}-{}-{}", prefix, ::getpid(), n);
        if (::mkdir(path.c_str(), private_directory_mode) == 0) return path;
        // Only a taken name is worth another attempt; a missing parent or a full disk would fail
        // the same way again.
        if (errno != EEXIST) return os_failure(errno);
    }
    return io_failure("could not allocate MIB pending directory");
}

std::expected<Path, ManifestError> allocate_pending(const Path& parent) {
    return allocate_named_pending(parent, ".pending");
}

// An error does not prove that the file is absent: the last check can fail after the file already
// has its name.
std::expected<void, ManifestError> write_private_file(const Path& path, std::string_view bytes) {
    sys::PublishOptions options;
    options.mode = private_file_mode;
    // An existing file of that name makes the call fail and is left as it is.
    options.replace = false;
    const Path parent = path.parent_path();
    // A bare file name has an empty parent path, which open would refuse, so "." is used for it.
    sys::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return os_failure(errno);
    auto published = sys::publish_file_at(dir.get(), path.filename().string(), bytes, options);
    if (!published) return os_failure(published.error().os_error());
    // The library's directories are its own and readable: a directory left
    // unflushed, however, may lose the file in a crash, and a later flush
    // of it need not report the failure again.
    if (!published->durable()) return os_failure(published->directory_error);
    return {};
}

std::expected<std::string, int> read_bounded(int fd, std::uint64_t limit) {
    std::string bytes;
    // The extra byte lets callers tell a file of exactly the limit from a larger one: with a limit
    // of 10, a result of 11 bytes means too large.
    const std::uint64_t cap = limit + 1;
    std::size_t chunk = 65536;
    while (bytes.size() < cap) {
        // With a limit of 100000 the first request is for 65536 bytes and the next for at most
        // 34465, which ends at the cap.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, cap - bytes.size()));
        const std::size_t at = bytes.size();
        bytes.resize(at + want);
        const ssize_t n = ::read(fd, bytes.data() + at, want);
        if (n < 0) {
            // Drops the room made for this read, so a retry after a signal starts at the same
            // place.
            bytes.resize(at);
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A read may return less than asked; the string is cut to what arrived and the loop goes
        // on until end of file or the cap.
        bytes.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    return bytes;
}

std::expected<std::string, ManifestError> read_private_file(const Path& path, std::uint64_t limit) {
    // O_NOFOLLOW makes a link as the last path component fail with ELOOP.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != private_file_mode)
        return io_failure(fmt::format("{} is not an owner-only regular file", display(path)));
    auto bytes = read_bounded(fd.get(), limit);
    if (!bytes) return os_failure(bytes.error());
    // True only when read_bounded got its extra byte.
    if (bytes->size() > limit) return io_failure(fmt::format("{} is too large", display(path)));
    return std::move(*bytes);
}

std::expected<std::string, ManifestError> read_untrusted_at(int dir_fd, const Path& name, std::uint64_t limit,
                                                            std::optional<uid_t> owner) {
    // Non-blocking, so a FIFO planted in an import cannot hold the reader.
    sys::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return io_failure("MIB import contains a non-regular file");
    // The owner is taken from the open descriptor, so swapping the name afterwards does not change
    // the answer.
    if (owner && st.st_uid != *owner) return io_failure("MIB import token is not a safe directory");
    auto bytes = read_bounded(fd.get(), limit);
    if (!bytes) return os_failure(bytes.error());
    if (bytes->size() > limit)
        return std::unexpected<ManifestError>(ManifestError::InvalidSourceSet{"MIB import file exceeds byte limit"});
    return std::move(*bytes);
}

std::expected<std::string, ManifestError> read_untrusted_file(const Path& path, std::uint64_t limit) {
    // AT_FDCWD resolves a relative path as usual, and without an owner the uid check is skipped.
    return read_untrusted_at(AT_FDCWD, path, limit, std::nullopt);
}

std::expected<void, int> rename_no_replace(const Path& from, const Path& to) {
    const std::string& a = from.native();
    const std::string& b = to.native();
    // c_str() would end at an embedded NUL and the kernel would rename a shorter name than the one
    // given.
    if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
    return {};
}

int remove_tree_at(int dir_fd, const std::string& name) {
    // Trying a plain unlink first removes files and links as they are, without asking for their
    // type.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    // These are the answers for a directory, EISDIR on Linux and EPERM under POSIX; anything else
    // is a real failure.
    if (errno != EISDIR && errno != EPERM) return errno;
    sys::UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return errno == ENOENT ? 0 : errno;
    auto names = list_entries_at(child.get());
    if (!names) return names.error();
    int first = 0;
    // Goes on after a failure to remove as much as it can, and keeps the first error. The
    // descriptor of each level stays open while the levels below it are emptied.
    for (const auto& n : *names)
        if (int e = remove_tree_at(child.get(), n); e != 0 && first == 0) first = e;
    child.reset();
    // After a failed child this usually fails too because the directory is not empty; the earlier
    // error is kept, as it names the cause.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
    return first;
}

// Empty after disarm() or after being moved from, so at most one guard removes the directory.
PendingCleanup::~PendingCleanup() {
    if (!directory_) return;
    const Path parent = directory_->parent_path();
    sys::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    (void)remove_tree_at(dir.get(), directory_->filename().string());
}

}  // namespace corvane::mib::library
