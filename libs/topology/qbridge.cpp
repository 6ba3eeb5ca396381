/*
 * Joins three sources into VLAN-aware forwarding entries: the bridge-port mappings passed in, the
 * VLAN table and the forwarding table. The VLAN rows are reduced to one filtering database per
 * VLAN and then inverted, because forwarding rows name a database and not a VLAN. Each forwarding
 * row is then checked, filtered and given its VLANs and interface. A shared completeness flag is
 * lowered whenever data had to be discarded as malformed or contradictory, whether or not an issue
 * text is written.
 */
#include "libs/topology/qbridge.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <set>

#include "libs/topology/detail.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology::qbridge {
namespace {

constexpr std::array<std::string_view, 1> port_columns = {bridge::port_if_index_column};
constexpr std::array<std::string_view, 1> vlan_columns = {
    "1.3.6.1.2.1.17.7.1.4.2.1.3",  // dot1qVlanFdbId
};
constexpr std::array<std::string_view, 3> fdb_columns = {
    "1.3.6.1.2.1.17.7.1.2.2.1.1",  // dot1qTpFdbAddress
    "1.3.6.1.2.1.17.7.1.2.2.1.2",  // dot1qTpFdbPort
    "1.3.6.1.2.1.17.7.1.2.2.1.3",  // dot1qTpFdbStatus
};

std::uint64_t forwarding_walk_limit(const ProfileLimits& l) { return l.bridge_forwarding; }

constexpr std::array<ProfileTable, 3> tables = {{
    {ReadKind::walk, port_columns, [](const ProfileLimits&) -> std::uint64_t { return bridge::port_mapping_limit; },
     "Q-BRIDGE-MIB", "Q-BRIDGE-MIB column", true},
    {ReadKind::walk, vlan_columns, forwarding_walk_limit, "Q-BRIDGE-MIB", "Q-BRIDGE-MIB column", true},
    {ReadKind::walk, fdb_columns, forwarding_walk_limit, "Q-BRIDGE-MIB", "Q-BRIDGE-MIB column", true},
}};

// A forwarding index: filtering database id, then six decimal MAC octets.
std::optional<std::pair<std::uint32_t, std::string>> split_index(std::string_view index) {
    // For example, 7.0.26.43.60.77.94 splits at the first dot into database 7 and the octets
    // 0.26.43.60.77.94.
    std::size_t dot = index.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto fdb = text::parse_u32(index.substr(0, dot));
    if (!fdb) return std::nullopt;
    auto mac = bridge::canonical_index_mac(index.substr(dot + 1));
    if (!mac) return std::nullopt;
    return std::pair{*fdb, std::move(*mac)};
}

}  // namespace

std::span<const ProfileTable> profile_tables() { return tables; }

QBridgeProfileParse parse_qbridge_profile(const ValueMap& values, const std::vector<BridgePortMapping>& ports,
                                          std::size_t limit, bool walks_complete) {
    QBridgeProfileParse result;
    auto& issues = result.issues;
    // A reference into the result, so push and gather_rows act on the snapshot's own flag. It
    // starts from the caller's word on the walks, and nothing in this function raises it again.
    bool& complete = result.snapshot.complete;
    complete = walks_complete;
    auto push = [&](std::string issue) {
        issues.push_back(std::move(issue));
        complete = false;
    };

    std::map<std::uint32_t, std::uint32_t> port_map;
    // Mappings beyond the limit are ignored without an issue, and a repeated bridge port takes the
    // interface of its last mapping.
    for (std::size_t i = 0; i < ports.size() && i < bridge::port_mapping_limit; ++i)
        port_map[ports[i].bridge_port] = ports[i].interface_index;

    // VLAN to (time mark, filtering database): the largest time mark wins, the
    // first of equal ones.
    std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> vlans;
    for (const auto& [key, value] : values) {
        auto rest = text::index_after(key, vlan_columns[0]);
        if (!rest) continue;
        auto parts = text::split_dots(*rest);
        std::optional<std::uint32_t> time_mark, vlan;
        // The index is the time mark, then the VLAN: 500.10 is VLAN 10 at mark 500. Any other
        // number of parts leaves both empty and is rejected below.
        if (parts.size() == 2) {
            time_mark = text::parse_u32(parts[0]);
            vlan = text::parse_u32(parts[1]);
        }
        if (!time_mark || !vlan || *vlan < 1 || *vlan > 4094) {
            push(fmt::format("Q-BRIDGE-MIB VLAN index is invalid: {}", key));
            continue;
        }
        auto fdb = text::parse_u32(text::trim(value.text));
        if (!fdb) {
            push(fmt::format("Q-BRIDGE-MIB VLAN FDB value is invalid: {}", key));
            continue;
        }
        // Cannot truncate, since the VLAN was just held to 1 to 4094.
        auto id = static_cast<std::uint16_t>(*vlan);
        auto it = vlans.find(id);
        if (it == vlans.end()) {
            vlans.emplace(id, std::pair{*time_mark, *fdb});
            continue;
        }
        // Marks are compared as numbers, so the outcome does not hang on the order of the keys.
        // With VLAN 10 at mark 100 in database 3 and at mark 250 in database 5, database 5 is
        // kept. Two databases at the same mark raise an issue and leave the earlier one in place.
        auto [earlier_mark, earlier_fdb] = it->second;
        if (earlier_mark == *time_mark && earlier_fdb != *fdb) {
            push(fmt::format("Q-BRIDGE-MIB VLAN {} has conflicting FDB values at time mark {}", id, *time_mark));
        } else if (*time_mark > earlier_mark) {
            it->second = {*time_mark, *fdb};
        }
    }
    // Several VLANs may share one filtering database, so each database maps to a set, which also
    // keeps the VLAN identifiers ascending.
    std::map<std::uint32_t, std::set<std::uint16_t>> databases;
    for (const auto& [vlan, pair] : vlans) databases[pair.second].insert(vlan);

    // A reached limit is only marked, never reported.
    const GatherRules rules{fdb_columns, bridge::effective_limit(limit), {}, true};
    auto rows = gather_rows<std::string, bridge::ForwardingRow>(
        values, rules, issues, complete,
        index_text_key([](std::string_view index) { return split_index(index).has_value(); },
                       "Q-BRIDGE-MIB forwarding index is invalid"),
        [](const std::string&, bridge::ForwardingRow& row, std::size_t column, const WalkValue& value) {
            bridge::fill_forwarding_cell(row, column, value);
        });

    for (const auto& [index, row] : rows) {
        // Dereferenced without a test because the key check given to gather_rows accepts only
        // indexes that split_index can read.
        auto [fdb, mac] = *split_index(index);
        // The address column is not required, as the MAC already comes from the index.
        if (!row.port || !row.status) {
            push(fmt::format("Q-BRIDGE-MIB forwarding row {} is incomplete", index));
            continue;
        }
        BridgeFdbStatus status;
        // Other (1), invalid (2) and self (4) are legitimate rows that describe no learned or
        // managed endpoint, so they are skipped with the flag untouched. An unknown status lowers
        // it. Each skipping case continues the outer loop, so status is always set after the
        // switch.
        switch (*row.status) {
            case 1:
            case 2:
            case 4: continue;
            case 3: status = BridgeFdbStatus::learned; break;
            case 5: status = BridgeFdbStatus::management; break;
            default: complete = false; continue;
        }
        // Port 0 means the bridge does not know the port, so the row places the address nowhere;
        // this is normal and does not make the snapshot incomplete.
        if (*row.port == 0) continue;
        if (!bridge::is_unicast_endpoint(mac)) continue;
        // When the address column was read it must agree with the index. A mismatch drops the row
        // and marks the snapshot incomplete without an issue text.
        if (row.address && !bridge::address_matches(*row.address, mac)) {
            complete = false;
            continue;
        }
        VlanForwardingEntry entry;
        entry.mac_address = std::move(mac);
        entry.filtering_database_id = fdb;
        // A database that no VLAN row named leaves the VLAN list empty, and an unmapped port below
        // leaves the interface unset. The entry is kept in both cases, still carrying its database
        // and bridge port.
        if (auto d = databases.find(fdb); d != databases.end())
            entry.vlan_ids.assign(d->second.begin(), d->second.end());
        entry.bridge_port = *row.port;
        if (auto m = port_map.find(*row.port); m != port_map.end()) entry.interface_index = m->second;
        entry.status = status;
        entry.source_reference = fmt::format("dot1qTpFdbTable.{}", index);
        result.snapshot.forwarding_entries.push_back(std::move(entry));
    }
    return result;
}

}  // namespace corvane::topology::qbridge
