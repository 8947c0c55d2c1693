/*
 * Infers actions in two passes over the candidates. The first gives each candidate to the copy
 * test, the frame test and the related band in that order, and the first test that applies settles
 * it. The second runs only when the new memory is a correction and looks for the closest candidate
 * that the first pass did not settle as a frame match; the superseded set carries that knowledge
 * across. needs_whole_candidate restates the conditions under which these passes read content or
 * confidence, so a change to a test here has to be mirrored there.
 */
#include "zorvadb/cognitive/write_inference.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/core/text.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

namespace {

using A = InferredAction;

// The lower of the two stays at least the floor; a NaN product yields the
// floor, as the max of floats does.
float lowered_confidence(const WriteInferenceConfig& c, float confidence) {
  // With the defaults 0.9 becomes 0.45, while 0.1 would become 0.05 and is held at 0.1.
  return std::fmax(c.confidence_factor * confidence, c.confidence_floor);
}

}  // namespace

std::vector<std::string> frame_tokens(std::string_view text_in) {
  const std::string text = utf8_or_replaced(text_in);
  std::vector<std::string> out;
  size_t start = 0, p = 0;
  while (p < text.size()) {
    const size_t here = p;
    const char32_t c = util::next_char(text, &p);
    if (!util::is_alphanumeric(c)) {
      // A piece is emitted only when it is not empty: after a separator start sits just past it,
      // so a second separator in a row finds here equal to start. "a_b-c" gives a, b, c.
      if (here > start) out.push_back(util::to_lower(std::string_view(text).substr(start, here - start)));
      start = p;
    }
  }
  if (text.size() > start) out.push_back(util::to_lower(std::string_view(text).substr(start)));
  return out;
}

std::vector<InferredAction> WriteInferenceEngine::infer_on_write(
    const MemoryNode& m, std::span<const MemoryNode> candidates) const {
  const WriteInferenceConfig& cfg = config_;
  std::vector<InferredAction> out;
  std::unordered_set<MemoryId> superseded;
  // Tokens of the new memory are cut at most once, and only if some candidate reaches the frame
  // test.
  std::vector<std::string> new_tokens;
  bool new_tokens_ready = false;

  for (const MemoryNode& c : candidates) {
    if (c.id == m.id) continue;
    const float cos = cosine_similarity(m.embedding, c.embedding);

    if (c.content == m.content && cos > cfg.dedup_threshold && c.created_at < m.created_at) {
      out.push_back({A::DeduplicateExactCopy{c.id, m.id}});
      continue;
    }

    if (cfg.frame_detection && cos >= cfg.frame_min_similarity && c.agent_id == m.agent_id &&
        c.user_id == m.user_id) {
      if (!new_tokens_ready) {
        new_tokens = frame_tokens(m.content);
        new_tokens_ready = true;
      }
      const std::vector<std::string> old_tokens = frame_tokens(c.content);
      bool same_frame = false;
      // Texts with equal tokens differ at most in case and separators, so they state nothing new
      // and go on to the related band.
      if (!new_tokens.empty() && !old_tokens.empty() && new_tokens != old_tokens) {
        const auto mismatch =
            std::mismatch(new_tokens.begin(), new_tokens.end(), old_tokens.begin(), old_tokens.end());
        const size_t p = static_cast<size_t>(mismatch.first - new_tokens.begin());
        const size_t longer = std::max(new_tokens.size(), old_tokens.size());
        // Everything after the first mismatch counts as different, even words that agree again.
        // "the deploy target is staging now" against "... production now" shares 4 of 6, so the
        // ratio is 0.67 and the difference 2, which passes the defaults.
        const float ratio = static_cast<float>(p) / static_cast<float>(longer);
        same_frame = ratio >= cfg.frame_prefix_ratio && longer - p <= cfg.max_frame_token_diff;
      }
      if (same_frame) {
        // Recorded before a winner is known, so the candidate stays out of the second pass even
        // when equal times emit nothing.
        superseded.insert(c.id);
        const bool new_is_correction = m.memory_type == MemoryType::Correction;
        const bool old_is_correction = c.memory_type == MemoryType::Correction;
        const MemoryNode* winner;
        const MemoryNode* loser;
        // A lone correction wins whatever the times say; creation time decides only between two
        // corrections or two ordinary memories.
        if (new_is_correction != old_is_correction) {
          winner = new_is_correction ? &m : &c;
          loser = new_is_correction ? &c : &m;
        } else if (m.created_at != c.created_at) {
          winner = m.created_at > c.created_at ? &m : &c;
          loser = winner == &m ? &c : &m;
        } else {
          continue;
        }
        out.push_back({A::AutoCreateEdge{winner->id, loser->id, EdgeType::Supersedes, cos}});
        out.push_back({A::UpdateConfidence{loser->id, lowered_confidence(cfg, loser->confidence)}});
        continue;
      }
    }

    if (cos > cfg.related_min && cos <= cfg.related_max) {
      out.push_back({A::AutoCreateEdge{m.id, c.id, EdgeType::Related, cos}});
    }
  }

  if (m.memory_type == MemoryType::Correction) {
    const MemoryNode* best = nullptr;
    float best_cos = 0.0f;
    for (const MemoryNode& c : candidates) {
      if (c.id == m.id || superseded.contains(c.id)) continue;
      const float cos = cosine_similarity(m.embedding, c.embedding);
      // The later of equal (or unordered) values wins.
      if (best == nullptr || !(best_cos > cos)) {
        best = &c;
        best_cos = cos;
      }
    }
    // The candidate may already have a Related edge from the first pass; this edge is added beside
    // it, with the fixed weight 1.0 instead of the cosine.
    if (best != nullptr && best_cos > cfg.correction_threshold) {
      out.push_back({A::AutoCreateEdge{m.id, best->id, EdgeType::Supersedes, 1.0f}});
      out.push_back({A::UpdateConfidence{best->id, lowered_confidence(cfg, best->confidence)}});
    }
  }
  return out;
}

bool WriteInferenceEngine::needs_whole_candidate(const MemoryNode& m, float cos,
                                                 const AgentId& agent_id,
                                                 const UserId& user_id) const {
  const WriteInferenceConfig& cfg = config_;
  // The content is compared only above the copy threshold or in the frame
  // test, the confidence read only of a superseded memory (frame test or
  // correction); the related-edge test needs nothing but the cosine.
  if (m.memory_type == MemoryType::Correction) return true;
  if (cos > cfg.dedup_threshold) return true;
  return cfg.frame_detection && cos >= cfg.frame_min_similarity && agent_id == m.agent_id &&
         user_id == m.user_id;
}

}  // namespace zorvadb::cognitive
