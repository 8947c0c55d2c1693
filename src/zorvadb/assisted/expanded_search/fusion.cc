/*
 * Merges the hit lists of the retrieval passes into one ranking, widens it, and picks the memories
 * that synthesis should see first. Lists flow through the Pipeline members in turn: fuse_and_boost
 * produces the ranking, expand_graph adds neighbours of entities and cuts to the pool size,
 * gap_analysis may merge in a second round of recall, and rerank returns a set of ids without
 * touching the ranking. They share the memory cache and the main chat client. A failed or
 * unreadable chat reply only skips the step's effect, whereas a failed recall in gap_analysis is
 * returned as an error.
 */
#include "zorvadb/assisted/expanded_search/fusion.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "zorvadb/assisted/expanded_search/pipeline.h"
#include "zorvadb/assisted/expanded_search/verified.h"
#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/debug_form.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {

using extraction::ExtractionError;
using extraction::ExtractionOr;
using extraction::HttpExtractionProvider;

namespace {

constexpr std::string_view kGapSystemPrompt =
    "You analyze search results for completeness. Identify what specific items might be missing. "
    "Return JSON only.";
// Scores are matched to memories purely by position, so the prompt insists on one score per memory
// in order.
constexpr std::string_view kRerankSystemPrompt =
    "You are a relevance scorer. Return ONLY a JSON array of integer scores 0-10, one score per "
    "memory in order. No explanation, no text outside the array.";

// Gives null for a missing key and for a value that isn't an object. With duplicate keys the first
// wins. The pointer refers into v and is good only as long as v lives.
const util::JsonValue* member(const util::JsonValue& v, std::string_view key) {
  if (v.kind != util::JsonKind::kObject) return nullptr;
  for (const util::JsonMember& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The JSON-mode fallback an Anthropic reply without text is replaced by
// carries nothing for these callers either.
ExtractionOr<std::string> json_call(const HttpExtractionProvider& client, std::string_view user,
                                    std::string_view system) {
  auto reply = client.call_with_retry(user, system);
  if (reply.has_value() &&
      (trim(*reply).empty() || trim(*reply) == extraction::kEmptyExtractionReply)) {
    // Reporting this as an error sends gap_analysis down the same path as a failed request, which
    // leaves the ranking as it was.
    return Err(ExtractionError::Parse("reply holds no text"));
  }
  return reply;
}

// A score as a debug list shows it: 7.0, 0.5.
std::string debug_number(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

// ---- fusion and boosts ------------------------------------------------------------

void sort_ranked(RankedList& list) {
  // Equal scores keep their incoming order, so results are repeatable. The comparison goes through
  // score_before because a plain greater-than is not a valid sort order once a NaN is present.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return engine_util::score_before(a.second, b.second);
  });
}

// Only positions count; the scores inside the hit lists are ignored. Ranks start at 0, so first
// place in a list of weight 2.0 gives 2/60 = 0.0333, and place 30 in a list of weight 1.0 adds
// 1/90 = 0.0111, for 0.0444 together. Lists past kHitListCount are skipped because they have no
// weight.
RankedList fuse_hit_lists(const std::vector<HitList>& lists) {
  std::map<MemoryId, float> scores;
  for (size_t l = 0; l < lists.size() && l < kHitListCount; ++l) {
    for (size_t r = 0; r < lists[l].size(); ++r) {
      scores[lists[l][r].first] += kFusionWeights[l] / (static_cast<float>(r) + 60.0f);
    }
  }
  RankedList out;
  out.reserve(scores.size());
  // The map yields ids in order, so memories with equal scores end up ordered by id.
  for (const auto& [id, s] : scores) out.emplace_back(id.to_string(), s);
  sort_ranked(out);
  return out;
}

float ku_boosted(float score, uint64_t created_at, uint64_t now) {
  double boost = 0;
  if (now != 0) {
    boost = std::min(static_cast<double>(created_at) / static_cast<double>(now), 1.0) * 0.1;
  }
  return static_cast<float>(static_cast<double>(score) + boost);
}

// A bell curve around the target: 0.04 at the target itself, 0.0147 at five days and 0.0007 at
// ten, the same before and after. The smaller time is subtracted from the larger because the
// unsigned difference would otherwise wrap.
float proximity_boosted(float score, uint64_t created_at, uint64_t target) {
  const uint64_t diff = target > created_at ? target - created_at : created_at - target;
  const double d = static_cast<double>(diff) / static_cast<double>(kMicrosPerDay);
  return static_cast<float>(static_cast<double>(score) + std::exp(-(d * d) / 25.0) * 0.04);
}

// Counting and temporal questions need many instances, so k is raised to at least 120: 10 becomes
// 120 and 200 stays 200. Other questions keep k, and 0 gives an empty pool.
size_t pool_size(bool is_counting, bool temporal, size_t k) {
  return (is_counting || temporal) && k <= 120 ? 120 : k;
}

// ---- replies ------------------------------------------------------------------

Result<RerankScores, std::string> parse_rerank_scores(std::string_view reply, size_t n) {
  // Cuts from the first "[" to the last "]", so prose around the array is dropped. Without such a
  // pair the whole trimmed text goes to the parser, which reports the error. A reply holding two
  // separate arrays is cut as one piece and fails to parse.
  std::string_view text = trim(reply);
  const size_t open = text.find('[');
  const size_t close = text.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    text = text.substr(open, close - open + 1);
  }
  auto parsed = util::parse_json(text);
  if (!parsed.has_value()) return Err(parsed.error().to_string());
  if (parsed->kind != util::JsonKind::kArray) {
    return Err(fmt::format("invalid type: {}, expected a sequence", parsed->describe()));
  }
  RerankScores out;
  for (const util::JsonValue& v : parsed->items) {
    auto d = util::json::get_f64(v);
    // One element that isn't a number rejects the whole reply, since dropping it would shift the
    // later scores onto the wrong memories.
    if (!d.has_value()) return Err(d.error().to_string());
    out.scores.push_back(*d);
  }
  // Taken before the resize, which would hide how many scores the model really sent. Missing
  // scores become 0, too low for rerank to select.
  out.reply_count = out.scores.size();
  out.scores.resize(n, 0.0);
  return out;
}

// Has three outcomes: an error for text that isn't JSON, a reply with has_keywords_text false when
// "gap_keywords" is absent or not a string, and otherwise the keywords, possibly none.
// gap_analysis stops early on each of them except a non-empty keyword list.
Result<GapReply, std::string> parse_gap_reply(std::string_view reply) {
  const std::string_view cleaned = clean_json_reply(reply);
  auto parsed = util::parse_json(cleaned);
  if (!parsed.has_value()) return Err(std::string(cleaned));
  GapReply out;
  const util::JsonValue* gap = member(*parsed, "gap_keywords");
  if (gap == nullptr || gap->kind != util::JsonKind::kString) return out;
  out.has_keywords_text = true;
  out.keywords = keyword_pieces(gap->s, kMaxGapKeywords);
  if (const util::JsonValue* found = member(*parsed, "found")) {
    out.found = util::to_compact_json(*found).value_or(std::string());
  }
  return out;
}

// ---- fusion, graph expansion, gap analysis, re-ranking -----------------------------

namespace detail {

// A target date has an effect only when the knowledge-update or temporal flag is set. A memory
// that can't be loaded keeps its fused score and its place in the list.
RankedList Pipeline::fuse_and_boost() {
  RankedList ranked = fuse_hit_lists(lists_);
  if (flags_.ku || flags_.temporal) {
    // Read once, so all memories are measured against the same moment.
    const uint64_t now = util::now_micros();
    for (auto& [id, score] : ranked) {
      const MemoryNode* m = cache_.get(id);
      if (m == nullptr) continue;
      if (flags_.ku) score = ku_boosted(score, m->created_at, now);
      if (target_) score = proximity_boosted(score, m->created_at, target_->target);
    }
    // The boosts can exceed the gaps between fused scores, so the order must be restored before
    // later steps rely on it.
    sort_ranked(ranked);
    debug("[proximity] Applied temporal proximity boost (target={})",
          target_ ? fmt::format("Some({})", target_->target) : std::string("None"));
  }
  return ranked;
}

// Adds the direct neighbours of each entity memory at 0.9 of the entity's score. An id keeps the
// score it first receives: a neighbour reached through an entity before its own turn in the
// ranking is entered once, with the entity's share.
RankedList Pipeline::expand_graph(const RankedList& ranked, size_t pool) {
  std::set<std::string> seen;
  RankedList out;
  graph::GraphManager& graph = db_.graph();
  for (const auto& [id, score] : ranked) {
    if (!seen.insert(id).second) continue;
    out.emplace_back(id, score);
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr || !is_entity_memory(*m)) continue;
    const graph::traversal::Subgraph sub = graph.get_context_subgraph(m->id, 1);
    // This changes the graph itself, so a search is not read-only. It happens for every entity in
    // the ranking, including those the pool cut drops afterwards.
    for (const MemoryEdge& e : sub.edges) graph.strengthen_edge(e.source, e.target, 0.02f);
    for (const MemoryId& n : sub.nodes) {
      // Answers stored by earlier searches stay out, so that they don't come back in as evidence
      // through the graph.
      if (is_stored_answer(n)) continue;
      std::string text = n.to_string();
      if (seen.insert(text).second) out.emplace_back(std::move(text), score * 0.9f);
    }
  }
  sort_ranked(out);
  // Cutting after the sort lets added neighbours displace weaker hits from the ranking.
  if (out.size() > pool) out.resize(pool);
  return out;
}

// Changes ranked only when the model names at least one keyword and every recall succeeds. Chat
// and parse failures return success with the ranking untouched.
Step Pipeline::gap_analysis(RankedList& ranked, size_t pool) {
  std::vector<std::string> lines;
  // The limit of 30 applies to positions in the ranking, so skipped entity and community memories
  // leave fewer lines in the prompt.
  for (size_t i = 0; i < ranked.size() && i < 30; ++i) {
    const MemoryNode* m = cache_.get(ranked[i].first);
    if (m == nullptr || is_entity_memory(*m) || has_tag(*m, kCommunityTag)) continue;
    lines.push_back(fmt::format("[{}] {}", lines.size(),
                                text::truncate_on_char_boundary(m->content, 200)));
  }
  // With nothing to show the model, no request is made.
  if (lines.empty()) return {};
  const std::string user = fmt::format(
      "Question: {}\n\nHere are the top memories found so far:\n{}\n\n"
      "Based on these results, what specific items or instances might be MISSING that would be "
      "needed for a complete answer?\nReturn a JSON object with:\n"
      "- \"found\": brief list of distinct items already found\n"
      "- \"gap_keywords\": comma-separated specific search terms for items that might exist but "
      "weren't found yet (be specific — use actual item names/types, not categories)\n\n"
      "If the results look complete, return empty gap_keywords.\n"
      "Example: {{\"found\": [\"emerald earrings\", \"engagement ring\"], \"gap_keywords\": "
      "\"necklace, bracelet, pendant, brooch, anklet\"}}",
      args_.query, fmt::join(lines, "\n"));
  auto reply = json_call(main_, user, kGapSystemPrompt);
  if (!reply.has_value()) {
    debug("[pass5-gap] LLM call failed: {}", reply.error().to_string());
    return {};
  }
  auto gap = parse_gap_reply(*reply);
  if (!gap.has_value()) {
    debug("[pass5-gap] Failed to parse gap analysis response: {}", gap.error());
    return {};
  }
  if (!gap->has_keywords_text) return {};
  debug("[pass5-gap] Found: {}", gap->found);
  debug("[pass5-gap] Gap keywords: {}",
        util::debug_form(std::span<const std::string>(gap->keywords)));
  if (gap->keywords.empty()) return {};
  HitList round_two;
  for (const std::string& kw : gap->keywords) {
    auto hits = recall(kw, 8);
    if (!hits.has_value()) return Err(std::move(hits).error());
    round_two.insert(round_two.end(), hits->begin(), hits->end());
  }
  debug("[pass5-gap] Round 2 retrieved {} hits from {} gap keywords", round_two.size(),
        gap->keywords.size());
  std::map<std::string, float> scores(ranked.begin(), ranked.end());
  // Ranks run on across keywords, so earlier keywords weigh more: if the first one brings 8 hits,
  // the second one's best hit gets 1/68 = 0.0147 rather than 1/60 = 0.0167. A memory found by
  // several keywords collects a share for each, on top of any score it already had.
  for (size_t r = 0; r < round_two.size(); ++r) {
    scores[round_two[r].first.to_string()] += 1.0f / (static_cast<float>(r) + 60.0f);
  }
  ranked.assign(scores.begin(), scores.end());
  sort_ranked(ranked);
  // New hits may have pushed the list past the pool size again.
  if (ranked.size() > pool) ranked.resize(pool);
  return {};
}

// Returns the ids scored 1 or more. The set is empty when there are no candidates, when the
// request or the parsing fails, and when all scores are below 1, so the caller can't tell these
// cases apart.
std::set<std::string> Pipeline::rerank(const RankedList& ranked) {
  std::set<std::string> selected;
  debug("[rerank] Starting cognitive re-ranking for {} results", ranked.size());
  // The pointers stay good while more memories load, because the cache keeps its records in a
  // std::map, whose elements don't move on insertion.
  std::vector<std::pair<std::string, const MemoryNode*>> candidates;
  for (size_t i = 0; i < ranked.size() && i < 30; ++i) {
    const MemoryNode* m = cache_.get(ranked[i].first);
    if (m == nullptr || is_entity_memory(*m) || has_tag(*m, kCommunityTag) ||
        has_tag(*m, kSynthesisTag)) {
      continue;
    }
    candidates.emplace_back(ranked[i].first, m);
  }
  const size_t n = candidates.size();
  if (n == 0) return selected;
  std::string block;
  // Numbers follow the filtered candidates, not the ranking, so score i belongs to candidates[i].
  // Contents go in whole here, unlike the 200-character cut of gap analysis.
  for (size_t i = 0; i < n; ++i) block += fmt::format("[{}] {}\n", i, candidates[i].second->content);
  const std::string user =
      lines_.is_counting
          ? fmt::format(
                "Question: {}\n\nMemories:\n{}\nThis is a COUNTING question. Score each memory "
                "0-10:\n- 10 = directly mentions a specific item/instance that should be "
                "counted\n- 7 = mentions a class, activity, item, or event in the relevant "
                "category\n- 3 = tangentially related but not a countable instance\n- 0 = clearly "
                "unrelated\n\nIMPORTANT: Score {} memories. Any memory mentioning a specific named "
                "item in the category being counted MUST score >= 7.\n\nReturn ONLY a JSON array "
                "of {} integer scores, e.g. [8, 2, 10, 0, ...]",
                args_.query, block, n, n)
          : fmt::format(
                "Question: {}\n\nMemories:\n{}\nScore each memory 0-10 for how relevant it is to "
                "answering the question.\n- 10 = directly answers or provides key evidence\n- 5 = "
                "provides useful supporting context\n- 0 = clearly unrelated\n\nReturn ONLY a JSON "
                "array of {} integer scores, e.g. [8, 2, 10, 0, ...]",
                args_.query, block, n);
  auto reply = text_call(main_, user, kRerankSystemPrompt);
  if (!reply.has_value()) {
    debug("[rerank] LLM call failed: {}", reply.error().to_string());
    return selected;
  }
  debug("[rerank] LLM response: {}", trim(*reply));
  auto scores = parse_rerank_scores(*reply, n);
  if (!scores.has_value()) {
    debug("[rerank] Failed to parse scores: {}", scores.error());
    return selected;
  }
  if (debug_) {
    std::vector<std::string> shown;
    for (double d : scores->scores) shown.push_back(debug_number(d));
    debug("[rerank] Parsed {} scores (adjusted to {}): [{}]", scores->reply_count, n,
          fmt::join(shown, ", "));
  }
  for (size_t i = 0; i < n; ++i) {
    debug("[rerank]   [{}] score={} | {}", i, scores->scores[i],
          text::truncate_on_char_boundary(candidates[i].second->content, 80));
    // With three candidates and the reply [9, 2, 0], the first two are selected. A score of 0.5 is
    // not enough, and neither is the 0 that pads a short reply.
    if (scores->scores[i] >= 1.0) selected.insert(candidates[i].first);
  }
  debug("[rerank] Selected {} memories for synthesis", selected.size());
  return selected;
}

}  // namespace detail

}  // namespace zorvadb::assisted
