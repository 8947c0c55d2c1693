/*
 * Walks a CsrGraph breadth-first from one memory; extract_subgraph takes its nodes from bfs and
 * then scans their outgoing edges again, since bfs records no edges.
 */
#include "zorvadb/graph/traversal.h"

#include <deque>
#include <unordered_set>

namespace zorvadb::graph::traversal {

std::vector<std::pair<MemoryId, size_t>> bfs(const CsrGraph& graph, const MemoryId& start,
                                             size_t max_depth) {
  std::vector<std::pair<MemoryId, size_t>> out;
  if (!graph.get_idx(start)) return out;
  std::unordered_set<MemoryId> visited{start};
  std::deque<std::pair<MemoryId, size_t>> queue{{start, 0}};
  while (!queue.empty()) {
    auto [id, d] = queue.front();
    queue.pop_front();
    out.emplace_back(id, d);
    if (d >= max_depth) continue;
    for (const auto& [target, edge] : graph.outgoing(id)) {
      // Marked when queued, not when popped, so a memory with two parents is queued once: for
      // 1->2, 1->3, 2->4, 3->4, memory 4 enters at depth 2 through 2 and the insert from 3 fails.
      if (visited.insert(target).second) queue.emplace_back(target, d + 1);
    }
  }
  return out;
}

Subgraph extract_subgraph(const CsrGraph& graph, const MemoryId& start, size_t depth) {
  Subgraph sub;
  for (const auto& [id, d] : bfs(graph, start, depth)) sub.nodes.push_back(id);
  const std::unordered_set<MemoryId> reached(sub.nodes.begin(), sub.nodes.end());
  for (const MemoryId& id : sub.nodes) {
    for (const auto& [target, edge] : graph.outgoing(id)) {
      if (reached.contains(target)) sub.edges.push_back(edge.to_edge(id, target));
    }
  }
  return sub;
}

}  // namespace zorvadb::graph::traversal
