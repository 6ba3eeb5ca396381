#pragma once
// Where a directory's bytes really go and how much room is left there: its
// filesystem, or for an overlay the filesystem of its upper layer, so that
// a writer can tell a disk from memory in disguise (a tmpfs).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace corvane::sys {

// What a filesystem has room for.
struct DiskSpace {
    std::uint64_t size = 0;  // bytes in all
    std::uint64_t free = 0;  // bytes an unprivileged writer may still take
    bool memory = false;     // tmpfs, ramfs: its bytes are memory
};
// What probe_disk looks at, apart so that a test can say what it sees.
struct FsStat {
    std::uint64_t type = 0;  // statfs(2)'s f_type
    std::uint64_t size = 0;
    std::uint64_t free = 0;
};
struct DeviceId {
    unsigned major = 0;
    unsigned minor = 0;
    bool operator==(const DeviceId&) const = default;
};
struct DiskLook {
    // statfs(2) of a path.
    std::function<std::expected<FsStat, std::string>(const std::filesystem::path&)> statfs;
    // The device a path lies on (stat(2)'s st_dev).
    std::function<std::expected<DeviceId, std::string>(const std::filesystem::path&)> device;
    // The process's mount table (/proc/self/mountinfo's text).
    std::function<std::expected<std::string, std::string>()> mountinfo;
    // The path with its links resolved, as the mount table names it.
    std::function<std::filesystem::path(const std::filesystem::path&)> resolve;
};
// Where the directory's bytes really go: its filesystem, or for an overlay
// the filesystem of its upper layer (named by the mount table), looked at
// in turn. An error when that cannot be told: the spill is then refused
// rather than guessed. The table names an upper layer by the path its
// mounter gave, which may be relative to the mounter's directory or lead
// elsewhere in this process's namespace: an upper layer named relatively,
// or whose path here is not on the device the table names for that path,
// cannot be told.
[[nodiscard]] std::expected<DiskSpace, std::string> probe_disk_with(const std::filesystem::path& directory,
                                                                    const DiskLook& look);
// The same, of this process's filesystems.
[[nodiscard]] std::expected<DiskSpace, std::string> probe_disk(const std::filesystem::path& directory);

}  // namespace corvane::sys
