// The one blend of relevance and decayed salience that every recall ranks
// by (hybrid recall, ZQL's scored loads, and through them the paraphrase
// check, write-time inference, the turn context and the expanded search).
//
// The indexes' fused scores are reciprocal-rank sums (about 0.01 to 0.05)
// while decayed salience spans 0..1: blended as they are, a memory's age
// outweighs its relevance about a hundred to one. Relevance is therefore
// put on 0..1 first, by min-max within one candidate list (the best 1, the
// worst 0; a single candidate, or a list whose values are all equal,
// scores 1). What is scaled are the measures the search ranked by: the
// cosine of the candidate's vector with the query vector, and its BM25
// score for the query text, each scaled within the list and then averaged,
// as the fusion weighs its two lists alike. Ranks alone cannot tell a
// clearly relevant memory from the next one down, so on a scale of ranks
// any weight of age large enough to matter would let a fresh memory beat
// an old relevant one. A search with neither (tags, a time range) scales
// the fused score. Age moves a memory past another only where their
// relevance differs by less than 3/7 of the list's spread.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace zorvadb::relevance {

inline constexpr float kRelevanceWeight = 0.7f;
inline constexpr float kDecayWeight = 0.3f;

// Min-max scaled copies of the scores; NaN stays NaN and takes no part in
// the range.
inline std::vector<float> scaled(std::span<const float> scores) {
  float lo = INFINITY, hi = -INFINITY;
  for (float s : scores) {
    if (std::isnan(s)) continue;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  std::vector<float> out(scores.size());
  const float span = hi - lo;
  for (size_t i = 0; i < scores.size(); ++i) {
    const float s = scores[i];
    if (std::isnan(s)) {
      out[i] = s;
    } else if (!(span > 0.0f) || !std::isfinite(span)) {
      out[i] = 1.0f;
    } else {
      out[i] = (s - lo) / span;
    }
  }
  return out;
}

// The ranking score of a memory of scaled relevance r whose salience
// decayed to d.
inline float blend(float r, float d) { return kRelevanceWeight * r + kDecayWeight * d; }

}  // namespace zorvadb::relevance
