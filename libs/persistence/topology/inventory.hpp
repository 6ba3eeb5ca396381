#pragma once
// The inventory the projection rules consult: each device's MAC address and
// names, and the managed interfaces its SNMP collection reported.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/topology/evidence.hpp"

namespace corvane::persistence::sqlite::projection {

struct Device {
    std::string mac_address;
    std::optional<std::string> display_name;
    std::optional<std::string> display_hint;
};

struct ManagedInterface {
    std::int64_t interface_index = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> physical_address;
};

class Inventory {
public:
    static StoreResult<Inventory> load(Connection& db);

    std::optional<std::string> hint(std::int64_t device) const;
    const ManagedInterface* interface(std::int64_t device, std::int64_t index) const;

    // The neighbour's port among the remote device's managed interfaces,
    // by the kind of its port identifier; a match of two or more is none.
    StoreResult<std::optional<std::int64_t>> remote_interface_index(std::int64_t device,
                                                                    topology::LldpIdentifierSubtype subtype,
                                                                    std::string_view value) const;

    std::map<std::int64_t, Device> devices;

private:
    std::unordered_map<std::int64_t, std::vector<ManagedInterface>> interfaces;
};

}  // namespace corvane::persistence::sqlite::projection
