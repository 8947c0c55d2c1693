// Reranker: an optional second-stage scorer of hybrid recall.
//
// The engine hands it the query text and every candidate that survived
// recall's filters; it may return new scores for any subset of them. The
// system ships no implementation; hosts install one with
// ZorvaDb::set_reranker.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/types.h"

namespace zorvadb {

struct RerankCandidate {
  MemoryId id;
  std::string content;  // empty when the memory could not be loaded
  float score = 0.0f;
};

class Reranker {
 public:
  virtual ~Reranker() = default;
  // (id, new score) pairs; ids that are not candidates are ignored, a later
  // pair for the same id wins. Called with the engine's read locks held: it
  // must not call back into the engine. Cannot fail.
  virtual std::vector<std::pair<MemoryId, float>> rerank(
      std::string_view query, const std::vector<RerankCandidate>& candidates) = 0;
};

}  // namespace zorvadb
