#pragma once
// Managed-device profile: the system group and the IF-MIB interface columns
// of one device become its identity and interface table.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/topology/error.hpp"
#include "libs/topology/profile_table.hpp"
#include "libs/topology/values.hpp"

namespace corvane::topology {

// The IF-MIB ifAdminStatus / ifOperStatus values 1 to 7, in that order.
enum class InterfaceStatus : std::uint8_t {
    up,
    down,
    testing,
    unknown,
    dormant,
    not_present,
    lower_layer_down,
};

std::string_view to_text(InterfaceStatus v);
// Exact, case-sensitive; anything else gives none.
std::optional<InterfaceStatus> parse_interface_status(std::string_view text);

struct ManagedIdentitySnapshot {
    std::optional<std::string> sys_name;
    std::optional<std::string> sys_description;
    std::optional<std::string> sys_object_id;
    std::optional<std::string> sys_location;
    std::optional<std::string> sys_contact;

    // Every present text trimmed, printable and at most 512 bytes, and at
    // least one present; else the first error text.
    std::expected<ManagedIdentitySnapshot, TopologyError> validated() const;

    bool operator==(const ManagedIdentitySnapshot&) const = default;
};

struct ManagedInterfaceSnapshot {
    std::uint32_t interface_index = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::uint32_t interface_type = 0;
    std::optional<std::string> physical_address;
    InterfaceStatus admin_status = InterfaceStatus::up;
    InterfaceStatus operational_status = InterfaceStatus::up;

    std::expected<ManagedInterfaceSnapshot, TopologyError> validated() const;

    bool operator==(const ManagedInterfaceSnapshot&) const = default;
};

struct ManagedProfileSnapshot {
    std::optional<ManagedIdentitySnapshot> identity;
    std::vector<ManagedInterfaceSnapshot> interfaces;  // ascending interface_index, at most 128

    bool operator==(const ManagedProfileSnapshot&) const = default;
};

struct ManagedProfileParse {
    ManagedProfileSnapshot snapshot;
    std::vector<std::string> issues;
};

namespace managed {

// sysDescr: the first read of a device; a device without one is not served
// by the agent.
inline constexpr std::string_view sys_descr_oid = "1.3.6.1.2.1.1.1.0";

// The system group (GET) and the IF-MIB interface columns (walked).
std::span<const ProfileTable> profile_tables();

// Trimmed text; the empty text and the SNMP exception words
// ("no-such-object", "no-such-instance", "end-of-mib-view") give none.
std::optional<std::string> optional_value(std::string_view text);

// Never fails: every problem becomes an issue text. `row_limit` is taken as 1
// when 0 and at most 128.
ManagedProfileParse parse_managed_profile(const TextValueMap& values, std::size_t row_limit);

}  // namespace managed
}  // namespace corvane::topology
