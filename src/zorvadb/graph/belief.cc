/*
 * Runs the walk with a FIFO queue, a visited set and a result vector that doubles as the store of
 * current values. For an edge that is followed, the loop looks up the target's value so far, gets
 * the new one from propagated and writes it back at the same position, so results stay in
 * first-reached order. Non-finite values take part in the walk and are dropped only at the end.
 */
#include "zorvadb/graph/belief.h"

#include <cmath>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace zorvadb::graph::belief {

namespace {

// NaN falls through both tests and stays NaN.
float clamp01(float x) {
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  return x;
}

std::optional<float> propagated(const PropagationConfig& cfg, EdgeType type, float c, float w,
                                float cur) {
  switch (type) {
    case EdgeType::Caused: return cfg.causal_factor * (c * w);
    case EdgeType::Contradicts: return clamp01(cur - cfg.contradiction_factor * (c * w));
    case EdgeType::Supports: return clamp01(cur + cfg.support_factor * ((c - 1.0f) * w));
    // fmin returns the other argument when one is NaN, so a NaN c leaves the target at cur.
    case EdgeType::Supersedes: return std::fmin(cur, cfg.supersede_factor * c);
    case EdgeType::Before:
    case EdgeType::Related:
    case EdgeType::Derived:
    case EdgeType::PartOf: break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<MemoryId, float>> propagate_update_with_config(
    const CsrGraph& graph, const MemoryId& start, const PropagationConfig& config,
    float new_confidence) {
  std::vector<std::pair<MemoryId, float>> out;
  if (!graph.get_idx(start)) return out;
  // Position of each memory's entry in `out`, which holds the current values.
  std::unordered_map<MemoryId, size_t> slot{{start, 0}};
  out.emplace_back(start, new_confidence);
  std::unordered_set<MemoryId> visited{start};
  // An entry keeps the value its memory had when it was queued, so a later replacement in out does
  // not change what its edges pass on.
  std::deque<std::tuple<MemoryId, float, size_t>> queue{{start, new_confidence, 0}};
  while (!queue.empty()) {
    // Copied by value, because pop_front destroys the entry.
    auto [id, c, d] = queue.front();
    queue.pop_front();
    if (d >= config.max_depth) continue;
    for (const auto& [target, edge] : graph.outgoing(id)) {
      auto it = slot.find(target);
      const float cur = it == slot.end() ? 1.0f : out[it->second].second;
      std::optional<float> v = propagated(config, edge.edge_type, c, edge.weight, cur);
      if (!v) continue;
      if (it == slot.end()) {
        slot.emplace(target, out.size());
        out.emplace_back(target, *v);
      } else {
        out[it->second].second = *v;
      }
      if (visited.insert(target).second) queue.emplace_back(target, *v, d + 1);
    }
  }
  std::erase_if(out, [](const auto& p) { return !std::isfinite(p.second); });
  return out;
}

}  // namespace zorvadb::graph::belief
