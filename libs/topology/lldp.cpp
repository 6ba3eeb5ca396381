#include "libs/topology/lldp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "libs/topology/address.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology {

std::string_view to_text(LldpManagementInterfaceSubtype v) { return json::enum_text(v); }

namespace lldp {
namespace {

constexpr std::string_view loc_chassis_subtype_oid = "1.0.8802.1.1.2.1.3.1.0";
constexpr std::string_view loc_chassis_id_oid = "1.0.8802.1.1.2.1.3.2.0";

constexpr std::string_view loc_port_id_subtype = "1.0.8802.1.1.2.1.3.7.1.2";
constexpr std::string_view loc_port_id = "1.0.8802.1.1.2.1.3.7.1.3";
constexpr std::string_view loc_port_desc = "1.0.8802.1.1.2.1.3.7.1.4";

constexpr std::string_view rem_chassis_id_subtype = "1.0.8802.1.1.2.1.4.1.1.4";
constexpr std::string_view rem_chassis_id = "1.0.8802.1.1.2.1.4.1.1.5";
constexpr std::string_view rem_port_id_subtype = "1.0.8802.1.1.2.1.4.1.1.6";
constexpr std::string_view rem_port_id = "1.0.8802.1.1.2.1.4.1.1.7";
constexpr std::string_view rem_port_desc = "1.0.8802.1.1.2.1.4.1.1.8";
constexpr std::string_view rem_sys_name = "1.0.8802.1.1.2.1.4.1.1.9";
constexpr std::string_view rem_sys_desc = "1.0.8802.1.1.2.1.4.1.1.10";
constexpr std::string_view rem_sys_cap_supported = "1.0.8802.1.1.2.1.4.1.1.11";
constexpr std::string_view rem_sys_cap_enabled = "1.0.8802.1.1.2.1.4.1.1.12";

constexpr std::string_view man_addr_if_subtype = "1.0.8802.1.1.2.1.4.2.1.3";
constexpr std::string_view man_addr_if_id = "1.0.8802.1.1.2.1.4.2.1.4";
constexpr std::string_view man_addr_oid = "1.0.8802.1.1.2.1.4.2.1.5";

constexpr std::array<std::string_view, 3> loc_port_columns = {loc_port_id_subtype, loc_port_id, loc_port_desc};
constexpr std::array<std::string_view, 9> rem_columns = {
    rem_chassis_id_subtype, rem_chassis_id, rem_port_id_subtype, rem_port_id,         rem_port_desc,
    rem_sys_name,           rem_sys_desc,   rem_sys_cap_supported, rem_sys_cap_enabled,
};
constexpr std::array<std::string_view, 3> man_addr_columns = {man_addr_if_subtype, man_addr_if_id, man_addr_oid};

constexpr std::size_t max_rows = 1024;
constexpr std::size_t max_management_rows = 4096;

struct LocalPortBuilder {
    std::optional<std::uint32_t> port_id_subtype;
    std::optional<LldpValue> port_id;
    std::optional<std::string> description;
};

using RemoteKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

struct RemoteBuilder {
    std::optional<std::uint32_t> chassis_id_subtype;
    std::optional<LldpValue> chassis_id;
    std::optional<std::uint32_t> port_id_subtype;
    std::optional<LldpValue> port_id;
    std::optional<std::string> port_description;
    std::optional<std::string> system_name;
    std::optional<std::string> system_description;
    std::optional<std::string> capabilities_supported;
    std::optional<std::string> capabilities_enabled;
};

// (time mark, local port, remote index, address subtype, address octets)
using ManagementKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Octets>;

struct ManagementBuilder {
    std::optional<std::uint32_t> interface_subtype;
    std::optional<std::int32_t> interface_id;
    std::optional<std::string> entity_oid;
};

struct LocalPortEntry {
    LldpIdentifier identifier;
    std::optional<std::uint32_t> resolved_interface_index;
};

std::optional<RemoteKey> remote_key(std::string_view index) {
    auto n = text::dotted_u32s(index);
    if (!n || n->size() != 3 || (*n)[1] == 0 || (*n)[2] == 0) return std::nullopt;
    return RemoteKey{(*n)[0], (*n)[1], (*n)[2]};
}

std::optional<ManagementKey> management_key(std::string_view index) {
    auto n = text::dotted_u32s(index);
    if (!n || n->size() < 5) return std::nullopt;
    const auto& v = *n;
    if (v[1] == 0 || v[2] == 0) return std::nullopt;
    std::uint32_t length = v[4];
    if (length < 1 || length > 31 || v.size() != 5 + static_cast<std::size_t>(length)) return std::nullopt;
    Octets octets;
    for (std::size_t i = 5; i < v.size(); ++i) {
        if (v[i] > 255) return std::nullopt;
        octets.push_back(static_cast<std::uint8_t>(v[i]));
    }
    return ManagementKey{v[0], v[1], v[2], v[3], std::move(octets)};
}

// optional_value, then normalize_text: a refusal leaves `field` as it was.
void apply_text(std::optional<std::string>& field, const LldpValue& value, std::string_view label,
                std::size_t maximum, std::vector<std::string>& issues, bool& complete) {
    auto present = managed::optional_value(value.text);
    std::optional<std::string_view> v;
    if (present) v = *present;
    auto r = normalization::normalize_text(v, label, maximum);
    if (!r) {
        issues.push_back(std::move(r.error()));
        complete = false;
        return;
    }
    field = std::move(*r);
}

void apply_octets(std::optional<std::string>& field, const LldpValue& value, std::string_view label,
                  std::vector<std::string>& issues, bool& complete) {
    auto r = bounded_lldp_octets(value, label);
    if (!r) {
        issues.push_back(std::move(r.error()));
        complete = false;
        return;
    }
    field = std::move(*r);
}

}  // namespace

std::size_t row_limit(std::size_t neighbor_limit) {
    if (neighbor_limit == 0) return 1;
    return std::min(neighbor_limit, max_rows);
}

std::size_t management_address_limit(std::size_t neighbor_limit) {
    if (neighbor_limit == 0) return 1;
    if (neighbor_limit >= max_management_rows / 4) return max_management_rows;
    return neighbor_limit * 4;
}

std::optional<std::uint32_t> parse_u32_value(std::string_view t) { return text::parse_u32(text::trim(t)); }

std::string hex_octets(const Octets& octets) { return text::hex_octets(octets); }

std::expected<std::optional<std::string>, std::string> bounded_lldp_octets(const LldpValue& value,
                                                                           std::string_view label) {
    std::string t;
    if (value.octets) {
        if (value.octets->size() > 64 || value.text.size() > 192)
            return std::unexpected(fmt::format("{} exceeds the {}-byte limit", label, 64));
        t = text::hex_octets(*value.octets);
    } else {
        if (value.text.size() > 192) return std::unexpected(fmt::format("{} exceeds the {}-byte limit", label, 64));
        t = std::string(text::trim(value.text));
    }
    return managed::optional_value(t);
}

std::expected<LldpIdentifier, std::string> parse_identifier(std::uint32_t subtype_number, const LldpValue& value,
                                                            bool chassis) {
    auto subtype =
        chassis ? chassis_id_subtype_from_number(subtype_number) : port_id_subtype_from_number(subtype_number);
    if (!subtype)
        return std::unexpected(chassis ? fmt::format("unsupported chassis-ID subtype {}", subtype_number)
                                       : fmt::format("unsupported port-ID subtype {}", subtype_number));
    std::span<const std::uint8_t> octets = value.octets ? std::span<const std::uint8_t>(*value.octets)
                                                        : text::bytes_of(value.text);
    if (octets.empty() || octets.size() > 255)
        return std::unexpected(fmt::format("identifier must contain between 1 and {} bytes", 255));

    LldpIdentifier id;
    id.subtype = *subtype;
    switch (*subtype) {
        case LldpIdentifierSubtype::mac_address: {
            if (octets.size() == 6) {
                id.canonical_value = text::hex_octets(octets);
                break;
            }
            // A MAC written out as text; bytes that are not UTF-8 are never
            // hexadecimal digits, so normalize_mac refuses them too.
            std::string_view as_text(reinterpret_cast<const char*>(octets.data()), octets.size());
            auto mac = normalization::normalize_mac(as_text);
            if (!mac) return std::unexpected(std::string("MAC-address identifier must contain six octets"));
            id.canonical_value = std::move(*mac);
            break;
        }
        case LldpIdentifierSubtype::network_address: {
            if (octets[0] == 1 && octets.size() == 5) {
                address::Ipv4 a{};
                std::copy(octets.begin() + 1, octets.end(), a.begin());
                id.canonical_value = address::ipv4_text(a);
            } else if (octets[0] == 2 && octets.size() == 17) {
                address::Ipv6 a{};
                std::copy(octets.begin() + 1, octets.end(), a.begin());
                id.canonical_value = address::ipv6_text(a);
            } else {
                return std::unexpected(
                    std::string("network-address identifier has an unsupported address family or length"));
            }
            break;
        }
        default:
            if (text::is_printable_utf8(octets))
                id.canonical_value.assign(reinterpret_cast<const char*>(octets.data()), octets.size());
            else
                id.canonical_value = text::hex_octets(octets);
            break;
    }
    std::string_view display = text::trim(value.text);
    id.display_value = display.empty() ? id.canonical_value : std::string(display);
    return id;
}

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

LldpProfileParse parse_lldp_profile(const ValueMap& values, std::string_view device_mac,
                                    const std::vector<ManagedInterfaceSnapshot>& interfaces,
                                    std::size_t neighbor_limit, UnixMs observed_at_ms, bool complete_flag) {
    LldpProfileParse result;
    auto& snapshot = result.snapshot;
    auto& issues = result.issues;
    bool& complete = snapshot.complete;
    complete = complete_flag;

    // 1. Device MAC: the local MAC of every piece of evidence.
    auto local_mac = normalization::normalize_mac(device_mac);
    if (!local_mac) {
        issues.push_back(std::move(local_mac.error()));
        return result;
    }

    // 2. Local chassis.
    {
        auto subtype_it = values.find(std::string(loc_chassis_subtype_oid));
        auto id_it = values.find(std::string(loc_chassis_id_oid));
        if (subtype_it != values.end() && id_it != values.end() && managed::optional_value(subtype_it->second.text) &&
            managed::optional_value(id_it->second.text)) {
            auto subtype = parse_u32_value(subtype_it->second.text);
            if (!subtype) {
                issues.emplace_back("LLDP local chassis subtype is invalid");
            } else if (auto id = parse_identifier(*subtype, id_it->second, true)) {
                snapshot.local_chassis_identifier = std::move(*id);
            } else {
                issues.push_back(fmt::format("LLDP local chassis: {}", id.error()));
            }
        }
    }

    // 3. Limits.
    const std::size_t n_limit = row_limit(neighbor_limit);
    const std::size_t m_limit = management_address_limit(neighbor_limit);

    // 4. Local port table.
    std::map<std::uint32_t, LocalPortBuilder> local_builders;
    for (const auto& [key, value] : values) {
        auto cell = text::match_column(key, loc_port_columns);
        if (!cell) continue;
        auto port = text::parse_u32(cell->index);
        if (!port) {
            issues.push_back(fmt::format("LLDP local-port OID has invalid index: {}", key));
            continue;
        }
        if (*port == 0) {
            issues.push_back(fmt::format("LLDP local-port OID has zero index: {}", key));
            continue;
        }
        auto it = local_builders.find(*port);
        if (it == local_builders.end()) {
            if (local_builders.size() >= n_limit) {
                complete = false;
                if (!text::has_issue_with_prefix(issues, "LLDP local-port row limit"))
                    issues.push_back(fmt::format("LLDP local-port row limit of {} was reached", n_limit));
                continue;
            }
            it = local_builders.emplace(*port, LocalPortBuilder{}).first;
        }
        auto& b = it->second;
        switch (cell->column) {
            case 0: b.port_id_subtype = parse_u32_value(value.text); break;
            case 1: b.port_id = value; break;
            case 2: apply_text(b.description, value, "LLDP local port description", 1024, issues, complete); break;
        }
    }

    // 5. Local ports, resolved against the managed interface rows.
    std::map<std::uint32_t, LocalPortEntry> local_ports;
    for (auto& [port, b] : local_builders) {
        if (!b.port_id_subtype || !b.port_id) {
            issues.push_back(fmt::format("LLDP local port {} is missing its subtype or identifier", port));
            continue;
        }
        auto id = parse_identifier(*b.port_id_subtype, *b.port_id, false);
        if (!id) {
            issues.push_back(fmt::format("LLDP local port {}: {}", port, id.error()));
            continue;
        }
        const ManagedInterfaceSnapshot* match = nullptr;
        std::size_t candidates = 0;
        for (const auto& row : interfaces) {
            if (resolve_local_interface(row, *id)) {
                ++candidates;
                match = &row;
            }
        }
        LldpLocalPortObservation observation;
        observation.local_port_number = port;
        observation.port_identifier = *id;
        observation.description = std::move(b.description);
        if (candidates == 1) {
            observation.resolved_interface_index = match->interface_index;
            observation.resolution_confidence = id->subtype == LldpIdentifierSubtype::locally_assigned
                                                    ? EvidenceConfidence::weak
                                                    : EvidenceConfidence::strong;
        } else {
            observation.resolution_confidence = EvidenceConfidence::unknown;
        }
        local_ports.emplace(port, LocalPortEntry{std::move(*id), observation.resolved_interface_index});
        snapshot.local_ports.push_back(std::move(observation));
    }

    // 6. Remote table.
    std::map<RemoteKey, RemoteBuilder> remotes;
    for (const auto& [key, value] : values) {
        auto cell = text::match_column(key, rem_columns);
        if (!cell) continue;
        auto rk = remote_key(cell->index);
        if (!rk) {
            issues.push_back(fmt::format("LLDP remote OID has invalid index: {}", key));
            continue;
        }
        auto it = remotes.find(*rk);
        if (it == remotes.end()) {
            if (remotes.size() >= n_limit) {
                complete = false;
                if (!text::has_issue_with_prefix(issues, "LLDP neighbor row limit"))
                    issues.push_back(fmt::format("LLDP neighbor row limit of {} was reached", n_limit));
                continue;
            }
            it = remotes.emplace(*rk, RemoteBuilder{}).first;
        }
        auto& b = it->second;
        switch (cell->column) {
            case 0: b.chassis_id_subtype = parse_u32_value(value.text); break;
            case 1: b.chassis_id = value; break;
            case 2: b.port_id_subtype = parse_u32_value(value.text); break;
            case 3: b.port_id = value; break;
            case 4: apply_text(b.port_description, value, "LLDP remote port description", 1024, issues, complete); break;
            case 5: apply_text(b.system_name, value, "LLDP remote system name", 255, issues, complete); break;
            case 6:
                apply_text(b.system_description, value, "LLDP remote system description", 512, issues, complete);
                break;
            case 7: apply_octets(b.capabilities_supported, value, "LLDP supported capabilities", issues, complete); break;
            case 8: apply_octets(b.capabilities_enabled, value, "LLDP enabled capabilities", issues, complete); break;
        }
    }

    // 7. Management-address table.
    std::map<ManagementKey, ManagementBuilder> management;
    for (const auto& [key, value] : values) {
        auto cell = text::match_column(key, man_addr_columns);
        if (!cell) continue;
        auto mk = management_key(cell->index);
        if (!mk) {
            issues.push_back(fmt::format("LLDP remote management-address OID has invalid index: {}", key));
            complete = false;
            continue;
        }
        auto it = management.find(*mk);
        if (it == management.end()) {
            if (management.size() >= m_limit) {
                complete = false;
                if (!text::has_issue_with_prefix(issues, "LLDP management-address row limit"))
                    issues.push_back(fmt::format("LLDP management-address row limit of {} was reached", m_limit));
                continue;
            }
            it = management.emplace(std::move(*mk), ManagementBuilder{}).first;
        }
        auto& b = it->second;
        switch (cell->column) {
            case 0: b.interface_subtype = parse_u32_value(value.text); break;
            case 1: b.interface_id = text::parse_i32(text::trim(value.text)); break;
            case 2: apply_text(b.entity_oid, value, "LLDP management-address entity OID", 255, issues, complete); break;
        }
    }

    // 8. Management addresses, grouped by their remote row.
    std::map<RemoteKey, std::vector<LldpManagementAddress>> addresses;
    for (auto& [mk, b] : management) {
        const auto& [t, p, r, family, octets] = mk;
        const std::string label = fmt::format("{}.{}.{}", t, p, r);
        if (!b.interface_subtype || !b.interface_id) {
            issues.push_back(
                fmt::format("LLDP remote management-address row {} is missing its interface subtype or ID", label));
            complete = false;
            continue;
        }
        LldpManagementAddress a;
        switch (*b.interface_subtype) {
            case 1: a.interface_subtype = LldpManagementInterfaceSubtype::unknown; break;
            case 2: a.interface_subtype = LldpManagementInterfaceSubtype::if_index; break;
            case 3: a.interface_subtype = LldpManagementInterfaceSubtype::system_port_number; break;
            default:
                issues.push_back(fmt::format("LLDP remote management-address row {} has unsupported interface subtype {}",
                                             label, *b.interface_subtype));
                complete = false;
                continue;
        }
        if (family == 1) {
            if (octets.size() != 4) {
                issues.push_back(fmt::format("LLDP remote management-address row {}: {}", label,
                                             "IPv4 management address must contain four octets"));
                complete = false;
                continue;
            }
            address::Ipv4 v4{};
            std::copy(octets.begin(), octets.end(), v4.begin());
            a.network_address = address::ipv4_text(v4);
            a.canonical_value = *a.network_address;
        } else if (family == 2) {
            if (octets.size() != 16) {
                issues.push_back(fmt::format("LLDP remote management-address row {}: {}", label,
                                             "IPv6 management address must contain sixteen octets"));
                complete = false;
                continue;
            }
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
        addresses[RemoteKey{t, p, r}].push_back(std::move(a));
    }

    // 9. Neighbours.
    for (auto& [rk, b] : remotes) {
        const auto& [t, p, r] = rk;
        auto fail = [&](std::string issue) {
            issues.push_back(std::move(issue));
            complete = false;
        };
        auto local_port = local_ports.find(p);
        if (local_port == local_ports.end()) {
            fail(fmt::format("LLDP remote row {}.{}.{} has no matching local port", t, p, r));
            continue;
        }
        if (!b.chassis_id_subtype || !b.chassis_id || !b.port_id_subtype || !b.port_id) {
            fail(fmt::format("LLDP remote row {}.{}.{} is missing a mandatory identifier", t, p, r));
            continue;
        }
        auto chassis = parse_identifier(*b.chassis_id_subtype, *b.chassis_id, true);
        if (!chassis) {
            fail(fmt::format("LLDP remote row {}.{}.{} chassis: {}", t, p, r, chassis.error()));
            continue;
        }
        auto remote_port = parse_identifier(*b.port_id_subtype, *b.port_id, false);
        if (!remote_port) {
            fail(fmt::format("LLDP remote row {}.{}.{} port: {}", t, p, r, remote_port.error()));
            continue;
        }

        TopologyEvidenceObservation evidence;
        evidence.kind = EvidenceKind::advertised_neighbor;
        evidence.source = EvidenceSource::lldp_mib;
        if (snapshot.local_chassis_identifier) {
            evidence.local.chassis_id_subtype = snapshot.local_chassis_identifier->subtype;
            evidence.local.chassis_id = snapshot.local_chassis_identifier->canonical_value;
        }
        evidence.local.port_id_subtype = local_port->second.identifier.subtype;
        evidence.local.port_id = local_port->second.identifier.canonical_value;
        evidence.local.interface_index = local_port->second.resolved_interface_index;
        evidence.local.mac_address = *local_mac;
        evidence.remote.chassis_id_subtype = chassis->subtype;
        evidence.remote.chassis_id = chassis->canonical_value;
        evidence.remote.port_id_subtype = remote_port->subtype;
        evidence.remote.port_id = remote_port->canonical_value;
        // The canonical value, not the display text: a MAC whose six octets
        // happen to be printable is shown as text but is still a MAC.
        if (chassis->subtype == LldpIdentifierSubtype::mac_address)
            evidence.remote.mac_address = chassis->canonical_value;
        evidence.source_reference = fmt::format("lldpRemTable.{}.{}.{}", t, p, r);
        evidence.observed_at_ms = observed_at_ms;

        auto valid = evidence.validated();
        if (!valid) {
            fail(fmt::format("LLDP remote row {}.{}.{}: {}", t, p, r, valid.error()));
            continue;
        }
        LldpNeighborObservation neighbor;
        neighbor.evidence = std::move(*valid);
        neighbor.local_port_number = p;
        neighbor.remote_index = r;
        neighbor.remote_system_name = std::move(b.system_name);
        neighbor.remote_system_description = std::move(b.system_description);
        neighbor.remote_port_description = std::move(b.port_description);
        neighbor.capabilities_supported = std::move(b.capabilities_supported);
        neighbor.capabilities_enabled = std::move(b.capabilities_enabled);
        if (auto a = addresses.find(rk); a != addresses.end()) {
            neighbor.management_addresses = std::move(a->second);
            addresses.erase(a);
        }
        snapshot.neighbors.push_back(std::move(neighbor));
    }

    // 10. Management addresses left without a neighbour.
    for (const auto& [rk, list] : addresses) {
        const auto& [t, p, r] = rk;
        issues.push_back(
            fmt::format("LLDP management addresses for remote row {}.{}.{} have no matching neighbor", t, p, r));
        complete = false;
    }
    return result;
}

}  // namespace lldp
}  // namespace corvane::topology
