// Vendor derivation and the page order of device listings.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "libs/records/device.hpp"

namespace corvane::records {
namespace {

// Checks how a device's vendor follows from its MAC address, and that device listings can be paged
// without loss under every sort. The map stands in for the vendor registry: derive_vendor gets
// lookup as a callback and asks it for a prefix within a named block. The paging test sorts its
// devices with comes_before, then walks them using cursor_after and comes_after, so the three
// functions must agree on one order.
const std::map<std::pair<std::string, std::string>, std::string> registry = {
    {{"MA-L", "001A2B"}, "Acme Large"}, {{"MA-S", "001A2B3C4"}, "Acme Small"},     {{"MA-M", "70B3D55"}, "Medium Co"},
    {{"MA-L", "02AABB"}, "Never Seen"}, {{"MA-L", "03AABB"}, "Never Seen Either"},
};

// Matches the block name and the prefix exactly, so a prefix has to arrive in upper case and
// without separators.
std::optional<std::string> lookup(std::string_view reg, std::string_view prefix) {
    auto it = registry.find({std::string(reg), std::string(prefix)});
    if (it == registry.end()) return std::nullopt;
    return it->second;
}

TEST(DeviceVendorDerivation, Table) {
    struct Case {
        std::string mac;
        DeviceVendor vendor;
    };
    // The longest prefix wins: 001A2B3C4D5E matches the nine digits 001A2B3C4 before the six
    // digits 001A2B, while an address going on with 3D falls back to the six. The low bits of the
    // first byte are checked before the registry: 01 and 03 are multicast, 02 is locally
    // administered. That is why the entries for 02AABB and 03AABB are never returned.
    const std::vector<Case> cases = {
        {"00:1a:2b:3c:4d:5e", {"assigned", "Acme Small", "MA-S", "001A2B3C4"}},
        {"00:1a:2b:3d:00:00", {"assigned", "Acme Large", "MA-L", "001A2B"}},
        {"70:b3:d5:5f:00:01", {"assigned", "Medium Co", "MA-M", "70B3D55"}},
        {"02:aa:bb:00:00:01", {"locally_administered", std::nullopt, std::nullopt, std::nullopt}},
        {"03:aa:bb:00:00:01", {"multicast", std::nullopt, std::nullopt, std::nullopt}},
        {"01:00:5e:00:00:01", {"multicast", std::nullopt, std::nullopt, std::nullopt}},
        {"00:00:5e:00:00:01", {"unknown", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto v = derive_vendor(c.mac, lookup);
        ASSERT_TRUE(v.has_value()) << c.mac;
        EXPECT_EQ(*v, c.vendor) << c.mac;
    }
}

// The stored address is read as strictly as the registry library reads MAC
// address texts; the refusal quotes it as that library does.
TEST(DeviceVendorDerivation, AddressForms) {
    const std::pair<std::string, std::string> accepted[] = {
        {"00-1A-2B-3D-00-00", "Acme Large"},
        {"001a2b3d0000", "Acme Large"},
    };
    for (const auto& [mac, name] : accepted) {
        auto v = derive_vendor(mac, lookup);
        ASSERT_TRUE(v.has_value()) << mac;
        EXPECT_EQ(v->name, name) << mac;
    }
    // Mixed separators are refused here, although lldp_chassis_mac accepts them. Spaces, dots and
    // short texts fail as well, and the message quotes the text unchanged.
    const std::pair<std::string, std::string> refused[] = {
        {"00:1a-2b:00:00:01", "invalid MAC address \"00:1a-2b:00:00:01\""},
        {"00:1a:2b", "invalid MAC address \"00:1a:2b\""},
        {"", "invalid MAC address \"\""},
        {" 00:1a:2b:3d:00:00", "invalid MAC address \" 00:1a:2b:3d:00:00\""},
        {"00.1a.2b.3d.00.00", "invalid MAC address \"00.1a.2b.3d.00.00\""},
    };
    for (const auto& [mac, message] : refused) {
        auto v = derive_vendor(mac, lookup);
        ASSERT_FALSE(v.has_value()) << mac;
        EXPECT_EQ(v.error().kind(), Error::Kind::invalid_mac_address) << mac;
        EXPECT_EQ(v.error().message(), message) << mac;
    }
}

DeviceSummary device(std::int64_t id, std::uint64_t last_seen, std::optional<std::string> name, bool reachable,
                     DeviceRole role, std::optional<std::string> vendor_name) {
    DeviceSummary d;
    d.id = id;
    // Adding 10 makes the last pair two digits long for the small ids used here: id 4 ends in 14.
    d.mac_address = "00:00:00:00:00:" + std::to_string(10 + id);
    d.display_name = std::move(name);
    d.last_seen_ms = last_seen;
    d.reachable = reachable;
    d.role = role;
    // A device without a vendor name gets a status that carries none, which leaves its vendor sort
    // key empty.
    d.vendor.status = vendor_name ? "assigned" : "locally_administered";
    d.vendor.name = std::move(vendor_name);
    return d;
}

TEST(DevicePageOrder, KeysAndCursors) {
    // Lower-casing touches ASCII letters only: C becomes c, but the bytes of the accented capital
    // stay as they are.
    const auto d = device(4, 99, "Caf\xC3\x89 Alpha", true, DeviceRole::access_point, "ACME Corp");
    EXPECT_EQ(device_name_key(d), "caf\xC3\x89 alpha");
    EXPECT_EQ(device_vendor_key(d.vendor), "acme corp");
    // The last-seen sort has no primary value, since the time is already a cursor member of its
    // own.
    EXPECT_EQ(cursor_after(d, DeviceSort::last_seen), (DevicePageCursor{DeviceSort::last_seen, std::nullopt, 99, 4}));
    EXPECT_EQ(cursor_after(d, DeviceSort::state).primary_value, "1");
    EXPECT_EQ(cursor_after(d, DeviceSort::role).primary_value, "access_point");
    auto unnamed = device(5, 1, std::nullopt, false, DeviceRole::other, std::nullopt);
    // An unnamed device sorts by its MAC address, lower-cased like a name.
    unnamed.mac_address = "AA:00:00:00:00:01";
    EXPECT_EQ(device_name_key(unnamed), "aa:00:00:00:00:01");
    EXPECT_EQ(device_vendor_key(unnamed.vendor), "");
    EXPECT_EQ(cursor_after(unnamed, DeviceSort::state).primary_value, "0");
    // Every cursor built from a device passes the cursor rules of its sort.
    for (auto sort : {DeviceSort::last_seen, DeviceSort::name, DeviceSort::vendor, DeviceSort::state, DeviceSort::role})
        EXPECT_TRUE(cursor_after(d, sort).validated(sort).has_value());
    EXPECT_TRUE(is_infrastructure(DeviceRole::firewall));
    EXPECT_FALSE(is_infrastructure(DeviceRole::printer));
}

TEST(DevicePageOrder, PagingVisitsEveryDeviceOnce) {
    // The values are full of ties: 1, 2 and 6 share a time, 1, 2 and 5 a name key, 3 and 4 a
    // vendor key. With pages of two, some page ends fall inside a tie, where a cursor on the main
    // key alone would skip or repeat devices.
    std::vector<DeviceSummary> all = {
        device(1, 50, "alpha", true, DeviceRole::switch_, "Zeta"),
        device(2, 50, "Alpha", false, DeviceRole::router, std::nullopt),
        device(3, 70, "beta", true, DeviceRole::switch_, "acme"),
        device(4, 10, std::nullopt, false, DeviceRole::unassigned, "Acme"),
        device(5, 70, "alpha", false, DeviceRole::access_point, std::nullopt),
        device(6, 50, "\xC3\x84pfel", true, DeviceRole::server, "zeta"),
        device(7, 90, "gamma", true, DeviceRole::router, "Beta"),
    };
    for (auto sort :
         {DeviceSort::last_seen, DeviceSort::name, DeviceSort::vendor, DeviceSort::state, DeviceSort::role}) {
        auto ordered = all;
        std::ranges::sort(ordered, [&](const auto& a, const auto& b) { return comes_before(a, b, sort); });
        // A strict total order: no two devices tie.
        for (std::size_t i = 0; i + 1 < ordered.size(); ++i)
            EXPECT_TRUE(comes_before(ordered[i], ordered[i + 1], sort) &&
                        !comes_before(ordered[i + 1], ordered[i], sort));
        // Pages of two, each continuing after the previous page's cursor.
        std::vector<std::int64_t> seen;
        std::optional<DevicePageCursor> cursor;
        // Seven devices need four pages. The bound of ten ends the loop if a cursor fails to
        // advance, and the comparison below then reports the repeats.
        for (int page = 0; page < 10; ++page) {
            std::vector<DeviceSummary> rest;
            for (const auto& d : ordered)
                if (!cursor || comes_after(d, *cursor)) rest.push_back(d);
            for (std::size_t i = 0; i < std::min<std::size_t>(2, rest.size()); ++i) seen.push_back(rest[i].id);
            if (rest.size() <= 2) break;
            // The second device is the last one on this page. It exists because the loop has
            // already stopped when two or fewer were left.
            cursor = cursor_after(rest[1], sort);
        }
        std::vector<std::int64_t> expected;
        for (const auto& d : ordered) expected.push_back(d.id);
        EXPECT_EQ(seen, expected) << text(sort);
    }
    // Spot checks of the orders themselves.
    auto ids = [&](DeviceSort sort) {
        auto ordered = all;
        std::ranges::sort(ordered, [&](const auto& a, const auto& b) { return comes_before(a, b, sort); });
        std::vector<std::int64_t> out;
        for (const auto& d : ordered) out.push_back(d.id);
        return out;
    };
    // Newest first, with equal times ordered by rising id: 3 and 5 at 70, then 1, 2 and 6 at 50.
    EXPECT_EQ(ids(DeviceSort::last_seen), (std::vector<std::int64_t>{7, 3, 5, 1, 2, 6, 4}));
    // A MAC address key ("00:...") sorts first; "alpha" and "Alpha" share a key;
    // the non-ASCII capital keeps its bytes and sorts last.
    EXPECT_EQ(ids(DeviceSort::name), (std::vector<std::int64_t>{4, 5, 1, 2, 3, 7, 6}));
    // No assigned vendor (empty key) first.
    EXPECT_EQ(ids(DeviceSort::vendor), (std::vector<std::int64_t>{5, 2, 3, 4, 7, 1, 6}));
    // Reachable devices come first, so "1" sorts before "0", the reverse of the text order used
    // for names. Within each group the newest comes first, then the lower id.
    EXPECT_EQ(ids(DeviceSort::state), (std::vector<std::int64_t>{7, 3, 1, 6, 5, 2, 4}));
    // Roles sort by their text, not by enumerator: access_point, router, server, switch,
    // unassigned. Router 7, seen at 90, precedes router 2, seen at 50.
    EXPECT_EQ(ids(DeviceSort::role), (std::vector<std::int64_t>{5, 7, 2, 6, 3, 1, 4}));
}

}  // namespace
}  // namespace corvane::records
