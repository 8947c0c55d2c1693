// Belief propagation: how a change of one memory's confidence spreads along
// causal, contradicting, supporting and superseding edges.
//
// A breadth-first walk from the changed memory along outgoing edges. Each
// reached memory gets a value from the value c of the memory it was reached
// from, the edge weight w and its own value so far in this walk (cur, 1.0
// until it has one), in 32-bit arithmetic grouped exactly as written:
//   Caused       causal_factor * (c * w)
//   Contradicts  clamp(cur - contradiction_factor * (c * w))
//   Supports     clamp(cur + support_factor * ((c - 1) * w))
//   Supersedes   fmin(cur, supersede_factor * c)
//   other types  not followed
// clamp limits to [0, 1] and keeps NaN. A memory reached again gets its value
// recomputed and replaced but is expanded only once; memories at max_depth
// get a value and are not expanded. Stored confidences are never read.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "zorvadb/core/types.h"
#include "zorvadb/graph/csr.h"

namespace zorvadb::graph::belief {

struct PropagationConfig {
  size_t max_depth = 5;
  float causal_factor = 0.9f;
  float support_factor = 0.5f;
  float contradiction_factor = 0.7f;
  float supersede_factor = 0.1f;
};

// Every (memory, confidence) the walk from start assigns, the start (with
// new_confidence, unless a cycle replaced it) included, in the order the
// memories first got a value. Non-finite confidences are left out. A start
// that is not a live node gives an empty list. Reads the graph only.
std::vector<std::pair<MemoryId, float>> propagate_update_with_config(
    const CsrGraph& graph, const MemoryId& start, const PropagationConfig& config,
    float new_confidence);

}  // namespace zorvadb::graph::belief
