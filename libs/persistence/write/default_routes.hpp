#pragma once
// The host's own default routes as gateway evidence: the snapshot check, the
// resolution of a next hop to an inventory device, and the replacement of
// the stored evidence with the projection rebuilt in the same transaction.

#include <cstdint>
#include <span>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/evidence.hpp"
#include "libs/topology/evidence.hpp"

namespace corvane::persistence::sqlite::write {

inline constexpr std::size_t max_default_routes = 256;

// The snapshot's routes sorted and without repeats, or the first refusal.
StoreResult<std::vector<topology::DefaultRouteObservation>> validate_default_routes(
    std::span<const topology::DefaultRouteObservation> routes);

// Which device the route's next hop names: by the address rows of its family
// that hold the next hop text, current or former.
StoreResult<records::GatewayOutcome> resolve_gateway(Connection& db, const topology::DefaultRouteObservation& route);

// Checks the snapshot, then in one IMMEDIATE transaction marks every stored
// default route inactive, upserts the snapshot's routes as active evidence
// and rebuilds the topology projection. Nothing is written when the check
// or any step fails.
StoreResult<void> replace_default_routes(Connection& db, std::span<const topology::DefaultRouteObservation> routes,
                                         std::uint64_t observed_ms);

}  // namespace corvane::persistence::sqlite::write
