#pragma once
// Request records that operators send to the store: the device list filter
// and the operator's identity edit of a device. Each has a validating
// operation that returns a cleaned copy or the first refusal; the device page
// cursor and the event filter live with their families (device.hpp,
// event.hpp) and follow the same pattern.

#include <optional>
#include <string>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/error.hpp"

namespace corvane::records {

struct DeviceListFilter {
    std::optional<std::string> search;
    std::optional<std::string> tag;
    std::optional<std::string> vendor;
    std::optional<bool> reachable;
    std::optional<MonitoringLevel> monitoring_level;
    std::optional<DeviceRole> role;
    DeviceSort sort = DeviceSort::last_seen;
    friend bool operator==(const DeviceListFilter&, const DeviceListFilter&) = default;

    // search and vendor trimmed (blank becomes absent), tag trimmed and
    // lower-cased; the rest copied.
    std::expected<DeviceListFilter, Error> validated() const;
};

struct DeviceIdentityUpdate {
    std::optional<std::string> display_name;
    std::optional<std::string> notes;
    std::optional<std::string> management_url;
    bool pinned = false;
    std::vector<std::string> tags;
    // None leaves the stored role unchanged.
    std::optional<DeviceRole> role;
    friend bool operator==(const DeviceIdentityUpdate&, const DeviceIdentityUpdate&) = default;

    // Texts trimmed and bounded, the URL in its canonical form, the tags
    // lower-cased, merged and sorted.
    std::expected<DeviceIdentityUpdate, Error> validated() const;
};

inline constexpr std::size_t max_device_tags = 32;
inline constexpr std::size_t max_tag_bytes = 32;

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::DeviceListFilter> {
    using R = corvane::records::DeviceListFilter;
    static constexpr std::string_view name = "DeviceListFilter";
    static constexpr auto fields = Fields{
        field("search", &R::search),
        field("tag", &R::tag),
        field("vendor", &R::vendor),
        field("reachable", &R::reachable),
        field("monitoring_level", &R::monitoring_level),
        field("role", &R::role),
        field("sort", &R::sort).with_default([] { return corvane::records::DeviceSort::last_seen; }),
    };
};

template <>
struct corvane::json::Record<corvane::records::DeviceIdentityUpdate> {
    using R = corvane::records::DeviceIdentityUpdate;
    static constexpr std::string_view name = "DeviceIdentityUpdate";
    static constexpr auto fields = Fields{
        field("display_name", &R::display_name),
        field("notes", &R::notes),
        field("management_url", &R::management_url).default_none(),
        field("pinned", &R::pinned),
        field("tags", &R::tags),
        field("role", &R::role).default_none(),
    };
};

// Compiled once, in codec_inventory.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::DeviceListFilter);
CORVANE_JSON_EXTERN_CODEC(corvane::records::DeviceIdentityUpdate);
