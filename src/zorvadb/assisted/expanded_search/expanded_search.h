// The question-answering search behind ZorvaDB.search_expanded: query
// expansion, a dozen retrieval passes (passes.h) over the question's kind
// and time (question.h), weighted reciprocal rank fusion with recency and
// temporal boosts, graph expansion (which strengthens the edges it walks),
// gap analysis and re-ranking by the chat model (fusion.h), answer
// synthesis (synthesis.h) with verified computations (verified.h), and the
// stored answer memory first in the returned list. This header holds the
// entry point and what every stage shares.
//
// Threads: every chat request and embedding blocks the caller, one at a
// time. The graph's read lock is held only while node ids or edges are
// copied out, never across a load, an embedding or a request. Each memory
// is loaded at most once per call (MemoryCache).
//
// Debug lines (debug true) go to standard error, each ending in a newline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/memory.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/extraction/config.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/util/result.h"

namespace zorvadb {
class ZorvaDb;
}

namespace zorvadb::assisted {

struct ExpandedSearchArgs {
  std::string query;
  size_t k = 10;
  std::optional<std::vector<std::string>> tags;
  bool tags_or = false;
  // The moment the question is asked: temporal reasoning only, no filter.
  std::optional<uint64_t> before;
};

// (memory id text, score), best first.
using RankedList = std::vector<std::pair<std::string, float>>;
using HitList = std::vector<std::pair<MemoryId, float>>;

// The whole call. `main` serves expansion, nouns, gap analysis and
// re-ranking; `synthesis` the answer and the verified computations.
// Errors (embedding, recall, storing the answer) are the RuntimeError texts.
Result<RankedList, std::string> search_expanded(ZorvaDb& db,
                                                const embedding::EmbeddingProvider& embedder,
                                                const extraction::HttpExtractionProvider& main,
                                                const extraction::HttpExtractionProvider& synthesis,
                                                const ExpandedSearchArgs& args, bool debug);

// The same call from the chat settings: the main client of `config`, and
// the synthesis client of the same settings with `synthesis_model` in place
// of the configured model when given. A client that cannot be created is
// the error (its text).
Result<RankedList, std::string> search_expanded(ZorvaDb& db,
                                                const embedding::EmbeddingProvider& embedder,
                                                const extraction::ExtractionConfig& config,
                                                const std::optional<std::string>& synthesis_model,
                                                const ExpandedSearchArgs& args, bool debug);

// ---- shared by the stages ----------------------------------------------------

// One load per id per call; a failed load is remembered as absent. Entity
// memories keep their embedding (spreading activation reads it), others
// drop it: the cache may hold the whole database.
class MemoryCache {
 public:
  explicit MemoryCache(const ZorvaDb& db) : db_(db) {}
  const MemoryNode* get(const MemoryId& id);
  const MemoryNode* get(std::string_view id_text);
  size_t loads() const { return loads_; }

 private:
  const ZorvaDb& db_;
  std::map<MemoryId, std::optional<MemoryNode>> records_;
  size_t loads_ = 0;
};

// A tag beginning "entity_name:" (the prefix alone counts).
bool is_entity_memory(const MemoryNode& m);

}  // namespace zorvadb::assisted
