#pragma once
// Device inventory records: one device's summary, its vendor, pages of
// devices with their keyset cursor, the inventory totals, and the parts of a
// device's detail (addresses, SNMP values, managed identity).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/error.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/managed.hpp"

namespace corvane::records {

using UnixMs = std::uint64_t;

// Vendor of a MAC address. status is "assigned", "locally_administered",
// "multicast" or "unknown"; the three texts are set only with "assigned".
// Equal when all four fields are equal, an absent text equalling only an
// absent one.
struct DeviceVendor {
    std::string status;
    std::optional<std::string> name;
    std::optional<std::string> registry;
    std::optional<std::string> prefix;
    friend bool operator==(const DeviceVendor&, const DeviceVendor&) = default;
};

struct DeviceSummary {
    std::int64_t id = 0;
    std::string mac_address;
    std::optional<std::string> display_name;
    std::optional<std::string> current_address;
    std::optional<std::string> interface;
    bool reachable = false;
    bool snmp_available = false;
    UnixMs last_seen_ms = 0;
    std::string scan_status;
    DeviceVendor vendor;
    bool pinned = false;
    std::vector<std::string> tags;
    MonitoringLevel monitoring_level = MonitoringLevel::observed;
    DeviceRole role = DeviceRole::unassigned;
    friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

// The longest primary value a cursor may carry: a vendor sort's key is an
// organisation name of up to 1,024 bytes.
inline constexpr std::size_t max_cursor_primary_bytes = 1024;

// The keyset position after the last device of a page; it travels back
// unchanged in the next page request.
struct DevicePageCursor {
    DeviceSort sort = DeviceSort::last_seen;
    std::optional<std::string> primary_value;
    UnixMs last_seen_ms = 0;
    std::int64_t id = 0;
    friend bool operator==(const DevicePageCursor&, const DevicePageCursor&) = default;

    // Checks the cursor against the sort of the filter it is sent with, before
    // the store reads anything. last_seen_ms is not examined here.
    std::expected<DevicePageCursor, Error> validated(DeviceSort filter_sort) const;
};

struct DevicePage {
    std::vector<DeviceSummary> devices;
    std::uint64_t total_matching = 0;
    std::optional<DevicePageCursor> next_cursor;
    friend bool operator==(const DevicePage&, const DevicePage&) = default;
};

struct InventorySummary {
    std::uint64_t total = 0;
    std::uint64_t online = 0;
    std::uint64_t offline = 0;
    std::uint64_t critical = 0;
    std::uint64_t unassigned = 0;
    std::uint64_t infrastructure = 0;
    friend bool operator==(const InventorySummary&, const InventorySummary&) = default;
};

struct DeviceAddress {
    std::string address;
    std::uint8_t address_family = 0;
    std::string interface;
    UnixMs first_seen_ms = 0;
    UnixMs last_seen_ms = 0;
    bool current = false;
    friend bool operator==(const DeviceAddress&, const DeviceAddress&) = default;
};

struct SnmpValue {
    std::string oid;
    std::string value;
    UnixMs observed_at_ms = 0;
    friend bool operator==(const SnmpValue&, const SnmpValue&) = default;
};

struct ManagedIdentity {
    std::optional<std::string> sys_name;
    std::optional<std::string> sys_description;
    std::optional<std::string> sys_object_id;
    std::optional<std::string> sys_location;
    std::optional<std::string> sys_contact;
    UnixMs observed_at_ms = 0;
    friend bool operator==(const ManagedIdentity&, const ManagedIdentity&) = default;
};

// One SNMP interface row of a device; the status enumeration is the
// collectors' own.
struct ManagedInterface {
    std::uint32_t interface_index = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::uint32_t interface_type = 0;
    std::optional<std::string> physical_address;
    topology::InterfaceStatus admin_status = topology::InterfaceStatus::up;
    topology::InterfaceStatus operational_status = topology::InterfaceStatus::up;
    UnixMs observed_at_ms = 0;
    friend bool operator==(const ManagedInterface&, const ManagedInterface&) = default;
};

// ---------------------------------------------------------------- vendors

// The organisation of one IEEE registry assignment, looked up by registry
// ("MA-S", "MA-M" or "MA-L") and upper-case hexadecimal prefix (9, 7 or 6
// digits); none when the registry holds no such assignment.
using AssignmentLookup = std::function<std::optional<std::string>(std::string_view registry, std::string_view prefix)>;

// The vendor of a stored MAC address: "multicast" when the group bit is set,
// else "locally_administered" when the local bit is set, else the longest
// matching assignment ("assigned"), else "unknown". A MAC address that does
// not parse is refused with "invalid MAC address {}".
std::expected<DeviceVendor, Error> derive_vendor(std::string_view mac_address, const AssignmentLookup& lookup);

// ---------------------------------------------------------------- page order

// The roles counted as infrastructure by the inventory summary.
bool is_infrastructure(DeviceRole role);

// display_name (else mac_address) with ASCII letters lower-cased.
std::string device_name_key(const DeviceSummary& device);
// The assigned vendor's name with ASCII letters lower-cased; empty otherwise.
std::string device_vendor_key(const DeviceVendor& vendor);

// A device's first sort key as a cursor carries it: none for "last_seen",
// the name or vendor key, "1"/"0" for reachability, the role's text.
std::optional<std::string> cursor_primary_value(const DeviceSummary& device, DeviceSort sort);
// The cursor that continues a listing after this device.
DevicePageCursor cursor_after(const DeviceSummary& device, DeviceSort sort);

// Page order: the sort's first key (texts in byte order, reachable devices
// first for "state"), then last_seen_ms descending, then id ascending.
bool comes_before(const DeviceSummary& a, const DeviceSummary& b, DeviceSort sort);
// Whether a device comes after a cursor's position in the cursor's order.
bool comes_after(const DeviceSummary& device, const DevicePageCursor& cursor);

// ---------------------------------------------------------------- web console readers

// The web console's readings of a device sort and of the cursor in its
// next-page links. They differ from the control protocol's reading in one
// point: a sort written as a one-member object takes only null as the
// member's value, not an empty object. The cursor's own rules are left to
// DevicePageCursor::validated on the daemon's side.
std::expected<DeviceSort, json::Error> device_sort_from_web(const json::Value& value);
std::expected<DevicePageCursor, json::Error> device_page_cursor_from_web(const json::Value& value);

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::DeviceVendor> {
    using R = corvane::records::DeviceVendor;
    static constexpr std::string_view name = "DeviceVendor";
    static constexpr auto fields = Fields{
        field("status", &R::status),
        field("name", &R::name),
        field("registry", &R::registry),
        field("prefix", &R::prefix),
    };
};

template <>
struct corvane::json::Record<corvane::records::DeviceSummary> {
    using R = corvane::records::DeviceSummary;
    static constexpr std::string_view name = "DeviceSummary";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("mac_address", &R::mac_address),
        field("display_name", &R::display_name),
        field("current_address", &R::current_address),
        field("interface", &R::interface),
        field("reachable", &R::reachable),
        field("snmp_available", &R::snmp_available),
        field("last_seen_ms", &R::last_seen_ms),
        field("scan_status", &R::scan_status),
        field("vendor", &R::vendor),
        field("pinned", &R::pinned).with_default(),
        field("tags", &R::tags).with_default(),
        field("monitoring_level", &R::monitoring_level).with_default([] {
            return corvane::records::MonitoringLevel::observed;
        }),
        field("role", &R::role).with_default([] { return corvane::records::DeviceRole::unassigned; }),
    };
};

template <>
struct corvane::json::Record<corvane::records::DevicePageCursor> {
    using R = corvane::records::DevicePageCursor;
    static constexpr std::string_view name = "DevicePageCursor";
    static constexpr auto fields = Fields{
        field("sort", &R::sort),
        field("primary_value", &R::primary_value),
        field("last_seen_ms", &R::last_seen_ms),
        field("id", &R::id),
    };
};

template <>
struct corvane::json::Record<corvane::records::DevicePage> {
    using R = corvane::records::DevicePage;
    static constexpr std::string_view name = "DevicePage";
    static constexpr auto fields = Fields{
        field("devices", &R::devices),
        field("total_matching", &R::total_matching),
        field("next_cursor", &R::next_cursor),
    };
};

template <>
struct corvane::json::Record<corvane::records::InventorySummary> {
    using R = corvane::records::InventorySummary;
    static constexpr std::string_view name = "InventorySummary";
    static constexpr auto fields = Fields{
        field("total", &R::total),           field("online", &R::online),
        field("offline", &R::offline),       field("critical", &R::critical),
        field("unassigned", &R::unassigned), field("infrastructure", &R::infrastructure),
    };
};

template <>
struct corvane::json::Record<corvane::records::DeviceAddress> {
    using R = corvane::records::DeviceAddress;
    static constexpr std::string_view name = "DeviceAddress";
    static constexpr auto fields = Fields{
        field("address", &R::address),           field("address_family", &R::address_family),
        field("interface", &R::interface),       field("first_seen_ms", &R::first_seen_ms),
        field("last_seen_ms", &R::last_seen_ms), field("current", &R::current),
    };
};

template <>
struct corvane::json::Record<corvane::records::SnmpValue> {
    using R = corvane::records::SnmpValue;
    static constexpr std::string_view name = "SnmpValue";
    static constexpr auto fields = Fields{
        field("oid", &R::oid),
        field("value", &R::value),
        field("observed_at_ms", &R::observed_at_ms),
    };
};

template <>
struct corvane::json::Record<corvane::records::ManagedIdentity> {
    using R = corvane::records::ManagedIdentity;
    static constexpr std::string_view name = "ManagedIdentity";
    static constexpr auto fields = Fields{
        field("sys_name", &R::sys_name),           field("sys_description", &R::sys_description),
        field("sys_object_id", &R::sys_object_id), field("sys_location", &R::sys_location),
        field("sys_contact", &R::sys_contact),     field("observed_at_ms", &R::observed_at_ms),
    };
};

template <>
struct corvane::json::Record<corvane::records::ManagedInterface> {
    using R = corvane::records::ManagedInterface;
    static constexpr std::string_view name = "ManagedInterface";
    static constexpr auto fields = Fields{
        field("interface_index", &R::interface_index),
        field("name", &R::name),
        field("description", &R::description),
        field("interface_type", &R::interface_type),
        field("physical_address", &R::physical_address),
        field("admin_status", &R::admin_status),
        field("operational_status", &R::operational_status),
        field("observed_at_ms", &R::observed_at_ms),
    };
};

// Compiled once, in codec_inventory.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::DeviceVendor);
CORVANE_JSON_EXTERN_CODEC(corvane::records::DeviceSummary);
CORVANE_JSON_EXTERN_CODEC(corvane::records::DevicePageCursor);
CORVANE_JSON_EXTERN_CODEC(corvane::records::DevicePage);
CORVANE_JSON_EXTERN_CODEC(corvane::records::InventorySummary);
CORVANE_JSON_EXTERN_CODEC(corvane::records::DeviceAddress);
CORVANE_JSON_EXTERN_CODEC(corvane::records::SnmpValue);
CORVANE_JSON_EXTERN_CODEC(corvane::records::ManagedIdentity);
CORVANE_JSON_EXTERN_CODEC(corvane::records::ManagedInterface);
