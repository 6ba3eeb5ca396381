/*
 * Holds two plain value structs and, for each, the table of key names through which the JSON layer
 * reaches its members. Neither struct has behaviour beyond comparison: nothing here checks a count
 * against a timestamp, or one optional against another field. The structs come first because the
 * tables take pointers to their members, and the codec lines at the end name the same two types.
 */
#pragma once
// Read-only views of the normal state that the store's condition machines
// have learned: where a monitored device is attached, and which LLDP
// neighbour a switch port sees. source_kind, active_condition_kind and the
// subtype texts are plain texts: any text decodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/json/record.hpp"

namespace corvane::records {

using UnixMs = std::uint64_t;

struct TopologyAttachmentExpectation {
    std::int64_t advertising_device_id = 0;
    std::uint32_t interface_index = 0;
    // Empty is not the same as an id of 0: the two compare unequal.
    std::optional<std::uint16_t> vlan_id;
    std::string source_kind;  // "qbridge" or "bridge"
    // Times are unsigned, so subtracting a later one from an earlier one wraps to a huge value;
    // compare before taking a difference.
    UnixMs first_candidate_at_ms = 0;
    UnixMs last_candidate_at_ms = 0;
    std::uint32_t consecutive_observations = 0;
    std::optional<UnixMs> established_at_ms;
    std::optional<std::int64_t> active_move_event_id;
    // Takes in the timestamps and the observation count, so two views of the same attachment
    // differ as soon as one has a later last_candidate_at_ms.
    friend bool operator==(const TopologyAttachmentExpectation&, const TopologyAttachmentExpectation&) = default;
};

struct TopologyLldpAdjacencyExpectation {
    std::uint32_t local_interface_index = 0;
    std::int64_t expected_remote_device_id = 0;
    std::string local_port_subtype;
    std::string local_port_value;
    std::string remote_chassis_subtype;
    std::string remote_chassis_value;
    std::string remote_port_subtype;
    std::string remote_port_value;
    UnixMs first_candidate_at_ms = 0;
    UnixMs last_candidate_at_ms = 0;
    std::uint32_t consecutive_observations = 0;
    std::optional<UnixMs> established_at_ms;
    // The type does not tie this to active_event_id: either can be set without the other, so test
    // each before reading it.
    std::optional<std::string> active_condition_kind;  // "lost" or "changed"
    std::optional<std::int64_t> active_event_id;
    friend bool operator==(const TopologyLldpAdjacencyExpectation&, const TopologyLldpAdjacencyExpectation&) = default;
};

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::TopologyAttachmentExpectation> {
    using R = corvane::records::TopologyAttachmentExpectation;
    static constexpr std::string_view name = "TopologyAttachmentExpectation";
    // The key is a literal of its own, so renaming a member leaves the JSON key as it was. A new
    // member joins the comparison at once, but reaches JSON only when a line is added here.
    static constexpr auto fields = Fields{
        field("advertising_device_id", &R::advertising_device_id),
        field("interface_index", &R::interface_index),
        field("vlan_id", &R::vlan_id),
        field("source_kind", &R::source_kind),
        field("first_candidate_at_ms", &R::first_candidate_at_ms),
        field("last_candidate_at_ms", &R::last_candidate_at_ms),
        field("consecutive_observations", &R::consecutive_observations),
        field("established_at_ms", &R::established_at_ms),
        field("active_move_event_id", &R::active_move_event_id),
    };
};

template <>
struct corvane::json::Record<corvane::records::TopologyLldpAdjacencyExpectation> {
    using R = corvane::records::TopologyLldpAdjacencyExpectation;
    static constexpr std::string_view name = "TopologyLldpAdjacencyExpectation";
    // The keys from first_candidate_at_ms to established_at_ms are spelt as in the attachment
    // table, but nothing links the tables: a change to one does not reach the other.
    static constexpr auto fields = Fields{
        field("local_interface_index", &R::local_interface_index),
        field("expected_remote_device_id", &R::expected_remote_device_id),
        field("local_port_subtype", &R::local_port_subtype),
        field("local_port_value", &R::local_port_value),
        field("remote_chassis_subtype", &R::remote_chassis_subtype),
        field("remote_chassis_value", &R::remote_chassis_value),
        field("remote_port_subtype", &R::remote_port_subtype),
        field("remote_port_value", &R::remote_port_value),
        field("first_candidate_at_ms", &R::first_candidate_at_ms),
        field("last_candidate_at_ms", &R::last_candidate_at_ms),
        field("consecutive_observations", &R::consecutive_observations),
        field("established_at_ms", &R::established_at_ms),
        field("active_condition_kind", &R::active_condition_kind),
        field("active_event_id", &R::active_event_id),
    };
};

// Compiled once, in codec_evidence.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::TopologyAttachmentExpectation);
CORVANE_JSON_EXTERN_CODEC(corvane::records::TopologyLldpAdjacencyExpectation);
