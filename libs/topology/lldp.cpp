/*
 * Turns the raw cells of an LLDP MIB read into a snapshot of local ports and neighbours, and names
 * the tables to read for it. Walked cells are gathered into builders keyed by row index, and the
 * builders are then checked and turned into observations. Local ports must be resolved before
 * neighbours, because a remote row is accepted only if its local port is known. Remote rows that
 * moved or changed while being read are found by comparing columns and a second walk, and are
 * dropped together with their addresses. Refusals become issues, and those made through Report
 * also mark the snapshot incomplete.
 */
#include "libs/topology/lldp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <set>
#include <tuple>

#include "libs/topology/address.hpp"
#include "libs/topology/detail.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology {

std::string_view to_text(LldpManagementInterfaceSubtype v) { return json::enum_text(v); }

namespace lldp {
namespace {

// Full OIDs of single values, read with a get and not a walk. local_chassis looks them up by
// position, so the subtype has to stay first and the identifier second.
constexpr std::array<std::string_view, 2> local_chassis_oids = {
    "1.0.8802.1.1.2.1.3.1.0",  // lldpLocChassisIdSubtype
    "1.0.8802.1.1.2.1.3.2.0",  // lldpLocChassisId
};

// The columns of each table, in the order of the `switch`es that read them.
constexpr std::array<std::string_view, 3> loc_port_columns = {
    "1.0.8802.1.1.2.1.3.7.1.2",  // lldpLocPortIdSubtype
    "1.0.8802.1.1.2.1.3.7.1.3",  // lldpLocPortId
    "1.0.8802.1.1.2.1.3.7.1.4",  // lldpLocPortDesc
};
// Positions matter beyond the `switch` in gather_remotes: identifier_columns takes the first four
// as the mandatory identifiers, changed_remote_rows takes position 1 as the chassis ID, and
// split_remote_rows relies on the array being in walk order. A new column can go at the end
// without disturbing these.
constexpr std::array<std::string_view, 9> rem_columns = {
    "1.0.8802.1.1.2.1.4.1.1.4",   // lldpRemChassisIdSubtype
    "1.0.8802.1.1.2.1.4.1.1.5",   // lldpRemChassisId
    "1.0.8802.1.1.2.1.4.1.1.6",   // lldpRemPortIdSubtype
    "1.0.8802.1.1.2.1.4.1.1.7",   // lldpRemPortId
    "1.0.8802.1.1.2.1.4.1.1.8",   // lldpRemPortDesc
    "1.0.8802.1.1.2.1.4.1.1.9",   // lldpRemSysName
    "1.0.8802.1.1.2.1.4.1.1.10",  // lldpRemSysDesc
    "1.0.8802.1.1.2.1.4.1.1.11",  // lldpRemSysCapSupported
    "1.0.8802.1.1.2.1.4.1.1.12",  // lldpRemSysCapEnabled
};
// Walked again after the management addresses, to see whether the remote
// table changed under the walk.
constexpr std::array<std::string_view, 1> check_columns = {
    "1.0.8802.1.1.2.1.4.1.1.5",  // lldpRemChassisId
};
constexpr std::array<std::string_view, 3> man_addr_columns = {
    "1.0.8802.1.1.2.1.4.2.1.3",  // lldpRemManAddrIfSubtype
    "1.0.8802.1.1.2.1.4.2.1.4",  // lldpRemManAddrIfId
    "1.0.8802.1.1.2.1.4.2.1.5",  // lldpRemManAddrOID
};

// Upper bound on the rows the parser accepts from a neighbour-sized table, whatever limit the
// caller asks for.
constexpr std::size_t max_rows = 1024;
// Shared by the walk limit and the parser's limit, so that both stop at the same number of
// management addresses.
constexpr std::size_t max_management_rows = 4096;

std::uint64_t neighbor_walk_limit(const ProfileLimits& l) { return l.lldp_neighbors; }

// Four addresses per neighbour, at most max_management_rows.
std::uint64_t management_walk_limit(const ProfileLimits& l) {
    // Comparing with the quotient before multiplying keeps the product from overflowing. A limit
    // of 300 gives 1200, 1024 gives 4096, and 5000 also gives 4096.
    return l.lldp_neighbors >= max_management_rows / 4 ? max_management_rows : l.lldp_neighbors * 4;
}

// The order is part of the contract: local_profile_tables takes the first two entries and
// remote_profile_tables the rest. A table added or moved here needs those two slices changed with
// it.
constexpr std::array<ProfileTable, 4> tables = {{
    {ReadKind::get, local_chassis_oids, nullptr, "LLDP", {}, true},
    {ReadKind::walk, loc_port_columns, neighbor_walk_limit, "LLDP", "LLDP column", true},
    {ReadKind::walk, rem_columns, neighbor_walk_limit, "LLDP", "LLDP column", true},
    {ReadKind::walk, man_addr_columns, management_walk_limit, "LLDP", "LLDP column", true},
}};

// Kept apart from `tables` because its column is also in rem_columns. The second walk returns the
// same OIDs as the first, so its values need a map of their own, or there would be nothing left to
// compare.
constexpr std::array<ProfileTable, 1> check_tables = {{
    {ReadKind::walk, check_columns, neighbor_walk_limit, "LLDP", "LLDP column", true},
}};

// One local port while its cells arrive, column by column. A field stays empty when its cell was
// not seen or, for the subtype, when the cell is not a number, and resolve_local_ports treats both
// cases alike.
struct LocalPortBuilder {
    std::optional<std::uint32_t> port_id_subtype;
    // Kept undecoded, since the bytes can be read only once the subtype is known.
    std::optional<WalkValue> port_id;
    std::optional<std::string> description;
};

using RemoteKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// One remote row while its cells arrive. neighbor_of refuses the row unless both subtypes and both
// identifiers are present; the remaining fields may stay empty in an accepted neighbour.
struct RemoteBuilder {
    std::optional<std::uint32_t> chassis_id_subtype;
    std::optional<WalkValue> chassis_id;
    std::optional<std::uint32_t> port_id_subtype;
    std::optional<WalkValue> port_id;
    std::optional<std::string> port_description;
    std::optional<std::string> system_name;
    std::optional<std::string> system_description;
    std::optional<std::string> capabilities_supported;
    std::optional<std::string> capabilities_enabled;
};

// (time mark, local port, remote index, address subtype, address octets)
using ManagementKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Octets>;

// Holds only what the cells carry. The address itself and its family are part of the row index, so
// they live in ManagementKey.
struct ManagementBuilder {
    std::optional<std::uint32_t> interface_subtype;
    std::optional<std::int32_t> interface_id;
    std::optional<std::string> entity_oid;
};

struct LocalPortEntry {
    LldpIdentifier identifier;
    // Empty when no managed interface matched the port, and also when more than one did.
    std::optional<std::uint32_t> resolved_interface_index;
};

// Accepts exactly three numbers, with a non-zero local port and remote index. The time mark may be
// zero: "0.5.2" gives the key (0, 5, 2), while "7.0.2" and "0.5" are refused.
std::optional<RemoteKey> remote_key(std::string_view index) {
    auto n = text::dotted_u32s(index);
    if (!n || n->size() != 3 || (*n)[1] == 0 || (*n)[2] == 0) return std::nullopt;
    return RemoteKey{(*n)[0], (*n)[1], (*n)[2]};
}

// The columns of rem_columns that each remote row has, one bit per column,
// by local port.
using ColumnBits = std::map<RemoteKey, std::uint32_t>;
// Cells whose index is malformed are passed over without a word here, because gather_remotes
// reports them when it reads the same values.
std::map<std::uint32_t, ColumnBits> remote_columns_by_port(const ValueMap& values) {
    std::map<std::uint32_t, ColumnBits> ports;
    for (const auto& [oid, value] : values) {
        auto cell = text::match_column(oid, rem_columns);
        if (!cell) continue;
        // Only the presence of a cell counts, not its content. A row seen in columns 0, 1 and 4
        // ends up with 0b10011. As a row is created together with its first bit, its mask is never
        // zero.
        if (auto key = remote_key(cell->index)) ports[std::get<1>(*key)][*key] |= 1u << cell->column;
    }
    return ports;
}

// The chassis subtype and ID, the port subtype and ID.
constexpr std::uint32_t identifier_columns = 0b1111;

// The remote rows that a change during the walk split in two, by local port.
// Each column is a walk of its own, in column order, and lldpd moves a row
// that changes to a new index: the columns walked before the move sit under
// the old index, the rest under the new one. So a row that lacks one of its
// identifiers is a late half, and a row of the same local port whose columns
// all come no later than the late half's first, and that lacks one the late
// half has, is its early half. A row that really has no name has all its
// identifiers under one index: it is no half.
std::map<std::uint32_t, std::set<RemoteKey>> split_remote_rows(const ValueMap& values) {
    // For example, a row moves after the first four columns were walked. The old index then has
    // 0b000001111 and the new one 0b111110000. The new row lacks its identifiers and starts at
    // column 4, the old one ends at column 3, and the new one has columns the old one lacks, so
    // both are marked.
    std::map<std::uint32_t, std::set<RemoteKey>> split;
    for (const auto& [port, rows] : remote_columns_by_port(values)) {
        for (const auto& [late, late_columns] : rows) {
            // A row with all four identifiers cannot be a late half, though it can still be the
            // early half of another row.
            if ((late_columns & identifier_columns) == identifier_columns) continue;
            // The mask is never zero, so this is a real column number, as is last_early below.
            const int first_late = std::countr_zero(late_columns);
            for (const auto& [early, early_columns] : rows) {
                const int last_early = static_cast<int>(std::bit_width(early_columns)) - 1;
                // Equality of last_early and first_late is let through, because a row can move in
                // the middle of one column's walk and be seen there under both indexes:
                // 0b000000011 and 0b111111110 still make a pair. Two rows that both have only
                // column 0 do not, since the later one adds nothing.
                if (early == late || last_early > first_late || (late_columns & ~early_columns) == 0) continue;
                split[port].insert(late);
                split[port].insert(early);
            }
        }
    }
    return split;
}

// The remote rows that changed between the walk of the remote table and the
// check walk after the management addresses, by local port: a row whose
// chassis ID the check does not find as the walk did, under its index.
// A row gone by then (lldpd drops a remote that left, or moves one that
// changed) was walked in part, or its addresses were not; an index that now
// names another chassis gave the addresses of that chassis; a row new in the
// check may have given its addresses. A row without a chassis ID in both is
// no change, only a row the parser refuses.
std::map<std::uint32_t, std::set<RemoteKey>> changed_remote_rows(const ValueMap& values, const ValueMap& check) {
    // Each row's chassis ID in the walk (first) and in the check (second).
    std::map<RemoteKey, std::pair<std::optional<WalkValue>, std::optional<WalkValue>>> rows;
    for (const auto& [oid, value] : values) {
        auto cell = text::match_column(oid, rem_columns);
        if (!cell) continue;
        auto key = remote_key(cell->index);
        if (!key) continue;
        auto& row = rows[*key];
        // Position 1 of rem_columns is lldpRemChassisId, the one column that the check walk reads
        // again.
        if (cell->column == 1) row.first = value;
    }
    for (const auto& [oid, value] : check) {
        auto cell = text::match_column(oid, check_columns);
        if (!cell) continue;
        if (auto key = remote_key(cell->index)) rows[*key].second = value;
    }
    std::map<std::uint32_t, std::set<RemoteKey>> changed;
    // One comparison covers each kind of change. A row that is gone has only the first value, a
    // new row only the second, and a reused index has two different ones. Two empty values are
    // equal and so count as no change.
    for (const auto& [key, row] : rows)
        if (row.first != row.second) changed[std::get<1>(key)].insert(key);
    return changed;
}

// The index holds time mark, local port, remote index, address subtype and address length, then
// the address with one number per octet. An IPv4 row reads 0.5.1.1.4 followed by four octets, nine
// numbers in all.
std::optional<ManagementKey> management_key(std::string_view index) {
    auto n = text::dotted_u32s(index);
    // Five numbers are needed before the fixed parts, up to the length in v[4], can be read.
    if (!n || n->size() < 5) return std::nullopt;
    const auto& v = *n;
    if (v[1] == 0 || v[2] == 0) return std::nullopt;
    std::uint32_t length = v[4];
    // The stated length must account for the rest of the index exactly, so both a cut-off address
    // and trailing numbers are refused. A length of 4 needs nine numbers in total.
    if (length < 1 || length > 31 || v.size() != 5 + static_cast<std::size_t>(length)) return std::nullopt;
    Octets octets;
    for (std::size_t i = 5; i < v.size(); ++i) {
        // Index parts are 32-bit, and without this test the cast below would wrap, turning 256
        // into 0 and yielding a wrong address.
        if (v[i] > 255) return std::nullopt;
        octets.push_back(static_cast<std::uint8_t>(v[i]));
    }
    return ManagementKey{v[0], v[1], v[2], v[3], std::move(octets)};
}

// The issues of one parse and its completeness.
struct Report {
    // Both members refer to fields of the result being built, so a Report must not outlive that
    // result.
    std::vector<std::string>& issues;
    bool& complete;

    // For losses that leave the neighbour data short. Problems with the local chassis or a local
    // port are pushed straight onto `issues` instead and do not by themselves make the snapshot
    // incomplete.
    void fail(std::string issue) {
        issues.push_back(std::move(issue));
        complete = false;
    }
};

// optional_value, then normalize_text: a refusal leaves `field` as it was.
void apply_text(std::optional<std::string>& field, const WalkValue& value, std::string_view label, std::size_t maximum,
                Report& report) {
    // When optional_value finds no value in the text, normalize_text is handed nullopt, and
    // whatever it accepts replaces the field.
    auto present = managed::optional_value(value.text);
    std::optional<std::string_view> v;
    if (present) v = *present;
    auto r = normalization::normalize_text(v, label, maximum);
    if (!r) {
        report.fail(r.error().message());
        return;
    }
    field = std::move(*r);
}

// Works as apply_text does: a refused value is reported, marks the parse incomplete and leaves the
// field untouched, while the rest of the row is still used.
void apply_octets(std::optional<std::string>& field, const WalkValue& value, std::string_view label, Report& report) {
    auto r = bounded_lldp_octets(value, label);
    if (!r) {
        report.fail(r.error().message());
        return;
    }
    field = std::move(*r);
}

std::optional<LldpIdentifier> local_chassis(const ValueMap& values, std::vector<std::string>& issues) {
    auto subtype_it = values.find(std::string(local_chassis_oids[0]));
    auto id_it = values.find(std::string(local_chassis_oids[1]));
    // Either value being absent is not an error: the result is empty and no issue is raised, since
    // evidence can be built without a local chassis. A value that is present but malformed does
    // raise an issue below.
    if (subtype_it == values.end() || id_it == values.end() || !managed::optional_value(subtype_it->second.text) ||
        !managed::optional_value(id_it->second.text))
        return std::nullopt;
    auto subtype = parse_u32_value(subtype_it->second.text);
    if (!subtype) {
        issues.emplace_back("LLDP local chassis subtype is invalid");
        return std::nullopt;
    }
    auto id = parse_identifier(*subtype, id_it->second, true);
    if (!id) {
        issues.push_back(fmt::format("LLDP local chassis: {}", id.error().message()));
        return std::nullopt;
    }
    return std::move(*id);
}

// gather_rows is given two callbacks: the first turns a row index into a port number or an error
// text, the second stores one cell in that port's builder. Port zero is refused as an index, in
// line with remote_key, which refuses remote rows on port zero.
std::map<std::uint32_t, LocalPortBuilder> gather_local_ports(const ValueMap& values, std::size_t limit,
                                                             Report& report) {
    const GatherRules rules{loc_port_columns, limit, "LLDP local-port row limit", false};
    return gather_rows<std::uint32_t, LocalPortBuilder>(
        values, rules, report.issues, report.complete,
        [](std::string_view index, std::string_view oid,
           const WalkValue&) -> std::expected<std::uint32_t, std::string> {
            auto port = text::parse_u32(index);
            if (!port) return std::unexpected(fmt::format("LLDP local-port OID has invalid index: {}", oid));
            if (*port == 0) return std::unexpected(fmt::format("LLDP local-port OID has zero index: {}", oid));
            return *port;
        },
        [&](std::uint32_t, LocalPortBuilder& b, std::size_t column, const WalkValue& value) {
            switch (column) {
                // A cell that is not a number leaves the subtype empty, so the port is later
                // reported as missing its subtype.
                case 0: b.port_id_subtype = parse_u32_value(value.text); break;
                case 1: b.port_id = value; break;
                case 2: apply_text(b.description, value, "LLDP local port description", 1024, report); break;
            }
        });
}

// The local ports with their identifiers, resolved against the managed
// interface rows; each one also goes into `observations`.
std::map<std::uint32_t, LocalPortEntry> resolve_local_ports(std::map<std::uint32_t, LocalPortBuilder>& builders,
                                                            const std::vector<ManagedInterfaceSnapshot>& interfaces,
                                                            std::vector<LldpLocalPortObservation>& observations,
                                                            std::vector<std::string>& issues) {
    // A port skipped in this loop is absent from the returned map, and neighbor_of then refuses
    // the remote rows heard on it. The builders are used up, as their descriptions are moved out.
    std::map<std::uint32_t, LocalPortEntry> local_ports;
    for (auto& [port, b] : builders) {
        if (!b.port_id_subtype || !b.port_id) {
            issues.push_back(fmt::format("LLDP local port {} is missing its subtype or identifier", port));
            continue;
        }
        auto id = parse_identifier(*b.port_id_subtype, *b.port_id, false);
        if (!id) {
            issues.push_back(fmt::format("LLDP local port {}: {}", port, id.error().message()));
            continue;
        }
        const ManagedInterfaceSnapshot* match = nullptr;
        std::size_t candidates = 0;
        for (const auto& row : interfaces) {
            // The search does not stop at the first hit, because the number of matches decides
            // whether the result can be used.
            if (resolve_local_interface(row, *id)) {
                ++candidates;
                match = &row;
            }
        }
        LldpLocalPortObservation observation;
        observation.local_port_number = port;
        observation.port_identifier = *id;
        observation.description = std::move(b.description);
        // Two interfaces that share the advertised name would make any choice a guess, so the
        // index is set only for a single match. With none or several, the port is still recorded,
        // with unknown confidence.
        if (candidates == 1) {
            observation.resolved_interface_index = match->interface_index;
            // A locally assigned identifier may have matched an interface's description as well as
            // its name, so it counts for less than a name or a MAC match.
            observation.resolution_confidence = id->subtype == LldpIdentifierSubtype::locally_assigned
                                                    ? EvidenceConfidence::weak
                                                    : EvidenceConfidence::strong;
        } else {
            observation.resolution_confidence = EvidenceConfidence::unknown;
        }
        // `observation` is still read here, so it may be moved away only afterwards. Its own copy
        // of the identifier was taken before this move.
        local_ports.emplace(port, LocalPortEntry{std::move(*id), observation.resolved_interface_index});
        observations.push_back(std::move(observation));
    }
    return local_ports;
}

// Rows are keyed through remote_key, the same function that split_remote_rows and
// changed_remote_rows use, so the keys those two return can be matched against the rows gathered
// here.
std::map<RemoteKey, RemoteBuilder> gather_remotes(const ValueMap& values, std::size_t limit, Report& report) {
    const GatherRules rules{rem_columns, limit, "LLDP neighbor row limit", false};
    return gather_rows<RemoteKey, RemoteBuilder>(
        values, rules, report.issues, report.complete,
        [](std::string_view index, std::string_view oid, const WalkValue&) -> std::expected<RemoteKey, std::string> {
            if (auto key = remote_key(index)) return *key;
            return std::unexpected(fmt::format("LLDP remote OID has invalid index: {}", oid));
        },
        [&](const RemoteKey&, RemoteBuilder& b, std::size_t column, const WalkValue& value) {
            switch (column) {
                // An unreadable subtype stays empty here and raises no issue yet; neighbor_of then
                // refuses the whole row for a missing identifier.
                case 0: b.chassis_id_subtype = parse_u32_value(value.text); break;
                case 1: b.chassis_id = value; break;
                case 2: b.port_id_subtype = parse_u32_value(value.text); break;
                case 3: b.port_id = value; break;
                case 4: apply_text(b.port_description, value, "LLDP remote port description", 1024, report); break;
                case 5: apply_text(b.system_name, value, "LLDP remote system name", 255, report); break;
                case 6: apply_text(b.system_description, value, "LLDP remote system description", 512, report); break;
                case 7: apply_octets(b.capabilities_supported, value, "LLDP supported capabilities", report); break;
                case 8: apply_octets(b.capabilities_enabled, value, "LLDP enabled capabilities", report); break;
            }
        });
}

std::map<ManagementKey, ManagementBuilder> gather_management(const ValueMap& values, std::size_t limit,
                                                             Report& report) {
    const GatherRules rules{man_addr_columns, limit, "LLDP management-address row limit", true};
    return gather_rows<ManagementKey, ManagementBuilder>(
        values, rules, report.issues, report.complete,
        [](std::string_view index, std::string_view oid,
           const WalkValue&) -> std::expected<ManagementKey, std::string> {
            if (auto key = management_key(index)) return std::move(*key);
            return std::unexpected(fmt::format("LLDP remote management-address OID has invalid index: {}", oid));
        },
        [&](const ManagementKey&, ManagementBuilder& b, std::size_t column, const WalkValue& value) {
            switch (column) {
                case 0: b.interface_subtype = parse_u32_value(value.text); break;
                // Parsed as a signed number, unlike the subtype. If it cannot be read,
                // management_address refuses the row.
                case 1: b.interface_id = text::parse_i32(text::trim(value.text)); break;
                case 2: apply_text(b.entity_oid, value, "LLDP management-address entity OID", 255, report); break;
            }
        });
}

// One management-address row, or the issue that refuses it.
std::expected<LldpManagementAddress, std::string> management_address(const ManagementKey& key, ManagementBuilder& b) {
    // The key supplies the address and the builder its interface details. The label names only the
    // remote row, so several addresses of one neighbour share it in issue texts.
    const auto& [t, p, r, family, octets] = key;
    const std::string label = fmt::format("{}.{}.{}", t, p, r);
    if (!b.interface_subtype || !b.interface_id)
        return std::unexpected(
            fmt::format("LLDP remote management-address row {} is missing its interface subtype or ID", label));
    LldpManagementAddress a;
    switch (*b.interface_subtype) {
        case 1: a.interface_subtype = LldpManagementInterfaceSubtype::unknown; break;
        case 2: a.interface_subtype = LldpManagementInterfaceSubtype::if_index; break;
        case 3: a.interface_subtype = LldpManagementInterfaceSubtype::system_port_number; break;
        default:
            return std::unexpected(
                fmt::format("LLDP remote management-address row {} has unsupported interface subtype {}", label,
                            *b.interface_subtype));
    }
    // The length is checked per family before the copy, since the target arrays have a fixed size
    // and longer input would run past them. Families other than 1 and 2 are kept, but only as hex
    // in the canonical value, with no network address set.
    if (family == 1) {
        if (octets.size() != 4)
            return std::unexpected(fmt::format("LLDP remote management-address row {}: {}", label,
                                               "IPv4 management address must contain four octets"));
        address::Ipv4 v4{};
        std::copy(octets.begin(), octets.end(), v4.begin());
        a.network_address = address::ipv4_text(v4);
        a.canonical_value = *a.network_address;
    } else if (family == 2) {
        if (octets.size() != 16)
            return std::unexpected(fmt::format("LLDP remote management-address row {}: {}", label,
                                               "IPv6 management address must contain sixteen octets"));
        address::Ipv6 v6{};
        std::copy(octets.begin(), octets.end(), v6.begin());
        a.network_address = address::ipv6_text(v6);
        a.canonical_value = *a.network_address;
    } else {
        a.canonical_value = text::hex_octets(octets);
    }
    a.address_family = family;
    a.interface_id = *b.interface_id;
    a.entity_oid = std::move(b.entity_oid);
    return a;
}

// The management addresses grouped by their remote row.
std::map<RemoteKey, std::vector<LldpManagementAddress>> group_management_addresses(
    std::map<ManagementKey, ManagementBuilder>& management, Report& report) {
    // Dropping the last two parts of the key brings all addresses of a remote row together. As the
    // input map is sorted, each list is ordered by address subtype and then by octets. A refused
    // address does not affect the others of its row.
    std::map<RemoteKey, std::vector<LldpManagementAddress>> addresses;
    for (auto& [key, b] : management) {
        auto a = management_address(key, b);
        if (!a) {
            report.fail(std::move(a.error()));
            continue;
        }
        const auto& [t, p, r, family, octets] = key;
        addresses[RemoteKey{t, p, r}].push_back(std::move(*a));
    }
    return addresses;
}

// The evidence of one remote row, or the issue that refuses it.
std::expected<LldpNeighborObservation, std::string> neighbor_of(
    const RemoteKey& key, RemoteBuilder& b, const std::map<std::uint32_t, LocalPortEntry>& local_ports,
    const std::optional<LldpIdentifier>& local_chassis, const std::string& local_mac, UnixMs observed_at_ms) {
    const auto& [t, p, r] = key;
    // Nothing is moved out of the builder until each check below has passed, so a refused row
    // leaves it intact.
    auto local_port = local_ports.find(p);
    if (local_port == local_ports.end())
        return std::unexpected(fmt::format("LLDP remote row {}.{}.{} has no matching local port", t, p, r));
    if (!b.chassis_id_subtype || !b.chassis_id || !b.port_id_subtype || !b.port_id)
        return std::unexpected(fmt::format("LLDP remote row {}.{}.{} is missing a mandatory identifier", t, p, r));
    // The flag picks the numbering: chassis and port subtypes are numbered separately, so the same
    // number has to be looked up differently for the two identifiers.
    auto chassis = parse_identifier(*b.chassis_id_subtype, *b.chassis_id, true);
    if (!chassis)
        return std::unexpected(fmt::format("LLDP remote row {}.{}.{} chassis: {}", t, p, r, chassis.error().message()));
    auto remote_port = parse_identifier(*b.port_id_subtype, *b.port_id, false);
    if (!remote_port)
        return std::unexpected(
            fmt::format("LLDP remote row {}.{}.{} port: {}", t, p, r, remote_port.error().message()));

    TopologyEvidenceObservation evidence;
    evidence.kind = EvidenceKind::advertised_neighbor;
    evidence.source = EvidenceSource::lldp_mib;
    if (local_chassis) {
        evidence.local.chassis_id_subtype = local_chassis->subtype;
        evidence.local.chassis_id = local_chassis->canonical_value;
    }
    evidence.local.port_id_subtype = local_port->second.identifier.subtype;
    evidence.local.port_id = local_port->second.identifier.canonical_value;
    // May be empty; the neighbour is then tied to the local port by number and identifier only.
    evidence.local.interface_index = local_port->second.resolved_interface_index;
    evidence.local.mac_address = local_mac;
    evidence.remote.chassis_id_subtype = chassis->subtype;
    evidence.remote.chassis_id = chassis->canonical_value;
    evidence.remote.port_id_subtype = remote_port->subtype;
    evidence.remote.port_id = remote_port->canonical_value;
    // The canonical value, not the display text: a MAC whose six octets
    // happen to be printable is shown as text but is still a MAC.
    if (chassis->subtype == LldpIdentifierSubtype::mac_address) evidence.remote.mac_address = chassis->canonical_value;
    // Names the row by its index, for instance lldpRemTable.0.5.2, so that a piece of evidence can
    // be traced back to the table.
    evidence.source_reference = fmt::format("lldpRemTable.{}.{}.{}", t, p, r);
    evidence.observed_at_ms = observed_at_ms;

    auto valid = evidence.validated();
    if (!valid) return std::unexpected(fmt::format("LLDP remote row {}.{}.{}: {}", t, p, r, valid.error().message()));
    LldpNeighborObservation neighbor;
    // The neighbour takes the evidence that validated() returned, not the local variable it was
    // called on.
    neighbor.evidence = std::move(*valid);
    neighbor.local_port_number = p;
    neighbor.remote_index = r;
    neighbor.remote_system_name = std::move(b.system_name);
    neighbor.remote_system_description = std::move(b.system_description);
    neighbor.remote_port_description = std::move(b.port_description);
    neighbor.capabilities_supported = std::move(b.capabilities_supported);
    neighbor.capabilities_enabled = std::move(b.capabilities_enabled);
    return neighbor;
}

}  // namespace

// The spans handed out by these four functions view constant arrays with static storage, so they
// stay valid for the whole run of the program.
std::span<const ProfileTable> profile_tables() { return tables; }

std::span<const ProfileTable> local_profile_tables() { return std::span(tables).first(2); }

std::span<const ProfileTable> remote_profile_tables() { return std::span(tables).subspan(2); }

std::span<const ProfileTable> remote_check_tables() { return check_tables; }

// Answers from the raw values, before any parse. It uses the same search as parse_lldp_profile, so
// a true result means that parsing these values would leave rows out, given a usable device MAC.
bool remote_rows_split(const ValueMap& values) { return !split_remote_rows(values).empty(); }

bool remote_rows_changed(const ValueMap& values, const ValueMap& check) {
    return !changed_remote_rows(values, check).empty();
}

// Keeps the limit between 1 and max_rows: 0 gives 1, 200 stays 200 and 5000 gives 1024.
std::size_t row_limit(std::size_t neighbor_limit) {
    if (neighbor_limit == 0) return 1;
    return std::min(neighbor_limit, max_rows);
}

// Follows management_walk_limit except for zero, which gives 1 here: 100 neighbours allow 400
// addresses, and 1024 or more allow 4096.
std::size_t management_address_limit(std::size_t neighbor_limit) {
    if (neighbor_limit == 0) return 1;
    if (neighbor_limit >= max_management_rows / 4) return max_management_rows;
    return neighbor_limit * 4;
}

std::optional<std::uint32_t> parse_u32_value(std::string_view t) { return text::parse_u32(text::trim(t)); }

std::expected<std::optional<std::string>, TopologyError> bounded_lldp_octets(const WalkValue& value,
                                                                             std::string_view label) {
    std::string t;
    // Raw octets are preferred and written as hex; the text is used only when there are none. The
    // size is tested first, so an oversized value is refused before any conversion.
    if (value.octets) {
        if (value.octets->size() > 64 || value.text.size() > 192)
            return std::unexpected(TopologyError::value_limit(label, 64));
        t = text::hex_octets(*value.octets);
    } else {
        if (value.text.size() > 192) return std::unexpected(TopologyError::value_limit(label, 64));
        t = std::string(text::trim(value.text));
    }
    return managed::optional_value(t);
}

// The canonical value is the form used for comparison and evidence, the display value the form
// shown and matched against interface names. `chassis` selects which of the two subtype numberings
// applies to subtype_number.
std::expected<LldpIdentifier, TopologyError> parse_identifier(std::uint32_t subtype_number, const WalkValue& value,
                                                              bool chassis) {
    auto subtype =
        chassis ? chassis_id_subtype_from_number(subtype_number) : port_id_subtype_from_number(subtype_number);
    if (!subtype)
        return std::unexpected(
            TopologyError::invalid_identifier(chassis ? fmt::format("unsupported chassis-ID subtype {}", subtype_number)
                                                      : fmt::format("unsupported port-ID subtype {}", subtype_number)));
    // A view into `value`, not a copy; the text's own bytes stand in when no raw octets were
    // delivered.
    std::span<const std::uint8_t> octets =
        value.octets ? std::span<const std::uint8_t>(*value.octets) : text::bytes_of(value.text);
    // The lower bound is also what allows octets[0] to be read in the network-address case.
    if (octets.empty() || octets.size() > 255)
        return std::unexpected(
            TopologyError::invalid_identifier(fmt::format("identifier must contain between 1 and {} bytes", 255)));

    LldpIdentifier id;
    id.subtype = *subtype;
    switch (*subtype) {
        case LldpIdentifierSubtype::mac_address: {
            // Exactly six bytes are taken as a raw MAC, and any other length as a written one.
            // Both branches have to yield the same notation, because resolve_local_interface
            // compares this value with the output of normalize_mac.
            if (octets.size() == 6) {
                id.canonical_value = text::hex_octets(octets);
                break;
            }
            // A MAC written out as text; bytes that are not UTF-8 are never
            // hexadecimal digits, so normalize_mac refuses them too.
            std::string_view as_text(reinterpret_cast<const char*>(octets.data()), octets.size());
            auto mac = normalization::normalize_mac(as_text);
            if (!mac)
                return std::unexpected(
                    TopologyError::invalid_identifier("MAC-address identifier must contain six octets"));
            id.canonical_value = std::move(*mac);
            break;
        }
        case LldpIdentifierSubtype::network_address: {
            // The first byte is the address family and is not part of the address, hence the
            // lengths 5 (1 + 4) for IPv4 and 17 (1 + 16) for IPv6, and the copy starting one byte
            // in.
            if (octets[0] == 1 && octets.size() == 5) {
                address::Ipv4 a{};
                std::copy(octets.begin() + 1, octets.end(), a.begin());
                id.canonical_value = address::ipv4_text(a);
            } else if (octets[0] == 2 && octets.size() == 17) {
                address::Ipv6 a{};
                std::copy(octets.begin() + 1, octets.end(), a.begin());
                id.canonical_value = address::ipv6_text(a);
            } else {
                return std::unexpected(TopologyError::invalid_identifier(
                    "network-address identifier has an unsupported address family or length"));
            }
            break;
        }
        default:
            // Printable identifiers are kept byte for byte, surrounding spaces included; anything
            // else becomes hex so that the canonical value is always text.
            if (text::is_printable_utf8(octets))
                id.canonical_value.assign(reinterpret_cast<const char*>(octets.data()), octets.size());
            else
                id.canonical_value = text::hex_octets(octets);
            break;
    }
    // Only the display value is trimmed. An interface name sent as "ge-1 " keeps its space in the
    // canonical value but is shown, and matched, as "ge-1". Blank text falls back to the canonical
    // value.
    std::string_view display = text::trim(value.text);
    id.display_value = display.empty() ? id.canonical_value : std::string(display);
    return id;
}

// Names are compared by display value and MACs by canonical value, with the interface's own MAC
// normalized first so that differences in notation do not matter. Subtypes not listed match no
// interface, so such a port keeps an unknown confidence.
bool resolve_local_interface(const ManagedInterfaceSnapshot& row, const LldpIdentifier& port) {
    switch (port.subtype) {
        case LldpIdentifierSubtype::interface_name: return row.name == port.display_value;
        case LldpIdentifierSubtype::locally_assigned:
            return row.name == port.display_value || row.description == port.display_value;
        case LldpIdentifierSubtype::mac_address: {
            if (!row.physical_address) return false;
            auto mac = normalization::normalize_mac(*row.physical_address);
            return mac && *mac == port.canonical_value;
        }
        default: return false;
    }
}

// `complete` is the caller's verdict on the walk, and parsing can only lower it to false. `check`
// holds the second walk of the chassis column and may be null, in which case only split rows can
// be detected.
LldpProfileParse parse_lldp_profile(const ValueMap& values, std::string_view device_mac,
                                    const std::vector<ManagedInterfaceSnapshot>& interfaces, std::size_t neighbor_limit,
                                    UnixMs observed_at_ms, bool complete, const ValueMap* check) {
    LldpProfileParse result;
    auto& snapshot = result.snapshot;
    snapshot.complete = complete;
    Report report{result.issues, snapshot.complete};

    // The device MAC is the local MAC of every piece of evidence.
    auto local_mac = normalization::normalize_mac(device_mac);
    // Without a usable device MAC no evidence can be built, so the parse ends here, before any
    // table is looked at.
    if (!local_mac) {
        result.issues.push_back(local_mac.error().message());
        return result;
    }
    snapshot.local_chassis_identifier = local_chassis(values, result.issues);

    const std::size_t n_limit = row_limit(neighbor_limit);
    auto local_builders = gather_local_ports(values, n_limit, report);
    // Fills snapshot.local_ports as it goes; the returned map is what neighbor_of looks remote
    // rows up in, so this has to come before the neighbour loop.
    const auto local_ports = resolve_local_ports(local_builders, interfaces, snapshot.local_ports, result.issues);
    auto remotes = gather_remotes(values, n_limit, report);
    auto management = gather_management(values, management_address_limit(neighbor_limit), report);
    auto addresses = group_management_addresses(management, report);

    // Neither half of a split row is a neighbour, nor is a row that changed
    // before the check walk, nor are their addresses orphans: the table
    // changed under the walk, and the snapshot is not complete, so what was
    // stored before for that port stands.
    auto changed = split_remote_rows(values);
    if (check)
        for (auto& [port, keys] : changed_remote_rows(values, *check)) changed[port].merge(keys);
    std::set<RemoteKey> left_out;
    for (const auto& [port, keys] : changed) {
        // Each affected port gets a single issue that lists all its rows, so the halves of a split
        // row appear together.
        std::vector<std::string> labels;
        for (const auto& [t, p, r] : keys) labels.push_back(fmt::format("{}.{}.{}", t, p, r));
        report.fail(fmt::format("LLDP remote rows {} of local port {} changed during the walk and were left out",
                                fmt::join(labels, ", "), port));
        left_out.insert(keys.begin(), keys.end());
    }
    // Has to come before the loops below, or the addresses of rows left out would be reported as
    // having no neighbour.
    std::erase_if(addresses, [&](const auto& entry) { return left_out.contains(entry.first); });

    for (auto& [key, b] : remotes) {
        if (left_out.contains(key)) continue;
        auto neighbor = neighbor_of(key, b, local_ports, snapshot.local_chassis_identifier, *local_mac, observed_at_ms);
        if (!neighbor) {
            report.fail(std::move(neighbor.error()));
            continue;
        }
        // Taking the entry out of the map is what makes the last loop work: whatever remains there
        // was claimed by no neighbour. The addresses of a row refused just above also remain, so
        // such a row is reported once for itself and once for its addresses.
        if (auto a = addresses.find(key); a != addresses.end()) {
            neighbor->management_addresses = std::move(a->second);
            addresses.erase(a);
        }
        snapshot.neighbors.push_back(std::move(*neighbor));
    }

    // Management addresses left without a neighbour.
    for (const auto& [key, list] : addresses) {
        const auto& [t, p, r] = key;
        report.fail(
            fmt::format("LLDP management addresses for remote row {}.{}.{} have no matching neighbor", t, p, r));
    }
    return result;
}

}  // namespace lldp
}  // namespace corvane::topology
