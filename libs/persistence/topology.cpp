#include "libs/persistence/topology.hpp"

#include <array>
#include <string_view>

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
    CORVANE_TRY(Statement * statement, db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    CORVANE_TRY_VOID(statement->bind(1, name));
    CORVANE_TRY(bool row, statement->step());
    statement->reset();
    return row;
}

}  // namespace

StoreResult<void> rebuild_topology_projection(Connection& db, std::uint64_t now_ms) {
    // The time is bound by the projection rules; checked here so that a time
    // SQLite cannot hold fails the same way whatever the evidence holds.
    CORVANE_TRY_VOID(to_i64(now_ms));
    for (const auto& table : projection_tables) {
        CORVANE_TRY(bool exists, table_exists(db, table.name));
        if (!exists) continue;
        CORVANE_TRY(Statement * statement, db.prepare(table.sql));
        CORVANE_TRY_VOID(statement->run());
    }
    // The projection rules and the finalisation of edges, nodes and
    // interfaces come with the evidence writers; over empty tables the
    // finalisation has nothing to aggregate.
    return {};
}

}  // namespace corvane::persistence::sqlite
