#pragma once
// Layout constants and the file primitives through which every file and
// directory of a backup set (and of a restore) is created, opened, read,
// hashed, moved and flushed. Paths in messages are shown as the caller gave
// them, with bytes that are not UTF-8 replaced by U+FFFD.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/backup/error.hpp"
#include "libs/backup/records.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::backup {

template <class T>
using Result = std::expected<T, BackupError>;

inline constexpr std::uint64_t database_byte_limit = 1'073'741'824;
inline constexpr std::uint64_t small_file_byte_limit = 2'097'152;  // manifests, SHA256SUMS, MIB files
inline constexpr std::uint64_t bundle_byte_limit = 18'874'368;
inline constexpr std::uint64_t library_byte_limit = 1'073'741'824;
inline constexpr std::size_t max_bundles = 256;
inline constexpr std::size_t max_bundle_sources = 64;

inline constexpr std::string_view database_file_name = "corvane.db";
inline constexpr std::string_view manifest_file_name = "backup-manifest.json";
inline constexpr std::string_view checksums_file_name = "SHA256SUMS";

// ------------------------------------------------------------------ path rules

// A path read the way the operating system reads it: repeated "/" count as
// one, a trailing "/" is ignored, and "." is dropped unless it comes first.
struct PathComponents {
    bool absolute = false;
    std::vector<std::string_view> names;
    friend bool operator==(const PathComponents&, const PathComponents&) = default;
};
PathComponents components(std::string_view path);

// The last component when it is a name (not "." nor ".."), else nothing.
std::optional<std::string_view> file_name(std::string_view path);
// Everything before the last component; nothing for "/" and "".
std::optional<PathComponents> parent_components(std::string_view path);
// The parent as a path ("" for a bare name); nothing for "/" and "".
std::optional<std::filesystem::path> parent_path(const std::filesystem::path& path);

// The path as UTF-8 text for messages.
std::string display_path(const std::filesystem::path& path);
bool is_utf8(std::string_view text);

// ------------------------------------------------------------------ digests

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal characters.
    std::string finish();

private:
    void* ctx_;
};
std::string sha256_hex(std::string_view bytes);

// ------------------------------------------------------------------ primitives

// Owner and group given to what a restore creates, so that a daemon running
// as its own user can open it.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

std::uint64_t unix_time_ms();
std::filesystem::path pending_path(const std::filesystem::path& parent);
Result<std::string> portable_path(const std::filesystem::path& relative);
Result<std::filesystem::path> checked_relative_path(std::string_view text);
Result<void> validate_digest(std::string_view text);

Result<void> create_directory(const std::filesystem::path& path, const std::optional<Owner>& owner = {});
Result<void> secure_directory(const std::filesystem::path& path);
Result<void> require_directory(const std::filesystem::path& path, std::string_view label);
Result<void> require_private_mode(const struct stat& metadata, mode_t expected, const std::filesystem::path& path);
// "{} mode is {:04o}; expected {:04o}"
BackupError mode_error(const std::filesystem::path& path, mode_t actual, mode_t expected);

struct OpenFile {
    sys::UniqueFd fd;
    struct stat metadata {};
};
Result<OpenFile> open_regular(const std::filesystem::path& path, std::uint64_t limit);
Result<std::string> read_bounded_regular(const std::filesystem::path& path, std::uint64_t limit);
Result<BackupFile> inspect_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                                std::uint64_t limit);

// Create-new (mode 0600), write, fsync, close; the owner is set before close.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            const std::optional<Owner>& owner = {});
Result<void> sync_directory(const std::filesystem::path& path);
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

template <class T>
Result<void> write_json_file(const std::filesystem::path& path, const T& record,
                             const std::optional<Owner>& owner = {}) {
    std::string text = json::to_pretty(record);
    text += '\n';
    return write_new_file(path, text, owner);
}

// SHA256SUMS text of a checksum map (path text to digest, byte order).
std::string render_checksums(const std::map<std::string, std::string>& sums);
Result<void> write_checksums(const std::filesystem::path& set, const BackupManifest& manifest);

// True when anything, a dangling symbolic link included, is at the path.
Result<bool> path_entry_exists(const std::filesystem::path& path);

// The names in an open directory (without "." and ".."), in listing order.
Result<std::vector<std::string>> directory_entries(int directory_fd);

// Removes one non-directory entry (unlinkat); nothing there is success.
Result<void> remove_file(const std::filesystem::path& path);

// Removes a directory tree through descriptors, never following a link;
// nothing at the path is success.
Result<void> remove_tree(const std::filesystem::path& path);

// Sets owner and group of an entry (not following a link) when they differ.
Result<void> adopt_owner(const std::filesystem::path& path, const std::optional<Owner>& owner);
Result<void> adopt_owner(int fd, const std::optional<Owner>& owner);

}  // namespace corvane::backup
