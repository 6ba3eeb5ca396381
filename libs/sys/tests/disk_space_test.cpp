// Where a directory's bytes really go, from a mount table and filesystems
// the test says it sees.

#include "libs/sys/disk_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::sys {
namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Where a directory's bytes really go: an overlay's are its upper layer's,
// looked at in turn, so that an overlay over a tmpfs is memory; where the
// mount table cannot tell, the probe says so rather than guess.
TEST(DiskSpace, TheProbeLooksWhereTheBytesGo) {
    constexpr std::uint64_t ext4 = 0xEF53;
    constexpr std::uint64_t tmpfs = 0x01021994;
    constexpr std::uint64_t overlay = 0x794c7630;
    const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    const std::string run = "25 22 0:23 / /run rw,nosuid shared:5 - tmpfs tmpfs rw,size=100k\n";
    const auto overlay_at = [](const std::string& point, const std::string& options) {
        return "40 22 0:40 / " + point + " rw,relatime shared:9 - overlay overlay rw,lowerdir=/ro," + options + "\n";
    };
    struct Case {
        const char* name;
        std::map<std::string, std::uint64_t> types;  // a path's filesystem, by its longest prefix
        std::string table;
        std::optional<bool> memory;  // none: refused
        std::string refused = {};
        std::map<std::string, DeviceId> devices = {};  // a path's device, by its longest prefix, if not the usual
    };
    // Where the mount table lines above put them.
    const std::map<std::string, DeviceId> usual_devices = {
        {"/", {8, 1}}, {"/run", {0, 23}}, {"/var", {0, 40}}, {"/stack", {0, 40}}};
    const std::vector<Case> cases = {
        {"a disk", {{"/", ext4}}, root, false},
        {"a tmpfs", {{"/", ext4}, {"/var", tmpfs}}, root, true},
        {"an overlay over a tmpfs",
         {{"/", ext4}, {"/run", tmpfs}, {"/var", overlay}},
         root + run + overlay_at("/var", "upperdir=/run/upper,workdir=/run/work"),
         true},
        {"an overlay over a disk",
         {{"/", ext4}, {"/var", overlay}},
         root + overlay_at("/var", "upperdir=/data/upper,workdir=/data/work"),
         false},
        {"the upper layer's path escaped",
         {{"/", ext4}, {"/run", tmpfs}, {"/var", overlay}},
         root + run + overlay_at("/var", "upperdir=/run/an\\040upper\\054layer,workdir=/run/work"),
         true},
        {"an overlay over an overlay over a tmpfs",
         {{"/", ext4}, {"/run", tmpfs}, {"/var", overlay}, {"/stack", overlay}},
         root + run + overlay_at("/var", "upperdir=/stack/upper,workdir=/stack/work") +
             overlay_at("/stack", "upperdir=/run/upper,workdir=/run/work"),
         true},
        {"the last mount over a point is the one seen",
         {{"/", ext4}, {"/run", tmpfs}, {"/var", overlay}},
         root + run + overlay_at("/var", "upperdir=/data/upper,workdir=/data/work") +
             overlay_at("/var", "upperdir=/run/upper,workdir=/run/work"),
         true},
        {"an overlay with no upper layer",
         {{"/", ext4}, {"/var", overlay}},
         root + overlay_at("/var", "workdir=/w"),
         std::nullopt,
         "the overlay over /var/lib/console has no upper layer"},
        {"an overlay the mount table does not name",
         {{"/", ext4}, {"/var", overlay}},
         root,
         std::nullopt,
         "the mount table does not name the overlay over /var/lib/console"},
        {"an overlay's upper layer out of sight",
         {{"/var", overlay}},
         overlay_at("/var", "upperdir=/gone/upper,workdir=/gone/work"),
         std::nullopt,
         "No such file or directory (os error 2)"},
        {"no mount table", {{"/", ext4}, {"/var", overlay}}, "", std::nullopt, "could not read the mount table: none"},
        // Relative to its mounter's directory, not to ours: here a folder of
        // that name on the disk must not pass for it.
        {"an upper layer named relatively",
         {{"/", ext4}, {"/run", tmpfs}, {"/var", overlay}},
         root + run + overlay_at("/var", "upperdir=upper,workdir=work"),
         std::nullopt,
         "the overlay over /var/lib/console names its upper layer relatively (upper): where it lies cannot be told"},
        // As the overlay shows a layer its mounter named "up\,per\\s".
        {"the upper layer's name with a comma and a backslash",
         {{"/run/up,per\\s", tmpfs}, {"/var", overlay}},
         root + run + overlay_at("/var", "upperdir=/run/up\\134\\054per\\134\\134s,workdir=/run/w\\134\\054rk"),
         true},
        // The path leads here to the root disk while the table puts it on a
        // tmpfs: the overlay's mounter saw another tree.
        {"the upper layer's path here on another device than the table names",
         {{"/", ext4}, {"/var", overlay}},
         root + run + overlay_at("/var", "upperdir=/run/upper,workdir=/run/work"),
         std::nullopt,
         "the upper layer of the overlay over /var/lib/console (/run/upper) is not on the device the mount table "
         "names for it",
         {{"/", {8, 1}}, {"/var", {0, 40}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto longest = [](const auto& by_prefix,
                                const std::filesystem::path& path) -> std::optional<std::string> {
            std::optional<std::string> best;
            for (const auto& [prefix, value] : by_prefix) {
                const bool under = path.string() == prefix || prefix == "/" || path.string().starts_with(prefix + "/");
                if (under && prefix.size() >= best.value_or("").size()) best = prefix;
            }
            return best;
        };
        const std::string absent = "No such file or directory (os error 2)";
        DiskLook look;
        look.statfs = [&](const std::filesystem::path& path) -> std::expected<FsStat, std::string> {
            const auto best = longest(c.types, path);
            if (!best) return std::unexpected(absent);
            return FsStat{c.types.at(*best), 100 * gib, 40 * gib};
        };
        look.device = [&](const std::filesystem::path& path) -> std::expected<DeviceId, std::string> {
            const auto& devices = c.devices.empty() ? usual_devices : c.devices;
            const auto best = longest(devices, path);
            if (!longest(c.types, path) || !best) return std::unexpected(absent);
            return devices.at(*best);
        };
        look.mountinfo = [&]() -> std::expected<std::string, std::string> {
            if (c.table.empty()) return std::unexpected(std::string("none"));
            return c.table;
        };
        look.resolve = [](const std::filesystem::path& path) { return path; };
        const auto space = probe_disk_with("/var/lib/console", look);
        // Each row judged, whatever the rows before it found.
        if (c.memory) {
            EXPECT_TRUE(space) << space.error();
            if (!space) continue;
            EXPECT_EQ(space->memory, *c.memory);
            EXPECT_EQ(space->free, 40 * gib);
        } else {
            EXPECT_FALSE(space) << "memory: " << space->memory;
            if (space) continue;
            EXPECT_EQ(space.error(), c.refused);
        }
    }
}

}  // namespace
}  // namespace corvane::sys
