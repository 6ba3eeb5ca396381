/*
 * Works out the vendor of a MAC address and defines the order in which devices are paged. Devices
 * and cursors are both reduced to a PageKey and compared by key_before, so sorting a listing and
 * resuming it follow the same rule. cursor_primary_value supplies the first key on both paths. The
 * web readers at the end add one stricter check to the common JSON reading.
 */
#include "libs/records/device.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "libs/oui/registry.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::records {

namespace {

// Changes only the bytes A to Z, whatever the locale, so UTF-8 sequences pass through intact.
std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// first is empty when the sort has no primary value, which leaves last_seen_ms and id to decide.
struct PageKey {
    std::string first;
    std::uint64_t last_seen_ms;
    std::int64_t id;
};

// Whether key a stands before key b in the page order of sort.
bool key_before(const PageKey& a, const PageKey& b, DeviceSort sort) {
    if (a.first != b.first) {
        // "1" (reachable) before "0"; every other first key ascending.
        return sort == DeviceSort::state ? a.first > b.first : a.first < b.first;
    }
    if (a.last_seen_ms != b.last_seen_ms) return a.last_seen_ms > b.last_seen_ms;
    // Equal keys give false, which keeps the order strict, as sorting requires.
    return a.id < b.id;
}

PageKey key_of(const DeviceSummary& d, DeviceSort sort) {
    return {cursor_primary_value(d, sort).value_or(std::string{}), d.last_seen_ms, d.id};
}

// The web console's sort reader takes only null as the value of the
// one-member object form. An unknown name is left to the common reader.
std::optional<json::Error> refuse_non_null_unit(const json::Value& v) {
    // Plain strings and objects without exactly one member go on to the common reader. {"state":
    // null} passes here, while {"state": {}} is refused.
    if (!v.is_object() || v.as_object().size() != 1) return std::nullopt;
    const json::Member& member = v.as_object().front();
    if (member.value.is_null() || !json::enum_from_text<DeviceSort>(member.key)) return std::nullopt;
    return json::type_error(member.value, "unit variant");
}

}  // namespace

std::expected<DeviceVendor, Error> derive_vendor(std::string_view mac_address, const AssignmentLookup& lookup) {
    // The stored address is read as the registry library reads MAC address
    // texts, strictly: a text the inventory would not have stored is refused.
    auto invalid = [](const auto& e) { return Error::invalid_mac_address(e.message()); };
    CORVANE_TRY_MAP(const auto mac, oui::MacAddress::from_str(mac_address), invalid);
    const auto& octets = mac.octets;
    const unsigned first_octet = octets[0];
    DeviceVendor vendor;
    // The group bit is tested first, so ff:ff:ff:ff:ff:ff, which has both bits set, is multicast.
    if (first_octet & 0x01) {
        vendor.status = "multicast";
        return vendor;
    }
    if (first_octet & 0x02) {
        vendor.status = "locally_administered";
        return vendor;
    }
    const std::string upper = fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", octets[0], octets[1], octets[2],
                                          octets[3], octets[4], octets[5]);
    // Longest prefix first, so that a small assignment wins over a larger block containing it.
    // 00:1b:21:3c:4d:5e is looked up as 001B213C4, then 001B213, then 001B21.
    static constexpr std::pair<std::string_view, std::size_t> registries[] = {{"MA-S", 9}, {"MA-M", 7}, {"MA-L", 6}};
    for (const auto& [registry, length] : registries) {
        std::string prefix = upper.substr(0, length);
        if (auto name = lookup(registry, prefix)) {
            vendor.status = "assigned";
            vendor.name = std::move(*name);
            vendor.registry = std::string(registry);
            vendor.prefix = std::move(prefix);
            return vendor;
        }
    }
    vendor.status = "unknown";
    return vendor;
}

bool is_infrastructure(DeviceRole role) {
    switch (role) {
        case DeviceRole::router:
        case DeviceRole::switch_:
        case DeviceRole::access_point:
        case DeviceRole::firewall:
        case DeviceRole::server: return true;
        // A role not listed above, unassigned included, does not count.
        default: return false;
    }
}

std::string device_name_key(const DeviceSummary& device) {
    // An empty display_name still counts as present and gives an empty key, not the MAC address.
    return ascii_lowercase(device.display_name ? *device.display_name : device.mac_address);
}

std::string device_vendor_key(const DeviceVendor& vendor) {
    // The empty key sorts devices without an assigned vendor ahead of the named ones.
    if (vendor.status != "assigned" || !vendor.name) return {};
    return ascii_lowercase(*vendor.name);
}

std::optional<std::string> cursor_primary_value(const DeviceSummary& device, DeviceSort sort) {
    switch (sort) {
        // None rather than an empty text, so a cursor can tell a sort without a primary value from
        // an empty name or vendor key.
        case DeviceSort::last_seen: return std::nullopt;
        case DeviceSort::name: return device_name_key(device);
        case DeviceSort::vendor: return device_vendor_key(device.vendor);
        case DeviceSort::state: return std::string(device.reachable ? "1" : "0");
        case DeviceSort::role: return std::string(text(device.role));
    }
    return std::nullopt;
}

DevicePageCursor cursor_after(const DeviceSummary& device, DeviceSort sort) {
    return DevicePageCursor{sort, cursor_primary_value(device, sort), device.last_seen_ms, device.id};
}

bool comes_before(const DeviceSummary& a, const DeviceSummary& b, DeviceSort sort) {
    return key_before(key_of(a, sort), key_of(b, sort), sort);
}

bool comes_after(const DeviceSummary& device, const DevicePageCursor& cursor) {
    PageKey at{cursor.primary_value.value_or(std::string{}), cursor.last_seen_ms, cursor.id};
    // The cursor's position must come strictly before the device, so the device the cursor was
    // made from is not repeated on the next page as long as its keys are unchanged.
    return key_before(at, key_of(device, cursor.sort), cursor.sort);
}

std::expected<DeviceSort, json::Error> device_sort_from_web(const json::Value& value) {
    if (auto refused = refuse_non_null_unit(value)) return std::unexpected(std::move(*refused));
    return json::from_value<DeviceSort>(value);
}

std::expected<DevicePageCursor, json::Error> device_page_cursor_from_web(const json::Value& value) {
    // Reading the whole cursor first establishes its shape, which the direct access to the sort
    // element below relies on. A malformed cursor returns the common reader's error.
    auto cursor = json::from_value<DevicePageCursor>(value);
    if (!cursor) return cursor;
    // Read as a cursor, the object holds one "sort" member and the array
    // four elements.
    const json::Value* sort = value.is_object() ? value.find("sort") : &value.as_array().front();
    if (sort)
        if (auto refused = refuse_non_null_unit(*sort)) return std::unexpected(std::move(*refused));
    return cursor;
}

}  // namespace corvane::records
