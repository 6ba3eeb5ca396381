/*
 * Reads network evidence and learned expectations out of SQLite and checks stored numbers and enum
 * texts on the way, so a value that does not fit its record becomes a store error. LLDP and bridge
 * evidence each have a list statement and a page statement built on one shared column list, which
 * lets a single row reader serve both. The page queries check their arguments, turn the cursor
 * into bound values, fetch one row too many and let cut_page derive the next cursor. Evidence rows
 * are read strictly in column order, while the expectation queries read by column number so that
 * their checks can run in another order.
 */
#include "libs/persistence/read/evidence.hpp"

#include <fmt/format.h>

#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/topology.hpp"
#include "libs/sys/expected.hpp"
#include "libs/topology/bridge.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

// The column order here is the order in which read_lldp_neighbor reads. ?1 = 1 lets inactive rows
// through, and ?2 matches a device at either end of the link. Both OR groups are in parentheses,
// so that the page statement can append a further AND condition.
#define CORVANE_LLDP_SELECT                                                                                   \
    "SELECT id, advertising_device_id, local_port_number, local_port_subtype, local_port_value,"              \
    " local_interface_index, remote_chassis_subtype, remote_chassis_value, remote_port_subtype,"              \
    " remote_port_value, remote_device_id, remote_resolution, remote_system_name, remote_system_description," \
    " remote_port_description, capabilities_supported, capabilities_enabled, source_reference,"               \
    " first_observed_ms, last_observed_ms, active, confidence FROM lldp_neighbor_evidence"                    \
    " WHERE (?1 = 1 OR active = 1) AND (?2 IS NULL OR advertising_device_id = ?2 OR remote_device_id = ?2)"

// Active rows come first, then a stable order by device, port and neighbour, with the id as the
// last tie-break. This order has nothing to do with the page cursor.
constexpr std::string_view lldp_list_sql = CORVANE_LLDP_SELECT
    " ORDER BY active DESC, advertising_device_id, local_port_number, remote_chassis_value,"
    " remote_port_value, id LIMIT ?3";
// The condition and the ORDER BY must describe the same order, or pages would skip or repeat rows.
// After the cursor (1000, 40) come rows observed at 1000 with an id below 40, then those observed
// before 1000. The id is needed because many rows can share one observation time.
constexpr std::string_view lldp_page_sql = CORVANE_LLDP_SELECT
    " AND (?3 IS NULL OR last_observed_ms < ?3 OR (last_observed_ms = ?3 AND id < ?4))"
    " ORDER BY last_observed_ms DESC, id DESC LIMIT ?5";
#undef CORVANE_LLDP_SELECT

// Same parameters as the LLDP select: ?1 for inactive rows, ?2 for either end. The column order
// must match read_bridge_forwarding, down to `confirmation` as the last column.
#define CORVANE_BRIDGE_SELECT                                                                                 \
    "SELECT id, advertising_device_id, endpoint_mac_address, bridge_port, interface_index, remote_device_id," \
    " resolution_status, fdb_status, source_reference, first_observed_ms, last_observed_ms, active,"          \
    " confidence, confirmation FROM bridge_forwarding_evidence"                                               \
    " WHERE (?1 = 1 OR active = 1) AND (?2 IS NULL OR advertising_device_id = ?2 OR remote_device_id = ?2)"

// Active entries first, the latest observed on top; the ascending id only settles ties. The page
// statement below sorts ids downwards instead and does not put active rows first.
constexpr std::string_view bridge_list_sql =
    CORVANE_BRIDGE_SELECT " ORDER BY active DESC, last_observed_ms DESC, id LIMIT ?3";
// Uses the same pair of time and id as the LLDP page statement, so cursor_values and cut_page work
// for both.
constexpr std::string_view bridge_page_sql = CORVANE_BRIDGE_SELECT
    " AND (?3 IS NULL OR last_observed_ms < ?3 OR (last_observed_ms = ?3 AND id < ?4))"
    " ORDER BY last_observed_ms DESC, id DESC LIMIT ?5";
#undef CORVANE_BRIDGE_SELECT

// No filter passes, meaning any device. A filter of 0 or less is an error carrying the caller's
// message, not a query that finds nothing.
StoreResult<void> check_device_filter(std::optional<std::int64_t> device_id, std::string_view message) {
    if (device_id && *device_id < 1) return std::unexpected(store_error(std::string(message)));
    return {};
}

// The cursor's checks, then its two bound values (NULL without one).
struct CursorValues {
    // Both values are set or both are empty. The page statements test only ?3 for NULL, so an id
    // without a time would have no effect.
    std::optional<std::int64_t> last_observed_ms;
    std::optional<std::int64_t> id;
};
StoreResult<CursorValues> cursor_values(const std::optional<records::EvidencePageCursor>& cursor) {
    // The first page: both values are bound as NULL, which makes the `?3 IS NULL` test true and
    // turns the cursor condition off.
    if (!cursor) return CursorValues{};
    CORVANE_TRY_VOID_MAP(cursor->validated(), from_records);
    // The time is converted to a signed 64-bit value for binding; a failed conversion is returned
    // to the caller as an error.
    CORVANE_TRY(auto time, to_i64(cursor->last_observed_ms));
    return CursorValues{time, cursor->id};
}

// Cuts a look-ahead row and returns the cursor after the last kept record.
template <class Record>
std::optional<records::EvidencePageCursor> cut_page(std::vector<Record>& rows, std::uint32_t page_size) {
    // Takes rows fetched with a limit of page_size + 1. For a page size of 2 and rows (1000, id
    // 9), (1000, id 8), (900, id 5), the third is cut and the cursor becomes (1000, 8), so the
    // next page starts at id 5. With two rows or fewer nothing is cut and no cursor is returned.
    // The page size must be at least 1, as the last kept row is read after the cut.
    if (rows.size() <= page_size) return std::nullopt;
    rows.resize(page_size);
    return records::EvidencePageCursor{rows.back().last_observed_ms, rows.back().id};
}

// Reads the next column as the confidence text, so it has to be called when the row has reached
// that column. `with_text` decides whether the unknown text is added to the message: "message:
// text" or the message alone.
StoreResult<topology::EvidenceConfidence> confidence_of(Columns& row, std::string_view message, bool with_text) {
    CORVANE_TRY(auto text, row.text("confidence"));
    auto confidence = topology::parse_evidence_confidence(text);
    if (!confidence)
        return std::unexpected(store_error(with_text ? fmt::format("{}: {}", message, text) : std::string(message)));
    return *confidence;
}

}  // namespace

StoreResult<std::vector<records::GatewayEvidence>> query_gateway_evidence(Connection& db, bool include_stale,
                                                                          std::uint32_t limit) {
    // ?1 = 1 includes inactive gateways. Active ones sort first, then the lowest metric, with
    // interface and id making the order repeatable.
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT id, address_family, interface, next_hop, metric, source, first_observed_ms,"
                           " last_observed_ms, active, device_id, resolution_status, candidate_count, confidence"
                           " FROM gateway_evidence WHERE ?1 = 1 OR active = 1"
                           " ORDER BY active DESC, metric, interface, id LIMIT ?2"));
    CORVANE_TRY_VOID(statement->bind_all(include_stale, clamp_limit(limit, 1000)));
    return read_rows(*statement, [](Columns& row) -> StoreResult<records::GatewayEvidence> {
        records::GatewayEvidence g;
        CORVANE_TRY(g.id, row.i64("id"));
        CORVANE_TRY(auto family, row.i64("address_family"));
        // Integers are read as 64 bits and then narrowed with a range check. A plain cast would
        // turn a stored 300 into 44 in the 8-bit field; here it is an error.
        CORVANE_TRY(g.address_family, fit<std::uint8_t>(family, "invalid gateway address family in SQLite"));
        CORVANE_TRY(g.interface, row.text("interface"));
        CORVANE_TRY(g.next_hop, row.text("next_hop"));
        CORVANE_TRY(auto metric, row.i64("metric"));
        // The same check for 32 bits: a stored -1 must not turn into 4294967295, which would look
        // like a real metric.
        CORVANE_TRY(g.metric, fit<std::uint32_t>(metric, "invalid gateway metric in SQLite"));
        CORVANE_TRY(auto source_text, row.text("source"));
        auto source = topology::parse_default_route_source(source_text);
        // An unknown source text is an error that quotes the text; there is no fallback value.
        if (!source)
            return std::unexpected(store_error(fmt::format("invalid default-route source in SQLite: {}", source_text)));
        g.source = *source;
        CORVANE_TRY(g.first_observed_ms, row.u64("gateway first observation"));
        CORVANE_TRY(g.last_observed_ms, row.u64("gateway last observation"));
        CORVANE_TRY(g.active, row.boolean("active"));
        CORVANE_TRY(g.device_id, row.optional_i64("device_id"));
        CORVANE_TRY(auto resolution, row.text("resolution_status"));
        // This parser reports its failure as a records error, which from_records maps to the
        // store's error type.
        CORVANE_TRY_MAP(g.resolution, records::gateway_resolution_from_database(resolution), from_records);
        CORVANE_TRY(auto candidates, row.i64("candidate_count"));
        CORVANE_TRY(g.candidate_count, fit<std::uint32_t>(candidates, "invalid gateway candidate count in SQLite"));
        CORVANE_TRY(g.confidence, confidence_of(row, "invalid topology confidence in SQLite", true));
        return g;
    });
}

// Shared by the local port, remote chassis and remote port columns of a neighbour row. The message
// quotes the stored text but does not say which of the three columns held it.
StoreResult<topology::LldpIdentifierSubtype> parse_lldp_subtype(std::string_view stored) {
    auto subtype = topology::parse_lldp_identifier_subtype(stored);
    if (!subtype)
        return std::unexpected(store_error(fmt::format("invalid LLDP identifier subtype in SQLite: {}", stored)));
    return *subtype;
}

StoreResult<std::vector<topology::LldpManagementAddress>> query_lldp_management_addresses(Connection& db,
                                                                                          std::int64_t evidence_id) {
    // The ORDER BY gives a neighbour's addresses the same order on each read. A neighbour without
    // addresses gives an empty list, not an error.
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT address_family, canonical_value, network_address, interface_subtype, interface_id,"
                           " entity_oid FROM lldp_neighbor_management_addresses WHERE evidence_id = ?1"
                           " ORDER BY address_family, canonical_value"));
    CORVANE_TRY_VOID(statement->bind_all(evidence_id));
    return read_rows(*statement, [](Columns& row) -> StoreResult<topology::LldpManagementAddress> {
        topology::LldpManagementAddress m;
        CORVANE_TRY(auto family, row.i64("address_family"));
        CORVANE_TRY(m.address_family, fit<std::uint32_t>(family, "invalid LLDP management address family in SQLite"));
        CORVANE_TRY(m.canonical_value, row.text("canonical_value"));
        CORVANE_TRY(m.network_address, row.optional_text("network_address"));
        CORVANE_TRY(auto subtype_text, row.text("interface_subtype"));
        // The stored text must be one of the enum's known texts; anything else fails the row with
        // the text quoted.
        auto subtype = json::enum_from_text<topology::LldpManagementInterfaceSubtype>(subtype_text);
        if (!subtype)
            return std::unexpected(
                store_error(fmt::format("invalid LLDP management interface subtype in SQLite: {}", subtype_text)));
        m.interface_subtype = *subtype;
        CORVANE_TRY(auto interface_id, row.i64("interface_id"));
        // The interface ID is signed in the record, unlike the port and interface indexes
        // elsewhere here, so it is checked against the 32-bit signed range.
        CORVANE_TRY(m.interface_id, fit_i32(interface_id, "invalid LLDP management interface ID in SQLite"));
        CORVANE_TRY(m.entity_oid, row.optional_text("entity_oid"));
        return m;
    });
}

// The reads follow CORVANE_LLDP_SELECT column by column. A column added to or moved in the select
// needs the same change here, since a read takes whatever column comes next.
StoreResult<records::LldpNeighborRecord> read_lldp_neighbor(Connection& db, Columns& row) {
    records::LldpNeighborRecord n;
    CORVANE_TRY(n.id, row.i64("id"));
    CORVANE_TRY(n.advertising_device_id, row.i64("advertising_device_id"));
    CORVANE_TRY(auto port_number, row.i64("local_port_number"));
    CORVANE_TRY(n.local_port_number, fit<std::uint32_t>(port_number, "invalid LLDP local port number in SQLite"));
    CORVANE_TRY(auto local_subtype, row.text("local_port_subtype"));
    CORVANE_TRY(n.local_port_subtype, parse_lldp_subtype(local_subtype));
    CORVANE_TRY(n.local_port_value, row.text("local_port_value"));
    CORVANE_TRY(auto if_index, row.optional_i64("local_interface_index"));
    // A NULL index stays absent; only a present value is checked against the 32-bit range.
    CORVANE_TRY(n.local_interface_index,
                fit_optional<std::uint32_t>(if_index, "invalid LLDP interface index in SQLite"));
    CORVANE_TRY(auto chassis_subtype, row.text("remote_chassis_subtype"));
    CORVANE_TRY(n.remote_chassis_subtype, parse_lldp_subtype(chassis_subtype));
    CORVANE_TRY(n.remote_chassis_value, row.text("remote_chassis_value"));
    CORVANE_TRY(auto port_subtype, row.text("remote_port_subtype"));
    CORVANE_TRY(n.remote_port_subtype, parse_lldp_subtype(port_subtype));
    CORVANE_TRY(n.remote_port_value, row.text("remote_port_value"));
    CORVANE_TRY(n.remote_device_id, row.optional_i64("remote_device_id"));
    CORVANE_TRY(auto resolution_text, row.text("remote_resolution"));
    auto resolution = records::parse_lldp_remote_resolution(resolution_text);
    // The resolution text is kept in its own variable until here because the error message quotes
    // it.
    if (!resolution)
        return std::unexpected(
            store_error(fmt::format("invalid LLDP remote resolution in SQLite: {}", resolution_text)));
    n.remote_resolution = *resolution;
    // Runs a second statement while the outer one still stands on this row: the columns from
    // remote_system_name onwards are read after it. The outer statement must therefore not be
    // stepped or reset by the nested query. It needs n.id, read first.
    CORVANE_TRY(n.management_addresses, query_lldp_management_addresses(db, n.id));
    CORVANE_TRY(n.remote_system_name, row.optional_text("remote_system_name"));
    CORVANE_TRY(n.remote_system_description, row.optional_text("remote_system_description"));
    CORVANE_TRY(n.remote_port_description, row.optional_text("remote_port_description"));
    CORVANE_TRY(n.capabilities_supported, row.optional_text("capabilities_supported"));
    CORVANE_TRY(n.capabilities_enabled, row.optional_text("capabilities_enabled"));
    CORVANE_TRY(n.source_reference, row.text("source_reference"));
    CORVANE_TRY(n.first_observed_ms, row.u64("LLDP first observation"));
    CORVANE_TRY(n.last_observed_ms, row.u64("LLDP last observation"));
    CORVANE_TRY(n.active, row.boolean("active"));
    // The last column of the select. The unknown text is added to the message here, unlike in the
    // bridge reader.
    CORVANE_TRY(n.confidence, confidence_of(row, "invalid LLDP confidence in SQLite", true));
    return n;
}

StoreResult<std::vector<records::LldpNeighborRecord>> query_lldp_neighbors(Connection& db,
                                                                           std::optional<std::int64_t> device_id,
                                                                           bool include_stale, std::uint32_t limit) {
    CORVANE_TRY_VOID(check_device_filter(device_id, "LLDP device filter must be positive"));
    // The lambda carries the connection along, since read_lldp_neighbor needs it for the nested
    // address query. The arguments after it are bound in order as ?1, ?2 and ?3.
    return read_rows(
        db, lldp_list_sql, [&db](Columns& row) { return read_lldp_neighbor(db, row); }, include_stale, device_id,
        clamp_limit(limit, 1000));
}

StoreResult<records::LldpNeighborPage> query_lldp_neighbor_page(
    Connection& db, std::optional<std::int64_t> device_id, bool include_stale,
    const std::optional<records::EvidencePageCursor>& cursor, std::uint32_t page_size) {
    // Filter, page size and cursor are checked in this order before the query runs, so a call with
    // several bad arguments reports the first of them.
    CORVANE_TRY_VOID(check_device_filter(device_id, "LLDP device filter must be positive"));
    CORVANE_TRY_VOID(check_page_size(page_size));
    CORVANE_TRY(auto after, cursor_values(cursor));
    records::LldpNeighborPage page;
    // The limit is one more than the page size; the extra row only tells whether a further page
    // exists, though its addresses are read too. The cast stands before the + 1, so the sum is
    // made in 64 bits and the largest 32-bit page size would not wrap to 0.
    CORVANE_TRY(page.neighbors,
                read_rows(
                    db, lldp_page_sql, [&db](Columns& row) { return read_lldp_neighbor(db, row); }, include_stale,
                    device_id, after.last_observed_ms, after.id, static_cast<std::int64_t>(page_size) + 1));
    // Must run after the rows are stored in the page, because it shortens that vector in place.
    page.next_cursor = cut_page(page.neighbors, page_size);
    return page;
}

// Reads in the order of CORVANE_BRIDGE_SELECT and needs no connection, as a bridge entry takes
// nothing from a second table. It can therefore be passed to read_rows directly.
StoreResult<records::BridgeForwardingRecord> read_bridge_forwarding(Columns& row) {
    records::BridgeForwardingRecord b;
    CORVANE_TRY(b.id, row.i64("id"));
    CORVANE_TRY(b.advertising_device_id, row.i64("advertising_device_id"));
    CORVANE_TRY(b.endpoint_mac_address, row.text("endpoint_mac_address"));
    CORVANE_TRY(auto port, row.i64("bridge_port"));
    CORVANE_TRY(b.bridge_port, fit<std::uint32_t>(port, "invalid bridge port in SQLite"));
    CORVANE_TRY(auto if_index, row.optional_i64("interface_index"));
    // NULL means that no interface index is stored and stays absent; it is not turned into 0.
    CORVANE_TRY(b.interface_index, fit_optional<std::uint32_t>(if_index, "invalid bridge interface index in SQLite"));
    CORVANE_TRY(b.remote_device_id, row.optional_i64("remote_device_id"));
    CORVANE_TRY(auto resolution_text, row.text("resolution_status"));
    auto resolution = records::parse_bridge_remote_resolution(resolution_text);
    // The bridge messages for resolution, FDB status and confidence leave out the stored text.
    if (!resolution) return std::unexpected(store_error("invalid bridge resolution in SQLite"));
    b.remote_resolution = *resolution;
    CORVANE_TRY(auto fdb_text, row.text("fdb_status"));
    auto fdb = topology::parse_bridge_fdb_status(fdb_text);
    if (!fdb) return std::unexpected(store_error("invalid bridge FDB status in SQLite"));
    b.fdb_status = *fdb;
    CORVANE_TRY(b.source_reference, row.text("source_reference"));
    CORVANE_TRY(b.first_observed_ms, row.u64("bridge first observation"));
    CORVANE_TRY(b.last_observed_ms, row.u64("bridge last observation"));
    CORVANE_TRY(b.active, row.boolean("active"));
    CORVANE_TRY(b.confidence, confidence_of(row, "invalid bridge confidence in SQLite", false));
    CORVANE_TRY(auto confirmation, row.text("confirmation"));
    // Comes after the confidence because `confirmation` is the last selected column. Its parser
    // returns a store result of its own, so no message is built here.
    CORVANE_TRY(b.confirmation, parse_confirmation_state(confirmation));
    return b;
}

StoreResult<std::vector<records::BridgeForwardingRecord>> query_bridge_forwarding(Connection& db,
                                                                                  std::optional<std::int64_t> device_id,
                                                                                  bool include_stale,
                                                                                  std::uint32_t limit) {
    CORVANE_TRY_VOID(check_device_filter(device_id, "bridge forwarding device filter must be positive"));
    // The limit is clamped with 100 here, where the gateway and LLDP lists use 1000. A caller who
    // needs more entries has to use the page query.
    return read_rows(db, bridge_list_sql, read_bridge_forwarding, include_stale, device_id, clamp_limit(limit, 100));
}

// Works like the LLDP page query: a page size of 100 binds a limit of 101, and cut_page drops the
// extra entry and builds the cursor from the last one kept.
StoreResult<records::BridgeForwardingPage> query_bridge_forwarding_page(
    Connection& db, std::optional<std::int64_t> device_id, bool include_stale,
    const std::optional<records::EvidencePageCursor>& cursor, std::uint32_t page_size) {
    CORVANE_TRY_VOID(check_device_filter(device_id, "bridge forwarding device filter must be positive"));
    CORVANE_TRY_VOID(check_page_size(page_size));
    CORVANE_TRY(auto after, cursor_values(cursor));
    records::BridgeForwardingPage page;
    CORVANE_TRY(page.entries, read_rows(db, bridge_page_sql, read_bridge_forwarding, include_stale, device_id,
                                        after.last_observed_ms, after.id, static_cast<std::int64_t>(page_size) + 1));
    page.next_cursor = cut_page(page.entries, page_size);
    return page;
}

StoreResult<std::optional<records::TopologyAttachmentExpectation>> query_attachment_expectation(
    Connection& db, std::int64_t device_id) {
    // The LEFT JOIN keeps an expectation that has no row in the conditions table; its
    // active_event_id is then NULL. An inner join would hide such expectations.
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT expectation.advertising_device_id, expectation.interface_index,"
                           " expectation.vlan_id, expectation.source_kind, expectation.first_candidate_at_ms,"
                           " expectation.last_candidate_at_ms, expectation.consecutive_observations,"
                           " expectation.established_at_ms, condition.active_event_id"
                           " FROM topology_attachment_expectations expectation"
                           " LEFT JOIN topology_attachment_move_conditions condition"
                           " ON condition.device_id = expectation.device_id WHERE expectation.device_id = ?1"));
    CORVANE_TRY_VOID(statement->bind_all(device_id));
    // Read out of column order: the value checks run in their own order.
    return query_optional(*statement, [](Columns& row) -> StoreResult<records::TopologyAttachmentExpectation> {
        // Reads go by column number on the statement itself, so the numbers 0 to 8 must be
        // adjusted when the select list above changes.
        const Statement* s = &row.statement();
        records::TopologyAttachmentExpectation e;
        // Columns without a range check come first: 0, 3 and 8. The checked ones follow as 1, 2,
        // 4, 5, 6 and 7, so a row with a bad interface index and a bad VLAN ID reports the index.
        CORVANE_TRY(e.advertising_device_id, s->column_i64(0, "advertising_device_id"));
        CORVANE_TRY(e.source_kind, s->column_text(3, "source_kind"));
        CORVANE_TRY(e.active_move_event_id, s->column_optional_i64(8, "active_event_id"));
        CORVANE_TRY(auto if_index, s->column_i64(1, "interface_index"));
        CORVANE_TRY(e.interface_index, fit<std::uint32_t>(if_index, "invalid expected attachment interface index"));
        CORVANE_TRY(auto vlan, s->column_optional_i64(2, "vlan_id"));
        // A NULL VLAN stays absent. A stored 70000 is an error; cut to 16 bits it would read as
        // 4464.
        CORVANE_TRY(e.vlan_id, fit_optional<std::uint16_t>(vlan, "invalid expected attachment VLAN ID"));
        CORVANE_TRY(e.first_candidate_at_ms, s->column_u64(4, "expected attachment first candidate"));
        CORVANE_TRY(e.last_candidate_at_ms, s->column_u64(5, "expected attachment last candidate"));
        CORVANE_TRY(auto count, s->column_i64(6, "consecutive_observations"));
        CORVANE_TRY(e.consecutive_observations,
                    fit<std::uint32_t>(count, "invalid expected attachment observation count"));
        // Optional, unlike the two candidate times: an expectation may have been seen without
        // having been established yet.
        CORVANE_TRY(e.established_at_ms, s->column_optional_u64(7, "expected attachment establishment"));
        return e;
    });
}

StoreResult<std::vector<records::TopologyLldpAdjacencyExpectation>> query_lldp_adjacency_expectations(
    Connection& db, std::int64_t device_id) {
    // The join needs both the device and the interface index to match, so a condition is attached
    // only to the expectation of its own port. An expectation without a condition still appears,
    // with both condition columns NULL.
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT expectation.local_interface_index, expectation.expected_remote_device_id,"
                           " expectation.local_port_subtype, expectation.local_port_value,"
                           " expectation.remote_chassis_subtype, expectation.remote_chassis_value,"
                           " expectation.remote_port_subtype, expectation.remote_port_value,"
                           " expectation.first_candidate_at_ms, expectation.last_candidate_at_ms,"
                           " expectation.consecutive_observations, expectation.established_at_ms,"
                           " condition.candidate_kind, condition.active_event_id"
                           " FROM topology_lldp_adjacency_expectations expectation"
                           " LEFT JOIN topology_lldp_adjacency_conditions condition"
                           " USING (advertising_device_id, local_interface_index)"
                           " WHERE expectation.advertising_device_id = ?1"
                           " ORDER BY expectation.local_interface_index"));
    CORVANE_TRY_VOID(statement->bind_all(device_id));
    // Read out of column order: the value checks run in their own order.
    return read_rows(*statement, [](Columns& columns) -> StoreResult<records::TopologyLldpAdjacencyExpectation> {
        const Statement& row = columns.statement();
        records::TopologyLldpAdjacencyExpectation e;
        // The subtypes stay plain text in this record; they do not go through parse_lldp_subtype,
        // so an unknown one is no error here.
        CORVANE_TRY(e.expected_remote_device_id, row.column_i64(1, "expected_remote_device_id"));
        CORVANE_TRY(e.local_port_subtype, row.column_text(2, "local_port_subtype"));
        CORVANE_TRY(e.local_port_value, row.column_text(3, "local_port_value"));
        CORVANE_TRY(e.remote_chassis_subtype, row.column_text(4, "remote_chassis_subtype"));
        CORVANE_TRY(e.remote_chassis_value, row.column_text(5, "remote_chassis_value"));
        CORVANE_TRY(e.remote_port_subtype, row.column_text(6, "remote_port_subtype"));
        CORVANE_TRY(e.remote_port_value, row.column_text(7, "remote_port_value"));
        // Columns 12 and 13 come from the joined conditions table and are absent together when it
        // has no matching row.
        CORVANE_TRY(e.active_condition_kind, row.column_optional_text(12, "candidate_kind"));
        CORVANE_TRY(e.active_event_id, row.column_optional_i64(13, "active_event_id"));
        // Column 0 is read this late because it starts the range-checked group. With a bad index
        // and a bad observation count, the index is the one reported.
        CORVANE_TRY(auto if_index, row.column_i64(0, "local_interface_index"));
        CORVANE_TRY(e.local_interface_index, fit<std::uint32_t>(if_index, "invalid expected LLDP interface index"));
        CORVANE_TRY(e.first_candidate_at_ms, row.column_u64(8, "expected LLDP first candidate"));
        CORVANE_TRY(e.last_candidate_at_ms, row.column_u64(9, "expected LLDP last candidate"));
        CORVANE_TRY(auto count, row.column_i64(10, "consecutive_observations"));
        CORVANE_TRY(e.consecutive_observations, fit<std::uint32_t>(count, "invalid expected LLDP observation count"));
        CORVANE_TRY(e.established_at_ms, row.column_optional_u64(11, "expected LLDP establishment"));
        return e;
    });
}

}  // namespace corvane::persistence::sqlite::read
