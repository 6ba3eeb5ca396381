/*
 * Follows a directory to the filesystem that takes its bytes, going from an overlay to its upper
 * layer until it reaches something else. Each round asks statfs for the type of the path; for an
 * overlay it parses the mount table, picks the mount that holds the path, and takes that mount's
 * upper directory as the next path. An upper layer is accepted when its device here matches the
 * one the table gives, otherwise the probe ends in an error. The system is reached through the
 * functions of a DiskLook, which this_process fills with the real calls.
 */
#include "libs/sys/disk_space.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::sys {

namespace {

constexpr std::uint64_t overlay_magic = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC

// A mount table field with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        // Three octal digits must follow, all inside the field; a backslash without them is copied
        // as it stands.
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space; "\134" gives 64 + 24 + 4 = 92, a
            // backslash.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A layer's path as its overlay keeps it: its mounter escapes a comma or a
// backslash in its name with a backslash (a\,b), the overlay keeps that,
// and the mount table escapes both again (a\134\054b).
std::string overlay_unescaped(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Drops the backslash and keeps what follows, even another backslash; one at the very end
        // has nothing to escape and stays.
        if (path[i] == '\\' && i + 1 < path.size()) ++i;
        out += path[i];
    }
    return out;
}

// The pieces are views into `text`, whose characters must outlive them. Empty pieces are kept, so
// n separators give n + 1 pieces and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = text.find(by);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

// Compares whole components, not characters, so /data2 does not lie within /data, while /data lies
// within itself.
bool within(const std::filesystem::path& path, const std::filesystem::path& mount) {
    auto p = path.begin();
    for (auto m = mount.begin(); m != mount.end(); ++m, ++p) {
        if (m->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *m) return false;
    }
    return true;
}

// A line of the mount table.
struct Mount {
    // Empty when the field could not be parsed; it then equals no device, and overlay_upper
    // refuses a layer on that mount.
    std::optional<DeviceId> device;
    std::filesystem::path point;
    std::string type;
    std::optional<std::string> upper;  // an overlay's upperdir, unescaped
};

// "8:1" gives major 8 and minor 1. Both numbers must use up all their digits, so "8:1x" or "8:"
// gives nothing.
std::optional<DeviceId> device_of(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    DeviceId id;
    const auto number = [](std::string_view digits, unsigned& out) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    };
    if (!number(field.substr(0, colon), id.major) || !number(field.substr(colon + 1), id.minor)) return std::nullopt;
    return id;
}

// Keeps the table's order, which holding() relies on. Lines without the expected shape are
// skipped, among them the empty piece after the last newline.
std::vector<Mount> mounts_of(std::string_view table) {
    std::vector<Mount> out;
    for (const auto line : split(table, '\n')) {
        // id parent major:minor root point options [optional...] - type source super-options
        const auto fields = split(line, ' ');
        if (fields.size() < 5) continue;
        // There may be no optional fields or several, so the fields after them can be found only
        // from the lone dash.
        const auto dash = std::find(fields.begin() + 5, fields.end(), std::string_view("-"));
        // Counts the dash itself and the three fields after it, which are read below.
        if (dash == fields.end() || fields.end() - dash < 4) continue;
        // Unescaping comes after the split, since an escaped space would otherwise cut a path in
        // two.
        Mount mount{device_of(fields[2]), std::filesystem::path(unescaped(fields[4])), unescaped(*(dash + 1)), {}};
        // Split at commas while a comma inside a path is still "\054". For upperdir=a\134\054b the
        // first pass then gives a\,b and the second a,b.
        for (const auto option : split(*(dash + 3), ','))
            if (option.starts_with("upperdir=")) mount.upper = overlay_unescaped(unescaped(option.substr(9)));
        out.push_back(std::move(mount));
    }
    return out;
}

// The mount `path` lies on: the last of those whose point holds the path,
// the longest first.
const Mount* holding(const std::vector<Mount>& mounts, const std::filesystem::path& path) {
    // Points into `mounts`, so the result is good only as long as that vector is; null when no
    // mount holds the path.
    const Mount* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& mount : mounts) {
        // Length in components: "/" counts 1 and "/var/lib" counts 3, so the deeper mount wins. An
        // equal length replaces the earlier find, because a later mount on the same point covers
        // it.
        const auto length = static_cast<std::size_t>(std::distance(mount.point.begin(), mount.point.end()));
        if (!within(path, mount.point) || (best != nullptr && length < best_length)) continue;
        best = &mount;
        best_length = length;
    }
    return best;
}

// The upper layer of the overlay mounted over `path`, where this process
// sees it.
std::expected<std::filesystem::path, std::string> overlay_upper(const std::vector<Mount>& mounts,
                                                                const std::filesystem::path& path,
                                                                const DiskLook& look) {
    const auto* const overlay = holding(mounts, path);
    if (overlay == nullptr || overlay->type != "overlay")
        return std::unexpected(fmt::format("the mount table does not name the overlay over {}", path.string()));
    if (!overlay->upper || overlay->upper->empty())
        return std::unexpected(fmt::format("the overlay over {} has no upper layer", path.string()));
    // Relative to its mounter's directory then, not to ours now.
    const std::filesystem::path named(*overlay->upper);
    if (!named.is_absolute())
        return std::unexpected(
            fmt::format("the overlay over {} names its upper layer relatively ({}): where it lies cannot be told",
                        path.string(), named.string()));
    // The path was its mounter's, perhaps in another mount namespace: here it
    // must lie on the mount the table names for it.
    auto upper = look.resolve(named);
    // Asked of the path as this process sees it; a layer that is not visible here fails at this
    // step.
    const auto device = look.device(upper);
    if (!device) return std::unexpected(device.error());
    const auto* const under = holding(mounts, upper);
    if (under == nullptr || under->device != *device)
        return std::unexpected(
            fmt::format("the upper layer of the overlay over {} ({}) is not on the device the mount table names for it",
                        path.string(), upper.string()));
    return upper;
}

DiskLook this_process() {
    DiskLook look;
    look.statfs = [](const std::filesystem::path& path) -> std::expected<FsStat, std::string> {
        struct statfs fs {};
        if (::statfs(path.c_str(), &fs) != 0) return std::unexpected(os_error_text(errno));
        const auto block = static_cast<std::uint64_t>(fs.f_bsize);
        // f_bavail leaves out the blocks reserved for privileged users, which f_bfree would count.
        return FsStat{static_cast<std::uint64_t>(fs.f_type), static_cast<std::uint64_t>(fs.f_blocks) * block,
                      static_cast<std::uint64_t>(fs.f_bavail) * block};
    };
    look.mountinfo = []() -> std::expected<std::string, std::string> {
        const UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(os_error_text(errno));
        std::string text;
        char buffer[16384];
        // One read may return just a part of the table, so reading goes on until it returns 0.
        while (true) {
            const auto n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error_text(errno));
            if (n == 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    };
    look.device = [](const std::filesystem::path& path) -> std::expected<DeviceId, std::string> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
        return DeviceId{major(st.st_dev), minor(st.st_dev)};
    };
    look.resolve = [](const std::filesystem::path& path) {
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        // weakly_canonical lets the tail of a path be missing. If it fails, the path is made
        // absolute and tidied as text, with its links left in.
        return ec ? std::filesystem::absolute(path, ec).lexically_normal() : resolved;
    };
    return look;
}

}  // namespace

std::expected<DiskSpace, std::string> probe_disk_with(const std::filesystem::path& directory, const DiskLook& look) {
    // Resolved before anything else, because the mount points are compared with it component by
    // component; an unresolved link would match the wrong mount.
    auto path = look.resolve(directory);
    // An overlay's upper layer may itself be an overlay; a few in turn.
    for (int depth = 0; depth < 8; ++depth) {
        // With eight looks, seven nested overlays can be followed, and the eighth look must find
        // another filesystem.
        const auto fs = look.statfs(path);
        if (!fs) return std::unexpected(fs.error());
        if (fs->type != overlay_magic) {
            DiskSpace space;
            space.size = fs->size;
            space.free = fs->free;
            space.memory = fs->type == TMPFS_MAGIC || fs->type == RAMFS_MAGIC;
            return space;
        }
        // The overlay's bytes go to its upper layer.
        const auto table = look.mountinfo();
        if (!table) return std::unexpected(fmt::format("could not read the mount table: {}", table.error()));
        // The parsed mounts live until the end of this statement; the result is a path of its own
        // and does not point into them.
        auto upper = overlay_upper(mounts_of(*table), path, look);
        if (!upper) return std::unexpected(upper.error());
        // Already resolved by overlay_upper, so the next round can use it directly.
        path = std::move(*upper);
    }
    return std::unexpected(
        fmt::format("{} lies under too many overlays to tell where its bytes go", directory.string()));
}

std::expected<DiskSpace, std::string> probe_disk(const std::filesystem::path& directory) {
    // Built at the first call and shared by later ones; its functions keep no state between calls.
    static const DiskLook look = this_process();
    return probe_disk_with(directory, look);
}

}  // namespace corvane::sys
