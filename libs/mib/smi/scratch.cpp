/*
 * Builds a private directory below a caller's descriptor, fills it with files and links, and
 * removes it when the object dies. create() makes and opens the directory; files and links are
 * then made relative to that open descriptor. write_file() and link() record the names they make,
 * and the destructor needs that list because a directory must be empty before it can be removed.
 * The parent descriptor is kept as a plain number and not owned, so the caller must keep it open
 * for as long as the object lives.
 */
#include "libs/mib/smi/scratch.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "libs/mib/smi/base_modules.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::mib::smi {

std::expected<ScratchDirectory, std::string> ScratchDirectory::create(int parent_fd, std::string_view prefix) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return std::unexpected(fmt::format("could not draw a scratch name: {}", sys::last_os_error_text()));
        std::string name(prefix);
        for (unsigned char r : random) name.push_back(alphabet[r % alphabet.size()]);
        if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
            // A taken name costs one attempt and a new draw; other errors end the loop at once.
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("could not create a scratch directory: {}", sys::last_os_error_text()));
        }
        sys::UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            // The text is taken first because unlinkat may change errno.
            std::string error = sys::last_os_error_text();
            ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
            return std::unexpected(fmt::format("could not open the scratch directory: {}", error));
        }
        // The umask may have narrowed it; it must be ours alone either way.
        ::fchmod(dir.get(), 0700);
        return ScratchDirectory(parent_fd, std::move(name), std::move(dir));
    }
    return std::unexpected(std::string("could not create a scratch directory: no free name"));
}

ScratchDirectory::~ScratchDirectory() {
    // Without a descriptor, as in a moved-from object, there is nothing to remove.
    if (!dir_) return;
    for (const auto& e : entries_) ::unlinkat(dir_.get(), e.c_str(), 0);
    dir_.reset();
    ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
}

std::expected<void, std::string> ScratchDirectory::write_file(const std::string& name, std::string_view bytes) {
    sys::UniqueFd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("could not write a scratch file: {}", sys::last_os_error_text()));
    // Recorded before the first byte is written, so a file left half written by a failed write is
    // removed too.
    entries_.push_back(name);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("could not write a scratch file: {}", sys::last_os_error_text()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd.close() != 0)
        return std::unexpected(fmt::format("could not write a scratch file: {}", sys::last_os_error_text()));
    return {};
}

std::expected<void, std::string> ScratchDirectory::link(const std::string& name, const std::string& target) {
    // The target is stored as written and not checked for existence; a bare file name resolves
    // within this directory.
    if (::symlinkat(target.c_str(), dir_.get(), name.c_str()) != 0)
        return std::unexpected(fmt::format("could not link a scratch module: {}", sys::last_os_error_text()));
    entries_.push_back(name);
    return {};
}

std::expected<void, std::string> ScratchDirectory::write_base_modules() {
    for (const auto& m : base_modules()) {
        CORVANE_TRY_VOID(write_file(std::string(m.name), m.text));
    }
    return {};
}

// Works only while this object lives, and in a process that has the descriptor open; O_CLOEXEC
// closes it on exec.
std::string ScratchDirectory::path() const { return fmt::format("/proc/self/fd/{}", dir_.get()); }

}  // namespace corvane::mib::smi
