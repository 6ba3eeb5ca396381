/*
 * Turns walked BRIDGE-MIB values into a snapshot of port mappings and unicast forwarding entries.
 * parse_bridge_profile gathers the port table first, because the entries look up their interface
 * in it, then gathers the forwarding cells into rows and filters these into entries. Bad cells and
 * rows do not stop the parse: they add an issue and mark the snapshot incomplete. profile_tables
 * describes the same columns for reading.
 */
#include "libs/topology/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "libs/text/hex.hpp"
#include "libs/topology/detail.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology {

std::string_view to_text(BridgeFdbStatus v) { return json::enum_text(v); }

std::optional<BridgeFdbStatus> parse_bridge_fdb_status(std::string_view text) {
    return json::enum_from_text<BridgeFdbStatus>(text);
}

namespace bridge {
namespace {

constexpr std::array<std::string_view, 1> port_columns = {port_if_index_column};
// The order matters: a column's position here is the number that fill_forwarding_cell switches on.
constexpr std::array<std::string_view, 3> fdb_columns = {
    "1.3.6.1.2.1.17.4.3.1.1",  // dot1dTpFdbAddress
    "1.3.6.1.2.1.17.4.3.1.2",  // dot1dTpFdbPort
    "1.3.6.1.2.1.17.4.3.1.3",  // dot1dTpFdbStatus
};

// The port table has a fixed limit, while the forwarding limit follows the given profile limits.
constexpr std::array<ProfileTable, 2> tables = {{
    {ReadKind::walk, port_columns, [](const ProfileLimits&) -> std::uint64_t { return port_mapping_limit; },
     "BRIDGE-MIB", "BRIDGE-MIB port mapping", false},
    {ReadKind::walk, fdb_columns, [](const ProfileLimits& l) { return l.bridge_forwarding; }, "BRIDGE-MIB",
     "BRIDGE-MIB column", true},
}};

}  // namespace

std::span<const ProfileTable> profile_tables() { return tables; }

// A port or status that does not parse leaves its field empty, so parse_bridge_profile later
// reports the row as missing it.
void fill_forwarding_cell(ForwardingRow& row, std::size_t column, const WalkValue& value) {
    switch (column) {
        case 0: row.address = value; break;
        case 1: row.port = text::parse_u32(text::trim(value.text)); break;
        case 2: row.status = text::parse_u32(text::trim(value.text)); break;
    }
}

std::size_t effective_limit(std::size_t limit) { return std::clamp<std::size_t>(limit, 1, max_forwarding_limit); }

// The index holds the MAC as decimal octets: "0.17.34.51.68.85" gives "00:11:22:33:44:55".
std::optional<std::string> canonical_index_mac(std::string_view index) {
    auto parts = text::split_dots(index);
    Octets octets;
    for (auto part : parts) {
        auto o = text::parse_u8(part);
        if (!o) return std::nullopt;
        octets.push_back(*o);
    }
    if (octets.size() != 6) return std::nullopt;
    return text::hex_octets(octets);
}

// Only the first octet decides whether the address is a group address: 01 has its lowest bit set
// and is refused, 02 is accepted. A single leading '+' is skipped.
bool is_unicast_endpoint(std::string_view mac) {
    std::string_view first = mac.substr(0, mac.find(':'));
    if (!first.empty() && first.front() == '+') first.remove_prefix(1);
    if (first.empty()) return false;
    unsigned value = 0;
    for (char c : first) {
        auto d = corvane::text::hex_value(c);
        if (!d) return false;
        value = value * 16 + *d;
        // Checking inside the loop also keeps a long run of digits from overflowing value.
        if (value > 0xFF) return false;
    }
    if (value & 1) return false;
    if (mac == "00:00:00:00:00:00") return false;
    return true;
}

bool address_matches(const WalkValue& value, std::string_view mac) {
    // Raw octets take precedence over the text. If there are not exactly six, the address does not
    // match, and the text is not tried.
    if (value.octets) return value.octets->size() == 6 && text::hex_octets(*value.octets) == mac;
    auto normalised = normalization::normalize_mac(value.text);
    return normalised && *normalised == mac;
}

BridgeProfileParse parse_bridge_profile(const ValueMap& values, std::size_t limit, bool walks_complete) {
    BridgeProfileParse result;
    auto& issues = result.issues;
    // A reference into the result, which gather_rows and push update in place. It starts as
    // walks_complete and can only turn false from there.
    bool& complete = result.snapshot.complete;
    complete = walks_complete;
    auto push = [&](std::string issue) {
        issues.push_back(std::move(issue));
        complete = false;
    };

    // Port mappings: a repeated port keeps its last interface.
    const GatherRules port_rules{port_columns, port_mapping_limit, "BRIDGE-MIB port mapping limit", true};
    auto ports = gather_rows<std::uint32_t, std::uint32_t>(
        values, port_rules, issues, complete,
        [](std::string_view index, std::string_view oid,
           const WalkValue& value) -> std::expected<std::uint32_t, std::string> {
            // The value is checked here along with the index, since only the key function can
            // report an issue. The fill function below relies on this when it dereferences the
            // same parse.
            auto port = text::parse_u32(index);
            auto if_index = text::parse_u32(text::trim(value.text));
            if (!port || !if_index) return std::unexpected(fmt::format("BRIDGE-MIB port mapping is invalid: {}", oid));
            if (*port == 0 || *if_index == 0)
                return std::unexpected(fmt::format("BRIDGE-MIB port mapping contains a zero index: {}", oid));
            return *port;
        },
        [](std::uint32_t, std::uint32_t& if_index, std::size_t, const WalkValue& value) {
            if_index = *text::parse_u32(text::trim(value.text));
        });
    // The map is ordered by port number, which gives the snapshot its ascending ports.
    for (const auto& [port, if_index] : ports) result.snapshot.ports.push_back(BridgePortMapping{port, if_index});

    // Forwarding rows, keyed by index text.
    const GatherRules fdb_rules{fdb_columns, effective_limit(limit), "BRIDGE-MIB forwarding row limit", true};
    auto rows = gather_rows<std::string, ForwardingRow>(
        values, fdb_rules, issues, complete,
        index_text_key([](std::string_view index) { return canonical_index_mac(index).has_value(); },
                       "BRIDGE-MIB forwarding OID has an invalid MAC index"),
        [](const std::string&, ForwardingRow& row, std::size_t column, const WalkValue& value) {
            fill_forwarding_cell(row, column, value);
        });

    // Entries.
    for (const auto& [index, row] : rows) {
        // This always has a value, because the key function above admitted only indexes that
        // canonical_index_mac accepts.
        std::string mac = *canonical_index_mac(index);
        if (!row.port || !row.status) {
            push(fmt::format("BRIDGE-MIB forwarding row {} is missing its port or status", index));
            continue;
        }
        // A row with port 0 is left out without an issue, even if its status is unsupported, and
        // does not make the snapshot incomplete.
        if (*row.port == 0) continue;
        // Each case either sets status or continues with the next row, so it is never read unset.
        BridgeFdbStatus status;
        switch (*row.status) {
            case 1:
            case 2:
            case 4: continue;  // other, invalid, self
            case 3: status = BridgeFdbStatus::learned; break;
            case 5: status = BridgeFdbStatus::management; break;
            default:
                push(fmt::format("BRIDGE-MIB forwarding row {} has unsupported status {}", index, *row.status));
                continue;
        }
        // This comes before the address comparison, so a group address is dropped quietly even
        // when its address column conflicts.
        if (!is_unicast_endpoint(mac)) continue;
        // The address column is optional, as the index already gives the MAC.
        if (row.address && !address_matches(*row.address, mac)) {
            push(fmt::format("BRIDGE-MIB forwarding row {} address conflicts with its index", index));
            continue;
        }
        BridgeForwardingEntry entry;
        entry.mac_address = std::move(mac);
        entry.bridge_port = *row.port;
        // A port without a mapping still gives an entry, with no interface index.
        if (auto m = ports.find(*row.port); m != ports.end()) entry.interface_index = m->second;
        entry.status = status;
        entry.source_reference = fmt::format("dot1dTpFdbTable.{}", index);
        result.snapshot.forwarding_entries.push_back(std::move(entry));
    }
    return result;
}

}  // namespace bridge
}  // namespace corvane::topology
