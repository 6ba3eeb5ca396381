#pragma once
// The topology graph: the selected edges with their evidence, and exactly the
// nodes and interfaces they reference.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/persistence/connection.hpp"
#include "libs/records/topology.hpp"

namespace corvane::persistence::sqlite::read {

// The most references listed per edge; the count stays exact.
inline constexpr std::int64_t max_edge_references = 64;

StoreResult<topology::ConfirmationState> parse_confirmation_state(std::string_view stored);

StoreResult<records::TopologyGraph> query_topology_graph(Connection& db, std::optional<std::int64_t> device_id,
                                                         bool include_stale, std::uint32_t limit);
StoreResult<records::TopologyNodeRecord> query_topology_node(Connection& db, std::int64_t node_id);
StoreResult<records::TopologyInterfaceRecord> query_topology_interface(Connection& db, std::int64_t interface_id);

struct EdgeEvidenceReferences {
    std::uint32_t count = 0;
    std::vector<records::TopologyEvidenceReference> references;
};
StoreResult<EdgeEvidenceReferences> query_topology_evidence(Connection& db, std::int64_t edge_id);

}  // namespace corvane::persistence::sqlite::read
