// The retrieval passes of the expanded search, the first stage: the chat
// model's expansion lines (sub-queries, counting flag, keywords), the
// keyword, categorical and spreading-activation passes' pure parts, and the
// twelve hit lists they fill, in the order fusion reads them. The passes
// themselves run in the pipeline (pipeline.h), which owns the per-call
// state.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/assisted/expanded_search/expanded_search.h"
#include "zorvadb/core/memory.h"

namespace zorvadb::assisted {

// The model output a call acts on is bounded: each keyword costs an
// embedding (a request with a hosted embedder) and a recall.
inline constexpr size_t kMaxItemKeywords = 30;
inline constexpr size_t kMaxBroadKeywords = 30;
inline constexpr size_t kMaxGapKeywords = 20;
// Sub-queries besides the query itself; the expansion prompt asks for an
// answer type and two or three queries. Each is an embedding and a recall.
inline constexpr size_t kMaxSubQueries = 20;

struct ExpansionLines {
  // The query first, then at most kMaxSubQueries lines of the expansion
  // that are none of the others; later ones are passed over (the keyword
  // lines after them are still read).
  std::vector<std::string> sub_queries;
  // Query lines past the cap.
  size_t sub_queries_passed_over = 0;
  bool is_counting = false;
  std::optional<std::string> item_kw;
  std::optional<std::string> broad_kw;
};
ExpansionLines read_expansion_lines(std::string_view query, const std::vector<std::string>& lines);

// The comma pieces, trimmed, empty ones dropped, at most `max`.
std::vector<std::string> keyword_pieces(std::string_view text, size_t max);

// The categories of the categorical pass, sorted and unique.
std::vector<std::string> categorical_categories(const std::optional<std::string>& broad_kw,
                                                const std::optional<std::string>& item_kw);
// 1.0 for an entity whose "category" names a category, 1.2 for another
// memory tagged "context:{category}", nullopt otherwise.
std::optional<float> categorical_score(const MemoryNode& m,
                                       const std::vector<std::string>& categories);

// Spreading activation from the seeds over an adjacency function (each
// node's outgoing then incoming neighbours): two rounds, factor 0.85,
// kept while score * 0.85 >= 0.3.
template <class Neighbours>
HitList spread_activation(HitList seeds, Neighbours&& neighbours);

// The twelve hit lists in fusion order.
enum HitListIndex : size_t {
  kExpansionHits,
  kDirectHits,
  kNounHits,
  kItemHits,
  kBroadHits,
  kActivationHits,
  kCategoricalHits,
  kWindowHits,
  kContextualHits,
  kPreferenceHits,
  kRecencyHits,
  kDateHits,
  kHitListCount
};

// ---- template body ----------------------------------------------------------

template <class Neighbours>
HitList spread_activation(HitList seeds, Neighbours&& neighbours) {
  constexpr float kDecay = 0.85f;
  constexpr float kKeep = 0.3f;
  HitList hits;
  std::set<MemoryId> visited;
  HitList frontier = std::move(seeds);
  for (int round = 0; round < 2; ++round) {
    HitList next;
    for (const auto& [id, score] : frontier) {
      if (!visited.insert(id).second) continue;
      if (score * kDecay < kKeep) continue;
      hits.emplace_back(id, score);
      for (const MemoryId& n : neighbours(id)) {
        if (!visited.contains(n)) next.emplace_back(n, score * kDecay);
      }
    }
    frontier = std::move(next);
  }
  return hits;
}

}  // namespace zorvadb::assisted
