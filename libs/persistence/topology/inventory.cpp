/*
 * Copies the devices and their managed interfaces from SQLite into memory and answers the rules'
 * lookups from that copy. Loading runs two queries, and the second one's order by device and index
 * leaves each device's vector sorted, which the binary search by index depends on. The lookup by
 * LLDP port identifier scans the same vector from end to end instead, because it matches on names
 * or addresses and has to notice a second match. A device without interfaces has no vector, and
 * both lookups treat that as no match.
 */
#include "libs/persistence/topology/inventory.hpp"

#include <algorithm>

#include "libs/persistence/write/events.hpp"
#include "libs/persistence/topology/rules.hpp"
#include "libs/records/topology.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::projection {

namespace {

// Changes the bytes A to Z only, whatever the locale, so "AA:0B" becomes "aa:0b" and other bytes
// pass through.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

StoreResult<Inventory> Inventory::load(Connection& db) {
    Inventory inventory;
    CORVANE_TRY_VOID(
        each_row(db,
                 "SELECT d.id, d.mac_address, d.display_name, m.sys_name FROM devices d "
                 "LEFT JOIN managed_identity_current m ON m.device_id = d.id ORDER BY d.id",
                 [&](Columns& row) -> StoreResult<void> {
                     CORVANE_TRY(std::int64_t id, row.i64("device id"));
                     CORVANE_TRY(std::string mac, row.text("device MAC address"));
                     CORVANE_TRY(auto display_name, row.optional_text("device display name"));
                     CORVANE_TRY(auto sys_name, row.optional_text("device system name"));
                     // Must come before the next statement, which moves mac into the device.
                     std::string hint = records::device_display_hint(display_name, sys_name, mac);
                     // An empty display name is stored as absent. The LLDP rule tests only whether
                     // a name is present, so an empty one kept here would hide the neighbour's
                     // system name.
                     Device device{std::move(mac), display_name && !display_name->empty() ? display_name : std::nullopt,
                                   hint.empty() ? std::nullopt : std::optional<std::string>{std::move(hint)}};
                     inventory.devices.emplace(id, std::move(device));
                     return {};
                 }));
    CORVANE_TRY_VOID(
        each_row(db,
                 "SELECT device_id, interface_index, name, description, physical_address "
                 "FROM managed_interface_current ORDER BY device_id, interface_index",
                 [&](Columns& row) -> StoreResult<void> {
                     CORVANE_TRY(std::int64_t device, row.i64("managed interface device"));
                     ManagedInterface interface;
                     CORVANE_TRY(interface.interface_index, row.i64("managed interface index"));
                     CORVANE_TRY(interface.name, row.optional_text("managed interface name"));
                     CORVANE_TRY(interface.description, row.optional_text("managed interface description"));
                     CORVANE_TRY(interface.physical_address, row.optional_text("managed interface physical address"));
                     // Appending keeps the query's order, so the vector stays sorted by index for
                     // the binary search in interface.
                     inventory.interfaces[device].push_back(std::move(interface));
                     return {};
                 }));
    return inventory;
}

std::optional<std::string> Inventory::hint(std::int64_t device) const {
    auto it = devices.find(device);
    return it == devices.end() ? std::nullopt : it->second.display_hint;
}

const ManagedInterface* Inventory::interface(std::int64_t device, std::int64_t index) const {
    auto it = interfaces.find(device);
    if (it == interfaces.end()) return nullptr;
    // Finds the first index not below the wanted one, so equality still has to be checked: with 1,
    // 3 and 7 stored, asking for 5 lands on 7 and gives null. The pointer returned leads into the
    // vector and holds only while that vector is unchanged.
    auto at = std::ranges::lower_bound(it->second, index, {}, &ManagedInterface::interface_index);
    return at != it->second.end() && at->interface_index == index ? &*at : nullptr;
}

StoreResult<std::optional<std::int64_t>> Inventory::remote_interface_index(std::int64_t device,
                                                                           topology::LldpIdentifierSubtype subtype,
                                                                           std::string_view value) const {
    using S = topology::LldpIdentifierSubtype;
    // Any other identifier kind gives an empty result, not an error, and the caller then falls
    // back to an advertised port.
    if (subtype != S::mac_address && subtype != S::interface_name && subtype != S::locally_assigned)
        return std::optional<std::int64_t>{};
    std::string wanted(value);
    if (subtype == S::mac_address) {
        // A value that normalize_mac refuses ends the lookup with its error. The stored address is
        // only lower-cased, so the two must otherwise agree byte for byte, separators included.
        CORVANE_TRY(wanted, normalize_mac(value));
    }
    auto it = interfaces.find(device);
    if (it == interfaces.end()) return std::optional<std::int64_t>{};
    const ManagedInterface* found = nullptr;
    for (const auto& interface : it->second) {
        // An absent name or description never equals a string, so such an interface can't match
        // even an empty value. An interface whose name and description both equal a locally
        // assigned value still counts once.
        bool match = false;
        if (subtype == S::mac_address)
            match = interface.physical_address && ascii_lower(*interface.physical_address) == wanted;
        else if (subtype == S::interface_name)
            match = interface.name == wanted;
        else
            match = interface.name == wanted || interface.description == wanted;
        if (!match) continue;
        // Two ports that both answer to "eth0" leave the neighbour's port undecided, so the scan
        // stops with no result instead of taking the first.
        if (found) return std::optional<std::int64_t>{};
        found = &interface;
    }
    if (!found) return std::optional<std::int64_t>{};
    // Checked here because the LLDP rule casts the result to 32 bits without testing it again.
    if (!u32_range(found->interface_index))
        return std::unexpected(store_error("invalid managed interface index in SQLite"));
    return std::optional<std::int64_t>{found->interface_index};
}

}  // namespace corvane::persistence::sqlite::projection
