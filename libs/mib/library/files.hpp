#pragma once
// The file layer beneath the MIB library: private directories and files with
// exact modes, bounded reads that never follow a final symbolic link, writes
// that are flushed before anything refers to them, a rename that never
// replaces, and scratch directories removed by a guard when an operation
// fails half way.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/mib/library/error.hpp"
#include "libs/mib/library/limits.hpp"

namespace corvane::mib::library {

using Path = std::filesystem::path;

std::expected<void, ManifestError> sync_directory(const Path& directory);

// Creates a missing directory (0700 less the umask), sets an existing one to
// exactly 0700, refuses anything else ("{} is not a safe directory").
std::expected<void, ManifestError> secure_directory(const Path& directory);

std::expected<void, ManifestError> create_private_directory(const Path& directory);

// A directory (not a link) whose permission bits are exactly 0700.
std::expected<void, ManifestError> require_private_directory(const Path& directory);

// A new empty directory "{prefix}-{pid}-{n}" inside `parent`, stepping over
// names that exist.
std::expected<Path, ManifestError> allocate_named_pending(const Path& parent, std::string_view prefix);
std::expected<Path, ManifestError> allocate_pending(const Path& parent);

// Create-new, 0600, written whole and flushed before it appears under its name.
std::expected<void, ManifestError> write_private_file(const Path& path, std::string_view bytes);

// A regular file with permission bits exactly 0600, at most `limit` bytes.
std::expected<std::string, ManifestError> read_private_file(const Path& path, std::uint64_t limit);

// A regular file of an import, at most `limit` bytes; its mode is not looked at.
std::expected<std::string, ManifestError> read_untrusted_file(const Path& path, std::uint64_t limit);
// The same for `name` inside the directory open at `dir_fd`; with `owner`, a
// file of another uid is refused as "MIB import token is not a safe directory".
std::expected<std::string, ManifestError> read_untrusted_at(int dir_fd, const Path& name, std::uint64_t limit,
                                                            std::optional<uid_t> owner);

// renameat2(RENAME_NOREPLACE); the error is errno (EEXIST for a taken name).
std::expected<void, int> rename_no_replace(const Path& from, const Path& to);

// Removes the directory it holds, with everything inside (links are removed,
// never followed), unless disarmed first. Failures are ignored.
class PendingCleanup {
public:
    explicit PendingCleanup(Path directory) : directory_(std::move(directory)) {}
    PendingCleanup(PendingCleanup&& other) noexcept : directory_(std::exchange(other.directory_, std::nullopt)) {}
    PendingCleanup& operator=(PendingCleanup&&) = delete;
    PendingCleanup(const PendingCleanup&) = delete;
    PendingCleanup& operator=(const PendingCleanup&) = delete;
    ~PendingCleanup();

    void disarm() { directory_.reset(); }
    bool armed() const { return directory_.has_value(); }

private:
    std::optional<Path> directory_;
};

// Removes `name` inside the directory open at `dir_fd` and, for a directory,
// everything below it, through descriptors only. Returns errno of the first
// failure (0 on success; a missing entry is success).
int remove_tree_at(int dir_fd, const std::string& name);

// The names in an open directory but "." and ".."; the error is errno.
std::expected<std::vector<std::string>, int> list_entries_at(int dir_fd);

// Reads at most `limit` + 1 bytes of an open file; the error is errno.
std::expected<std::string, int> read_bounded(int fd, std::uint64_t limit);

}  // namespace corvane::mib::library
