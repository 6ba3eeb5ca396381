// The rebuild: wipe the projection tables, then run each evidence source's
// rule over the inventory and write the graph once.

#include <array>

#include "libs/persistence/topology.hpp"
#include "libs/persistence/topology/rules.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite {

namespace {

// Children before parents, so the foreign keys never see an orphan.
constexpr std::array<NamedSql, 4> projection_tables{{
    {"topology_edge_evidence", "DELETE FROM topology_edge_evidence"},
    {"topology_edges", "DELETE FROM topology_edges"},
    {"topology_interfaces", "DELETE FROM topology_interfaces"},
    {"topology_nodes", "DELETE FROM topology_nodes"},
}};

StoreResult<bool> table_exists(Connection& db, std::string_view name) {
    CORVANE_TRY(auto found, query_optional(
                                db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                [](Columns& row) { return row.i64("table"); }, name));
    return found.has_value();
}

}  // namespace

StoreResult<void> rebuild_topology_projection(Connection& db, std::uint64_t now_ms) {
    // The time is not written (every window comes from the evidence); checked
    // so that a time SQLite cannot hold fails the same way whatever the
    // evidence holds.
    CORVANE_TRY_VOID(to_i64(now_ms));
    bool projection = false;
    for (const auto& table : projection_tables) {
        CORVANE_TRY(bool exists, table_exists(db, table.name));
        if (!exists) continue;
        projection = true;
        CORVANE_TRY_VOID(execute(db, table.sql));
    }
    if (!projection) return {};

    CORVANE_TRY(projection::Inventory inventory, projection::Inventory::load(db));
    projection::Graph graph;
    projection::Rules rules{inventory, graph};
    CORVANE_TRY_VOID(projection::project_default_routes(db, rules));
    CORVANE_TRY(projection::LinkSet links, projection::project_lldp(db, rules));
    CORVANE_TRY_VOID(projection::project_forwarding(db, rules, links));
    CORVANE_TRY_VOID(projection::project_ip_neighbors(db, rules));
    CORVANE_TRY_VOID(projection::project_ip_routes(db, rules));
    return graph.write(db);
}

}  // namespace corvane::persistence::sqlite
