// Consolidation: finding groups of near-duplicate memories of one owner and
// merging a group into one semantic memory.
//
// Groups are the connected components of the graph whose edges join two
// memories with the same agent and user whose embeddings' cosine is strictly
// above the threshold, so a chain a~b, b~c groups a and c even when they are
// not alike. Stateless; safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zorvadb/core/memory.h"

namespace zorvadb::consolidation {

// One group proposed for merging.
struct ConsolidationCandidate {
  // The members' ids, in input order.
  std::vector<MemoryId> memory_ids;
  // The first five words of the first member's content, joined by blanks.
  std::string summary;
  // Mean cosine over every pair of members; 1.0 for a group of one.
  float avg_similarity = 0.0f;

  bool operator==(const ConsolidationCandidate&) const = default;
};

// The merged record proposed by consolidate; the caller stores it.
struct ConsolidatedMemory {
  // The distinct lower-cased sentences, first seen first, joined by ". ".
  std::string content;
  // The merged memories' ids, in input order.
  std::vector<MemoryId> source_ids;
  // The unit-length mean of the embeddings that have the first memory's
  // length; empty when the first memory has none.
  std::vector<float> embedding;
  // The largest confidence, at least 0 (NaN ignored).
  float confidence = 0.0f;
  MemoryType memory_type = MemoryType::Semantic;

  bool operator==(const ConsolidatedMemory&) const = default;
};

class ConsolidationEngine {
 public:
  // The groups with at least min_cluster_size members (so every memory is a
  // group of its own when min_cluster_size is 1 or 0). The order of the
  // groups carries no meaning; members keep input order. O(n²) cosines.
  std::vector<ConsolidationCandidate> find_candidates(std::span<const MemoryNode> memories,
                                                      uint64_t min_cluster_size,
                                                      float threshold) const;

  // Merges the memories into one record; an empty list gives an empty
  // record with confidence 0.
  ConsolidatedMemory consolidate(std::span<const MemoryNode> memories) const;
};

}  // namespace zorvadb::consolidation
