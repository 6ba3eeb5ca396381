#include "libs/sys/publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::sys {
namespace {

std::atomic<std::uint64_t> next_temporary{0};

std::string_view verb(PublishError::Kind kind) {
    switch (kind) {
        case PublishError::Kind::open_directory: return "cannot open directory";
        case PublishError::Kind::create_temporary: return "cannot create";
        case PublishError::Kind::write: return "cannot write";
        case PublishError::Kind::flush: return "cannot flush";
        case PublishError::Kind::set_mode: return "cannot set the mode of";
        case PublishError::Kind::rename: return "cannot rename into";
    }
    return "cannot publish";
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::string PublishError::message() const {
    return fmt::format("{} {}: {}", verb(kind_), path_, os_error_text(os_error_));
}

std::expected<Published, PublishError> publish_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                                                       const PublishOptions& options) {
    using Kind = PublishError::Kind;
    const std::string target(name);
    const std::string temporary =
        options.temporary_name
            ? *options.temporary_name
            : fmt::format(".{}.tmp-{}-{}", target, ::getpid(), next_temporary.fetch_add(1, std::memory_order_relaxed));

    UniqueFd file(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(PublishError::at(Kind::create_temporary, temporary, errno));
    const auto fail = [&](Kind kind, const std::string& path, int error) {
        file.reset();
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return std::unexpected(PublishError::at(kind, path, error));
    };
    if (const int e = write_all(file.get(), bytes); e != 0) return fail(Kind::write, temporary, e);
    if (::fsync(file.get()) != 0) return fail(Kind::flush, temporary, errno);
    // The mode goes on the descriptor before the rename: a chmod by path
    // afterwards would follow a link planted there, and could fail with the
    // new file already in place.
    if (::fchmod(file.get(), options.mode) != 0) return fail(Kind::set_mode, temporary, errno);
    const unsigned flags = options.replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(dir_fd, temporary.c_str(), dir_fd, target.c_str(), flags) != 0) {
        return fail(Kind::rename, target, errno);
    }
    // The data is flushed already: a failing close loses nothing.
    file.reset();

    return flush_directory(dir_fd);
}

Published flush_directory(int dir_fd) {
    Published published;
    UniqueFd directory(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        published.directory = DirectoryFlush::not_opened;
        published.directory_error = errno;
    } else if (::fsync(directory.get()) != 0) {
        published.directory_error = errno;
        // Some file systems flush no directory (EINVAL); others take no
        // fsync on a descriptor opened read-only (EBADF), the only way a
        // directory opens.
        const bool impossible = errno == EINVAL || errno == EBADF;
        published.directory = impossible ? DirectoryFlush::not_possible : DirectoryFlush::failed;
    }
    return published;
}

std::expected<Published, PublishError> publish_file(const std::filesystem::path& path, std::string_view bytes,
                                                    const PublishOptions& options) {
    const std::filesystem::path parent = path.parent_path();
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    // O_PATH: creating and renaming inside needs write and search permission
    // on the directory, not read permission.
    UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return std::unexpected(PublishError::at(PublishError::Kind::open_directory, dir, errno));
    return publish_file_at(dir_fd.get(), path.filename().string(), bytes, options);
}

}  // namespace corvane::sys
