/*
 * Reads topology rows from SQLite into records and assembles them into a graph.
 * query_topology_graph opens one read snapshot, walks the selected edges, attaches evidence to
 * each, and collects the node and interface ids the edges name; only then does it load those nodes
 * and interfaces. The row readers turn stored words into enums and check ranges, and a value they
 * cannot accept fails the whole query instead of dropping the row. The SELECT lists and the row
 * readers depend on each other's column order, so they must change together.
 */
#include "libs/persistence/read/topology.hpp"

#include <fmt/format.h>

#include <set>

#include "libs/persistence/read/common.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

// Builds one arm of the evidence query from string literals joined at compile time. Each arm
// yields the same seven columns in the order reference_from_row takes them: source, id, active,
// confidence, first and last observation, summary. The inner join keeps only those link rows whose
// id column points at a row of that arm's table.
#define CORVANE_REFERENCE(source, table, alias, column, summary)                                                     \
    "SELECT '" source "', " alias ".id, " alias ".active, " alias ".confidence, " alias ".first_observed_ms, " alias \
    ".last_observed_ms, " summary " FROM topology_edge_evidence a JOIN " table " " alias " ON " alias                \
    ".id = a." column " WHERE a.edge_id = ?1"

constexpr std::string_view references_sql =
    CORVANE_REFERENCE("gateway", "gateway_evidence", "g", "gateway_evidence_id",
                      "printf('%s via %s', g.next_hop, g.interface)")
    " UNION ALL " CORVANE_REFERENCE("lldp", "lldp_neighbor_evidence", "l", "lldp_evidence_id",
                                     "printf('%s / %s', l.remote_chassis_value, l.remote_port_value)")
    " UNION ALL " CORVANE_REFERENCE("bridge", "bridge_forwarding_evidence", "b", "bridge_evidence_id",
                                     "printf('%s on bridge port %d', b.endpoint_mac_address, b.bridge_port)")
    " UNION ALL " CORVANE_REFERENCE("qbridge", "vlan_forwarding_evidence", "q", "qbridge_evidence_id",
                                     "printf('%s on VLAN %s, bridge port %d', q.endpoint_mac_address,"
                                     " COALESCE(CAST(q.vlan_id AS TEXT), q.vlan_ids_json), q.bridge_port)")
    " UNION ALL " CORVANE_REFERENCE("ip_neighbor", "ip_neighbor_evidence", "n", "ip_neighbor_evidence_id",
                                     "printf('%s at %s on ifIndex %d', n.network_address, n.physical_address,"
                                     " n.interface_index)")
    " UNION ALL " CORVANE_REFERENCE("ip_route", "ip_route_evidence", "r", "ip_route_evidence_id",
                                     "printf('%s/%d via %s', r.destination, r.prefix_length,"
                                     " CASE WHEN r.next_hop = '' THEN 'on-link' ELSE r.next_hop END)")
    " ORDER BY 3 DESC, 6 DESC, 2 LIMIT ?2";
#undef CORVANE_REFERENCE

// ?1 set to 1 also admits inactive edges. ?2 keeps edges that have the device at either end, and
// NULL turns that filter off. The edge id closes the sort so that edges with equal times keep a
// fixed order under the limit in ?3.
constexpr std::string_view edges_sql =
    "SELECT e.id, e.stable_key, e.kind, e.local_node_id, e.local_interface_id, e.remote_node_id,"
    " e.remote_interface_id, e.vlan_id, e.first_observed_ms, e.last_observed_ms, e.active, e.confidence,"
    " e.confirmation FROM topology_edges e"
    " JOIN topology_nodes local_node ON local_node.id = e.local_node_id"
    " JOIN topology_nodes remote_node ON remote_node.id = e.remote_node_id"
    " WHERE (?1 = 1 OR e.active = 1)"
    " AND (?2 IS NULL OR local_node.device_id = ?2 OR remote_node.device_id = ?2)"
    " ORDER BY e.active DESC, e.last_observed_ms DESC, e.id LIMIT ?3";

// Columns are taken one after another, and the strings are only labels for errors, so these calls
// must stay in the order of the SELECT list in CORVANE_REFERENCE.
StoreResult<records::TopologyEvidenceReference> reference_from_row(Columns& row) {
    records::TopologyEvidenceReference r;
    CORVANE_TRY(auto source_text, row.text("evidence source"));
    auto source = records::parse_evidence_source_stored(source_text);
    // A word the parser does not know ends the read with an error; skipping the row would make the
    // evidence look merely absent.
    if (!source) return std::unexpected(store_error("invalid topology evidence source in SQLite"));
    r.source = *source;
    CORVANE_TRY(r.evidence_id, row.i64("evidence id"));
    CORVANE_TRY(r.active, row.boolean("evidence active"));
    CORVANE_TRY(auto confidence_text, row.text("evidence confidence"));
    auto confidence = topology::parse_evidence_confidence(confidence_text);
    if (!confidence) return std::unexpected(store_error("invalid topology evidence confidence in SQLite"));
    r.confidence = *confidence;
    CORVANE_TRY(r.first_observed_ms, row.u64("topology evidence first observation"));
    CORVANE_TRY(r.last_observed_ms, row.u64("topology evidence last observation"));
    CORVANE_TRY(r.summary, row.optional_text("evidence summary"));
    return r;
}

// Reads by column number, so the numbers must match the SELECT list of edges_sql. When a row has
// several bad values, the order of the reads decides which error the caller gets.
StoreResult<records::TopologyEdgeRecord> edge_from_row(const Statement& row) {
    records::TopologyEdgeRecord e;
    CORVANE_TRY(e.id, row.column_i64(0, "id"));
    CORVANE_TRY(e.stable_key, row.column_text(1, "stable_key"));
    CORVANE_TRY(e.local_node_id, row.column_i64(3, "local_node_id"));
    CORVANE_TRY(e.local_interface_id, row.column_optional_i64(4, "local_interface_id"));
    CORVANE_TRY(e.remote_node_id, row.column_i64(5, "remote_node_id"));
    CORVANE_TRY(e.remote_interface_id, row.column_optional_i64(6, "remote_interface_id"));
    CORVANE_TRY(e.active, row.column_bool(10, "active"));
    // The value checks in their order: kind, VLAN, times, confidence, review.
    CORVANE_TRY(auto kind_text, row.column_text(2, "kind"));
    auto kind = records::parse_topology_edge_kind(kind_text);
    if (!kind) return std::unexpected(store_error("invalid topology edge kind in SQLite"));
    e.kind = *kind;
    CORVANE_TRY(auto vlan, row.column_optional_i64(7, "vlan_id"));
    // SQLite hands over a 64-bit integer while the record holds 16 bits; a value such as 70000 is
    // reported as an error, not cut down to fit. An edge without a VLAN keeps the field empty.
    CORVANE_TRY(e.vlan_id, fit_optional<std::uint16_t>(vlan, "invalid topology VLAN in SQLite"));
    CORVANE_TRY(e.first_observed_ms, row.column_u64(8, "topology edge first observation"));
    CORVANE_TRY(e.last_observed_ms, row.column_u64(9, "topology edge last observation"));
    CORVANE_TRY(auto confidence_text, row.column_text(11, "confidence"));
    auto confidence = topology::parse_evidence_confidence(confidence_text);
    if (!confidence) return std::unexpected(store_error("invalid topology edge confidence in SQLite"));
    e.confidence = *confidence;
    CORVANE_TRY(auto confirmation, row.column_text(12, "confirmation"));
    CORVANE_TRY(e.confirmation, parse_confirmation_state(confirmation));
    return e;
}

}  // namespace

// Turns the parser's empty result into a store error, so callers can pass it on like any other
// failed read.
StoreResult<topology::ConfirmationState> parse_confirmation_state(std::string_view stored) {
    auto state = topology::parse_confirmation_state(stored);
    if (!state) return std::unexpected(store_error("invalid topology confirmation state in SQLite"));
    return *state;
}

// Counts the edge's evidence links and separately lists at most max_edge_references of them. With
// 100 links, count is 100 and references holds up to 64. The two statements are sure to see the
// same data only inside a caller's snapshot, such as the one query_topology_graph holds.
StoreResult<EdgeEvidenceReferences> query_topology_evidence(Connection& db, std::int64_t edge_id) {
    EdgeEvidenceReferences out;
    CORVANE_TRY(auto count, query_optional(
                                db, "SELECT COUNT(*) FROM topology_edge_evidence WHERE edge_id = ?1",
                                [](Columns& row) { return row.i64("evidence count"); }, edge_id));
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so an edge without
    // evidence gives 0 and does not come here.
    if (!count) return std::unexpected(database_error("Query returned no rows"));
    // The 64-bit count is converted to the record's 32-bit type, and a refusal is translated into
    // this layer's error type.
    CORVANE_TRY_MAP(out.count, records::evidence_count_from_database(*count), from_records);
    // edge_id binds to ?1 in every arm, and the cap of 64 binds to ?2 for the combined list.
    CORVANE_TRY(out.references, read_rows(db, references_sql, reference_from_row, edge_id, max_edge_references));
    return out;
}

// Loads one node by id. An id without a row is an error rather than an empty result, because the
// graph asks only for ids that its edges have just named.
StoreResult<records::TopologyNodeRecord> query_topology_node(Connection& db, std::int64_t node_id) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT stable_key, kind, device_id, identity_subtype, identity_value, display_hint,"
                           " first_observed_ms, last_observed_ms, active FROM topology_nodes WHERE id = ?1"));
    CORVANE_TRY_VOID(statement->bind_all(node_id));
    // Read out of column order: the value checks run in their own order.
    CORVANE_TRY(auto node, query_optional(*statement, [&](Columns& row) -> StoreResult<records::TopologyNodeRecord> {
                    // Columns hands values out in sequence; going to the statement beneath it
                    // allows reading by number in any order.
                    const Statement* s = &row.statement();
                    records::TopologyNodeRecord n;
                    // The id is not in the SELECT list; it is taken from the argument the row was
                    // looked up by.
                    n.id = node_id;
                    CORVANE_TRY(n.stable_key, s->column_text(0, "stable_key"));
                    CORVANE_TRY(n.device_id, s->column_optional_i64(2, "device_id"));
                    CORVANE_TRY(n.identity_subtype, s->column_optional_text(3, "identity_subtype"));
                    CORVANE_TRY(n.identity_value, s->column_optional_text(4, "identity_value"));
                    CORVANE_TRY(n.display_hint, s->column_optional_text(5, "display_hint"));
                    CORVANE_TRY(n.active, s->column_bool(8, "active"));
                    CORVANE_TRY(auto kind_text, s->column_text(1, "kind"));
                    auto kind = records::parse_topology_node_kind(kind_text);
                    if (!kind) return std::unexpected(store_error("invalid topology node kind in SQLite"));
                    n.kind = *kind;
                    CORVANE_TRY(n.first_observed_ms, s->column_u64(6, "topology node first observation"));
                    CORVANE_TRY(n.last_observed_ms, s->column_u64(7, "topology node last observation"));
                    return n;
                }));
    if (!node) return std::unexpected(database_error("Query returned no rows"));
    // The value sits inside an optional, so it is not moved out on its own when returned; the
    // explicit move spares a copy of the strings.
    return std::move(*node);
}

// Works like query_topology_node: one row by id, read by column number, and a missing row is an
// error.
StoreResult<records::TopologyInterfaceRecord> query_topology_interface(Connection& db, std::int64_t interface_id) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT node_id, stable_key, kind, interface_index, port_subtype, port_value, name,"
                           " description, first_observed_ms, last_observed_ms, active FROM topology_interfaces"
                           " WHERE id = ?1"));
    CORVANE_TRY_VOID(statement->bind_all(interface_id));
    // Read out of column order: the value checks run in their own order.
    CORVANE_TRY(auto found,
                query_optional(*statement, [&](Columns& row) -> StoreResult<records::TopologyInterfaceRecord> {
                    const Statement* s = &row.statement();
                    records::TopologyInterfaceRecord i;
                    i.id = interface_id;
                    CORVANE_TRY(i.node_id, s->column_i64(0, "node_id"));
                    CORVANE_TRY(i.stable_key, s->column_text(1, "stable_key"));
                    CORVANE_TRY(i.port_subtype, s->column_optional_text(4, "port_subtype"));
                    CORVANE_TRY(i.port_value, s->column_optional_text(5, "port_value"));
                    CORVANE_TRY(i.name, s->column_optional_text(6, "name"));
                    CORVANE_TRY(i.description, s->column_optional_text(7, "description"));
                    CORVANE_TRY(i.active, s->column_bool(10, "active"));
                    CORVANE_TRY(auto kind_text, s->column_text(2, "kind"));
                    auto kind = records::parse_topology_interface_kind(kind_text);
                    if (!kind) return std::unexpected(store_error("invalid topology interface kind in SQLite"));
                    i.kind = *kind;
                    // The index may be NULL and then stays empty. A stored value has to fit 32
                    // bits, so -1 or 4294967296 ends in the error instead of wrapping to another
                    // interface's index.
                    CORVANE_TRY(auto index, s->column_optional_i64(3, "interface_index"));
                    CORVANE_TRY(i.interface_index,
                                fit_optional<std::uint32_t>(index, "invalid topology interface index in SQLite"));
                    CORVANE_TRY(i.first_observed_ms, s->column_u64(8, "topology interface first observation"));
                    CORVANE_TRY(i.last_observed_ms, s->column_u64(9, "topology interface last observation"));
                    return i;
                }));
    if (!found) return std::unexpected(database_error("Query returned no rows"));
    return std::move(*found);
}

// Builds the graph in two passes: edges with their evidence first, then each node and interface
// those edges named. The limit applies to edges only; the number of nodes and interfaces follows
// from the edges chosen. Any failure on the way returns the error and no partial graph.
StoreResult<records::TopologyGraph> query_topology_graph(Connection& db, std::optional<std::int64_t> device_id,
                                                         bool include_stale, std::uint32_t limit) {
    // Checked before the snapshot begins, so a zero or negative id is reported as a bad request
    // without touching the database.
    if (device_id && *device_id < 1) return std::unexpected(store_error("topology device filter must be positive"));
    // Edges, evidence, nodes and interfaces from one view: the writer may
    // commit a rebuilt projection between any two statements.
    CORVANE_TRY(auto snapshot, ReadSnapshot::begin(db));
    records::TopologyGraph graph;
    // Sets load a node once however many edges share it: edges 1-2 and 1-3 give the ids 1, 2 and
    // 3. Their ascending order also fixes the order of nodes and interfaces in the result.
    std::set<std::int64_t> node_ids;
    std::set<std::int64_t> interface_ids;
    // The three values after the callback bind in order to ?1, ?2 and ?3 of edges_sql. An empty
    // device_id binds as NULL and so selects edges of all devices.
    CORVANE_TRY_VOID(each_row(
        db, edges_sql,
        [&](Columns& row) -> StoreResult<void> {
            CORVANE_TRY(auto edge, edge_from_row(row.statement()));
            node_ids.insert(edge.local_node_id);
            node_ids.insert(edge.remote_node_id);
            // An edge may know its node but not the port, so the interface ids are optional at
            // both ends.
            if (edge.local_interface_id) interface_ids.insert(*edge.local_interface_id);
            if (edge.remote_interface_id) interface_ids.insert(*edge.remote_interface_id);
            // Runs further statements on the same connection while the edge query is still being
            // stepped. They belong to the same snapshot, so the evidence matches the edge just
            // read.
            CORVANE_TRY(auto evidence, query_topology_evidence(db, edge.id));
            edge.evidence_count = evidence.count;
            edge.evidence = std::move(evidence.references);
            // With 100 links and 64 listed this is true, with 10 and 10 it is false. It is also
            // true when a link has no matching evidence row, since the count does not join the
            // evidence tables.
            edge.evidence_truncated = edge.evidence_count > edge.evidence.size();
            graph.edges.push_back(std::move(edge));
            return {};
        },
        include_stale, device_id, clamp_limit(limit, 1000)));
    // Runs after the edge walk has finished, when the id sets are complete.
    for (auto id : node_ids) {
        CORVANE_TRY(auto node, query_topology_node(db, id));
        graph.nodes.push_back(std::move(node));
    }
    for (auto id : interface_ids) {
        CORVANE_TRY(auto interface, query_topology_interface(db, id));
        graph.interfaces.push_back(std::move(interface));
    }
    return graph;
}

}  // namespace corvane::persistence::sqlite::read
