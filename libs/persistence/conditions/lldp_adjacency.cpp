/*
 * Learns which single neighbour device belongs on a switch port, and reports when it is lost or
 * replaced and when it returns. For each run, active neighbour evidence is grouped by port, and
 * each port goes to one of three steps: start an expectation, advance a pending one, or check an
 * established one. An absent expected peer builds up a condition, which becomes an event after
 * enough scans and time. Progress between runs lives in the expectation and condition tables, so
 * the evidence must be up to date before update_lldp_adjacency_conditions is called.
 */
#include "libs/persistence/conditions/lldp_adjacency.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/json/writer.hpp"
#include "libs/persistence/write/events.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::persistence::sqlite::write {
namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// The expectation table holds at most 512 characters per identifier value; a
// neighbour may advertise more, and a refused write would roll back every
// run of its switch.
constexpr std::size_t max_stored_identifier_bytes = 512;

// The expectation is pending while `established` is empty; `first` and `count` then describe the
// unbroken series of sightings so far. The monitored flags inside `adjacency` are not loaded from
// the row, so decisions about them must use the observed peer.
struct AdjacencyExpectation {
    std::int64_t expected_remote_device_id = 0;
    Adjacency adjacency;  // as stored, with the expected peer as its remote
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::optional<std::int64_t> established;
};

// How an established port currently departs from its expectation. `candidate` is the device seen
// instead, and is empty for a loss. When `event_id` is set the departure has been reported, and
// counting stops.
struct Condition {
    std::string kind;  // "lost" or "changed"
    std::optional<Adjacency> candidate;
    std::int64_t count = 0;
    std::int64_t first = 0;
    std::optional<std::int64_t> event_id;
};

// Checks the range before narrowing, so the cast cannot change the value: 4294967295 passes, while
// 4294967296 and -1 fail. The message tells which kind of row held the bad index.
StoreResult<std::uint32_t> interface_index(std::int64_t value, std::string_view message) {
    if (value < 0 || value > std::int64_t{0xFFFF'FFFF}) return std::unexpected(store_error(std::string(message)));
    return static_cast<std::uint32_t>(value);
}

// Limiting bytes also keeps the limit on characters, since a UTF-8 character takes at least one
// byte. The cut falls on a sequence boundary, so the result may be a few bytes shorter than the
// limit.
std::string_view stored_identifier(std::string_view value) {
    return text::cut_utf8(value, max_stored_identifier_bytes);
}

// Null means no peer or several, so callers treat an ambiguous port like an empty one. The pointer
// refers into `peers` and must not outlive it.
const Adjacency* unique_peer(const PortPeers& peers) { return peers.size() == 1 ? &peers.begin()->second : nullptr; }

// The SQL must take the switch id as ?1 and the interface index as ?2.
StoreResult<void> run_for_port(Connection& db, std::string_view sql, const AdjacencyKey& port) {
    return execute(db, sql, port.advertising_device_id, port.local_interface_index);
}

// Returns the switches whose silence about a neighbour means something. An incomplete walk may
// have stopped before the neighbour's entry, so counting it could report a loss that never
// happened. The MAC is normalized before the lookup because the query compares it by equality.
StoreResult<std::set<std::int64_t>> complete_lldp_sources(Connection& db, const collector::ScanRun& run) {
    std::set<std::int64_t> sources;
    CORVANE_TRY(Statement * st, db.prepare("SELECT id FROM devices WHERE mac_address = ?1"));
    for (const auto& observation : run.observations) {
        const auto* snmp = std::get_if<collector::SnmpObservation>(&observation);
        if (snmp == nullptr || !snmp->lldp || !snmp->lldp->complete) continue;
        CORVANE_TRY(std::string mac, normalize_mac(snmp->mac_address));
        CORVANE_TRY_VOID(st->bind_all(mac));
        CORVANE_TRY(auto id, query_optional(*st, [](Columns& row) { return row.i64("device id"); }));
        // A switch that has no device row is passed over, not treated as an error.
        if (id) sources.insert(*id);
    }
    return sources;
}

// The ports of the switches in `sources` that hold an expectation.
StoreResult<std::vector<AdjacencyKey>> expected_ports(Connection& db, const std::set<std::int64_t>& sources) {
    CORVANE_TRY(Statement * st, db.prepare("SELECT advertising_device_id, local_interface_index"
                                           " FROM topology_lldp_adjacency_expectations"
                                           " ORDER BY advertising_device_id, local_interface_index"));
    std::vector<AdjacencyKey> ports;
    CORVANE_TRY_VOID(each_row(*st, [&](Columns& row) -> StoreResult<void> {
        AdjacencyKey key;
        CORVANE_TRY(key.advertising_device_id, row.i64("advertising device id"));
        CORVANE_TRY(std::int64_t index, row.i64("expected LLDP interface index"));
        CORVANE_TRY(key.local_interface_index, interface_index(index, "invalid expected LLDP interface index"));
        // The filter comes after the index check, so a bad index stored for a switch outside
        // `sources` also ends the call with an error.
        if (sources.contains(key.advertising_device_id)) ports.push_back(key);
        return {};
    }));
    return ports;
}

// An empty result is the normal case for a port without an expectation, and sends it to
// establish_candidate. The subtypes and values come from the row, the port's own key from the
// argument.
StoreResult<std::optional<AdjacencyExpectation>> load_expectation(Connection& db, const AdjacencyKey& port) {
    CORVANE_TRY(Statement * st,
                db.prepare("SELECT expected_remote_device_id, local_port_subtype, local_port_value,"
                           " remote_chassis_subtype, remote_chassis_value, remote_port_subtype, remote_port_value,"
                           " first_candidate_at_ms, consecutive_observations, established_at_ms"
                           " FROM topology_lldp_adjacency_expectations"
                           " WHERE advertising_device_id = ?1 AND local_interface_index = ?2"));
    CORVANE_TRY_VOID(st->bind_all(port.advertising_device_id, port.local_interface_index));
    return query_optional(*st, [&](Columns& row) -> StoreResult<AdjacencyExpectation> {
        AdjacencyExpectation e;
        CORVANE_TRY(e.expected_remote_device_id, row.i64("expected remote device id"));
        Adjacency& a = e.adjacency;
        CORVANE_TRY(a.local_port_subtype, row.text("local port subtype"));
        CORVANE_TRY(a.local_port_value, row.text("local port value"));
        CORVANE_TRY(a.remote_chassis_subtype, row.text("remote chassis subtype"));
        CORVANE_TRY(a.remote_chassis_value, row.text("remote chassis value"));
        CORVANE_TRY(a.remote_port_subtype, row.text("remote port subtype"));
        CORVANE_TRY(a.remote_port_value, row.text("remote port value"));
        CORVANE_TRY(e.first, row.i64("first candidate time"));
        CORVANE_TRY(e.count, row.i64("consecutive observations"));
        CORVANE_TRY(e.established, row.optional_i64("established time"));
        a.advertising_device_id = port.advertising_device_id;
        a.local_interface_index = port.local_interface_index;
        // With the expected device as the remote, DetailsBuilder::adjacency can print an
        // expectation exactly as it prints an observed peer.
        a.remote_device_id = e.expected_remote_device_id;
        return e;
    });
}

// The condition row stores the remote side alone; the join takes the local port from the
// expectation. A condition without a matching expectation is therefore not found.
StoreResult<std::optional<Condition>> load_condition(Connection& db, const AdjacencyKey& port) {
    CORVANE_TRY(Statement * st,
                db.prepare("SELECT c.candidate_kind, c.candidate_remote_device_id, c.candidate_remote_chassis_subtype,"
                           " c.candidate_remote_chassis_value, c.candidate_remote_port_subtype,"
                           " c.candidate_remote_port_value, c.consecutive_observations, c.first_candidate_at_ms,"
                           " c.active_event_id, e.local_port_subtype, e.local_port_value"
                           " FROM topology_lldp_adjacency_conditions c"
                           " JOIN topology_lldp_adjacency_expectations e"
                           " USING (advertising_device_id, local_interface_index)"
                           " WHERE c.advertising_device_id = ?1 AND c.local_interface_index = ?2"));
    CORVANE_TRY_VOID(st->bind_all(port.advertising_device_id, port.local_interface_index));
    return query_optional(*st, [&](Columns& row) -> StoreResult<Condition> {
        Condition c;
        CORVANE_TRY(c.kind, row.text("LLDP adjacency condition kind"));
        // The kind is later compared as text with the current one. An unknown kind would never
        // match and would quietly restart the count, so it is refused here.
        if (c.kind != "lost" && c.kind != "changed")
            return std::unexpected(store_error("invalid LLDP adjacency condition kind"));
        // These five are null for a loss. If one of them is missing for a change, `candidate`
        // stays empty, and update_established_expectation then has no device to compare with and
        // counts from 1 again.
        CORVANE_TRY(auto remote, row.optional_i64("candidate remote device id"));
        CORVANE_TRY(auto chassis_subtype, row.optional_text("candidate remote chassis subtype"));
        CORVANE_TRY(auto chassis_value, row.optional_text("candidate remote chassis value"));
        CORVANE_TRY(auto port_subtype, row.optional_text("candidate remote port subtype"));
        CORVANE_TRY(auto port_value, row.optional_text("candidate remote port value"));
        CORVANE_TRY(c.count, row.i64("consecutive observations"));
        CORVANE_TRY(c.first, row.i64("first candidate time"));
        CORVANE_TRY(c.event_id, row.optional_i64("active event id"));
        CORVANE_TRY(std::string local_subtype, row.text("local port subtype"));
        CORVANE_TRY(std::string local_value, row.text("local port value"));
        // A candidate whose device went away keeps its identifiers but is no
        // longer known as an adjacency.
        if (remote && chassis_subtype && chassis_value && port_subtype && port_value) {
            Adjacency a;
            a.local_port_subtype = std::move(local_subtype);
            a.local_port_value = std::move(local_value);
            a.remote_chassis_subtype = std::move(*chassis_subtype);
            a.remote_chassis_value = std::move(*chassis_value);
            a.remote_port_subtype = std::move(*port_subtype);
            a.remote_port_value = std::move(*port_value);
            a.advertising_device_id = port.advertising_device_id;
            a.local_interface_index = port.local_interface_index;
            a.remote_device_id = *remote;
            c.candidate = std::move(a);
        }
        return c;
    });
}

// ---------------------------------------------------------------- event details

// The details of one event, built with every identifier value limited to a
// number of bytes of its JSON form (none: unlimited).
struct DetailsBuilder {
    // Measured on the escaped form because that is what fills the event: quotes, backslashes and
    // control characters grow when written as JSON.
    std::optional<std::size_t> value_limit;

    // Shortens the value alone, not the subtype, so the subtype's length belongs to the fixed part
    // that fitted_details measures.
    json::Value identifier(std::string_view subtype, std::string_view value) const {
        json::Object o;
        o.push_back(detail("subtype", json::Value(subtype)));
        std::string_view kept = value;
        if (value_limit && escaped_size(value) > *value_limit) {
            // The longest prefix, cut on a sequence boundary, whose JSON form
            // still fits.
            std::size_t low = 0;
            std::size_t high = value.size();
            // The prefix at `low` always fits, starting from the empty one with size 0. `mid` is
            // rounded up so that `low = mid` makes progress: with 4 and 5 it is 5, where rounding
            // down would give 4 forever. For ten quotes of two escaped bytes each and a limit of
            // 6, `mid` runs through 5, 2, 3 and 4, and three quotes are kept.
            while (low < high) {
                const std::size_t mid = low + (high - low + 1) / 2;
                if (escaped_size(text::cut_utf8(value, mid)) <= *value_limit)
                    low = mid;
                else
                    high = mid - 1;
            }
            kept = text::cut_utf8(value, low);
        }
        o.push_back(detail("value", json::Value(kept)));
        // Comparing sizes also catches a cut that removed just part of what was over the limit; a
        // value kept whole gets no flag.
        if (kept.size() != value.size()) o.push_back(detail("value_truncated", json::Value(true)));
        return json::Value(std::move(o));
    }

    // Holds three identifier values: local port, remote chassis and remote port. Callers of
    // fitted_details count three per adjacency, so adding one here means raising their counts too.
    json::Value adjacency(const Adjacency& a) const {
        json::Object o;
        o.push_back(detail("advertising_device_id", json::Value(a.advertising_device_id)));
        o.push_back(detail("local_interface_index", json::Value(std::int64_t{a.local_interface_index})));
        o.push_back(detail("local_port", identifier(a.local_port_subtype, a.local_port_value)));
        o.push_back(detail("remote_chassis", identifier(a.remote_chassis_subtype, a.remote_chassis_value)));
        o.push_back(detail("remote_device_id", json::Value(a.remote_device_id)));
        o.push_back(detail("remote_port", identifier(a.remote_port_subtype, a.remote_port_value)));
        return json::Value(std::move(o));
    }

    // Subtracting 2 leaves out the enclosing quotes, which are there even for an empty value and
    // so belong to the fixed part. The three characters a"b, written with one backslash, measure
    // 4.
    static std::size_t escaped_size(std::string_view value) { return json::to_compact(json::Value(value)).size() - 2; }
};

// Details that fit the event writer's cap whatever the neighbours advertise:
// when the whole is too long, each of the `values` identifier values gets an
// equal share of what the rest leaves, and those cut say so.
template <class Build>
json::Value fitted_details(std::size_t values, const Build& build) {
    // `build` may run up to three times and must produce the same structure each time, so it may
    // not move from what it captures. `values` must match the number of identifiers it writes: too
    // low a number makes the shares too large for the cap.
    json::Value full = build(DetailsBuilder{});
    if (event_details_text(full).size() <= max_event_details_bytes) return full;
    // A limit of 0 empties the values but adds their truncation flags, so the measured rest
    // already includes the room those flags need.
    const std::size_t rest = event_details_text(build(DetailsBuilder{0})).size();
    // The comparison comes first because the subtraction is unsigned and would wrap. Division
    // rounds down, so the shares together never exceed the space left: 1300 bytes for 6 values
    // give 216 each, 1296 in all.
    const std::size_t share = rest >= max_event_details_bytes ? 0 : (max_event_details_bytes - rest) / values;
    return build(DetailsBuilder{share});
}

// ---------------------------------------------------------------- writes

// One upsert; an established time already stored stays. A clock stepped back
// must not break the row's window: the last time never precedes the first,
// and an established time lies inside the window.
StoreResult<void> save_expectation(Connection& db, const Adjacency& peer, std::int64_t first, std::int64_t now,
                                   std::int64_t count, bool establish) {
    CORVANE_TRY(Statement * st,
                db.prepare("INSERT INTO topology_lldp_adjacency_expectations(advertising_device_id,"
                           " local_interface_index, expected_remote_device_id, local_port_subtype, local_port_value,"
                           " remote_chassis_subtype, remote_chassis_value, remote_port_subtype, remote_port_value,"
                           " first_candidate_at_ms, last_candidate_at_ms, consecutive_observations, established_at_ms)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
                           " ON CONFLICT(advertising_device_id, local_interface_index) DO UPDATE SET"
                           " expected_remote_device_id = excluded.expected_remote_device_id,"
                           " local_port_subtype = excluded.local_port_subtype,"
                           " local_port_value = excluded.local_port_value,"
                           " remote_chassis_subtype = excluded.remote_chassis_subtype,"
                           " remote_chassis_value = excluded.remote_chassis_value,"
                           " remote_port_subtype = excluded.remote_port_subtype,"
                           " remote_port_value = excluded.remote_port_value,"
                           " first_candidate_at_ms = excluded.first_candidate_at_ms,"
                           " last_candidate_at_ms = excluded.last_candidate_at_ms,"
                           " consecutive_observations = excluded.consecutive_observations,"
                           " established_at_ms = COALESCE(excluded.established_at_ms, established_at_ms)"));
    // With a first sighting at 1000 and a run stamped 900, the last time becomes 1000.
    const std::int64_t last = std::max(now, first);
    // Without `establish` a null is bound, which the COALESCE turns into whatever the row already
    // holds. Passing false therefore leaves an established row established; it does not return it
    // to pending.
    CORVANE_TRY_VOID(st->bind_all(peer.advertising_device_id, peer.local_interface_index, peer.remote_device_id,
                                  peer.local_port_subtype, stored_identifier(peer.local_port_value),
                                  peer.remote_chassis_subtype, stored_identifier(peer.remote_chassis_value),
                                  peer.remote_port_subtype, stored_identifier(peer.remote_port_value), first, last,
                                  count, establish ? std::optional<std::int64_t>(last) : std::nullopt));
    return st->run();
}

// Handles a port that has no expectation yet. It stores nothing unless there is a single peer and
// neither end is merely 'observed'. A policy of one scan and no grace establishes the expectation
// at once; otherwise it starts as pending with a count of 1.
StoreResult<void> establish_candidate(Connection& db, const AdjacencyKey& port, const PortPeers& peers,
                                      std::int64_t now, const collector::EventPolicyConfig& policy) {
    const Adjacency* peer = unique_peer(peers);
    if (peer == nullptr || !peer->local_monitored || !peer->remote_monitored) return {};
    // A device whose established port on this switch no longer sees it may have been plugged in
    // elsewhere for a while. Learning it here would give it a second expected port, and its return
    // to the first would then look like a loss on this one.
    CORVANE_TRY(bool missing, remote_is_missing_from_another_established_port(db, port, peer->remote_device_id));
    if (missing) return {};
    return save_expectation(db, *peer, now, now, 1, topology_stable(1, now, now, policy));
}

// Sightings must be consecutive. A complete walk that shows no peer, several peers or an
// 'observed' end deletes the row, so learning begins again from nothing. No event is written,
// since nothing had been established.
StoreResult<void> advance_pending_expectation(Connection& db, const AdjacencyKey& port, const AdjacencyExpectation& e,
                                              const PortPeers& peers, std::int64_t now,
                                              const collector::EventPolicyConfig& policy) {
    static constexpr std::string_view drop =
        "DELETE FROM topology_lldp_adjacency_expectations"
        " WHERE advertising_device_id = ?1 AND local_interface_index = ?2";
    const Adjacency* peer = unique_peer(peers);
    if (peer == nullptr || !peer->local_monitored || !peer->remote_monitored) return run_for_port(db, drop, port);
    // Checked again on each run, because the device's other port may have lost it since this
    // expectation was started.
    CORVANE_TRY(bool missing, remote_is_missing_from_another_established_port(db, port, peer->remote_device_id));
    if (missing) return run_for_port(db, drop, port);
    // The device id alone decides whether it is the same peer. If that device advertises other
    // chassis or port identifiers, the count goes on and the newest identifiers are stored.
    if (peer->remote_device_id == e.expected_remote_device_id) {
        // The start time is carried over while the count grows. With 3 scans and 600 s required,
        // sightings at 0, 300 and 600 s establish the expectation on the third.
        const std::int64_t n = saturating_increment(e.count);
        return save_expectation(db, *peer, e.first, now, n, topology_stable(n, e.first, now, policy));
    }
    // Another device: counting restarts, and never establishes in this scan.
    return save_expectation(db, *peer, now, now, 1, false);
}

// The condition row must already be stored: the final update attaches the event id to it, and
// without a row to hold that id the next run would report the same departure again.
StoreResult<void> open_condition_event(Connection& db, std::int64_t run_id, const AdjacencyKey& port,
                                       const AdjacencyExpectation& e, const std::optional<Adjacency>& candidate,
                                       std::int64_t n, std::int64_t first, std::int64_t now,
                                       const collector::EventPolicyConfig& policy) {
    // Joins two lookups by id, giving one row with both levels, or none if either device is gone;
    // in that case no event is written.
    CORVANE_TRY(Statement * st, db.prepare("SELECT local.monitoring_level, remote.monitoring_level"
                                           " FROM devices local, devices remote"
                                           " WHERE local.id = ?1 AND remote.id = ?2"));
    CORVANE_TRY_VOID(st->bind_all(port.advertising_device_id, e.expected_remote_device_id));
    CORVANE_TRY(auto levels, query_optional(*st, [](Columns& row) -> StoreResult<std::pair<std::string, std::string>> {
                    CORVANE_TRY(auto local, row.text("switch monitoring level"));
                    CORVANE_TRY(auto remote, row.text("neighbour monitoring level"));
                    return std::pair{std::move(local), std::move(remote)};
                }));
    if (!levels) return {};
    const auto& [local_level, remote_level] = *levels;

    collector::EventSeverity severity;
    // One critical end is enough for the critical severity; otherwise both must be monitored. The
    // levels are those of the switch and the expected neighbour, not of the device seen instead.
    // With other levels the condition stays without an event, and the next complete walk that
    // still finds the departure tries again.
    if (local_level == "critical" || remote_level == "critical")
        severity = policy.critical_severity;
    else if (local_level == "monitored" && remote_level == "monitored")
        severity = policy.monitored_severity;
    else
        return {};

    // This figure is for the event's details. The decision to report was already made by
    // topology_stable, which converts the seconds itself.
    const std::uint64_t secs = policy.topology_stability_grace_secs;
    const std::uint64_t product = secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : secs * 1000;
    CORVANE_TRY(const std::int64_t grace, to_i64(product));
    // Three identifier values for the expected peer, and three more when another device was
    // observed.
    json::Value details = fitted_details(candidate ? 6 : 3, [&](const DetailsBuilder& b) {
        json::Object o;
        o.push_back(detail("consecutive_observations", json::Value(n)));
        o.push_back(detail("expected", b.adjacency(e.adjacency)));
        o.push_back(detail("first_candidate_at_ms", json::Value(first)));
        o.push_back(detail("grace_ms", json::Value(grace)));
        o.push_back(detail("local_monitoring_level", json::Value(local_level)));
        o.push_back(detail("observed", candidate ? b.adjacency(*candidate) : json::Value(nullptr)));
        o.push_back(detail("remote_monitoring_level", json::Value(remote_level)));
        return json::Value(std::move(o));
    });
    // The presence of a candidate picks the event type, matching the "changed" or "lost" kind
    // stored in the row.
    CORVANE_TRY(const std::int64_t event_id,
                insert_event(db, candidate ? "lldp_adjacency_changed" : "lldp_adjacency_lost", severity, now,
                             port.advertising_device_id, run_id, std::move(details)));
    // Storing the id freezes the condition: later runs leave the row alone until the expected peer
    // is back.
    return execute(db,
                   "UPDATE topology_lldp_adjacency_conditions SET active_event_id = ?1"
                   " WHERE advertising_device_id = ?2 AND local_interface_index = ?3",
                   event_id, port.advertising_device_id, port.local_interface_index);
}

// Ends a departure, if there was one, and refreshes what is known of the peer. A condition that
// never led to an event disappears without a restored event, just as its beginning was not
// announced.
StoreResult<void> expected_peer_present(Connection& db, std::int64_t run_id, const AdjacencyKey& port,
                                        const AdjacencyExpectation& e, const Adjacency& present, std::int64_t now) {
    CORVANE_TRY(auto condition, load_condition(db, port));
    if (condition && condition->event_id) {
        json::Value details = fitted_details(condition->candidate ? 6 : 3, [&](const DetailsBuilder& b) {
            json::Object o;
            o.push_back(detail("condition_duration_ms", json::Value(saturating_elapsed(now, condition->first))));
            o.push_back(detail("condition_kind", json::Value(condition->kind)));
            o.push_back(detail("condition_since_ms", json::Value(condition->first)));
            o.push_back(detail("expected", b.adjacency(e.adjacency)));
            o.push_back(detail("opening_event_id", json::Value(*condition->event_id)));
            o.push_back(detail("previously_observed",
                               condition->candidate ? b.adjacency(*condition->candidate) : json::Value(nullptr)));
            return json::Value(std::move(o));
        });
        CORVANE_TRY_VOID(insert_event(db, "lldp_adjacency_restored", collector::EventSeverity::info, now,
                                      port.advertising_device_id, run_id, std::move(details)));
    }
    // Runs whether or not a condition was found. A later absence then starts again with a count of
    // 1 and a new start time.
    CORVANE_TRY_VOID(run_for_port(db,
                                  "DELETE FROM topology_lldp_adjacency_conditions"
                                  " WHERE advertising_device_id = ?1 AND local_interface_index = ?2",
                                  port));
    // The identifiers follow what the device advertises now, while its id, first time and count
    // stay as learned. The MIN and MAX keep the times in order after a clock step: with first
    // 1000, established 5000 and now 3000, both the last and the established time become 3000.
    return execute(db,
                   "UPDATE topology_lldp_adjacency_expectations SET local_port_subtype = ?1,"
                   " local_port_value = ?2, remote_chassis_subtype = ?3, remote_chassis_value = ?4,"
                   " remote_port_subtype = ?5, remote_port_value = ?6,"
                   " last_candidate_at_ms = MAX(?7, first_candidate_at_ms),"
                   " established_at_ms = MIN(established_at_ms, MAX(?7, first_candidate_at_ms))"
                   " WHERE advertising_device_id = ?8 AND local_interface_index = ?9",
                   present.local_port_subtype, stored_identifier(present.local_port_value),
                   present.remote_chassis_subtype, stored_identifier(present.remote_chassis_value),
                   present.remote_port_subtype, stored_identifier(present.remote_port_value), now,
                   port.advertising_device_id, port.local_interface_index);
}

StoreResult<void> update_established_expectation(Connection& db, std::int64_t run_id, const AdjacencyKey& port,
                                                 const AdjacencyExpectation& e, const PortPeers& peers,
                                                 std::int64_t now, const collector::EventPolicyConfig& policy) {
    // Looked up by device id before the peers are counted, so a further device beside the expected
    // one is not a departure.
    if (const auto present = peers.find(e.expected_remote_device_id); present != peers.end())
        return expected_peer_present(db, run_id, port, e, present->second, now);

    // One other device is a change; none, or several, a loss.
    std::optional<Adjacency> candidate;
    // The monitored flags are not checked here, unlike when learning: an 'observed' device in the
    // expected one's place is also a change.
    if (const Adjacency* peer = unique_peer(peers)) candidate = *peer;
    const std::string_view kind = candidate ? "changed" : "lost";

    CORVANE_TRY(auto condition, load_condition(db, port));
    // An open event is neither counted further nor rewritten until the
    // expected peer returns.
    if (condition && condition->event_id) return {};
    // These values stand when a new departure begins. The stored count is continued only for the
    // same kind and, for a change, the same device. Going from device 7 to device 9, or from a
    // loss to a change, starts again at 1 from now.
    std::int64_t n = 1;
    std::int64_t first = now;
    if (condition && condition->kind == kind &&
        (candidate ? condition->candidate && condition->candidate->remote_device_id == candidate->remote_device_id
                   : !condition->candidate)) {
        n = saturating_increment(condition->count);
        first = condition->first;
    }
    // The upsert can write a null event id over an existing row because a row with an open event
    // has already returned above. It must run before open_condition_event, which updates this row.
    CORVANE_TRY(Statement * st,
                db.prepare("INSERT INTO topology_lldp_adjacency_conditions(advertising_device_id,"
                           " local_interface_index, candidate_kind, candidate_remote_device_id,"
                           " candidate_remote_chassis_subtype, candidate_remote_chassis_value,"
                           " candidate_remote_port_subtype, candidate_remote_port_value, consecutive_observations,"
                           " first_candidate_at_ms, last_candidate_at_ms, active_event_id)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL)"
                           " ON CONFLICT(advertising_device_id, local_interface_index) DO UPDATE SET"
                           " candidate_kind = excluded.candidate_kind,"
                           " candidate_remote_device_id = excluded.candidate_remote_device_id,"
                           " candidate_remote_chassis_subtype = excluded.candidate_remote_chassis_subtype,"
                           " candidate_remote_chassis_value = excluded.candidate_remote_chassis_value,"
                           " candidate_remote_port_subtype = excluded.candidate_remote_port_subtype,"
                           " candidate_remote_port_value = excluded.candidate_remote_port_value,"
                           " consecutive_observations = excluded.consecutive_observations,"
                           " first_candidate_at_ms = excluded.first_candidate_at_ms,"
                           " last_candidate_at_ms = excluded.last_candidate_at_ms,"
                           " active_event_id = excluded.active_event_id"));
    // Gives a null for each candidate column of a loss. Otherwise it returns a view into
    // `candidate`, which stays alive until the statement has run.
    auto text_of = [&](std::string Adjacency::*member) -> std::optional<std::string_view> {
        if (!candidate) return std::nullopt;
        return std::string_view(*candidate.*member);
    };
    CORVANE_TRY_VOID(st->bind_all(port.advertising_device_id, port.local_interface_index, kind,
                                  candidate ? std::optional<std::int64_t>(candidate->remote_device_id) : std::nullopt,
                                  text_of(&Adjacency::remote_chassis_subtype),
                                  text_of(&Adjacency::remote_chassis_value), text_of(&Adjacency::remote_port_subtype),
                                  text_of(&Adjacency::remote_port_value), n, first, std::max(now, first)));
    CORVANE_TRY_VOID(st->run());
    // Below the thresholds the row simply stays, for the next complete walk to continue or
    // restart.
    if (!topology_stable(n, first, now, policy)) return {};
    return open_condition_event(db, run_id, port, e, candidate, n, first, now, policy);
}

}  // namespace

// Stays at the maximum, because adding 1 there would be signed overflow, which is undefined.
std::int64_t saturating_increment(std::int64_t n) { return n == i64_max ? n : n + 1; }

// The difference can overflow upwards only for a negative `first` and downwards only for a
// positive one, so each check adds a bound and a number of opposite sign, which cannot itself
// overflow. For now 5 and the smallest `first`, the bound is -1, and the result is the maximum. A
// clock stepped back gives a negative result.
std::int64_t saturating_elapsed(std::int64_t now, std::int64_t first) {
    if (first < 0 && now > i64_max + first) return i64_max;
    if (first > 0 && now < i64_min + first) return i64_min;
    return now - first;
}

// Decides both when an expectation is established and when a departure is reported, so a policy
// change affects both. Meeting each threshold exactly is enough. With 3 scans and 300 s, sightings
// at 0, 120 and 240 s fall short on time, and a fourth at 360 s passes. A negative elapsed time
// never passes, since the grace is at least 0.
bool topology_stable(std::int64_t n, std::int64_t first, std::int64_t now, const collector::EventPolicyConfig& policy) {
    const std::uint64_t secs = policy.topology_stability_grace_secs;
    // The limit is tested before multiplying, so the product stays within the signed range; longer
    // periods become the largest value, which in practice is never reached.
    const std::int64_t grace =
        secs > static_cast<std::uint64_t>(i64_max) / 1000 ? i64_max : static_cast<std::int64_t>(secs * 1000);
    return n >= static_cast<std::int64_t>(policy.topology_stability_scans) && saturating_elapsed(now, first) >= grace;
}

// Groups the evidence by port and then by remote device, for all switches; the caller narrows it
// to those of the run. Evidence without an interface index or a resolved remote device is left
// out, so a port that sees just an unresolved neighbour looks empty and, once established, counts
// as lost.
StoreResult<ActiveAdjacencies> active_adjacencies(Connection& db) {
    CORVANE_TRY(Statement * st,
                db.prepare("SELECT l.advertising_device_id, l.local_interface_index, l.remote_device_id,"
                           " l.local_port_subtype, l.local_port_value, l.remote_chassis_subtype,"
                           " l.remote_chassis_value, l.remote_port_subtype, l.remote_port_value,"
                           " local.monitoring_level != 'observed', remote.monitoring_level != 'observed'"
                           " FROM lldp_neighbor_evidence l"
                           " JOIN devices local ON local.id = l.advertising_device_id"
                           " JOIN devices remote ON remote.id = l.remote_device_id"
                           " WHERE l.active = 1 AND l.local_interface_index IS NOT NULL"
                           " AND l.remote_device_id IS NOT NULL"
                           " ORDER BY l.advertising_device_id, l.local_interface_index, l.remote_device_id, l.id"));
    CORVANE_TRY(auto rows, read_rows(*st, [](Columns& row) -> StoreResult<Adjacency> {
                    Adjacency a;
                    CORVANE_TRY(a.advertising_device_id, row.i64("advertising device id"));
                    CORVANE_TRY(std::int64_t index, row.i64("active LLDP interface index"));
                    CORVANE_TRY(a.local_interface_index, interface_index(index, "invalid active LLDP interface index"));
                    CORVANE_TRY(a.remote_device_id, row.i64("remote device id"));
                    CORVANE_TRY(a.local_port_subtype, row.text("local port subtype"));
                    CORVANE_TRY(a.local_port_value, row.text("local port value"));
                    CORVANE_TRY(a.remote_chassis_subtype, row.text("remote chassis subtype"));
                    CORVANE_TRY(a.remote_chassis_value, row.text("remote chassis value"));
                    CORVANE_TRY(a.remote_port_subtype, row.text("remote port subtype"));
                    CORVANE_TRY(a.remote_port_value, row.text("remote port value"));
                    CORVANE_TRY(a.local_monitored, row.boolean("switch monitored"));
                    CORVANE_TRY(a.remote_monitored, row.boolean("neighbour monitored"));
                    return a;
                }));
    ActiveAdjacencies ports;
    for (auto& a : rows) {
        const AdjacencyKey key{a.advertising_device_id, a.local_interface_index};
        // Copied out so that the key does not refer into the object being moved from.
        const std::int64_t remote = a.remote_device_id;
        // A device seen twice on a port counts as one peer, so unique_peer still accepts it. The
        // first row stays, which by the query's order is the one with the lowest evidence id.
        ports[key].try_emplace(remote, std::move(a));
    }
    return ports;
}

// True when another port of the same switch has an established expectation of this device but no
// active evidence of it. A device linked to two ports passes while both links are seen, so each
// port can learn it; other switches are not considered.
StoreResult<bool> remote_is_missing_from_another_established_port(Connection& db, const AdjacencyKey& port,
                                                                  std::int64_t remote_device_id) {
    CORVANE_TRY(Statement * st, db.prepare("SELECT EXISTS (SELECT 1 FROM topology_lldp_adjacency_expectations e"
                                           " WHERE e.advertising_device_id = ?1 AND e.expected_remote_device_id = ?2"
                                           " AND e.local_interface_index != ?3 AND e.established_at_ms IS NOT NULL"
                                           " AND NOT EXISTS (SELECT 1 FROM lldp_neighbor_evidence l"
                                           "  WHERE l.advertising_device_id = e.advertising_device_id"
                                           "  AND l.local_interface_index = e.local_interface_index"
                                           "  AND l.remote_device_id = ?2 AND l.active = 1))"));
    CORVANE_TRY_VOID(st->bind_all(port.advertising_device_id, remote_device_id, port.local_interface_index));
    CORVANE_TRY(auto missing,
                query_optional(*st, [](Columns& row) { return row.boolean("missing from another port"); }));
    // SELECT EXISTS yields a row in either case, so an empty result is a database error and must
    // not be read as false.
    if (!missing) return std::unexpected(database_error("no row for the established-port check"));
    return *missing;
}

// The steps depend on their order: stale expectations go first, then the switches with complete
// walks are found, then their ports are gathered and each is handled once. An error ends the
// update at once, and undoing earlier writes is left to the caller's transaction.
StoreResult<void> update_lldp_adjacency_conditions(Connection& db, std::int64_t run_id, const collector::ScanRun& run,
                                                   const collector::EventPolicyConfig& policy) {
    // Stands before the early return, so lowering either device to 'observed' removes the
    // expectation even in a run without a complete LLDP walk. No event is written for it.
    CORVANE_TRY_VOID(
        db.exec("DELETE FROM topology_lldp_adjacency_expectations"
                " WHERE advertising_device_id IN (SELECT id FROM devices WHERE monitoring_level = 'observed')"
                " OR expected_remote_device_id IN (SELECT id FROM devices WHERE monitoring_level = 'observed')"));
    CORVANE_TRY(const auto sources, complete_lldp_sources(db, run));
    if (sources.empty()) return {};
    CORVANE_TRY(const ActiveAdjacencies active, active_adjacencies(db));
    // Only the switches whose walk in this run was complete: the active rows
    // of any other switch are what its last complete walk saw, no new
    // observation of its ports.
    std::set<AdjacencyKey> ports;
    for (const auto& [key, _] : active)
        if (sources.contains(key.advertising_device_id)) ports.insert(key);
    // A port whose neighbour has vanished has no entry in `active`, so without these ports a loss
    // would never be noticed. The set merges ports found both ways, which keeps one run from
    // counting twice.
    CORVANE_TRY(const auto expected, expected_ports(db, sources));
    ports.insert(expected.begin(), expected.end());
    // The run's finish time serves for all ports, so their counts and events in one run share a
    // single time.
    CORVANE_TRY(const std::int64_t now, to_i64(run.finished_at_unix_ms));

    // Gives `peers` an empty map to refer to when a port has no active evidence.
    static const PortPeers none;
    for (const AdjacencyKey& port : ports) {
        const auto found = active.find(port);
        const PortPeers& peers = found == active.end() ? none : found->second;
        // The stored row alone selects the step. A port moves on by at most one step per run: an
        // expectation established in this run is first checked for departures in a later one.
        CORVANE_TRY(const auto expectation, load_expectation(db, port));
        if (!expectation)
            CORVANE_TRY_VOID(establish_candidate(db, port, peers, now, policy));
        else if (!expectation->established)
            CORVANE_TRY_VOID(advance_pending_expectation(db, port, *expectation, peers, now, policy));
        else
            CORVANE_TRY_VOID(update_established_expectation(db, run_id, port, *expectation, peers, now, policy));
    }
    return {};
}

}  // namespace corvane::persistence::sqlite::write
