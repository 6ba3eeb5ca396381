/*
 * Makes temporary directories that delete themselves, and reads and writes whole files. A
 * directory is owned through its path plus an open descriptor on its parent; deletion starts from
 * that descriptor and goes down one name at a time, so symbolic links in the tree are unlinked and
 * not followed. Dropping the descriptor marks the object as done, which makes a second removal do
 * nothing.
 */
#include "tests/support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "libs/sys/os_error.hpp"

namespace corvane::test_support {

using sys::UniqueFd;

std::expected<TempDir, std::string> TempDir::create(std::string_view prefix) {
    std::filesystem::path base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t == '/') base = t;
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp fills in the six X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(pattern + ": " + sys::last_os_error_text());
    std::filesystem::path path(pattern);
    UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        // The text is taken before rmdir, which may overwrite errno.
        const std::string error = path.parent_path().string() + ": " + sys::last_os_error_text();
        ::rmdir(pattern.c_str());
        return std::unexpected(error);
    }
    return TempDir(std::move(path), std::move(parent));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        (void)remove();
        path_ = std::move(other.path_);
        parent_ = std::move(other.parent_);
        // A moved-from path has no promised value, so it is emptied explicitly.
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() { (void)remove(); }

std::expected<void, std::string> TempDir::remove() {
    if (!parent_ || path_.empty()) return {};
    auto removed = remove_tree_at(parent_.get(), path_.filename().string());
    // Dropped even after a failure, so the destructor does not try again.
    parent_.reset();
    return removed;
}

std::expected<std::filesystem::path, std::string> TempDir::write(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path target = path_ / name;
    // An existing file is emptied and keeps its mode; a symbolic link as the last part of the name
    // is refused.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(target.string() + ": " + sys::last_os_error_text());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(target.string() + ": " + sys::last_os_error_text());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (fd.close() != 0) return std::unexpected(target.string() + ": " + sys::last_os_error_text());
    return target;
}

std::expected<void, std::string> remove_tree_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Already gone is success, here and at the unlinks below.
        if (errno == ENOENT) return {};
        return std::unexpected(name + ": " + sys::last_os_error_text());
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(name + ": " + sys::last_os_error_text());
        }
        return {};
    }
    // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the check above.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(name + ": " + sys::last_os_error_text());
    // A directory we may not list (a test may drop the read bit) is made
    // listable again: it is ours.
    if ((st.st_mode & 0700) != 0700) ::fchmod(fd.get(), 0700);
    // closedir closes the descriptor its stream was built on, so the stream gets a copy and fd
    // stays usable for the children.
    const int list_fd = ::dup(fd.get());
    if (list_fd < 0) return std::unexpected(name + ": " + sys::last_os_error_text());
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        ::close(list_fd);
        return std::unexpected(name + ": " + sys::last_os_error_text());
    }
    // Names are gathered first, because deleting entries during readdir may change what it
    // returns.
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") children.push_back(child);
    }
    ::closedir(dir);
    std::expected<void, std::string> result;
    for (const std::string& child : children) {
        auto removed = remove_tree_at(fd.get(), child);
        // The other children are still deleted after a failure, but the first error is kept. Each
        // level adds its name: "b: ..." from inside a becomes "a/b: ...".
        if (!removed && result) result = std::unexpected(name + "/" + removed.error());
    }
    // With a child left behind this fails too; the child's error, already in result, says more.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
        result = std::unexpected(name + ": " + sys::last_os_error_text());
    }
    return result;
}

// Reads to end of file without asking for the size first, so files that report size 0, such as
// those in /proc, work too.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(path.string() + ": " + sys::last_os_error_text());
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(path.string() + ": " + sys::last_os_error_text());
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace corvane::test_support
