/*
 * Turns a snapshot of the host's default routes into rows of gateway_evidence. The snapshot is
 * first checked, sorted and stripped of repeats; then one transaction deactivates the stored
 * routes, resolves each next hop against the inventory, upserts the route as active and rebuilds
 * the topology projection. Routes that have gone stay in the table as inactive rows, so their
 * observation times are kept.
 */
#include "libs/persistence/write/default_routes.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "libs/persistence/topology.hpp"
#include "libs/persistence/read/common.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/whitespace.hpp"
#include "libs/topology/address.hpp"

namespace corvane::persistence::sqlite::write {

namespace {

// Parameter ?6 fills both times on insert, but a conflict leaves first_observed_ms alone, and MAX
// keeps last_observed_ms from moving back when an older snapshot arrives. The metric is part of
// the key: a route going from metric 100 to 200 gets a second row, and the first stays inactive.
constexpr std::string_view gateway_upsert = R"sql(INSERT INTO gateway_evidence (
  address_family, interface, next_hop, metric, source, first_observed_ms, last_observed_ms, active, device_id,
  resolution_status, candidate_count, confidence)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1, ?7, ?8, ?9, ?10)
ON CONFLICT (address_family, interface, next_hop, metric, source) DO UPDATE SET
  last_observed_ms = MAX(gateway_evidence.last_observed_ms, excluded.last_observed_ms),
  active = 1,
  device_id = excluded.device_id,
  resolution_status = excluded.resolution_status,
  candidate_count = excluded.candidate_count,
  confidence = excluded.confidence)sql";

}  // namespace

StoreResult<std::vector<topology::DefaultRouteObservation>> validate_default_routes(
    std::span<const topology::DefaultRouteObservation> routes) {
    if (routes.size() > max_default_routes)
        return std::unexpected(
            store_error(fmt::format("default-route snapshot exceeds the {}-route limit", max_default_routes)));
    // The set does both the sorting and the removal of repeats, by the observation's own ordering.
    // The size limit above counts the routes before repeats are removed.
    std::set<topology::DefaultRouteObservation> checked;
    for (const auto& route : routes) {
        if (route.interface.empty() || route.interface.size() > 255 || text::contains_control(route.interface))
            return std::unexpected(store_error("invalid default-route interface"));
        const bool v4 = topology::address::parse_ipv4(route.next_hop).has_value();
        if (!v4 && !topology::address::parse_ipv6(route.next_hop))
            return std::unexpected(store_error("invalid default-route next hop"));
        if (route.address_family != (v4 ? 4 : 6))
            return std::unexpected(store_error("default-route address family does not match next hop"));
        const auto source =
            v4 ? topology::DefaultRouteSource::linux_proc_ipv4 : topology::DefaultRouteSource::linux_proc_ipv6;
        if (route.source != source)
            return std::unexpected(store_error("default-route source does not match address family"));
        checked.insert(route);
    }
    return std::vector<topology::DefaultRouteObservation>(checked.begin(), checked.end());
}

StoreResult<records::GatewayOutcome> resolve_gateway(Connection& db, const topology::DefaultRouteObservation& route) {
    CORVANE_TRY_MAP(const bool unspecified, records::next_hop_is_unspecified(route.next_hop), read::from_records);
    std::vector<records::GatewayHolder> holders;
    // An unspecified next hop names no host, so the addresses are not searched and the resolution
    // below sees an empty holder list.
    if (!unspecified) {
        // IS, not =: a device without a current address gives 0, not NULL.
        CORVANE_TRY(holders, read_rows(
                                 db,
                                 "SELECT a.device_id, MAX(a.id IS s.current_address_id) FROM addresses a JOIN "
                                 "device_state s ON s.device_id = a.device_id WHERE a.address = ?1 AND "
                                 "a.address_family = ?2 GROUP BY a.device_id ORDER BY a.device_id",
                                 [](Columns& row) -> StoreResult<records::GatewayHolder> {
                                     CORVANE_TRY(std::int64_t device, row.i64("gateway device id"));
                                     CORVANE_TRY(bool current, row.boolean("gateway current address flag"));
                                     return records::GatewayHolder{device, current};
                                 },
                                 route.next_hop, route.address_family));
        if (holders.size() > 4294967295u) return std::unexpected(store_error("too many gateway device candidates"));
    }
    CORVANE_TRY_MAP(auto outcome, records::resolve_gateway(route.next_hop, holders), read::from_records);
    return outcome;
}

StoreResult<void> replace_default_routes(Connection& db, std::span<const topology::DefaultRouteObservation> routes,
                                         std::uint64_t observed_ms) {
    // Checked before the transaction begins, so a refused snapshot never takes the write lock.
    CORVANE_TRY(auto checked, validate_default_routes(routes));
    CORVANE_TRY(std::int64_t at_ms, to_i64(observed_ms));
    CORVANE_TRY(auto transaction, Transaction::begin(db, TransactionMode::immediate));
    // Has to run before the upserts, which set their own rows active again; afterwards it would
    // switch those off too. An empty snapshot therefore leaves no active route.
    CORVANE_TRY(Statement * clear, db.prepare("UPDATE gateway_evidence SET active = 0 WHERE active = 1"));
    CORVANE_TRY_VOID(clear->run());
    for (const auto& route : checked) {
        CORVANE_TRY(records::GatewayOutcome outcome, resolve_gateway(db, route));
        CORVANE_TRY_VOID(execute(db, gateway_upsert, route.address_family, route.interface, route.next_hop,
                                 route.metric, topology::to_text(route.source), at_ms, outcome.device_id,
                                 json::enum_text(outcome.resolution), outcome.candidate_count,
                                 topology::to_text(outcome.confidence)));
    }
    // Rebuilt before the commit, so that evidence and projection change together or not at all.
    CORVANE_TRY_VOID(rebuild_topology_projection(db, observed_ms));
    return transaction.commit();
}

}  // namespace corvane::persistence::sqlite::write
