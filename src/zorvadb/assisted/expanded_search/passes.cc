/*
 * Runs the searches that gather candidate memories for one question and files their hits in the
 * pipeline's lists_. The model's expansion lines are first sorted into sub-queries and keywords,
 * and retrieval_passes then works through the passes in a fixed order, with each list filled by a
 * single pass. flags_, lines_ and answers_ must be filled beforehand, since the passes choose
 * their work from them. A failed search ends the whole stage with its error text, while a failed
 * noun request, or a failed query embedding in activation_pass, just leaves that list empty.
 */
#include "zorvadb/assisted/expanded_search/passes.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zorvadb/assisted/expanded_search/pipeline.h"
#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/debug_form.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {

using detail::text_attribute;

namespace {

constexpr std::string_view kEntityNamePrefix = "entity_name:";
constexpr std::string_view kNounSystemPrompt =
    "You extract key nouns from questions. Return only nouns, space-separated.";

}  // namespace

// ---- expansion lines ----------------------------------------------------------

ExpansionLines read_expansion_lines(std::string_view query, const std::vector<std::string>& lines) {
  // Lines are matched as they come: nothing is trimmed first and the keyword prefixes are
  // case-sensitive. Whatever is neither a keyword line nor the counting word becomes a sub-query,
  // so an answer-type line such as "PLACE" is searched too.
  ExpansionLines out;
  out.sub_queries.emplace_back(query);
  auto is_counting_word = [](std::string_view l) {
    // The whole line has to be the word, in any letter case: "COUNTING." has nine characters and
    // stays a sub-query. The check also keeps the index below in range.
    if (l.size() != 8) return false;
    constexpr std::string_view kWord = "counting";
    for (size_t i = 0; i < 8; ++i) {
      char c = l[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[i]) return false;
    }
    return true;
  };
  for (const std::string& line : lines) {
    std::string_view l = line;
    if (l.starts_with("ITEM_KEYWORDS:")) {
      out.item_kw = std::string(trim(l.substr(14)));
    } else if (l.starts_with("BROAD_KEYWORDS:")) {
      out.broad_kw = std::string(trim(l.substr(15)));
    } else if (l.starts_with("KEYWORDS:")) {
      // Fills the same field as ITEM_KEYWORDS:, so when both occur the later line wins.
      out.item_kw = std::string(trim(l.substr(9)));
    } else if (is_counting_word(l)) {
      out.is_counting = true;
    } else if (out.sub_queries.size() <= kMaxSubQueries) {
      // The query already holds one place, so a line is still taken at size 20 and the vector ends
      // at 21 entries at most.
      out.sub_queries.push_back(line);
    } else {
      ++out.sub_queries_passed_over;
    }
  }
  return out;
}

std::vector<std::string> keyword_pieces(std::string_view text, size_t max) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size, after a trailing comma or for empty text; that last round sees an
  // empty piece and drops it. Only kept pieces count toward max, so blanks between commas use up
  // none of it.
  while (start <= text.size() && out.size() < max) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    // When no comma was left, this moves start past the size and ends the loop.
    start = comma + 1;
  }
  return out;
}

// ---- categorical pass ---------------------------------------------------------

std::vector<std::string> categorical_categories(const std::optional<std::string>& broad_kw,
                                                const std::optional<std::string>& item_kw) {
  auto normal = [](std::string_view piece) {
    std::string s = util::to_lower(piece);
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
  };
  // Strips every trailing "s", not just one: "shoes" becomes "shoe", "classes" becomes "classe"
  // and "glass" becomes "gla".
  auto no_trailing_s = [](std::string s) {
    while (!s.empty() && s.back() == 's') s.pop_back();
    return s;
  };
  std::vector<std::string> cats;
  if (broad_kw) {
    for (const std::string& p : keyword_pieces(*broad_kw, kMaxBroadKeywords)) {
      std::string n = normal(p);
      // A broad keyword is entered both stripped and as written, so "Running Shoes" gives
      // "running_shoe" and "running_shoes". Item keywords below are entered in the stripped form
      // only.
      cats.push_back(no_trailing_s(n));
      cats.push_back(std::move(n));
    }
  }
  if (item_kw) {
    for (const std::string& p : keyword_pieces(*item_kw, kMaxItemKeywords)) {
      cats.push_back(no_trailing_s(normal(p)));
    }
  }
  // categorical_score looks categories up by binary search, so the sorted order is a requirement
  // and not just a help for unique.
  std::sort(cats.begin(), cats.end());
  cats.erase(std::unique(cats.begin(), cats.end()), cats.end());
  return cats;
}

std::optional<float> categorical_score(const MemoryNode& m,
                                       const std::vector<std::string>& categories) {
  // An entity is judged by its "category" attribute alone; it returns from this branch either way
  // and its context tags are not looked at.
  if (is_entity_memory(m)) {
    auto category = text_attribute(m, "category");
    if (!category) return std::nullopt;
    const std::string lowered = util::to_lower(*category);
    std::string_view rest = lowered;
    while (true) {
      size_t comma = rest.find(',');
      // With no comma left, substr(0, npos) takes the whole remainder, so the last piece is tested
      // before the loop breaks. Pieces must equal a category in full: "Fitness, Outdoors" matches
      // "outdoors" but not "outdoor".
      std::string_view piece = trim(rest.substr(0, comma));
      if (std::binary_search(categories.begin(), categories.end(), piece)) return 1.0f;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
  }
  for (const std::string& c : categories) {
    if (has_tag(m, "context:" + c)) return 1.2f;
  }
  return std::nullopt;
}

// ---- the passes -------------------------------------------------------------------

namespace detail {

RecallFilter Pipeline::recall_filter(std::optional<std::pair<uint64_t, uint64_t>> range) const {
  RecallFilter filter;
  filter.tags = args_.tags;
  filter.tags_or = args_.tags_or;
  filter.created_range = range;
  // Keeps earlier answers out of every search that uses this filter. categorical_pass and
  // activation_pass read the tag index and the graph instead, which is why they call
  // is_stored_answer themselves.
  filter.excluded_tags = std::vector<std::string>{std::string(kSynthesisTag)};
  return filter;
}

Result<HitList, std::string> Pipeline::recall(std::string_view text, size_t k,
                                              std::optional<std::pair<uint64_t, uint64_t>> range) {
  // The same text is used twice, as an embedding and as words for the hybrid search. A failure of
  // either step comes back as plain text, which the calling pass hands on.
  auto vector = embedder_.embed(text);
  if (!vector.has_value()) return Err(vector.error().to_string());
  auto hits = db_.recall_hybrid_scoped_at_mode(*vector, text, k, util::now_micros(),
                                               recall_filter(range));
  if (!hits.has_value()) return Err(hits.error().to_string());
  return std::move(*hits);
}

Step Pipeline::keyword_pass(const std::optional<std::string>& kw, size_t max, HitList& out,
                                std::string_view label) {
  // Runs for counting questions only. Each keyword gets a search of its own with 15 places, so one
  // common keyword cannot crowd out the rest; 30 keywords can add up to 450 hits, and a memory
  // found by several keywords is listed several times.
  if (!lines_.is_counting || !kw) return {};
  const std::vector<std::string> words = keyword_pieces(*kw, max);
  debug("[pass4] Searching {} {} keywords individually", words.size(), label);
  for (const std::string& w : words) {
    auto hits = recall(w, 15);
    if (!hits.has_value()) return Err(std::move(hits).error());
    out.insert(out.end(), hits->begin(), hits->end());
  }
  return {};
}

void Pipeline::categorical_pass() {
  if (!lines_.is_counting) return;
  const std::vector<std::string> cats = categorical_categories(lines_.broad_kw, lines_.item_kw);
  if (cats.empty()) return;
  size_t entities = 0, facts = 0;
  // Only the memories that can match are read: the entity memories, then
  // the others tagged "context:{}" with a category, as the tag index names
  // them (every other memory scores nothing).
  std::vector<std::string> context_tags;
  for (const std::string& c : cats) context_tags.push_back("context:" + c);
  std::vector<MemoryId> ids = db_.ids_with_tag_prefix(kEntityNamePrefix);
  // Taken before ids grows, so an entity that also carries a matching context tag is not added,
  // and scored, a second time.
  const std::set<MemoryId> entity_ids(ids.begin(), ids.end());
  for (const MemoryId& id : db_.ids_with_any_tag(context_tags)) {
    if (!entity_ids.contains(id)) ids.push_back(id);
  }
  for (const MemoryId& id : ids) {
    if (is_stored_answer(id)) continue;
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr) continue;
    if (auto score = categorical_score(*m, cats)) {
      // Hits keep the order of ids and are not sorted by score: those found through the entity
      // prefix precede the context-tagged ones, although a context match scores 1.2 against 1.0.
      lists_[kCategoricalHits].emplace_back(id, *score);
      ++(is_entity_memory(*m) ? entities : facts);
    }
  }
  debug("[pass4.5-categorical] Found {} entities + {} facts matching categories {}", entities,
        facts, util::debug_form(std::span<const std::string>(cats)));
}

void Pipeline::activation_pass() {
  auto query_vector = embedder_.embed(args_.query);
  // This pass has no error to return, so without a query vector it contributes no hits and the
  // search goes on.
  if (!query_vector.has_value()) return;
  HitList seeds;
  // The entity memories among the graph's nodes, as the tag index names
  // them: the other nodes are never seeds.
  std::vector<MemoryId> entity_ids = db_.ids_with_tag_prefix(kEntityNamePrefix);
  {
    // The inner block drops the graph handle before the loop below loads memories and compares
    // embeddings.
    auto g = db_.graph().read_graph();
    std::erase_if(entity_ids, [&](const MemoryId& id) { return !g->contains_node(id); });
  }
  for (const MemoryId& id : entity_ids) {
    if (is_stored_answer(id)) continue;
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr || !is_entity_memory(*m)) continue;
    const float sim = cosine_similarity(*query_vector, m->embedding);
    if (sim > 0.3f) seeds.emplace_back(id, sim);
  }
  // spread_activation keeps the score of a node's first visit, so the order of the seeds matters
  // as well as which five survive the cut. Ties stay in tag index order.
  std::stable_sort(seeds.begin(), seeds.end(), [](const auto& a, const auto& b) {
    return engine_util::score_before(a.second, b.second);
  });
  if (seeds.size() > 5) seeds.resize(5);
  graph::GraphManager& graph = db_.graph();
  // The two rounds cover the seeds and their direct neighbours: a seed at 0.8 gives each neighbour
  // 0.68. A seed at 0.32 passes the test above but is dropped here, since 0.32 * 0.85 is 0.272,
  // below 0.3.
  HitList hits = spread_activation(std::move(seeds), [&](const MemoryId& id) {
    std::vector<MemoryId> out;
    auto g = graph.read_graph();
    for (const auto& [n, e] : g->outgoing(id)) {
      // Leaving stored answers out of the neighbour lists keeps them from becoming hits and from
      // passing score on to others.
      if (!is_stored_answer(n)) out.push_back(n);
    }
    for (const auto& [n, e] : g->incoming(id)) {
      if (!is_stored_answer(n)) out.push_back(n);
    }
    return out;
  });
  if (!hits.empty()) debug("[search] Spreading activation found {} nodes", hits.size());
  lists_[kActivationHits] = std::move(hits);
}

Step Pipeline::temporal_passes() {
  if (!flags_.temporal || !args_.before || *args_.before == 0) return {};
  const uint64_t before = *args_.before;
  target_ = resolve_temporal_target(lowered_, before, debug_);
  if (target_) {
    auto hits = recall(args_.query, 20, target_->range);
    if (!hits.has_value()) return Err(std::move(hits).error());
    lists_[kWindowHits] = std::move(*hits);
    debug("[temporal_window] Found {} memories in window", lists_[kWindowHits].size());
  } else if (flags_.ordering) {
    // Reached only when no target was resolved. "Past 3 months" already yields a target 90 days
    // back, while "past three months" does not and is searched here as the whole span of 90 days
    // up to before.
    if (auto months = ordering_wide_months(lowered_)) {
      auto hits = recall(args_.query, 30, ordering_wide_range(before, *months));
      if (!hits.has_value()) return Err(std::move(hits).error());
      HitList& window = lists_[kWindowHits];
      window.insert(window.end(), hits->begin(), hits->end());
      debug("[temporal_window] Ordering wide search: {} months, {} hits", *months, window.size());
    }
  }
  if (target_) {
    const CivilDate d = civil_date(target_->target);
    debug("[temporal_date_inject] Target date: {} {}, {} — searching", month_name(d.month), d.day,
          d.year);
    // These searches carry no date range: they look for the date as written in a memory, whenever
    // that memory was stored. Three spellings at 15 hits each give at most 45.
    for (const std::string& text : date_injection_texts(target_->target)) {
      auto hits = recall(text, 15);
      if (!hits.has_value()) return Err(std::move(hits).error());
      HitList& dates = lists_[kDateHits];
      dates.insert(dates.end(), hits->begin(), hits->end());
    }
    debug("[temporal_date_inject] Found {} hits for target date", lists_[kDateHits].size());
  }
  return {};
}

Step Pipeline::contextual_pass() {
  if (!contains_any(lowered_, {"who did", "who was", "who accompanied", "who joined", "who came",
                               "where did we", "what happened", "what did we do", "who else",
                               "who went"})) {
    return {};
  }
  static constexpr std::string_view kStop[] = {
      "This", "That", "With", "From", "When",  "What",  "User",  "They",  "Have",
      "Been", "Will", "About", "Where", "Which", "Their", "Would", "Could", "Should"};
  std::vector<std::string> words;
  // Needs the expansion hits already in place. A hit whose memory cannot be loaded still uses up
  // one of the five places.
  const HitList& top = lists_[kExpansionHits];
  for (size_t i = 0; i < top.size() && i < 5; ++i) {
    const MemoryNode* m = cache_.get(top[i].first);
    if (m == nullptr) continue;
    for (std::string_view w : util::split_whitespace(m->content)) {
      // Trim non-alphanumeric characters from both ends.
      size_t b = 0, e = w.size();
      while (b < e) {
        size_t p = b;
        if (util::is_alphanumeric(util::next_char(w, &p))) break;
        b = p;
      }
      // Walks back one whole character at a time: s is moved to a UTF-8 boundary before decoding,
      // so a multi-byte letter at the end is not cut. Only the ends are trimmed, so "(Alice's),"
      // becomes "Alice's".
      while (e > b) {
        size_t s = e - 1;
        while (s > b && !util::is_char_boundary(w, s)) --s;
        size_t p = s;
        if (util::is_alphanumeric(util::next_char(w, &p))) break;
        e = s;
      }
      std::string_view word = w.substr(b, e - b);
      // Counts bytes, not characters, so a short word with multi-byte letters can pass.
      if (word.size() < 4) continue;
      size_t p = 0;
      const char32_t first = util::next_char(word, &p);
      // ASCII capitals are tested by range; from U+00C0 up, a letter counts as a capital when
      // lower-casing changes it.
      const bool upper = (first >= U'A' && first <= U'Z') ||
                         (first >= 0xC0 && util::to_lower(word.substr(0, p)) != word.substr(0, p));
      if (!upper) continue;
      if (std::find(std::begin(kStop), std::end(kStop), word) != std::end(kStop)) continue;
      words.emplace_back(word);
    }
  }
  // Sorting comes before the cut, so the ten words kept are the first in byte order, not the most
  // frequent or those from the best hit.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.size() > 10) words.resize(10);
  if (words.empty()) return {};
  debug("[contextual] Extracted keywords from top results: {}",
        util::debug_form(std::span<const std::string>(words)));
  auto hits = recall(fmt::format("{}", fmt::join(words, " ")), 20);
  if (!hits.has_value()) return Err(std::move(hits).error());
  lists_[kContextualHits] = std::move(*hits);
  debug("[contextual] Follow-up search found {} hits", lists_[kContextualHits].size());
  return {};
}

Step Pipeline::preference_pass() {
  if (!flags_.recommendation) return {};
  static constexpr std::string_view kDrop[] = {
      "i",   "a",    "an",   "my",   "me",   "do",   "to",   "can",    "you",     "the",  "for",
      "any", "some", "good", "best", "trip", "what", "hotel", "should", "suggest", "upcoming",
      "recommend"};
  std::vector<std::string_view> kept;
  for (std::string_view w : util::split_whitespace(lowered_)) {
    // Words are compared whole, so "hotel" is dropped but "hotel?" stays. "can you recommend a
    // good jazz club" leaves "jazz club". The views point into lowered_, which lives as long as
    // the pipeline.
    if (std::find(std::begin(kDrop), std::end(kDrop), w) == std::end(kDrop)) kept.push_back(w);
  }
  const std::string topic = fmt::format("{}", fmt::join(kept, " "));
  const std::string texts[] = {fmt::format("{} preferences interests likes", topic),
                               fmt::format("user prefers likes enjoys {}", topic),
                               fmt::format("user {} favorite", topic),
                               "user likes enjoys prefers favorite hobby interests"};
  HitList& out = lists_[kPreferenceHits];
  // The last text does not depend on the topic, so a question made only of dropped words still
  // gets a general preference search.
  for (const std::string& t : texts) {
    auto hits = recall(t, 40);
    if (!hits.has_value()) return Err(std::move(hits).error());
    out.insert(out.end(), hits->begin(), hits->end());
  }
  debug("[preference] Broad preference search found {} hits", out.size());
  return {};
}

Step Pipeline::recency_pass() {
  if (!flags_.ku) return {};
  auto hits = recall(args_.query, 40);
  if (!hits.has_value()) return Err(std::move(hits).error());
  std::vector<std::pair<MemoryId, uint64_t>> dated;
  for (const auto& [id, s] : *hits) {
    if (const MemoryNode* m = cache_.get(id)) dated.emplace_back(id, m->created_at);
  }
  // Picks by relevance first and age second: the 40 best matches are put newest first and 15 of
  // them kept. Equal times stay in order of relevance.
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  HitList& out = lists_[kRecencyHits];
  // The search score is replaced by a flat 1.0, so only the position in the list still tells newer
  // from older.
  for (size_t i = 0; i < dated.size() && i < 15; ++i) out.emplace_back(dated[i].first, 1.0f);
  debug("[knowledge-recency] Found {} recent memories for knowledge-update", out.size());
  return {};
}

Step Pipeline::retrieval_passes() {
  // Expansion hits: every sub-query, fused by the engine.
  {
    std::vector<std::vector<float>> vectors;
    // Vectors and texts must stay parallel, entry i of each belonging to sub-query i; one failed
    // embedding therefore ends the pass rather than being skipped.
    for (const std::string& q : lines_.sub_queries) {
      auto v = embedder_.embed(q);
      if (!v.has_value()) return Err(v.error().to_string());
      vectors.push_back(std::move(*v));
    }
    std::optional<std::vector<std::string>> texts(lines_.sub_queries);
    auto hits = db_.recall_hybrid_multi_filtered(vectors, texts, args_.k, recall_filter());
    if (!hits.has_value()) return Err(hits.error().to_string());
    lists_[kExpansionHits] = std::move(*hits);
  }
  {
    auto hits = recall(args_.query, engine_util::saturating_mul(args_.k, 2));
    if (!hits.has_value()) return Err(std::move(hits).error());
    lists_[kDirectHits] = std::move(*hits);
  }
  {
    auto reply = text_call(main_,
                           fmt::format("Extract the 2-3 most important nouns from this question. "
                                       "Return ONLY the nouns separated by spaces, nothing "
                                       "else.\nQuestion: {}",
                                       args_.query),
                           kNounSystemPrompt);
    // A failed request becomes an empty string and only skips the noun search. The text is copied
    // out because trim returns a view into the reply.
    const std::string nouns(reply.has_value() ? trim(*reply) : std::string_view());
    if (!nouns.empty()) {
      auto hits = recall(nouns, engine_util::saturating_mul(args_.k, 3));
      if (!hits.has_value()) return Err(std::move(hits).error());
      lists_[kNounHits] = std::move(*hits);
    }
  }
  ZORVA_TRY_STR(keyword_pass(lines_.item_kw, kMaxItemKeywords, lists_[kItemHits], "item"));
  ZORVA_TRY_STR(keyword_pass(lines_.broad_kw, kMaxBroadKeywords, lists_[kBroadHits], "broad"));
  categorical_pass();
  activation_pass();
  ZORVA_TRY_STR(temporal_passes());
  // Has to follow the expansion search at the top, whose hits it reads for names to search next.
  ZORVA_TRY_STR(contextual_pass());
  ZORVA_TRY_STR(preference_pass());
  ZORVA_TRY_STR(recency_pass());
  return {};
}

}  // namespace detail

}  // namespace zorvadb::assisted
