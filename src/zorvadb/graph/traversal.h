// Breadth-first walks over a CsrGraph along outgoing edges: the memories
// reachable within a depth, and the subgraph they span (the context subgraph
// the graph manager hands out).
//
// Edges of every type are followed whatever their weight and validity. The
// walks only read the graph; the caller holds whatever lock guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/types.h"
#include "zorvadb/graph/csr.h"

namespace zorvadb::graph::traversal {

// (memory, depth) in visiting order: the start first at depth 0, then every
// memory once, at the depth it was first reached, up to max_depth. A start
// that is not a live node gives an empty list.
std::vector<std::pair<MemoryId, size_t>> bfs(const CsrGraph& graph, const MemoryId& start,
                                             size_t max_depth);

struct Subgraph {
  std::vector<MemoryId> nodes;    // as bfs lists them
  std::vector<MemoryEdge> edges;  // every outgoing edge between two of them

  bool operator==(const Subgraph&) const = default;
};

// The memories bfs reaches within depth and every outgoing edge between two
// of them (edges leaving the deepest memories, edges back to the start and
// self-loops included), by node order, then outgoing order.
Subgraph extract_subgraph(const CsrGraph& graph, const MemoryId& start, size_t depth);

}  // namespace zorvadb::graph::traversal
