// The question-answering search behind ZorvaDB.search_expanded, without
// Python: query expansion, a dozen retrieval passes, weighted reciprocal
// rank fusion with recency and temporal boosts, graph expansion (which
// strengthens the edges it walks), gap analysis, re-ranking by the chat
// model, answer synthesis with verified computations, and the stored answer
// memory first in the returned list.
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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/memory.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/util/result.h"

namespace zorvadb {
class ZorvaDb;
}

namespace zorvadb::python {

// The model output a call acts on is bounded: each keyword costs an
// embedding (a request with a hosted embedder) and a recall.
inline constexpr size_t kMaxItemKeywords = 30;
inline constexpr size_t kMaxBroadKeywords = 30;
inline constexpr size_t kMaxGapKeywords = 20;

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

// ---- stages, exposed for the tests ------------------------------------------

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

struct ExpansionLines {
  std::vector<std::string> sub_queries;  // the query first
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

// The synthesis list: selected ids in list order, then the first top_n.
std::vector<std::string> synthesis_list(const RankedList& ranked,
                                        const std::set<std::string>& selected, size_t top_n);
size_t retrieval_top(size_t list_len, bool temporal, bool counting, bool recommendation, bool ku);
size_t synthesis_budget(bool multi_session, bool temporal, bool recommendation, bool ku);

struct EvidenceItem {
  std::string session;
  std::string date;
  std::string content;
  bool operator==(const EvidenceItem&) const = default;
};
EvidenceItem evidence_item(const MemoryNode& m);
// Date sort (when asked), near-duplicate removal, cut to budget.
std::vector<EvidenceItem> prepare_evidence(std::vector<EvidenceItem> items, bool sort_by_date,
                                           size_t budget, bool debug);
// The numbered evidence text, session lines included; empty without lines.
std::string evidence_text(const std::vector<EvidenceItem>& items);

struct GraphEntity {
  std::string name;
  std::string relationship;
  std::string type;
  bool operator==(const GraphEntity&) const = default;
};
// The entity of an entity memory (name empty when it has none).
GraphEntity graph_entity(const MemoryNode& m);
bool is_user_owned(const GraphEntity& e);

// Puts the answer's id first at 1.5 times the list's top score. When the
// store skipped it as a repeat, id is the earlier memory, which leaves its
// old place so it is listed once.
void put_answer_first(RankedList& ranked, const std::string& id);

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

}  // namespace zorvadb::python
