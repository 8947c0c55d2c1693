// Fusion and re-ranking, the stage after the retrieval passes: the twelve
// hit lists become one ranked list by weighted reciprocal rank, boosted for
// recency (knowledge updates) and for closeness to the question's target
// date; graph expansion widens it, gap analysis asks the main chat model
// what may still be missing (counting and temporal questions), and the
// re-ranker's scores select the memories synthesis is shown first. The
// steps themselves are Pipeline members (pipeline.h) defined in the .cc;
// this header holds their pure parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/assisted/expanded_search/expanded_search.h"
#include "zorvadb/assisted/expanded_search/passes.h"
#include "zorvadb/util/result.h"

namespace zorvadb::assisted {

// Each hit list's weight, in HitListIndex order.
inline constexpr float kFusionWeights[kHitListCount] = {1.0f, 1.0f, 1.0f, 1.0f, 0.4f, 0.6f,
                                                       1.5f, 1.8f, 1.2f, 1.5f, 2.0f, 2.0f};

// Weighted reciprocal-rank fusion: weight / (rank + 60) per occurrence.
RankedList fuse_hit_lists(const std::vector<HitList>& lists);
// The boosts added to a score (64-bit arithmetic, then back to 32 bits).
float ku_boosted(float score, uint64_t created_at, uint64_t now);
float proximity_boosted(float score, uint64_t created_at, uint64_t target);
size_t pool_size(bool is_counting, bool temporal, size_t k);
// Best first, NaN last; stable.
void sort_ranked(RankedList& list);

// The re-rank reply's scores, cut or padded to n; the parser's message on
// failure.
struct RerankScores {
  std::vector<double> scores;  // n of them
  size_t reply_count = 0;      // how many the reply held
};
Result<RerankScores, std::string> parse_rerank_scores(std::string_view reply, size_t n);
// The gap reply's keywords (at most kMaxGapKeywords) and its "found" as
// compact JSON; a non-JSON reply is an error holding the cleaned text.
struct GapReply {
  std::vector<std::string> keywords;
  std::string found;
  bool has_keywords_text = false;
};
Result<GapReply, std::string> parse_gap_reply(std::string_view reply);

}  // namespace zorvadb::assisted
