/*
 * Remembers at which switch port each monitored device is expected and records events when it
 * settles at another port or returns. A scan run first yields the set of forwarding tables that
 * were walked completely; without one, attachments are left alone. The active topology edges are
 * then reduced to at most one candidate port per device and held against the stored expectation,
 * which is created, advanced while pending, or checked once established. Progress between runs
 * lives in two tables, one row per device in each: the expectation and the move condition. LLDP
 * adjacency conditions are updated last, whatever the forwarding walks gave.
 */
#include "libs/persistence/conditions/attachment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/persistence/conditions/lldp_adjacency.hpp"
#include "libs/persistence/write/events.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::write {
namespace {

// One sighting of a device in a forwarding table: the device that reported it, the interface, the
// VLAN if known, and which table, "bridge" or "qbridge".
struct Attachment {
    std::string source_kind;
    std::int64_t advertising_device_id = 0;
    std::uint32_t interface_index = 0;
    std::optional<std::uint16_t> vlan_id;
    // Returns references into this object, so the tuple must not outlive it. A missing VLAN sorts
    // before any number.
    auto key() const { return std::tie(advertising_device_id, interface_index, vlan_id, source_kind); }
    bool operator<(const Attachment& o) const { return key() < o.key(); }
    // Leaves out VLAN and source, so a device that is now seen through qbridge instead of bridge,
    // or in another VLAN, has not moved.
    bool same_port(const Attachment& o) const {
        return advertising_device_id == o.advertising_device_id && interface_index == o.interface_index;
    }
};

using Sources = std::set<std::pair<std::int64_t, std::string>>;
using Attachments = std::set<Attachment>;

// The port a device should be on. It is pending while established is empty, and count and first
// then measure how long the same port has been seen.
struct AttachmentExpectation {
    Attachment attachment;
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::optional<std::int64_t> established;
};

// A possible move away from an established port. The event id stays empty until the candidate has
// been stable long enough for an event to be recorded.
struct MoveCondition {
    Attachment candidate;
    std::int64_t count = 0;
    std::int64_t first = 0;
    std::optional<std::int64_t> event_id;
};

// Completeness is kept per device and per table: a full bridge walk says nothing about the qbridge
// table of the same switch.
bool source_is_complete(const Sources& sources, const Attachment& a) {
    return sources.contains({a.advertising_device_id, a.source_kind});
}

// Refuses a stored value that the cast would wrap: 4294967295 passes, 4294967296 and -1 are
// errors.
StoreResult<std::uint32_t> to_u32(std::int64_t value, std::string_view message) {
    if (value < 0 || value > std::int64_t{0xFFFF'FFFF}) return std::unexpected(store_error(std::string(message)));
    return static_cast<std::uint32_t>(value);
}

// Null stays null, as a sighting may have no VLAN. The bound is the width of the type, 65535, and
// not the range of valid VLAN numbers.
StoreResult<std::optional<std::uint16_t>> to_vlan(std::optional<std::int64_t> value, std::string_view message) {
    if (!value) return std::nullopt;
    if (*value < 0 || *value > 0xFFFF) return std::unexpected(store_error(std::string(message)));
    return static_cast<std::uint16_t>(*value);
}

StoreResult<Sources> complete_forwarding_sources(Connection& db, const collector::ScanRun& run) {
    Sources sources;
    // Prepared once and bound again for each SNMP observation.
    CORVANE_TRY(Statement * st, db.prepare("SELECT id FROM devices WHERE mac_address = ?1"));
    for (const auto& observation : run.observations) {
        const auto* snmp = std::get_if<collector::SnmpObservation>(&observation);
        if (snmp == nullptr) continue;
        CORVANE_TRY(std::string mac, normalize_mac(snmp->mac_address));
        CORVANE_TRY_VOID(st->bind_all(mac));
        CORVANE_TRY(auto found, query_optional(*st, [](Columns& row) { return row.i64("device id"); }));
        // A device without a row has no id, and edges and expectations refer to ids, so its walk
        // could not be matched to anything.
        if (!found) continue;
        const std::int64_t id = *found;
        // A partial walk is left out, because an address missing from it proves nothing. The
        // complete ones serve both to support a candidate and to accept that a device has left its
        // port.
        if (snmp->bridge && snmp->bridge->complete) sources.insert({id, "bridge"});
        if (snmp->qbridge && snmp->qbridge->complete) sources.insert({id, "qbridge"});
    }
    return sources;
}

// Reads the sightings from the edges: the remote node is the attached device, the local node the
// one that reports it. An edge backed by both tables gives one row for each, and only devices at
// level monitored or critical are taken.
StoreResult<std::map<std::int64_t, Attachments>> active_attachment_candidates(Connection& db) {
    CORVANE_TRY(Statement * st,
                db.prepare("SELECT DISTINCT rn.device_id, ln.device_id, i.interface_index, e.vlan_id, ev.source_kind"
                           " FROM topology_edges e"
                           " JOIN topology_nodes ln ON ln.id = e.local_node_id"
                           " JOIN topology_nodes rn ON rn.id = e.remote_node_id"
                           " JOIN topology_interfaces i ON i.id = e.local_interface_id"
                           " JOIN topology_edge_evidence ev ON ev.edge_id = e.id"
                           " JOIN devices d ON d.id = rn.device_id"
                           " WHERE e.kind = 'endpoint_attachment' AND e.active = 1"
                           " AND ln.device_id IS NOT NULL AND rn.device_id IS NOT NULL"
                           " AND i.interface_index IS NOT NULL AND ev.source_kind IN ('bridge', 'qbridge')"
                           " AND d.monitoring_level IN ('monitored', 'critical')"
                           " ORDER BY 1, 2, 3, 4, 5"));
    std::map<std::int64_t, Attachments> candidates;
    CORVANE_TRY_VOID(each_row(*st, [&](Columns& row) -> StoreResult<void> {
        Attachment a;
        CORVANE_TRY(std::int64_t device, row.i64("attached device id"));
        CORVANE_TRY(a.advertising_device_id, row.i64("advertising device id"));
        CORVANE_TRY(std::int64_t index, row.i64("attachment interface index"));
        CORVANE_TRY(a.interface_index, to_u32(index, "invalid attachment interface index"));
        CORVANE_TRY(auto vlan, row.optional_i64("attachment VLAN ID"));
        CORVANE_TRY(a.vlan_id, to_vlan(vlan, "invalid attachment VLAN ID"));
        CORVANE_TRY(a.source_kind, row.text("attachment source kind"));
        // An entry appears with its first sighting, so a device without an active edge is absent
        // from the map and does not have an empty set.
        candidates[device].insert(std::move(a));
        return {};
    }));
    return candidates;
}

// Reduces the sightings of a device to one port, or to nothing when there is none or more than
// one. Interface 3 of device 5 seen by both tables is one port; interfaces 3 and 4 are two and
// give no candidate.
std::optional<Attachment> unique_complete_candidate(const Attachments& attachments, const Sources& sources) {
    std::set<std::pair<std::int64_t, std::uint32_t>> ports;
    // Ports are counted before completeness is looked at, so a second port known only from a
    // partial walk still makes the result ambiguous.
    for (const auto& a : attachments) ports.insert({a.advertising_device_id, a.interface_index});
    if (ports.size() != 1) return std::nullopt;
    bool qbridge = false;
    bool bridge = false;
    for (const auto& a : attachments) {
        if (!source_is_complete(sources, a)) continue;
        qbridge = qbridge || a.source_kind == "qbridge";
        bridge = bridge || a.source_kind == "bridge";
    }
    if (!qbridge && !bridge) return std::nullopt;
    Attachment candidate;
    // The qbridge table wins when both are complete, since its evidence is kept by VLAN.
    candidate.source_kind = qbridge ? "qbridge" : "bridge";
    candidate.advertising_device_id = ports.begin()->first;
    candidate.interface_index = ports.begin()->second;
    // The VLAN is set only if the chosen table agrees on one. Seen in VLANs 10 and 20, the device
    // gets a candidate without a VLAN, and the port still counts.
    std::set<std::optional<std::uint16_t>> vlans;
    for (const auto& a : attachments)
        if (a.source_kind == candidate.source_kind && source_is_complete(sources, a)) vlans.insert(a.vlan_id);
    if (vlans.size() == 1) candidate.vlan_id = *vlans.begin();
    return candidate;
}

// An empty result means the device has no expectation yet, which is not an error; a number out of
// range is one.
StoreResult<std::optional<AttachmentExpectation>> load_expectation(Connection& db, std::int64_t device) {
    CORVANE_TRY(Statement * st,
                db.prepare("SELECT advertising_device_id, interface_index, vlan_id, source_kind, first_candidate_at_ms,"
                           " consecutive_observations, established_at_ms FROM topology_attachment_expectations"
                           " WHERE device_id = ?1"));
    CORVANE_TRY_VOID(st->bind_all(device));
    return query_optional(*st, [](Columns& row) -> StoreResult<AttachmentExpectation> {
        AttachmentExpectation e;
        CORVANE_TRY(e.attachment.advertising_device_id, row.i64("expected advertising device id"));
        CORVANE_TRY(std::int64_t index, row.i64("expected interface index"));
        CORVANE_TRY(e.attachment.interface_index, to_u32(index, "invalid expected interface index"));
        CORVANE_TRY(auto vlan, row.optional_i64("expected VLAN ID"));
        CORVANE_TRY(e.attachment.vlan_id, to_vlan(vlan, "invalid expected VLAN ID"));
        CORVANE_TRY(e.attachment.source_kind, row.text("expected source kind"));
        CORVANE_TRY(e.first, row.i64("first candidate time"));
        CORVANE_TRY(e.count, row.i64("consecutive observations"));
        CORVANE_TRY(e.established, row.optional_i64("established time"));
        return e;
    });
}

// Works like load_expectation for the row of a possible move. No row means that no other port is
// being watched for this device.
StoreResult<std::optional<MoveCondition>> load_move_condition(Connection& db, std::int64_t device) {
    CORVANE_TRY(Statement * st, db.prepare("SELECT candidate_advertising_device_id, candidate_interface_index,"
                                           " candidate_vlan_id, candidate_source_kind, consecutive_observations,"
                                           " first_candidate_at_ms, active_event_id"
                                           " FROM topology_attachment_move_conditions WHERE device_id = ?1"));
    CORVANE_TRY_VOID(st->bind_all(device));
    return query_optional(*st, [](Columns& row) -> StoreResult<MoveCondition> {
        MoveCondition m;
        CORVANE_TRY(m.candidate.advertising_device_id, row.i64("candidate advertising device id"));
        CORVANE_TRY(std::int64_t index, row.i64("candidate interface index"));
        CORVANE_TRY(m.candidate.interface_index, to_u32(index, "invalid candidate interface index"));
        CORVANE_TRY(auto vlan, row.optional_i64("candidate VLAN ID"));
        CORVANE_TRY(m.candidate.vlan_id, to_vlan(vlan, "invalid candidate VLAN ID"));
        CORVANE_TRY(m.candidate.source_kind, row.text("candidate source kind"));
        CORVANE_TRY(m.count, row.i64("consecutive observations"));
        CORVANE_TRY(m.first, row.i64("first candidate time"));
        CORVANE_TRY(m.event_id, row.optional_i64("active event id"));
        return m;
    });
}

// A missing VLAN is written as null, so the key is present either way. Keys are added in
// alphabetical order here and in the event details below.
json::Value attachment_json(const Attachment& a) {
    json::Object o;
    o.push_back(detail("advertising_device_id", json::Value(a.advertising_device_id)));
    o.push_back(detail("interface_index", json::Value(std::int64_t{a.interface_index})));
    o.push_back(detail("source", json::Value(a.source_kind)));
    o.push_back(detail("vlan_id", a.vlan_id ? json::Value(std::int64_t{*a.vlan_id}) : json::Value(nullptr)));
    return json::Value(std::move(o));
}

// Starts a new window: first and last time are both now and the count is 1. An existing row is
// overwritten in full, which is how a pending expectation restarts at another port. An empty
// `established` leaves it pending.
StoreResult<void> insert_expectation(Connection& db, std::int64_t device, const Attachment& a, std::int64_t now,
                                     std::optional<std::int64_t> established) {
    return execute(db,
                   "INSERT INTO topology_attachment_expectations(device_id, advertising_device_id,"
                   " interface_index, vlan_id, source_kind, first_candidate_at_ms, last_candidate_at_ms,"
                   " consecutive_observations, established_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1, ?7)"
                   " ON CONFLICT(device_id) DO UPDATE SET advertising_device_id = excluded.advertising_device_id,"
                   " interface_index = excluded.interface_index, vlan_id = excluded.vlan_id,"
                   " source_kind = excluded.source_kind, first_candidate_at_ms = excluded.first_candidate_at_ms,"
                   " last_candidate_at_ms = excluded.last_candidate_at_ms,"
                   " consecutive_observations = excluded.consecutive_observations,"
                   " established_at_ms = excluded.established_at_ms",
                   device, a.advertising_device_id, a.interface_index, a.vlan_id, a.source_kind, now, established);
}

// Re-points the expectation at `a`. A clock stepped back must not break the
// row's window: the last time never precedes the first, and an established
// time stays inside the window.
StoreResult<void> refresh_expectation(Connection& db, std::int64_t device, const Attachment& a, std::int64_t now,
                                      std::optional<std::int64_t> count, bool establish_now) {
    // With a first time of 1000 and now at 900, the last time is stored as 1000. An established
    // time of 1500 with now at 1200 is pulled back to 1200. An empty count keeps the stored one,
    // and the CASE without an ELSE leaves the established time null until establish_now is set.
    return execute(db,
                   "UPDATE topology_attachment_expectations SET advertising_device_id = ?2,"
                   " interface_index = ?3, vlan_id = ?4, source_kind = ?5,"
                   " last_candidate_at_ms = MAX(?6, first_candidate_at_ms),"
                   " consecutive_observations = COALESCE(?7, consecutive_observations),"
                   " established_at_ms = CASE WHEN established_at_ms IS NOT NULL"
                   "  THEN MIN(established_at_ms, MAX(?6, first_candidate_at_ms))"
                   "  WHEN ?8 THEN MAX(?6, first_candidate_at_ms) END"
                   " WHERE device_id = ?1",
                   device, a.advertising_device_id, a.interface_index, a.vlan_id, a.source_kind, now, count,
                   establish_now);
}

// Binds the device as ?1, so the statement may have no other parameter.
StoreResult<void> run_for_device(Connection& db, std::string_view sql, std::int64_t device) {
    return execute(db, sql, device);
}

// Moves a pending expectation one scan forward. The same port adds one to the count and may
// establish it, another port starts over, and no candidate either drops the row or leaves it,
// depending on what was walked.
StoreResult<void> advance_pending_expectation(Connection& db, std::int64_t device, const AttachmentExpectation& e,
                                              const Attachments& attachments, const Sources& sources, std::int64_t now,
                                              const collector::EventPolicyConfig& policy) {
    const auto candidate = unique_complete_candidate(attachments, sources);
    if (!candidate) {
        // If neither the table behind the expectation nor one behind a current sighting was walked
        // completely, this run has learned nothing and the row keeps its progress. Otherwise the
        // device was really gone or seen at several ports, and the run of consecutive sightings is
        // broken.
        bool any_complete = source_is_complete(sources, e.attachment);
        for (const auto& a : attachments) any_complete = any_complete || source_is_complete(sources, a);
        if (!any_complete) return {};
        return run_for_device(db, "DELETE FROM topology_attachment_expectations WHERE device_id = ?1", device);
    }
    if (!candidate->same_port(e.attachment)) return insert_expectation(db, device, *candidate, now, std::nullopt);
    // This sighting is counted before stability is judged, so the scan that completes the run also
    // establishes the expectation.
    const std::int64_t count = saturating_increment(e.count);
    return refresh_expectation(db, device, *candidate, now, count, topology_stable(count, e.first, now, policy));
}

// Asks the forwarding evidence itself whether the device is still seen at the expected port. The
// edges cannot answer this here, as they already point to another port.
StoreResult<bool> expected_raw_evidence_is_still_active(Connection& db, std::int64_t device,
                                                        const AttachmentExpectation& e) {
    const auto& a = e.attachment;
    Statement* st = nullptr;
    // An expectation without a VLAN matches evidence in any VLAN, through the test for null on ?4.
    if (a.source_kind == "qbridge") {
        CORVANE_TRY(st, prepare_bound(db,
                                      "SELECT EXISTS (SELECT 1 FROM vlan_forwarding_evidence WHERE active = 1"
                                      " AND advertising_device_id = ?1 AND remote_device_id = ?2"
                                      " AND interface_index = ?3 AND (?4 IS NULL OR vlan_id = ?4))",
                                      a.advertising_device_id, device, a.interface_index, a.vlan_id));
    } else if (a.source_kind == "bridge") {
        // The lookup for this table has no VLAN condition, so the one in the expectation is not
        // used.
        CORVANE_TRY(st, prepare_bound(db,
                                      "SELECT EXISTS (SELECT 1 FROM bridge_forwarding_evidence WHERE active = 1"
                                      " AND advertising_device_id = ?1 AND remote_device_id = ?2"
                                      " AND interface_index = ?3)",
                                      a.advertising_device_id, device, a.interface_index));
    } else {
        return std::unexpected(store_error("invalid attachment expectation source"));
    }
    CORVANE_TRY(auto active, query_optional(*st, [](Columns& row) { return row.boolean("evidence exists"); }));
    // SELECT EXISTS gives one row whether or not anything matches, so a missing row is a database
    // fault and not a "no".
    if (!active) return std::unexpected(database_error("no row for the evidence check"));
    return *active;
}

// Records that the device has settled at the candidate port and ties the event to the move
// condition. The condition row has to be written first, because the last step only updates it.
StoreResult<void> open_move_event(Connection& db, std::int64_t run_id, std::int64_t device,
                                  const AttachmentExpectation& e, const Attachment& candidate, std::int64_t count,
                                  std::int64_t first, std::int64_t now, const collector::EventPolicyConfig& policy) {
    CORVANE_TRY(auto found, query_optional(
                                db, "SELECT monitoring_level, mac_address FROM devices WHERE id = ?1",
                                [](Columns& row) -> StoreResult<std::pair<std::string, std::string>> {
                                    CORVANE_TRY(auto level, row.text("monitoring level"));
                                    CORVANE_TRY(auto mac, row.text("MAC address"));
                                    return std::pair{std::move(level), std::move(mac)};
                                },
                                device));
    // Without a device row, or with a level other than critical or monitored, no event is made.
    // The move condition then stays without an event id, so a later run can try again.
    if (!found) return {};
    const auto& [level, mac] = *found;
    collector::EventSeverity severity;
    if (level == "critical")
        severity = policy.critical_severity;
    else if (level == "monitored")
        severity = policy.monitored_severity;
    else
        return {};
    const auto secs = policy.topology_stability_grace_secs;
    // Clamps before multiplying so that a huge grace period cannot wrap round to a small one: 30
    // seconds become 30000, and anything above the maximum divided by 1000 becomes the maximum.
    const std::uint64_t product = secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : secs * 1000;
    CORVANE_TRY(std::int64_t grace, to_i64(product));
    json::Object details;
    details.push_back(detail("consecutive_observations", json::Value(count)));
    details.push_back(detail("expected", attachment_json(e.attachment)));
    details.push_back(detail("first_candidate_at_ms", json::Value(first)));
    details.push_back(detail("grace_ms", json::Value(grace)));
    details.push_back(detail("mac_address", json::Value(mac)));
    details.push_back(detail("monitoring_level", json::Value(level)));
    details.push_back(detail("observed", attachment_json(candidate)));
    CORVANE_TRY(std::int64_t event_id, insert_event(db, "device_attachment_moved", severity, now, device, run_id,
                                                    json::Value(std::move(details))));
    // Marks the move as open. Later runs see the id and add no second event, and the restored
    // event can name the one it ends.
    return execute(db,
                   "UPDATE topology_attachment_move_conditions SET active_event_id = ?1"
                   " WHERE device_id = ?2",
                   event_id, device);
}

// Compares an established expectation with the current candidate. The same port ends any move, and
// another port is either adopted quietly or counted towards a move event, depending on whether the
// old port still has evidence.
StoreResult<void> update_established_expectation(Connection& db, std::int64_t run_id, std::int64_t device,
                                                 const AttachmentExpectation& e, const Attachments& attachments,
                                                 const Sources& sources, std::int64_t now,
                                                 const collector::EventPolicyConfig& policy) {
    const auto candidate = unique_complete_candidate(attachments, sources);
    // An absent or ambiguous device changes nothing: an open move stays open and a count towards
    // one is kept.
    if (!candidate) return {};
    if (candidate->same_port(e.attachment)) {
        CORVANE_TRY(auto move, load_move_condition(db, device));
        // Only a move that was reported gets a restored event. One that never became stable is
        // dropped without a trace in the events.
        if (move && move->event_id) {
            json::Object details;
            details.push_back(detail("expected", attachment_json(e.attachment)));
            details.push_back(detail("moved_event_id", json::Value(*move->event_id)));
            details.push_back(detail("moved_since_ms", json::Value(move->first)));
            // The duration runs from the first sighting at the other port, not from the later
            // moment at which the move event was recorded.
            details.push_back(detail("movement_duration_ms", json::Value(saturating_elapsed(now, move->first))));
            details.push_back(detail("previously_observed", attachment_json(move->candidate)));
            CORVANE_TRY_VOID(insert_event(db, "device_attachment_restored", collector::EventSeverity::info, now, device,
                                          run_id, json::Value(std::move(details))));
        }
        // Must follow the restored event, whose details come from this row and its event id.
        CORVANE_TRY_VOID(
            run_for_device(db, "DELETE FROM topology_attachment_move_conditions WHERE device_id = ?1", device));
        // Takes over the VLAN and source of the current sighting, such as a change from bridge to
        // qbridge. The empty count keeps the stored one, and the established time is kept or
        // pulled back, never set anew.
        return refresh_expectation(db, device, *candidate, now, std::nullopt, false);
    }

    CORVANE_TRY(bool still_active, expected_raw_evidence_is_still_active(db, device, e));
    CORVANE_TRY(auto move, load_move_condition(db, device));
    const bool event_open = move && move->event_id;
    // The old port still has the device in its table, so the edges now favour another port without
    // the device having left. With no open event the expectation follows to the candidate port,
    // stays established and drops any count towards a move. With an open event all is left as it
    // is.
    if (still_active) {
        if (event_open) return {};
        CORVANE_TRY_VOID(refresh_expectation(db, device, *candidate, now, std::nullopt, false));
        return run_for_device(db,
                              "DELETE FROM topology_attachment_move_conditions"
                              " WHERE device_id = ?1 AND active_event_id IS NULL",
                              device);
    }
    // The old evidence is gone, but the table it came from was not walked completely in this run,
    // so its silence does not show that the device left.
    if (!source_is_complete(sources, e.attachment)) return {};

    // The values for a port seen for the first time; they also apply when the candidate differs
    // from the one being counted.
    std::int64_t count = 1;
    std::int64_t first = now;
    std::optional<std::int64_t> event_id;
    if (move) {
        const bool same = move->candidate.same_port(*candidate);
        // While an event is open for one port, a third port does not replace it. The row keeps the
        // port named in the event until the device returns to the expected one.
        if (event_open && !same) return {};
        // The same candidate goes on counting from its first sighting. With a stored count of 2
        // this run makes it 3, and the first time stays.
        if (same) {
            count = saturating_increment(move->count);
            first = move->first;
        }
        // Has to be carried over, because the upsert below writes this column too and would
        // otherwise clear the link to an open event.
        event_id = move->event_id;
    }
    // The last time is held at or after the first, so a clock stepped back cannot turn the window
    // round.
    CORVANE_TRY_VOID(
        execute(db,
                "INSERT INTO topology_attachment_move_conditions(device_id, candidate_advertising_device_id,"
                " candidate_interface_index, candidate_vlan_id, candidate_source_kind,"
                " consecutive_observations, first_candidate_at_ms, last_candidate_at_ms, active_event_id)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, MAX(?8, ?7), ?9) ON CONFLICT(device_id) DO UPDATE SET"
                " candidate_advertising_device_id = excluded.candidate_advertising_device_id,"
                " candidate_interface_index = excluded.candidate_interface_index,"
                " candidate_vlan_id = excluded.candidate_vlan_id,"
                " candidate_source_kind = excluded.candidate_source_kind,"
                " consecutive_observations = excluded.consecutive_observations,"
                " first_candidate_at_ms = excluded.first_candidate_at_ms,"
                " last_candidate_at_ms = excluded.last_candidate_at_ms,"
                " active_event_id = excluded.active_event_id",
                device, candidate->advertising_device_id, candidate->interface_index, candidate->vlan_id,
                candidate->source_kind, count, first, now, event_id));
    // An id carried over means the move was reported already, so each move gives at most one event
    // however many scans confirm it.
    if (!event_id && topology_stable(count, first, now, policy))
        return open_move_event(db, run_id, device, e, *candidate, count, first, now, policy);
    return {};
}

StoreResult<void> update_attachments(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                     const collector::EventPolicyConfig& policy) {
    CORVANE_TRY(const Sources sources, complete_forwarding_sources(db, run));
    // With no complete walk there is nothing to confirm a port or to prove an absence, so
    // expectations and moves stay as they were.
    if (sources.empty()) return {};
    // A device whose level was lowered to observed is no longer followed. The candidate query
    // leaves it out as well, so this run does not create its expectation anew.
    CORVANE_TRY_VOID(
        db.exec("DELETE FROM topology_attachment_expectations WHERE device_id IN"
                " (SELECT id FROM devices WHERE monitoring_level = 'observed')"));
    CORVANE_TRY(auto candidates, active_attachment_candidates(db));
    // Joins the devices seen now with those that have an expectation. Without the second group, a
    // device that vanished would never be visited and its pending row would stay. The set also
    // fixes the order, so events are added by ascending device id.
    std::set<std::int64_t> devices;
    for (const auto& [device, _] : candidates) devices.insert(device);
    CORVANE_TRY_VOID(each_row(db, "SELECT device_id FROM topology_attachment_expectations ORDER BY device_id",
                              [&](Columns& row) -> StoreResult<void> {
                                  CORVANE_TRY(std::int64_t id, row.i64("device id"));
                                  devices.insert(id);
                                  return {};
                              }));
    // The end of the scan run serves as the time for all devices, so every row and event of one
    // run agrees.
    CORVANE_TRY(const std::int64_t now, to_i64(run.finished_at_unix_ms));
    // Gives devices without an active edge an empty set to refer to, so the loop needs no copy and
    // no special case.
    static const Attachments none;
    for (const std::int64_t device : devices) {
        const auto found = candidates.find(device);
        const Attachments& attachments = found == candidates.end() ? none : found->second;
        CORVANE_TRY(auto expectation, load_expectation(db, device));
        if (!expectation) {
            const auto candidate = unique_complete_candidate(attachments, sources);
            if (!candidate) continue;
            // If the policy asks for no more than one scan and no grace period, the first sighting
            // is enough. Otherwise the expectation starts out pending and later runs decide.
            const bool at_once = policy.topology_stability_scans <= 1 && policy.topology_stability_grace_secs == 0;
            CORVANE_TRY_VOID(insert_expectation(db, device, *candidate, now,
                                                at_once ? std::optional<std::int64_t>(now) : std::nullopt));
        } else if (!expectation->established) {
            CORVANE_TRY_VOID(advance_pending_expectation(db, device, *expectation, attachments, sources, now, policy));
        } else {
            CORVANE_TRY_VOID(
                update_established_expectation(db, run_id, device, *expectation, attachments, sources, now, policy));
        }
    }
    return {};
}

}  // namespace

// Runs the attachment step first and passes on its error, in which case the LLDP step is not
// reached.
StoreResult<void> update_attachment_conditions(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                               const collector::EventPolicyConfig& policy) {
    CORVANE_TRY_VOID(update_attachments(db, run_id, run, policy));
    // Also after a run without a complete forwarding walk.
    return update_lldp_adjacency_conditions(db, run_id, run, policy);
}

}  // namespace corvane::persistence::sqlite::write
