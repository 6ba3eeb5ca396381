#pragma once
// The topology graph as one control response. A thousand edges with their
// sixty-four references each come to several times what a response may hold,
// and several of the texts behind them have no bound a size could be derived
// from, so the reply is measured as the codec writes it and cut to fit.

#include <cstddef>

#include "libs/control/protocol.hpp"
#include "libs/records/topology.hpp"

namespace corvane::control {

// Cuts `graph` so that its ok response line, newline included, takes at most
// `line_bytes`. First the edges without their references: the longest run of
// leading edges that fits together with the nodes and interfaces it names is
// kept, the rest are left out with whatever only they named (the edges come
// most relevant first, so this drops the least relevant). Then the room left
// goes to references by rank: every kept edge's first reference, then every
// edge's second, and so on; an edge's list ends at its first reference that
// no longer fits, so it stays a prefix of the store's listing order. Each
// edge keeps its `evidence_count`; one whose list was cut here has
// `evidence_truncated` set. A graph that fits is returned as it came; below
// the size of an empty graph's line, the graph comes back empty.
records::TopologyGraph fit_topology_reply(records::TopologyGraph graph, std::size_t line_bytes = max_response_bytes);

}  // namespace corvane::control
