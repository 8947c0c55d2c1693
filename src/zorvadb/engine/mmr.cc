/*
 * Greedy selection over index positions: relevance is rescaled once, then each round rescores
 * every untaken candidate against those already chosen and takes one. Scores are not carried
 * between rounds, because each pick can raise the redundancy of the rest.
 */
#include "zorvadb/engine/mmr.h"

#include <algorithm>
#include <cmath>

namespace zorvadb::mmr {

namespace {

// Cosine in f32: 0 for different lengths or a zero squared norm.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

std::vector<size_t> mmr_select(std::span<const float> relevance,
                               std::span<const std::optional<std::vector<float>>> embeddings,
                               size_t k, float lambda) {
  const size_t n = relevance.size();
  const size_t m = std::min(n, k);
  std::vector<size_t> chosen;
  if (m == 0) return chosen;
  if (lambda < 0.0f) lambda = 0.0f;
  if (lambda > 1.0f) lambda = 1.0f;

  float hi = -INFINITY, lo = INFINITY;
  for (float r : relevance) {
    if (std::isnan(r)) continue;
    hi = std::max(hi, r);
    lo = std::min(lo, r);
  }
  const float range = hi - lo;
  // Equal relevances give a range of 0, so the fallback of 1 avoids dividing by zero; 1.0, 0.9 and
  // 0.5 become about 1, 0.8 and 0.
  auto normalised = [&](size_t i) { return range > 0.0f ? (relevance[i] - lo) / range : 1.0f; };

  // A shorter embeddings span counts as "no embedding" for the rest.
  auto has_embedding = [&](size_t i) { return i < embeddings.size() && embeddings[i].has_value(); };

  chosen.reserve(m);
  std::vector<bool> taken(n, false);
  for (size_t round = 0; round < m; ++round) {
    std::optional<size_t> best;
    float best_value = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      if (taken[i]) continue;
      float redundancy = 0.0f;
      if (has_embedding(i)) {
        for (size_t c : chosen) {
          if (!has_embedding(c)) continue;
          // Starting from 0 drops negative cosines, and the argument order matters: std::max
          // returns its first argument when the second is NaN.
          redundancy = std::max(redundancy, cosine(*embeddings[i], *embeddings[c]));
        }
      }
      const float value = lambda * normalised(i) - (1.0f - lambda) * redundancy;
      if (std::isnan(value)) continue;
      // The has_value test lets a negative score win a round, such as 0.5 * 0.8 - 0.5 * 1 = -0.1
      // for a duplicate; the strict comparison keeps the earlier position on ties.
      if (!best.has_value() || value > best_value) {
        best = i;
        best_value = value;
      }
    }
    if (!best.has_value()) break;
    taken[*best] = true;
    chosen.push_back(*best);
  }
  return chosen;
}

}  // namespace zorvadb::mmr
