/*
 * Answers a question by running a fixed series of stages over the stored memories: query
 * expansion, retrieval, fusion, graph expansion, gap analysis for some questions, reranking,
 * synthesis and a final filter. The stages share the pipeline's members, so their order matters:
 * the expansion lines and question flags must be set before retrieval and pool sizing use them.
 * The helpers before it load records through a cache and read tags, attributes and model replies.
 */
#include "zorvadb/assisted/expanded_search/expanded_search.h"

#include <algorithm>

#include "zorvadb/assisted/expanded_search/pipeline.h"
#include "zorvadb/core/text.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/util/debug_form.h"

namespace zorvadb::assisted {

using extraction::ExtractionError;
using extraction::ExtractionOr;
using extraction::HttpExtractionProvider;

namespace {

constexpr std::string_view kEntityNamePrefix = "entity_name:";

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// ---- memory cache -------------------------------------------------------------

const MemoryNode* MemoryCache::get(const MemoryId& id) {
  auto it = records_.find(id);
  if (it == records_.end()) {
    // A failed load is stored as an empty entry, so asking for the same id again returns null
    // without another read of the database.
    ++loads_;
    auto loaded = db_.get_memory(id);
    std::optional<MemoryNode> rec;
    if (loaded.has_value()) {
      rec = std::move(*loaded);
      // Only entity memories keep their vector in the cache; a caller that needs another record's
      // embedding can't get it from here. clear alone would keep the buffer, hence shrink_to_fit.
      if (!is_entity_memory(*rec)) {
        rec->embedding.clear();
        rec->embedding.shrink_to_fit();
      }
    }
    it = records_.emplace(id, std::move(rec)).first;
  }
  return it->second.has_value() ? &*it->second : nullptr;
}

const MemoryNode* MemoryCache::get(std::string_view id_text) {
  auto id = MemoryId::from_str(id_text);
  // Text that is no valid id gives null, just as an id that can't be loaded does.
  if (!id.has_value()) return nullptr;
  return get(*id);
}

// One tag starting with the prefix is enough, colon included: "entity_name:x" counts,
// "entity_name" does not.
bool is_entity_memory(const MemoryNode& m) {
  return std::any_of(m.tags.begin(), m.tags.end(),
                     [](const std::string& t) { return t.starts_with(kEntityNamePrefix); });
}

// ---- helpers shared by the stages -------------------------------------------------

namespace detail {

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (contains(hay, n)) return true;
  }
  return false;
}

std::optional<std::string> text_attribute(const MemoryNode& m, const std::string& key) {
  auto it = m.attributes.find(key);
  if (it == m.attributes.end()) return std::nullopt;
  // An attribute that holds something other than a string is treated as absent.
  if (const auto* s = std::get_if<std::string>(&it->second.value)) return *s;
  return std::nullopt;
}

ExtractionOr<std::string> text_call(const HttpExtractionProvider& client, std::string_view user,
                                    std::string_view system) {
  auto reply = client.call_text_with_retry(user, system);
  // A reply of nothing but whitespace becomes a parse error, so callers need only one failure
  // path. This check runs after the client's own retries and starts no new one.
  if (reply.has_value() && trim(*reply).empty()) {
    return Err(ExtractionError::Parse("reply holds no text"));
  }
  return reply;
}

// ---- the pipeline -------------------------------------------------------------------

Result<RankedList, std::string> Pipeline::run() {
  debug("[search_expanded] synthesis model: {}", synth_.config().model);
  // Collected before synthesize runs, so the set holds the tagged memories that were there when
  // this search began.
  for (const MemoryId& id : db_.index_manager().bitmap().query_tag(kSynthesisTag)) {
    answers_.insert(id);
  }
  // A failed expansion does not end the search: the lines are then read from the question and an
  // empty list.
  auto expanded = main_.expand_query(args_.query);
  lines_ = read_expansion_lines(args_.query,
                                expanded.has_value() ? *expanded : std::vector<std::string>{});
  flags_ = classify_question(lowered_);
  debug("[search_expanded] is_counting={}, item_kw={}, broad_kw={}", lines_.is_counting,
        util::debug_form(lines_.item_kw), util::debug_form(lines_.broad_kw));
  if (lines_.sub_queries_passed_over > 0) {
    // One entry of sub_queries is left out of both figures: with 6 entries and 2 passed over, the
    // line reads "Searching 5 of 7".
    debug("[search_expanded] Searching {} of {} expansion queries", lines_.sub_queries.size() - 1,
          lines_.sub_queries.size() - 1 + lines_.sub_queries_passed_over);
  }
  ZORVA_TRY_STR(retrieval_passes());

  const size_t pool = pool_size(lines_.is_counting, flags_.temporal, args_.k);
  RankedList ranked = fuse_and_boost();
  // The size test matters because resize would also lengthen a short list, filling it with blank
  // entries.
  if (ranked.size() > pool) ranked.resize(pool);
  ranked = expand_graph(ranked, pool);
  // Only counting and temporal questions get gap analysis, which is skipped when there is nothing
  // ranked to analyse.
  if (lines_.is_counting || flags_.temporal) {
    if (ranked.empty()) return RankedList{};
    ZORVA_TRY_STR(gap_analysis(ranked, pool));
  }
  if (ranked.empty()) return RankedList{};
  const std::set<std::string> selected = rerank(ranked);
  // Stays empty unless synthesize sets it; final_filter is given it either way.
  std::optional<std::string> answer_id;
  ZORVA_TRY_STR(synthesize(ranked, selected, &answer_id));
  return final_filter(ranked, answer_id);
}

}  // namespace detail

Result<RankedList, std::string> search_expanded(ZorvaDb& db,
                                                const embedding::EmbeddingProvider& embedder,
                                                const HttpExtractionProvider& main,
                                                const HttpExtractionProvider& synthesis,
                                                const ExpandedSearchArgs& args, bool debug) {
  detail::Pipeline pipeline(db, embedder, main, synthesis, args, debug);
  return pipeline.run();
}

Result<RankedList, std::string> search_expanded(ZorvaDb& db,
                                                const embedding::EmbeddingProvider& embedder,
                                                const extraction::ExtractionConfig& config,
                                                const std::optional<std::string>& synthesis_model,
                                                const ExpandedSearchArgs& args, bool debug) {
  auto main = HttpExtractionProvider::create(config);
  if (!main.has_value()) return Err(main.error().to_string());
  // The copy differs from config in the model at most, so both clients share every other setting.
  // Without a synthesis model they use the same one.
  extraction::ExtractionConfig synth_config = config;
  if (synthesis_model) synth_config.model = *synthesis_model;
  auto synthesis = HttpExtractionProvider::create(std::move(synth_config));
  if (!synthesis.has_value()) return Err(synthesis.error().to_string());
  return search_expanded(db, embedder, *main, *synthesis, args, debug);
}

}  // namespace zorvadb::assisted
