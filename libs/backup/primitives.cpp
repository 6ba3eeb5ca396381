/*
 * Supplies the path, digest, file and directory operations that backup sets are built from. Paths
 * are split into components by one parser, on which the name, parent and relative-path checks
 * rest. Reads go through open_regular, which checks type, mode and size on the opened descriptor,
 * and then through a capped loop that notices a file growing meanwhile. Writes create new files
 * and flush them before returning. Failures come back as BackupError values, with errno turned
 * into an I/O error; only the digest class throws.
 */
#include "libs/backup/primitives.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "libs/text/hex.hpp"
#include "libs/text/utf8.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/publish.hpp"

namespace corvane::backup {

namespace fs = std::filesystem;

namespace {

// Shared by all threads of the process. Only distinct values matter, not ordering with other
// memory, so relaxed increments are enough.
std::atomic<std::uint64_t> next_pending{0};

constexpr std::size_t copy_chunk = 1 << 16;

}  // namespace

// ------------------------------------------------------------------ path rules

PathComponents components(std::string_view path) {
    // Splits on slashes, dropping empty parts and "." except for a leading "." in a relative path;
    // ".." is kept, not resolved. So "a//./b/" gives a, b, while "./a" gives ".", a and "/./a"
    // gives an absolute a.
    PathComponents out;
    out.absolute = !path.empty() && path.front() == '/';
    std::size_t i = 0;
    bool first = true;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(i, end - i);
        if (!name.empty()) {
            if (name != "." || (first && !out.absolute)) out.names.push_back(name);
            first = false;
        } else if (i == 0) {
            first = false;  // the root
        }
        i = end + 1;
    }
    return out;
}

std::optional<std::string_view> file_name(std::string_view path) {
    auto parts = components(path);
    if (parts.names.empty()) return std::nullopt;
    std::string_view last = parts.names.back();
    // A path ending in "..", or consisting of just ".", names no entry of its own.
    if (last == "." || last == "..") return std::nullopt;
    return last;
}

std::optional<PathComponents> parent_components(std::string_view path) {
    auto parts = components(path);
    if (parts.names.empty()) return std::nullopt;
    parts.names.pop_back();
    return parts;
}

// Returns nothing when there is no last component to drop, as for "/" or an empty path. A bare
// name such as "a" has an empty parent instead, and "/a" has "/". Callers must tell the two cases
// apart.
std::optional<fs::path> parent_path(const fs::path& path) {
    auto parent = parent_components(path.native());
    if (!parent) return std::nullopt;
    std::string text = parent->absolute ? "/" : "";
    for (std::size_t i = 0; i < parent->names.size(); ++i) {
        if (i > 0) text += '/';
        text += parent->names[i];
    }
    return fs::path(text);
}

bool is_utf8(std::string_view text) { return text::is_valid_utf8(text); }

// For messages only: invalid bytes are replaced, so the result may no longer name the file.
std::string display_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

// ------------------------------------------------------------------ digests

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A null context and any later OpenSSL failure surface as std::bad_alloc, not as a
    // BackupError.
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

// Ends the computation: the context is not initialised again, so call it once and add no more
// bytes. The 32 digest bytes become 64 characters, the length validate_digest asks for.
std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size) != 1) throw std::bad_alloc();
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += text::lower_hex_digit(digest[i] >> 4);
        out += text::lower_hex_digit(digest[i]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

// ------------------------------------------------------------------ primitives

std::uint64_t unix_time_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before 1970 gives 0, as the unsigned conversion below would turn a negative
    // value into a huge one.
    if (ts.tv_sec < 0) return 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
    auto sub_ms = static_cast<std::uint64_t>(ts.tv_nsec / 1'000'000);
    // Saturates at the largest value instead of wrapping. Otherwise 5 s and 250,999,999 ns give
    // 5250, the part below a millisecond being cut off.
    if (seconds > (max - sub_ms) / 1000) return max;
    return seconds * 1000 + sub_ms;
}

fs::path pending_path(const fs::path& parent) {
    std::uint64_t n = next_pending.fetch_add(1, std::memory_order_relaxed);
    // The process id separates running processes and the counter separates calls within one. A
    // leftover of the same name makes create_directory fail, so it is not reused.
    return parent / fmt::format(".corvane-backup-pending-{}-{}", ::getpid(), n);
}

Result<std::string> portable_path(const fs::path& relative) {
    if (!is_utf8(relative.native())) return std::unexpected(BackupError::invalid("backup path is not UTF-8"));
    return relative.native();
}

// Accepts only relative paths without ".." or a leading ".", and returns them rebuilt with single
// slashes. "a//b/" and "a/./b" both become "a/b", while "/a", "../a", "./a" and an empty text are
// refused.
Result<fs::path> checked_relative_path(std::string_view text) {
    auto refuse = [&] { return std::unexpected(BackupError::invalid(fmt::format("unsafe backup path: {}", text))); };
    auto parts = components(text);
    if (text.empty() || parts.absolute || parts.names.empty()) return refuse();
    std::string out;
    for (std::size_t i = 0; i < parts.names.size(); ++i) {
        std::string_view name = parts.names[i];
        if (name == ".." || name == ".") return refuse();
        if (i > 0) out += '/';
        out += name;
    }
    return fs::path(out);
}

Result<void> validate_digest(std::string_view text) {
    bool ok = text.size() == 64;
    // Uppercase digits are refused, so a digest has one spelling, and neither a slash nor a dot
    // can get into a directory name.
    for (char c : text) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return std::unexpected(BackupError::invalid(fmt::format("invalid bundle SHA-256: {}", text)));
    return {};
}

Result<void> adopt_owner(int fd, const std::optional<Owner>& owner) {
    if (!owner) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
    // Skips fchown when the owner already matches, so that case needs no privilege to change
    // ownership.
    if (st.st_uid == owner->uid && st.st_gid == owner->gid) return {};
    if (::fchown(fd, owner->uid, owner->gid) != 0) return std::unexpected(io_error(errno));
    return {};
}

Result<void> adopt_owner(const fs::path& path, const std::optional<Owner>& owner) {
    if (!owner) return {};
    // O_NOFOLLOW keeps a link's target from changing owner, and O_NONBLOCK keeps the open from
    // waiting on a FIFO.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(io_error(errno));
    return adopt_owner(fd.get(), owner);
}

Result<void> create_directory(const fs::path& path, const std::optional<Owner>& owner) {
    // An existing entry is an error (EEXIST), so a caller that succeeds starts with a directory it
    // made itself.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(io_error(errno));
    return adopt_owner(path, owner);
}

BackupError mode_error(const fs::path& path, mode_t actual, mode_t expected) {
    return BackupError::invalid(fmt::format("{} mode is {:04o}; expected {:04o}", display_path(path),
                                            static_cast<unsigned>(actual & 0777), static_cast<unsigned>(expected)));
}

Result<void> require_private_mode(const struct stat& metadata, mode_t expected, const fs::path& path) {
    // Only the nine permission bits are compared. They must match exactly: a directory with 0750
    // fails against 0700, and so does a stricter 0500.
    if ((metadata.st_mode & 0777) != expected) return std::unexpected(mode_error(path, metadata.st_mode, expected));
    return {};
}

Result<void> require_directory(const fs::path& path, std::string_view label) {
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link to a directory fails the directory test
    // below.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(BackupError::invalid(
            fmt::format("{} is not a non-symbolic-link directory: {}", label, display_path(path))));
    return require_private_mode(st, 0700, path);
}

// An existing path must be a real directory with mode 0700; a missing one is created together with
// its missing ancestors.
Result<void> secure_directory(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return require_directory(path, "backup parent directory");
    if (errno != ENOENT) return std::unexpected(io_error(errno));
    // Create the missing ancestors, outermost first.
    std::vector<fs::path> missing;
    // Collects from the inside out until something exists. For /a/b/c with only /a present, it
    // gathers /a/b/c and /a/b, and the loop below creates them in reverse.
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        if (::lstat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return std::unexpected(io_error(errno));
        missing.push_back(p);
        // The root is its own parent, so without this the loop would not end there.
        if (p == p.parent_path()) break;
    }
    // EEXIST is accepted because another process may create the same ancestor in the meantime.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
    return {};
}

Result<OpenFile> open_regular(const fs::path& path, std::uint64_t limit) {
    OpenFile f;
    f.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.fd) return std::unexpected(io_error(errno));
    // Type, mode and size are checked on the open descriptor, so they describe the very file that
    // is read, even if the path is replaced afterwards.
    if (::fstat(f.fd.get(), &f.metadata) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(f.metadata.st_mode))
        return std::unexpected(
            BackupError::invalid(fmt::format("expected regular non-symbolic-link file: {}", display_path(path))));
    CORVANE_TRY_VOID(require_private_mode(f.metadata, 0600, path));
    if (static_cast<std::uint64_t>(f.metadata.st_size) > limit)
        return std::unexpected(BackupError::invalid(fmt::format("file exceeds byte limit: {}", display_path(path))));
    return f;
}

namespace {

// Reading one byte past a limit is how the callers detect too much data; at the largest value
// there is no such byte, so the limit stays.
std::uint64_t plus_one(std::uint64_t limit) {
    return limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
}

// Reads at most `cap` bytes into `sink`, returning the count; EINTR retried.
template <class Sink>
Result<std::uint64_t> read_up_to(int fd, std::uint64_t cap, Sink&& sink) {
    std::string buffer(copy_chunk, '\0');
    std::uint64_t total = 0;
    while (total < cap) {
        // The last request shrinks to fit the cap. With a cap of 70000, a full first read of 65536
        // bytes leaves 4464 for the next.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(copy_chunk, cap - total));
        ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (n == 0) break;
        CORVANE_TRY_VOID(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
        total += static_cast<std::uint64_t>(n);
    }
    return total;
}

}  // namespace

// The size check in open_regular covers only the moment of opening. Reading up to limit + 1 bytes
// catches later growth: with a limit of 10, an eleventh byte is enough to refuse the file. A file
// of exactly the limit is accepted.
Result<std::string> read_bounded_regular(const fs::path& path, std::uint64_t limit) {
    CORVANE_TRY(auto f, open_regular(path, limit));
    std::string out;
    out.reserve(static_cast<std::size_t>(f.metadata.st_size));
    CORVANE_TRY(std::uint64_t n, read_up_to(f.fd.get(), plus_one(limit), [&](std::string_view chunk) -> Result<void> {
                    out.append(chunk);
                    return {};
                }));
    if (n > limit)
        return std::unexpected(
            BackupError::invalid(fmt::format("file changed beyond byte limit while reading: {}", display_path(path))));
    return out;
}

// Hashes a file under root in chunks, so a large database is not held in memory, and records its
// path relative to root.
Result<BackupFile> inspect_file(const fs::path& root, const fs::path& relative, std::uint64_t limit) {
    fs::path joined = root / relative;
    CORVANE_TRY(auto f, open_regular(joined, limit));
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    auto size = static_cast<std::uint64_t>(st.st_size);
    Sha256 digest;
    CORVANE_TRY(std::uint64_t counted,
                read_up_to(f.fd.get(), plus_one(std::max(size, limit)), [&](std::string_view chunk) -> Result<void> {
                    digest.update(chunk);
                    return {};
                }));
    // The byte count must equal the size taken before hashing. A file of 100 bytes that grows to
    // 150 or shrinks to 80 meanwhile is refused, since size and digest would describe different
    // contents.
    if (counted != size || counted > limit)
        return std::unexpected(
            BackupError::invalid(fmt::format("file changed while hashing: {}", display_path(joined))));
    CORVANE_TRY(std::string path_text, portable_path(relative));
    return BackupFile{std::move(path_text), size, digest.finish()};
}

// Creates the file with O_EXCL, so an existing entry is never overwritten. An error midway leaves
// the partial file behind; removing it is up to the caller.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, const std::optional<Owner>& owner) {
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(io_error(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        // write may take only part of the data, so the loop goes on with the remainder.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    CORVANE_TRY_VOID(adopt_owner(fd.get(), owner));
    // Success is reported only after the data is flushed and close has succeeded, as a write error
    // may first show up in either call.
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error(errno));
    if (fd.close() != 0) return std::unexpected(io_error(errno));
    return {};
}

// A file system that cannot flush a directory at all has done what it can
// for the renames in it; every other failure fails the step.
Result<void> sync_directory(const fs::path& path) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(io_error(errno));
    const auto flushed = sys::flush_directory(fd.get());
    if (!flushed.durable()) return std::unexpected(io_error(flushed.directory_error));
    if (fd.close() != 0) return std::unexpected(io_error(errno));
    return {};
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    // c_str() ends at the first NUL, so the system call would act on a shorter, different path.
    if (from.native().find('\0') != std::string::npos)
        return std::unexpected(BackupError::invalid("source path contains NUL"));
    if (to.native().find('\0') != std::string::npos)
        return std::unexpected(BackupError::invalid("destination path contains NUL"));
    // RENAME_NOREPLACE makes the check and the rename one step. A plain rename would silently
    // replace an empty directory at the destination.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(io_error(errno));
    return {};
}

std::string render_checksums(const std::map<std::string, std::string>& sums) {
    std::string text;
    // Digest, two spaces, path: the line form that sha256sum -c reads. The map puts the lines in
    // byte order of their paths.
    for (const auto& [path, digest] : sums) text += fmt::format("{}  {}\n", digest, path);
    return text;
}

// Lists the database, the bundle files and the manifest, but not the checksum file itself. The
// first two digests come from the manifest records; the manifest's own is computed from disk, so
// that file must already be written.
Result<void> write_checksums(const fs::path& set, const BackupManifest& manifest) {
    std::map<std::string, std::string> sums;
    sums.insert_or_assign(manifest.database.path, manifest.database.sha256);
    for (const auto& bundle : manifest.mib_bundles)
        for (const auto& file : bundle.files) sums.insert_or_assign(file.path, file.sha256);
    CORVANE_TRY(auto manifest_file, inspect_file(set, manifest_file_name, small_file_byte_limit));
    sums.insert_or_assign(std::string(manifest_file_name), manifest_file.sha256);
    return write_new_file(set / checksums_file_name, render_checksums(sums));
}

Result<bool> path_entry_exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(io_error(errno));
}

Result<std::vector<std::string>> directory_entries(int directory_fd) {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // caller's stays open. The duplicate shares the read position, hence the rewind before
    // reading.
    int listing_fd = ::dup(directory_fd);
    if (listing_fd < 0) return std::unexpected(io_error(errno));
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        // Saved before close, which may change errno.
        int e = errno;
        ::close(listing_fd);
        return std::unexpected(io_error(e));
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    int failure = 0;
    while (true) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            failure = errno;
            break;
        }
        std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(listing);
    if (failure != 0) return std::unexpected(io_error(failure));
    return names;
}

namespace {

// Removes one entry relative to an open directory, descending into subdirectories first because
// only an empty directory can be removed. Links are unlinked, not followed. An entry that has
// already vanished counts as removed. One descriptor stays open per level of nesting.
Result<void> remove_entry_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(io_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
        return {};
    }
    // O_NOFOLLOW makes the open fail if the directory was swapped for a link since the check
    // above.
    sys::UniqueFd child(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return std::unexpected(io_error(errno));
    CORVANE_TRY(auto names, directory_entries(child.get()));
    for (const auto& n : names) CORVANE_TRY_VOID(remove_entry_at(child.get(), n.c_str()));
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
    return {};
}

}  // namespace

Result<void> remove_file(const fs::path& path) {
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
    return {};
}

Result<void> remove_tree(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare name has an empty parent path, which open would reject; it means the current
    // directory.
    if (parent.empty()) parent = ".";
    sys::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(io_error(errno));
    return remove_entry_at(dir.get(), path.filename().c_str());
}

}  // namespace corvane::backup
