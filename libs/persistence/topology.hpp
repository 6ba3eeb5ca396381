#pragma once
// The topology projection: derived data, wiped and rebuilt whole inside the
// caller's transaction by every change that can alter it.

#include <cstdint>

#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite {

// Wipes the four projection tables (those that exist) and projects the
// stored evidence again. Opens no transaction of its own.
StoreResult<void> rebuild_topology_projection(Connection& db, std::uint64_t now_ms);

}  // namespace corvane::persistence::sqlite
