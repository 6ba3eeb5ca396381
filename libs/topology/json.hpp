/*
 * Binds each topology enumerator to its text and each record member to its key through
 * compile-time specialisations of Enum and Record. Records nest: a snapshot holds neighbours or
 * entries, an LLDP neighbour holds an evidence observation, and that holds two endpoints, each
 * level written by its own table. The enumeration tables also serve to_text and the parse
 * functions in the .cpp files, so a changed text changes those as well. A specialisation must be
 * visible before its type is first used with the JSON templates, so code that needs one includes
 * this header.
 */
#pragma once
// JSON forms of the topology records and enumerations (corvane_json field
// tables). Kept apart so that users of the parsers need not include the JSON
// library. Keys come out in declaration order; an absent optional is null
// unless the field says it is left out.

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "libs/json/record.hpp"
#include "libs/topology/bridge.hpp"
#include "libs/topology/evidence.hpp"
#include "libs/topology/ip.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/qbridge.hpp"

namespace corvane::json {

// ---------------------------------------------------------------- enumerations

template <>
struct Enum<topology::EvidenceKind> {
    using E = topology::EvidenceKind;
    // Array size and element type are deduced from the pairs, and the explicit string_view fixes
    // the second half of that type. The compiler does not notice an enumerator left out, so a new
    // kind needs a pair here as well as a case in allowed_source.
    static constexpr std::array names = {
        std::pair{E::default_gateway, std::string_view{"default_gateway"}},
        std::pair{E::advertised_neighbor, std::string_view{"advertised_neighbor"}},
        std::pair{E::mac_forwarding, std::string_view{"mac_forwarding"}},
        std::pair{E::vlan_forwarding, std::string_view{"vlan_forwarding"}},
        std::pair{E::ip_neighbor, std::string_view{"ip_neighbor"}},
    };
};

// A valid observation holds matching texts from this table and the one above, such as
// "ip_neighbor" with "ip_mib"; the tables do not enforce it,
// TopologyEvidenceObservation::validated() does.
template <>
struct Enum<topology::EvidenceSource> {
    using E = topology::EvidenceSource;
    static constexpr std::array names = {
        std::pair{E::linux_default_route, std::string_view{"linux_default_route"}},
        std::pair{E::lldp_mib, std::string_view{"lldp_mib"}},
        std::pair{E::bridge_mib, std::string_view{"bridge_mib"}},
        std::pair{E::q_bridge_mib, std::string_view{"q_bridge_mib"}},
        std::pair{E::ip_mib, std::string_view{"ip_mib"}},
    };
};

// "unknown" is a listed value and not a fallback: parse_evidence_confidence("unknown") gives the
// enumerator, while "medium" gives none.
template <>
struct Enum<topology::EvidenceConfidence> {
    using E = topology::EvidenceConfidence;
    static constexpr std::array names = {
        std::pair{E::strong, std::string_view{"strong"}},
        std::pair{E::weak, std::string_view{"weak"}},
        std::pair{E::unknown, std::string_view{"unknown"}},
    };
};

// unreviewed is the enumerator with value zero, so a value-initialised state is written as
// "unreviewed".
template <>
struct Enum<topology::ConfirmationState> {
    using E = topology::ConfirmationState;
    static constexpr std::array names = {
        std::pair{E::unreviewed, std::string_view{"unreviewed"}},
        std::pair{E::confirmed, std::string_view{"confirmed"}},
        std::pair{E::rejected, std::string_view{"rejected"}},
    };
};

// One table serves both chassis and port identifiers. The LLDP number is not recoverable from the
// text alone, since "interface_alias" is 2 for a chassis and 1 for a port.
template <>
struct Enum<topology::LldpIdentifierSubtype> {
    using E = topology::LldpIdentifierSubtype;
    static constexpr std::array names = {
        std::pair{E::chassis_component, std::string_view{"chassis_component"}},
        std::pair{E::interface_alias, std::string_view{"interface_alias"}},
        std::pair{E::port_component, std::string_view{"port_component"}},
        std::pair{E::mac_address, std::string_view{"mac_address"}},
        std::pair{E::network_address, std::string_view{"network_address"}},
        std::pair{E::interface_name, std::string_view{"interface_name"}},
        std::pair{E::agent_circuit_id, std::string_view{"agent_circuit_id"}},
        std::pair{E::locally_assigned, std::string_view{"locally_assigned"}},
    };
};

// The address family is part of the text, so the two sources stay distinct without a second field.
template <>
struct Enum<topology::DefaultRouteSource> {
    using E = topology::DefaultRouteSource;
    static constexpr std::array names = {
        std::pair{E::linux_proc_ipv4, std::string_view{"linux_proc_ipv4"}},
        std::pair{E::linux_proc_ipv6, std::string_view{"linux_proc_ipv6"}},
    };
};

// The names follow the operational states of IF-MIB, in the same order. This is the only
// enumeration in this header that sets unit_may_be_empty_object.
template <>
struct Enum<topology::InterfaceStatus> {
    // Read inside the inventory records, whose enumerations also take {"up":{}}.
    static constexpr bool unit_may_be_empty_object = true;
    using E = topology::InterfaceStatus;
    static constexpr std::array names = {
        std::pair{E::up, std::string_view{"up"}},
        std::pair{E::down, std::string_view{"down"}},
        std::pair{E::testing, std::string_view{"testing"}},
        std::pair{E::unknown, std::string_view{"unknown"}},
        std::pair{E::dormant, std::string_view{"dormant"}},
        std::pair{E::not_present, std::string_view{"not_present"}},
        std::pair{E::lower_layer_down, std::string_view{"lower_layer_down"}},
    };
};

// In LLDP this subtype says how the interface number beside it is to be read, so "if_index" and
// "system_port_number" must not be swapped.
template <>
struct Enum<topology::LldpManagementInterfaceSubtype> {
    using E = topology::LldpManagementInterfaceSubtype;
    static constexpr std::array names = {
        std::pair{E::unknown, std::string_view{"unknown"}},
        std::pair{E::if_index, std::string_view{"if_index"}},
        std::pair{E::system_port_number, std::string_view{"system_port_number"}},
    };
};

// BRIDGE-MIB knows further entry states, such as invalid and self; they have no text here and
// cannot be expressed in this JSON.
template <>
struct Enum<topology::BridgeFdbStatus> {
    using E = topology::BridgeFdbStatus;
    static constexpr std::array names = {
        std::pair{E::learned, std::string_view{"learned"}},
        std::pair{E::management, std::string_view{"management"}},
    };
};

// The enumerator is static_ because static is a keyword, but the text has no underscore. A text
// built from the enumerator's name would be wrong here.
template <>
struct Enum<topology::IpNeighborType> {
    using E = topology::IpNeighborType;
    static constexpr std::array names = {
        std::pair{E::dynamic, std::string_view{"dynamic"}},
        std::pair{E::static_, std::string_view{"static"}},
    };
};

// "unknown" comes from state code 6 in ip.cpp. "incomplete" has a text although parse_neighbors
// drops rows in that state, so it does not appear in entries from that parser.
template <>
struct Enum<topology::IpNeighborState> {
    using E = topology::IpNeighborState;
    static constexpr std::array names = {
        std::pair{E::reachable, std::string_view{"reachable"}},
        std::pair{E::stale, std::string_view{"stale"}},
        std::pair{E::delay, std::string_view{"delay"}},
        std::pair{E::probe, std::string_view{"probe"}},
        std::pair{E::unknown, std::string_view{"unknown"}},
        std::pair{E::incomplete, std::string_view{"incomplete"}},
    };
};

// Two names are enough because parse_routes drops other, reject and blackhole routes before an
// entry is made.
template <>
struct Enum<topology::IpRouteType> {
    using E = topology::IpRouteType;
    static constexpr std::array names = {
        std::pair{E::local, std::string_view{"local"}},
        std::pair{E::remote, std::string_view{"remote"}},
    };
};

// ---------------------------------------------------------------- evidence

template <>
struct Record<topology::TopologyEndpoint> {
    using T = topology::TopologyEndpoint;
    static constexpr std::string_view name = "TopologyEndpoint";
    // Keys follow argument order, which here runs left to right and then down: device_id,
    // chassis_id_subtype, chassis_id, and so on. The member pointers are checked by the compiler,
    // but the key texts are not. The table holds no value rules; those are in
    // TopologyEndpoint::validated().
    static constexpr auto fields = Fields{
        field("device_id", &T::device_id),     field("chassis_id_subtype", &T::chassis_id_subtype),
        field("chassis_id", &T::chassis_id),   field("port_id_subtype", &T::port_id_subtype),
        field("port_id", &T::port_id),         field("interface_index", &T::interface_index),
        field("mac_address", &T::mac_address), field("network_address", &T::network_address),
    };
};

template <>
struct Record<topology::TopologyEvidenceObservation> {
    using T = topology::TopologyEvidenceObservation;
    static constexpr std::string_view name = "TopologyEvidenceObservation";
    // kind and source go out as texts from their Enum tables, and local and remote as nested
    // endpoint objects. For evidence other than VLAN forwarding, a validated observation has
    // vlan_id null.
    static constexpr auto fields = Fields{
        field("kind", &T::kind),
        field("source", &T::source),
        field("local", &T::local),
        field("remote", &T::remote),
        field("vlan_id", &T::vlan_id),
        field("source_reference", &T::source_reference),
        field("observed_at_ms", &T::observed_at_ms),
    };
};

// ---------------------------------------------------------------- LLDP

template <>
struct Record<topology::LldpIdentifier> {
    using T = topology::LldpIdentifier;
    static constexpr std::string_view name = "LldpIdentifier";
    // No field here asks to be left out, so all three keys are written for each identifier.
    static constexpr auto fields = Fields{
        field("subtype", &T::subtype),
        field("canonical_value", &T::canonical_value),
        field("display_value", &T::display_value),
    };
};

// Read back from the store's evidence records: the four plain fields are
// required, the two optional ones may be missing or null, and the array form
// needs all six.
template <>
struct Record<topology::LldpManagementAddress> {
    using T = topology::LldpManagementAddress;
    static constexpr std::string_view name = "LldpManagementAddress";
    // The order runs across each line and then down. An array has no keys, so position is all that
    // tells its values apart; moving a field here would change the meaning of arrays already
    // stored.
    static constexpr auto fields = Fields{
        field("address_family", &T::address_family),   field("canonical_value", &T::canonical_value),
        field("network_address", &T::network_address), field("interface_subtype", &T::interface_subtype),
        field("interface_id", &T::interface_id),       field("entity_oid", &T::entity_oid),
    };
};

template <>
struct Record<topology::LldpLocalPortObservation> {
    using T = topology::LldpLocalPortObservation;
    static constexpr std::string_view name = "LldpLocalPortObservation";
    // The LLDP port number and the interface index are separate keys because LLDP does not promise
    // that they are equal. The confidence belongs to the step from one to the other.
    static constexpr auto fields = Fields{
        field("local_port_number", &T::local_port_number),
        field("port_identifier", &T::port_identifier),
        field("description", &T::description),
        field("resolved_interface_index", &T::resolved_interface_index),
        field("resolution_confidence", &T::resolution_confidence),
    };
};

template <>
struct Record<topology::LldpNeighborObservation> {
    using T = topology::LldpNeighborObservation;
    static constexpr std::string_view name = "LldpNeighborObservation";
    // The observation is nested under "evidence" and not flattened into the neighbour. The two
    // options on management_addresses belong together: an empty list writes no key, so reading
    // must accept its absence. A neighbour without addresses is written with eight keys and comes
    // back with an empty list; without with_default it could not be read back.
    static constexpr auto fields = Fields{
        field("evidence", &T::evidence),
        field("local_port_number", &T::local_port_number),
        field("remote_index", &T::remote_index),
        field("remote_system_name", &T::remote_system_name),
        field("remote_system_description", &T::remote_system_description),
        field("remote_port_description", &T::remote_port_description),
        field("capabilities_supported", &T::capabilities_supported),
        field("capabilities_enabled", &T::capabilities_enabled),
        field("management_addresses", &T::management_addresses).with_default().omit_when_empty(),
    };
};

template <>
struct Record<topology::LldpProfileSnapshot> {
    using T = topology::LldpProfileSnapshot;
    static constexpr std::string_view name = "LldpProfileSnapshot";
    // One flag covers ports and neighbours together, unlike the IP snapshot, which has one for
    // each table.
    static constexpr auto fields = Fields{
        field("local_chassis_identifier", &T::local_chassis_identifier),
        field("local_ports", &T::local_ports),
        field("neighbors", &T::neighbors),
        field("complete", &T::complete),
    };
};

// ---------------------------------------------------------------- bridge, Q-bridge

template <>
struct Record<topology::BridgePortMapping> {
    using T = topology::BridgePortMapping;
    static constexpr std::string_view name = "BridgePortMapping";
    // Bridge MIBs number ports on their own scale, and this pair ties such a number to an
    // interface index.
    static constexpr auto fields = Fields{
        field("bridge_port", &T::bridge_port),
        field("interface_index", &T::interface_index),
    };
};

template <>
struct Record<topology::BridgeForwardingEntry> {
    using T = topology::BridgeForwardingEntry;
    static constexpr std::string_view name = "BridgeForwardingEntry";
    // The entry carries both the bridge port and the interface index, so a reader need not look
    // the port up in the snapshot's port list.
    static constexpr auto fields = Fields{
        field("mac_address", &T::mac_address),           field("bridge_port", &T::bridge_port),
        field("interface_index", &T::interface_index),   field("status", &T::status),
        field("source_reference", &T::source_reference),
    };
};

template <>
struct Record<topology::BridgeProfileSnapshot> {
    using T = topology::BridgeProfileSnapshot;
    static constexpr std::string_view name = "BridgeProfileSnapshot";
    // Mappings and forwarding entries share one completeness flag, so a false value does not say
    // which list has the gap.
    static constexpr auto fields = Fields{
        field("ports", &T::ports),
        field("forwarding_entries", &T::forwarding_entries),
        field("complete", &T::complete),
    };
};

template <>
struct Record<topology::VlanForwardingEntry> {
    using T = topology::VlanForwardingEntry;
    static constexpr std::string_view name = "VlanForwardingEntry";
    // In Q-BRIDGE-MIB several VLANs can share one filtering database, which is why a single
    // filtering_database_id stands beside a list of VLAN IDs.
    static constexpr auto fields = Fields{
        field("mac_address", &T::mac_address),
        field("filtering_database_id", &T::filtering_database_id),
        field("vlan_ids", &T::vlan_ids),
        field("bridge_port", &T::bridge_port),
        field("interface_index", &T::interface_index),
        field("status", &T::status),
        field("source_reference", &T::source_reference),
    };
};

template <>
struct Record<topology::QBridgeProfileSnapshot> {
    using T = topology::QBridgeProfileSnapshot;
    static constexpr std::string_view name = "QBridgeProfileSnapshot";
    // There is no port list at this level, unlike the bridge snapshot; each entry brings its own
    // bridge port and interface index.
    static constexpr auto fields = Fields{
        field("forwarding_entries", &T::forwarding_entries),
        field("complete", &T::complete),
    };
};

// ---------------------------------------------------------------- IP

template <>
struct Record<topology::IpNeighborEntry> {
    using T = topology::IpNeighborEntry;
    static constexpr std::string_view name = "IpNeighborEntry";
    // No member is optional, so no key is null. parse_neighbors keeps to this by dropping a row it
    // cannot fill. source_reference repeats the full index, as in
    // "ipNetToPhysicalTable.3.1.4.192.0.2.1", which leads back to the table row.
    static constexpr auto fields = Fields{
        field("interface_index", &T::interface_index),
        field("network_address", &T::network_address),
        field("physical_address", &T::physical_address),
        field("neighbor_type", &T::neighbor_type),
        field("state", &T::state),
        field("source_reference", &T::source_reference),
    };
};

template <>
struct Record<topology::IpRouteEntry> {
    using T = topology::IpRouteEntry;
    static constexpr std::string_view name = "IpRouteEntry";
    static constexpr auto fields = Fields{
        field("destination", &T::destination), field("prefix_length", &T::prefix_length),
        field("next_hop", &T::next_hop),       field("interface_index", &T::interface_index),
        field("route_type", &T::route_type),   field("protocol", &T::protocol),
        field("metric", &T::metric),           field("source_reference", &T::source_reference),
    };
};

template <>
struct Record<topology::IpProfileSnapshot> {
    using T = topology::IpProfileSnapshot;
    static constexpr std::string_view name = "IpProfileSnapshot";
    // Each list has its own flag, so a gap in the routes does not cast doubt on the neighbours.
    // The issue texts sit beside the snapshot in IpProfileParse and are not part of this form.
    static constexpr auto fields = Fields{
        field("neighbors", &T::neighbors),
        field("routes", &T::routes),
        field("neighbors_complete", &T::neighbors_complete),
        field("routes_complete", &T::routes_complete),
    };
};

}  // namespace corvane::json
