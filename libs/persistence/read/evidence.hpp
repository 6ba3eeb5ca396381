/*
 * Declares reads that take an open connection and return either records or a store error. Lists
 * are cut at a clamped limit, whereas the page queries hand back a cursor that the caller passes
 * in again, with the same filters, to go on. The two row readers are declared as well, for callers
 * that run a statement with the same column order.
 */
#pragma once
// Gateway, LLDP and bridge forwarding evidence queries, and the learned
// expectations of a device (its attachment and its LLDP adjacencies).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/evidence.hpp"
#include "libs/records/expectation.hpp"

namespace corvane::persistence::sqlite::read {

// `include_stale` adds inactive gateways, which sort after the active ones.
StoreResult<std::vector<records::GatewayEvidence>> query_gateway_evidence(Connection& db, bool include_stale,
                                                                          std::uint32_t limit);

// An unknown text is an error, not an empty result.
StoreResult<topology::LldpIdentifierSubtype> parse_lldp_subtype(std::string_view stored);
StoreResult<std::vector<topology::LldpManagementAddress>> query_lldp_management_addresses(Connection& db,
                                                                                          std::int64_t evidence_id);
// One row of the LLDP statements, with its management addresses.
StoreResult<records::LldpNeighborRecord> read_lldp_neighbor(Connection& db, Columns& row);
// `device_id` matches either end of a link and must be positive when given.
StoreResult<std::vector<records::LldpNeighborRecord>> query_lldp_neighbors(Connection& db,
                                                                           std::optional<std::int64_t> device_id,
                                                                           bool include_stale, std::uint32_t limit);
// Pass no cursor for the first page; a result without next_cursor is the last one.
StoreResult<records::LldpNeighborPage> query_lldp_neighbor_page(
    Connection& db, std::optional<std::int64_t> device_id, bool include_stale,
    const std::optional<records::EvidencePageCursor>& cursor, std::uint32_t page_size);

// Expects the row at the first column of the bridge select and reads through to its last.
StoreResult<records::BridgeForwardingRecord> read_bridge_forwarding(Columns& row);
StoreResult<std::vector<records::BridgeForwardingRecord>> query_bridge_forwarding(Connection& db,
                                                                                  std::optional<std::int64_t> device_id,
                                                                                  bool include_stale,
                                                                                  std::uint32_t limit);
StoreResult<records::BridgeForwardingPage> query_bridge_forwarding_page(
    Connection& db, std::optional<std::int64_t> device_id, bool include_stale,
    const std::optional<records::EvidencePageCursor>& cursor, std::uint32_t page_size);

// The record also carries the id of the active move event, when there is one.
StoreResult<std::optional<records::TopologyAttachmentExpectation>> query_attachment_expectation(Connection& db,
                                                                                                std::int64_t device_id);
// Ordered by local interface index; `device_id` is the advertising side only.
StoreResult<std::vector<records::TopologyLldpAdjacencyExpectation>> query_lldp_adjacency_expectations(
    Connection& db, std::int64_t device_id);

}  // namespace corvane::persistence::sqlite::read
