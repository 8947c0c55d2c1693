/*
 * Answers a question from stored memories in stages: many different searches each fill a ranked
 * hit list, the lists are fused by rank into one, graph neighbours of entities join it, and for
 * counting or time questions a chat model names search terms still missing. The model then scores
 * the best memories and writes an answer from them, which is checked, stored as a memory and put
 * first. Pipeline holds the state the stages share: question flags, expansion lines, hit lists and
 * a memory cache. A failed chat call drops its stage, while a failed search or embedding ends the
 * whole call.
 */
#include "zorvadb/python/expanded_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/python/ingest.h"
#include "zorvadb/python/question.h"
#include "zorvadb/python/verified.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/debug_form.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::python {

using extraction::ExtractionError;
using extraction::ExtractionOr;
using extraction::HttpExtractionProvider;

namespace {

// A tag with this prefix is the sole mark of an entity memory (see is_entity_memory). Entities
// steer the search and the graph prompt but are taken out of the final result.
constexpr std::string_view kEntityNamePrefix = "entity_name:";
// Put on each answer this code stores. rerank and final_filter test it, so answers from earlier
// searches are neither scored again nor returned as if they were recorded facts.
constexpr std::string_view kSynthesisTag = "synthesis:true";
constexpr std::string_view kEphemeralTag = "ephemeral:true";
// Memories with this tag are left out of the gap list, the reranking and the evidence, but
// final_filter does not drop them, so they can still appear in the result.
constexpr std::string_view kCommunityTag = "community_summary";

// The reply is used as search text just as it comes, apart from trimming, so any extra words the
// model adds would take part in the search.
constexpr std::string_view kNounSystemPrompt =
    "You extract key nouns from questions. Return only nouns, space-separated.";
constexpr std::string_view kGapSystemPrompt =
    "You analyze search results for completeness. Identify what specific items might be missing. "
    "Return JSON only.";
// Scores are matched to memories by position alone, so the prompt has to insist on one score per
// memory, in order.
constexpr std::string_view kRerankSystemPrompt =
    "You are a relevance scorer. Return ONLY a JSON array of integer scores 0-10, one score per "
    "memory in order. No explanation, no text outside the array.";
constexpr std::string_view kSynthesisSystemPrompt =
    "You recall facts from memory evidence. Be thorough — list every relevant item. When in doubt, "
    "include it. NEVER invent facts not in the evidence. Quote numbers exactly, add them up for "
    "totals. For temporal questions: use the [TEMPORAL CONTEXT] dates provided — they are "
    "pre-computed and correct. Find the date of each event in evidence, show your calculation, "
    "then answer. For knowledge-update questions: report the MOST RECENT value. For "
    "preference/recommendation questions: you MUST provide a recommendation based on user's "
    "interests and habits — NEVER abstain on these. If the topic was never discussed, say so — do "
    "not guess.";

// Each block ends with a newline and the prompt formats put one more between blocks, which leaves
// an empty line between them. kLastLine comes last and has no newline of its own.
constexpr std::string_view kRulesBlock =
    "RULES:\n"
    "- Use ONLY facts stated in the evidence; never invent items.\n"
    "- Quote numbers and prices exactly; add them up when a total is asked.\n"
    "- Take dates only from the evidence; do not confuse months.\n"
    "- If no evidence matches the asked time period, say so.\n"
    "- When counting, include every item the user has or uses, even occasionally.\n"
    "- When counting, exclude items that belong to others or are only considered or planned.\n"
    "- When in doubt about whether to include an item, INCLUDE it.\n";
constexpr std::string_view kTemporalBlock =
    "TEMPORAL REASONING (for time-related questions):\n"
    "- The evidence is sorted chronologically, earlier entries first.\n"
    "- Extract the exact date of each relevant event and cite it as [N].\n"
    "- For 'how many days/weeks/months between X and Y', find each date and count step by step.\n"
    "- For 'which happened first/most recently', compare the dates.\n"
    "- For 'how many weeks/months ago', calculate from the question's context date.\n"
    "- For ordering questions, list all events of the requested type.\n"
    "- SHOW YOUR DATE MATH.\n"
    "- If your calculation contradicts your stated answer, TRUST THE CALCULATION.\n"
    "- Resolve 'last Saturday/Sunday/etc' from the session dates.\n"
    "- Pieces of evidence may come from different dates.\n";
constexpr std::string_view kKnowledgeBlock =
    "KNOWLEDGE UPDATES:\n"
    "- Report the MOST RECENT value; a later date overrides an earlier one.\n"
    "- When values differ, always give the newest, even if older ones appear more often.\n"
    "- For 'previously vs now', give the old and the new value with their dates.\n"
    "- For frequency changes, state both frequencies.\n";
// The first two rules of kKnowledgeBlock without its heading, used in the graph prompt. A change
// to either rule belongs in both places.
constexpr std::string_view kKnowledgeLines =
    "- Report the MOST RECENT value; a later date overrides an earlier one.\n"
    "- When values differ, always give the newest, even if older ones appear more often.\n";
constexpr std::string_view kDurationBlock =
    "DURATION AGGREGATION:\n"
    "- For the total time spent on several things, find each duration and add them.\n"
    "- Do not confuse a duration with the time since something happened.\n"
    "- State each duration, then the sum (e.g. 2 + 4 + 2 = 8 weeks total).\n";
constexpr std::string_view kAbstentionBlock =
    "ABSTENTION RULES:\n"
    "- If the topic never appears, say 'I don't have information about [topic] in our "
    "conversations'.\n"
    "- Absence of evidence is not zero: never answer 'Total: 0' for a topic never discussed.\n"
    "- Planning or thinking about acquiring X does not mean having X.\n"
    "- Someone else doing X does not answer whether the user did X.\n"
    "- Ordering questions can be answered when dates exist for all items.\n";
constexpr std::string_view kPreferenceBlock =
    "PREFERENCE / RECOMMENDATION QUESTIONS:\n"
    "- Use the user's stated preferences, interests and habits for a personal answer.\n"
    "- Never abstain on recommendation questions.\n"
    "- Combine several preference signals (likes outdoor activities + prefers mornings = suggest "
    "a morning hike).\n";
constexpr std::string_view kLastLine =
    "List each item with a citation [N] to the evidence entry that supports it, then state the "
    "total.";

// A plain substring test with no word boundaries: "member" is found in "membership". Callers
// lower-case the text first where case should not matter.
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (contains(hay, n)) return true;
  }
  return false;
}

// Returns null when the value is not an object or has no such key, so callers can use it on any
// parsed reply without a check of their own. The pointer leads into v and is good only as long as
// v is.
const util::JsonValue* member(const util::JsonValue& v, std::string_view key) {
  if (v.kind != util::JsonKind::kObject) return nullptr;
  for (const util::JsonMember& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// An attribute of another type than text counts as absent, just like a missing key.
std::optional<std::string> text_attribute(const MemoryNode& m, const std::string& key) {
  auto it = m.attributes.find(key);
  if (it == m.attributes.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second.value)) return *s;
  return std::nullopt;
}

// The first tag with the prefix wins. The view points into the memory's own tag, so it must not
// outlive m; evidence_item copies it for that reason.
std::optional<std::string_view> tag_value(const MemoryNode& m, std::string_view prefix) {
  for (const std::string& t : m.tags) {
    if (t.starts_with(prefix)) return std::string_view(t).substr(prefix.size());
  }
  return std::nullopt;
}

// A chat reply with no text in it is a failed call: nothing may be built
// from an empty answer.
ExtractionOr<std::string> text_call(const HttpExtractionProvider& client, std::string_view user,
                                    std::string_view system) {
  // Errors of the call itself pass through unchanged; only a successful reply of nothing but white
  // space is turned into an error here.
  auto reply = client.call_text_with_retry(user, system);
  if (reply.has_value() && trim(*reply).empty()) {
    return Err(ExtractionError::Parse("reply holds no text"));
  }
  return reply;
}

// The JSON-mode fallback an Anthropic reply without text is replaced by
// carries nothing for these callers either.
ExtractionOr<std::string> json_call(const HttpExtractionProvider& client, std::string_view user,
                                    std::string_view system) {
  auto reply = client.call_with_retry(user, system);
  if (reply.has_value() &&
      (trim(*reply).empty() || trim(*reply) == extraction::kEmptyExtractionReply)) {
    return Err(ExtractionError::Parse("reply holds no text"));
  }
  return reply;
}

// A score as a debug list shows it: 7.0, 0.5.
std::string debug_number(double d) {
  // The test for whole numbers picks the one-decimal form, so 7 prints as 7.0, while 0.5 takes the
  // shortest form below. The finite test keeps infinities and NaN out, and the limit stops very
  // large values from printing as long rows of digits.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

// ---- memory cache -------------------------------------------------------------

const MemoryNode* MemoryCache::get(const MemoryId& id) {
  // Loads each memory at most once. A failed load is stored as an empty entry, so it is not tried
  // again and later calls give null at once. Callers keep the returned pointers while further
  // calls add records (rerank collects up to 30), so records_ must be a container that leaves its
  // elements in place when it grows.
  auto it = records_.find(id);
  if (it == records_.end()) {
    ++loads_;
    auto loaded = db_.get_memory(id);
    std::optional<MemoryNode> rec;
    if (loaded.has_value()) {
      rec = std::move(*loaded);
      // Embeddings are kept only for entities, since activation_pass compares those with the
      // query. The others are freed because categorical_pass can bring every memory of the
      // database into the cache. shrink_to_fit is needed since clear alone keeps the allocation.
      if (!is_entity_memory(*rec)) {
        rec->embedding.clear();
        rec->embedding.shrink_to_fit();
      }
    }
    it = records_.emplace(id, std::move(rec)).first;
  }
  return it->second.has_value() ? &*it->second : nullptr;
}

// Ranked lists carry ids as text, so this form parses first; a text that is not an id gives null,
// the same as a memory that cannot be loaded.
const MemoryNode* MemoryCache::get(std::string_view id_text) {
  auto id = MemoryId::from_str(id_text);
  if (!id.has_value()) return nullptr;
  return get(*id);
}

bool is_entity_memory(const MemoryNode& m) {
  return std::any_of(m.tags.begin(), m.tags.end(),
                     [](const std::string& t) { return t.starts_with(kEntityNamePrefix); });
}

// ---- expansion lines ----------------------------------------------------------

ExpansionLines read_expansion_lines(std::string_view query, const std::vector<std::string>& lines) {
  ExpansionLines out;
  // The question itself is always the first sub-query, so the expansion search has something to
  // run even when the model returned no lines.
  out.sub_queries.emplace_back(query);
  // Accepts the word in any mix of ASCII case but only as the whole line: "Counting" sets the
  // flag, while "counting " with a trailing space becomes a sub-query.
  auto is_counting_word = [](std::string_view l) {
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
    // The numbers below are the prefix lengths (14, 15 and 9). "KEYWORDS:" fills the same field as
    // "ITEM_KEYWORDS:", and a later line replaces an earlier one. For example "ITEM_KEYWORDS:
    // ring, necklace" gives item_kw "ring, necklace".
    if (l.starts_with("ITEM_KEYWORDS:")) {
      out.item_kw = std::string(trim(l.substr(14)));
    } else if (l.starts_with("BROAD_KEYWORDS:")) {
      out.broad_kw = std::string(trim(l.substr(15)));
    } else if (l.starts_with("KEYWORDS:")) {
      out.item_kw = std::string(trim(l.substr(9)));
    } else if (is_counting_word(l)) {
      out.is_counting = true;
    } else {
      // A line that matches no known form is taken whole as one more question to search for.
      out.sub_queries.push_back(line);
    }
  }
  return out;
}

// Splits at commas and trims. Empty pieces are skipped and do not count towards max: "ring,, watch
// ,hat" with max 2 gives "ring" and "watch". An empty text gives an empty list.
std::vector<std::string> keyword_pieces(std::string_view text, size_t max) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the end of the text so that the last piece, which has no comma after it,
  // goes through the same path; start then becomes size + 1 and the loop ends.
  while (start <= text.size() && out.size() < max) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// ---- categorical pass ---------------------------------------------------------

std::vector<std::string> categorical_categories(const std::optional<std::string>& broad_kw,
                                                const std::optional<std::string>& item_kw) {
  // Category names use underscores for spaces, so the keyword is put in that form before it is
  // compared: "Wedding Rings" becomes "wedding_rings".
  auto normal = [](std::string_view piece) {
    std::string s = util::to_lower(piece);
    std::replace(s.begin(), s.end(), ' ', '_');
    return s;
  };
  auto no_trailing_s = [](std::string s) {
    while (!s.empty() && s.back() == 's') s.pop_back();
    return s;
  };
  std::vector<std::string> cats;
  // Broad keywords go in both with and without their final s, so "Wedding Rings" yields
  // "wedding_ring" and "wedding_rings". Item keywords go in only without it. The shortened copy is
  // made first because the second push moves n away.
  if (broad_kw) {
    for (const std::string& p : keyword_pieces(*broad_kw, kMaxBroadKeywords)) {
      std::string n = normal(p);
      cats.push_back(no_trailing_s(n));
      cats.push_back(std::move(n));
    }
  }
  if (item_kw) {
    for (const std::string& p : keyword_pieces(*item_kw, kMaxItemKeywords)) {
      cats.push_back(no_trailing_s(normal(p)));
    }
  }
  // The order is part of the result: categorical_score looks names up by binary search and would
  // miss matches in an unsorted list. unique also depends on it, since it only removes neighbours.
  std::sort(cats.begin(), cats.end());
  cats.erase(std::unique(cats.begin(), cats.end()), cats.end());
  return cats;
}

std::optional<float> categorical_score(const MemoryNode& m,
                                       const std::vector<std::string>& categories) {
  // Entities are judged by their category attribute alone and never fall through to the tag test
  // below; one without the attribute has no score.
  if (is_entity_memory(m)) {
    auto category = text_attribute(m, "category");
    if (!category) return std::nullopt;
    const std::string lowered = util::to_lower(*category);
    std::string_view rest = lowered;
    // The attribute may name several categories separated by commas, and one match is enough. With
    // categories {"jewelry"} the value "Gift, Jewelry" is lower-cased, "gift" fails, "jewelry"
    // matches, and the score is 1.0.
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      if (std::binary_search(categories.begin(), categories.end(), piece)) return 1.0f;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
  }
  // Other memories match through a tag made of "context:" and the exact category name, so
  // "context:jewelry" fits the category "jewelry".
  for (const std::string& c : categories) {
    if (has_tag(m, "context:" + c)) return 1.2f;
  }
  return std::nullopt;
}

// ---- fusion and boosts ------------------------------------------------------------

void sort_ranked(RankedList& list) {
  // The stable sort keeps entries of equal score in the order they came in. After fuse_hit_lists
  // that is the order of the ids, so the same scores give the same list on each run.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return engine_util::score_before(a.second, b.second);
  });
}

// Reciprocal rank fusion: a hit adds weight / (rank + 60), with ranks from 0, and its own score is
// ignored, so lists scored on different scales can be mixed. At weight 1 the first place adds 1/60
// = 0.0167 and the second 1/61 = 0.0164. A memory found by several lists collects all its parts,
// and one that occurs twice within a list counts for both places.
RankedList fuse_hit_lists(const std::vector<HitList>& lists) {
  std::map<MemoryId, float> scores;
  for (size_t l = 0; l < lists.size() && l < kHitListCount; ++l) {
    for (size_t r = 0; r < lists[l].size(); ++r) {
      scores[lists[l][r].first] += kFusionWeights[l] / (static_cast<float>(r) + 60.0f);
    }
  }
  RankedList out;
  out.reserve(scores.size());
  for (const auto& [id, s] : scores) out.emplace_back(id.to_string(), s);
  sort_ranked(out);
  return out;
}

// Adds up to 0.1 in proportion to created_at / now. A memory whose time is half of now gains 0.05;
// one dated in the future is capped at the full 0.1. A clock value of 0 adds nothing, which also
// avoids the division by zero.
float ku_boosted(float score, uint64_t created_at, uint64_t now) {
  double boost = 0;
  if (now != 0) {
    boost = std::min(static_cast<double>(created_at) / static_cast<double>(now), 1.0) * 0.1;
  }
  return static_cast<float>(static_cast<double>(score) + boost);
}

float proximity_boosted(float score, uint64_t created_at, uint64_t target) {
  // The times are unsigned, so the smaller is taken from the larger; the plain difference would
  // wrap to a huge number for memories later than the target.
  const uint64_t diff = target > created_at ? target - created_at : created_at - target;
  const double d = static_cast<double>(diff) / static_cast<double>(kMicrosPerDay);
  return static_cast<float>(static_cast<double>(score) + std::exp(-(d * d) / 25.0) * 0.04);
}

// Counting and time questions need many memories at once, so their pool is at least 120: k = 10
// gives 120, k = 200 stays 200. Other questions use k itself.
size_t pool_size(bool is_counting, bool temporal, size_t k) {
  return (is_counting || temporal) && k <= 120 ? 120 : k;
}

// ---- replies ------------------------------------------------------------------

Result<RerankScores, std::string> parse_rerank_scores(std::string_view reply, size_t n) {
  // Returns exactly n scores whatever the length of the reply, so callers may index by candidate.
  // "Scores: [8, 0, 3]" with n = 4 gives 8, 0, 3, 0 and reply_count 3; with n = 2 the third score
  // is dropped. One element that is not a number fails the whole reply.
  std::string_view text = trim(reply);
  const size_t open = text.find('[');
  const size_t close = text.rfind(']');
  // Cuts away text around the array, from the first "[" to the last "]". Without such a pair the
  // whole text goes to the parser, which then supplies the error message.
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
    if (!d.has_value()) return Err(d.error().to_string());
    out.scores.push_back(*d);
  }
  // The count is taken before the resize, since it is meant to show how many scores the model
  // really sent.
  out.reply_count = out.scores.size();
  out.scores.resize(n, 0.0);
  return out;
}

Result<GapReply, std::string> parse_gap_reply(std::string_view reply) {
  // The error is the cleaned reply itself and not the parser's message, so the debug line shows
  // what the model wrote.
  const std::string_view cleaned = clean_json_reply(reply);
  auto parsed = util::parse_json(cleaned);
  if (!parsed.has_value()) return Err(std::string(cleaned));
  GapReply out;
  const util::JsonValue* gap = member(*parsed, "gap_keywords");
  // A missing or non-text "gap_keywords" is a valid reply with has_keywords_text false. An empty
  // text is different: the flag is true and the keyword list is empty, meaning the model found the
  // results complete.
  if (gap == nullptr || gap->kind != util::JsonKind::kString) return out;
  out.has_keywords_text = true;
  out.keywords = keyword_pieces(gap->s, kMaxGapKeywords);
  if (const util::JsonValue* found = member(*parsed, "found")) {
    out.found = util::to_compact_json(*found).value_or(std::string());
  }
  return out;
}

// ---- synthesis stages -------------------------------------------------------------

std::vector<std::string> synthesis_list(const RankedList& ranked,
                                        const std::set<std::string>& selected, size_t top_n) {
  // Memories picked by the reranker come first, in ranked order, followed by the best top_n of the
  // search that are not in yet. With ranked A, B, C, D, selected {C} and top_n 2 the result is C,
  // A, B. An empty selection, as after a failed rerank call, simply leaves the top_n.
  std::vector<std::string> out;
  std::set<std::string> present;
  for (const auto& [id, s] : ranked) {
    if (selected.contains(id) && present.insert(id).second) out.push_back(id);
  }
  for (size_t i = 0; i < ranked.size() && i < top_n; ++i) {
    if (present.insert(ranked[i].first).second) out.push_back(ranked[i].first);
  }
  return out;
}

// A question can have several traits at once, so the order of the tests decides: one that is both
// temporal and counting takes 50. The length of the list is the upper bound, so 12 ranked entries
// give 12.
size_t retrieval_top(size_t list_len, bool temporal, bool counting, bool recommendation, bool ku) {
  const size_t n = temporal ? 50 : counting ? 40 : recommendation ? 35 : ku ? 30 : 20;
  return std::min(list_len, n);
}

// Evidence from many sessions is tested first and so overrides the other traits: a temporal
// question over more than three sessions gets 40 entries, not 50.
size_t synthesis_budget(bool multi_session, bool temporal, bool recommendation, bool ku) {
  return multi_session ? 40 : temporal ? 50 : recommendation ? 35 : ku ? 25 : 20;
}

// An explicit "date:" tag is preferred to the creation time, because a conversation may be stored
// long after it took place. With neither a tag nor a creation time the date stays empty, and
// evidence_text prints the entry without one.
EvidenceItem evidence_item(const MemoryNode& m) {
  EvidenceItem item;
  item.session = std::string(tag_value(m, "session:").value_or(""));
  if (auto date = tag_value(m, "date:")) {
    item.date = std::string(*date);
  } else if (m.created_at != 0) {
    item.date = iso_date(m.created_at);
  }
  item.content = m.content;
  return item;
}

std::vector<EvidenceItem> prepare_evidence(std::vector<EvidenceItem> items, bool sort_by_date,
                                           size_t budget, bool debug) {
  // Dates are compared as text, which gives time order for year-month-day forms like the one
  // iso_date gives. Entries without a date come first, and entries of one day keep their ranked
  // order.
  if (sort_by_date) {
    std::stable_sort(items.begin(), items.end(),
                     [](const EvidenceItem& a, const EvidenceItem& b) { return a.date < b.date; });
  }
  std::vector<EvidenceItem> kept;
  for (EvidenceItem& item : items) {
    // Two entries are near copies when their lengths differ by no more than a tenth of the longer
    // and their first 100 bytes, cut at a character boundary, are equal. For lengths 200 and 215
    // the difference 15 is within 21, so the beginnings decide; for 200 and 240 the difference 40
    // exceeds 24 and both stay. The entry met first is the one kept.
    const bool near_copy = std::any_of(kept.begin(), kept.end(), [&](const EvidenceItem& k) {
      const size_t la = item.content.size(), lb = k.content.size();
      const size_t longer = std::max(la, lb), diff = longer - std::min(la, lb);
      // near-equal: the longer is at least ten times the length difference
      if (diff > longer / 10) return false;
      return text::truncate_on_char_boundary(item.content, 100) ==
             text::truncate_on_char_boundary(k.content, 100);
    });
    if (!near_copy) kept.push_back(std::move(item));
  }
  if (kept.size() < budget && debug) {
    fmt::print(stderr, "[synthesis] Deduped to {} items (budget={})\n", kept.size(), budget);
  }
  // The cut comes after the copies are gone, so repeated texts do not use up places in the budget.
  if (kept.size() > budget) kept.resize(budget);
  return kept;
}

// Session headings are numbered along with the entries, so the [N] a model cites is a line number
// in this text and not an index into items. One entry of a session dated 2024-05-01 gives "[0] ---
// [Session: 2024-05-01] ---" and then "[1] [2024-05-01] ...". No items give an empty text, which
// synthesize takes as a reason to stop.
std::string evidence_text(const std::vector<EvidenceItem>& items) {
  std::vector<std::string> lines;
  std::string previous;
  for (const EvidenceItem& item : items) {
    // A heading is due only when the session changes. An entry without a session leaves previous
    // alone, so the session's heading is not repeated after it.
    if (!item.session.empty() && item.session != previous) {
      previous = item.session;
      if (!item.date.empty()) lines.push_back(fmt::format("--- [Session: {}] ---", item.date));
    }
    lines.push_back(item.date.empty() ? item.content
                                      : fmt::format("[{}] {}", item.date, item.content));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += fmt::format("[{}] {}", i, lines[i]);
  }
  return out;
}

// Folds the attributes into the three texts of a prompt line. Text attributes without a field of
// their own are added to the type: entity_type "car" with color "red" gives "car, color: red". The
// owner follows the relationship in brackets, as in "owns (sister)". A missing relationship
// becomes "unknown", which is_user_owned counts as the user's.
GraphEntity graph_entity(const MemoryNode& m) {
  GraphEntity e;
  e.name = text_attribute(m, "entity_name").value_or("");
  const std::string relationship = text_attribute(m, "relationship").value_or("unknown");
  const std::string type = text_attribute(m, "entity_type").value_or("");
  std::vector<std::string> extras;
  for (const auto& [key, value] : m.attributes) {
    if (key == "category" || key == "entity_name" || key == "entity_type" ||
        key == "relationship" || key == "relationship_owner") {
      continue;
    }
    if (const auto* s = std::get_if<std::string>(&value.value)) {
      extras.push_back(fmt::format("{}: {}", key, *s));
    }
  }
  e.type = extras.empty() ? type : fmt::format("{}, {}", type, fmt::join(extras, ", "));
  auto owner = text_attribute(m, "relationship_owner");
  e.relationship = owner ? fmt::format("{} ({})", relationship, *owner) : relationship;
  return e;
}

// The answer gets one and a half times the best score, so it also stays in front if the list is
// sorted again: a top score of 0.04 gives 0.06. That score is read before the erase, which may
// remove the first entry. The erase matters when the stored answer repeats a memory already
// ranked; without it the id would appear twice.
void put_answer_first(RankedList& ranked, const std::string& id) {
  const float top = ranked.empty() ? 0.0f : ranked.front().second;
  std::erase_if(ranked, [&](const auto& e) { return e.first == id; });
  ranked.insert(ranked.begin(), {id, 1.5f * top});
}

// The excluding words are tested first because they often occur together with an owning word:
// "previously owns" contains "owns" but must not count. "unknown" has to be the entire text, so
// "unknown (sister)" is not the user's.
bool is_user_owned(const GraphEntity& e) {
  const std::string r = util::to_lower(e.relationship);
  if (contains_any(r, {"someone_else", "considering", "wants", "previously"})) return false;
  return contains_any(r, {"owns", "uses", "attends", "plays", "member"}) || r == "unknown";
}

// ---- the pipeline -------------------------------------------------------------------

namespace {

using Step = Result<void, std::string>;

class Pipeline {
 public:
  // The arguments are kept as references, so all of them must outlive the object. lists_ gets its
  // full length here because the passes index it by kind of hit without adding elements; a pass
  // that does not run leaves its list empty, and fusion then gains nothing from it.
  Pipeline(ZorvaDb& db, const embedding::EmbeddingProvider& embedder,
           const HttpExtractionProvider& main, const HttpExtractionProvider& synthesis,
           const ExpandedSearchArgs& args, bool debug)
      : db_(db),
        embedder_(embedder),
        main_(main),
        synth_(synthesis),
        args_(args),
        debug_(debug),
        cache_(db),
        lowered_(util::to_lower(args.query)),
        lists_(kHitListCount) {}

  Result<RankedList, std::string> run();

 private:
  // The arguments are evaluated even when debug is off, so they must have no side effects; costly
  // ones are put behind a test of debug_, as in rerank.
  template <class... T>
  void debug(fmt::format_string<T...> f, T&&... a) {
    if (debug_) {
      fmt::print(stderr, f, std::forward<T>(a)...);
      std::fputc('\n', stderr);
    }
  }

  Result<HitList, std::string> recall(std::string_view text, size_t k,
                                      std::optional<std::pair<uint64_t, uint64_t>> range = {});
  Step retrieval_passes();
  Step keyword_pass(const std::optional<std::string>& kw, size_t max, HitList& out,
                        std::string_view label);
  void categorical_pass();
  void activation_pass();
  Step temporal_passes();
  Step contextual_pass();
  Step preference_pass();
  Step recency_pass();
  RankedList fuse_and_boost();
  RankedList expand_graph(const RankedList& ranked, size_t pool);
  Step gap_analysis(RankedList& ranked, size_t pool);
  std::set<std::string> rerank(const RankedList& ranked);
  Step synthesize(RankedList& ranked, const std::set<std::string>& selected,
                      std::optional<std::string>* answer_id);
  RankedList final_filter(const RankedList& ranked, const std::optional<std::string>& answer_id);

  ZorvaDb& db_;
  const embedding::EmbeddingProvider& embedder_;
  const HttpExtractionProvider& main_;
  const HttpExtractionProvider& synth_;
  const ExpandedSearchArgs& args_;
  const bool debug_;
  MemoryCache cache_;
  const std::string lowered_;
  QuestionFlags flags_;
  ExpansionLines lines_;
  // Set by temporal_passes and read by fuse_and_boost and synthesize, so it is empty unless the
  // question is temporal, has a reference time and names a date that could be resolved.
  std::optional<TemporalTarget> target_;
  std::vector<HitList> lists_;
};

// The one search shape shared by most passes: embeds the text, then searches by vector and words
// together, with the caller's tag filter and, if given, a time range. Each call costs one
// embedding, so a pass over ten keywords makes ten. Both kinds of error are turned into text here.
Result<HitList, std::string> Pipeline::recall(std::string_view text, size_t k,
                                              std::optional<std::pair<uint64_t, uint64_t>> range) {
  auto vector = embedder_.embed(text);
  if (!vector.has_value()) return Err(vector.error().to_string());
  auto hits = db_.recall_hybrid_at_mode(*vector, text, k, util::now_micros(), args_.tags,
                                        args_.tags_or, range, std::nullopt);
  if (!hits.has_value()) return Err(hits.error().to_string());
  return std::move(*hits);
}

// Returns from the enclosing function with the error text if the step failed. It drops any value,
// so it suits steps that only report success, and it works only inside functions returning a
// Result whose error is a string.
#define ZORVA_TRY_STR(expr)                        \
  do {                                             \
    auto zorva_try_r_ = (expr);                    \
    if (!zorva_try_r_.has_value()) return Err(std::move(zorva_try_r_).error()); \
  } while (0)

// Runs only for counting questions, and searches each keyword by itself: in one joint search the
// common items could crowd out the rare ones. The hits are appended in keyword order, so in the
// fusion the first keyword's 15 hits rank before those of the second.
Step Pipeline::keyword_pass(const std::optional<std::string>& kw, size_t max, HitList& out,
                                std::string_view label) {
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

// Looks at every memory in the database instead of searching, so that no member of a category is
// missed by similarity. That means loading all of them, so it runs only for counting questions
// that gave usable keywords. The hits stand in the order of memory_ids, and it is this place, not
// the score, that the fusion uses.
void Pipeline::categorical_pass() {
  if (!lines_.is_counting) return;
  const std::vector<std::string> cats = categorical_categories(lines_.broad_kw, lines_.item_kw);
  if (cats.empty()) return;
  size_t entities = 0, facts = 0;
  for (const MemoryId& id : db_.memory_ids()) {
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr) continue;
    if (auto score = categorical_score(*m, cats)) {
      lists_[kCategoricalHits].emplace_back(id, *score);
      ++(is_entity_memory(*m) ? entities : facts);
    }
  }
  debug("[pass4.5-categorical] Found {} entities + {} facts matching categories {}", entities,
        facts, util::debug_form(std::span<const std::string>(cats)));
}

// Starts from the entities most like the question and follows graph edges to memories that need
// not resemble it in wording. Being an extra, it skips quietly when the embedding fails, unlike
// the passes that go through recall.
void Pipeline::activation_pass() {
  auto query_vector = embedder_.embed(args_.query);
  if (!query_vector.has_value()) return;
  HitList seeds;
  for (const MemoryId& id : db_.graph().node_ids()) {
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr || !is_entity_memory(*m)) continue;
    const float sim = cosine_similarity(*query_vector, m->embedding);
    // Only entities above 0.3 may start the spread, and of those at most the five best, which
    // keeps weak matches from pulling in large parts of the graph.
    if (sim > 0.3f) seeds.emplace_back(id, sim);
  }
  std::stable_sort(seeds.begin(), seeds.end(), [](const auto& a, const auto& b) {
    return engine_util::score_before(a.second, b.second);
  });
  if (seeds.size() > 5) seeds.resize(5);
  graph::GraphManager& graph = db_.graph();
  // Edges are followed in both directions. The read guard is taken anew for each node and released
  // with the return, so the graph is not held for the length of the spread.
  HitList hits = spread_activation(std::move(seeds), [&](const MemoryId& id) {
    std::vector<MemoryId> out;
    auto g = graph.read_graph();
    for (const auto& [n, e] : g->outgoing(id)) out.push_back(n);
    for (const auto& [n, e] : g->incoming(id)) out.push_back(n);
    return out;
  });
  if (!hits.empty()) debug("[search] Spreading activation found {} nodes", hits.size());
  lists_[kActivationHits] = std::move(hits);
}

Step Pipeline::temporal_passes() {
  // Relative dates such as "last week" can only be resolved against the time the question is
  // asked, so without it, or with 0, there is nothing to do here.
  if (!flags_.temporal || !args_.before || *args_.before == 0) return {};
  const uint64_t before = *args_.before;
  target_ = resolve_temporal_target(lowered_, before, debug_);
  if (target_) {
    auto hits = recall(args_.query, 20, target_->range);
    if (!hits.has_value()) return Err(std::move(hits).error());
    lists_[kWindowHits] = std::move(*hits);
    debug("[temporal_window] Found {} memories in window", lists_[kWindowHits].size());
  } else if (flags_.ordering) {
    // An ordering question without a single target date is searched over a wide range reaching
    // back from the question's time instead, so that all the events to be compared can be found.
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
    // Also searches for the target date written out as text, which finds memories that mention the
    // date but were stored at another time and so lie outside the window search.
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
  // Only questions about people or events in a shared situation get this second search. It takes
  // names from the first results and searches for them, to reach memories that belong to the same
  // event but share no words with the question.
  if (!contains_any(lowered_, {"who did", "who was", "who accompanied", "who joined", "who came",
                               "where did we", "what happened", "what did we do", "who else",
                               "who went"})) {
    return {};
  }
  // Capitalised words that usually just begin a sentence. They are compared in exactly this form,
  // and words under four bytes need no entry since the length test already drops them.
  static constexpr std::string_view kStop[] = {
      "This", "That", "With", "From", "When",  "What",  "User",  "They",  "Have",
      "Been", "Will", "About", "Where", "Which", "Their", "Would", "Could", "Should"};
  std::vector<std::string> words;
  // Reads the expansion hits, so this pass has to come after that list is filled in
  // retrieval_passes. Only the first five memories are used.
  const HitList& top = lists_[kExpansionHits];
  for (size_t i = 0; i < top.size() && i < 5; ++i) {
    const MemoryNode* m = cache_.get(top[i].first);
    if (m == nullptr) continue;
    for (std::string_view w : util::split_whitespace(m->content)) {
      // Trim non-alphanumeric characters from both ends.
      size_t b = 0, e = w.size();
      // Moves forward by whole characters until a letter or digit is met. For "(Berlin)," b ends
      // at 1 and the loop after it brings e to 7, which leaves "Berlin". A word of punctuation
      // only ends with b equal to e and is dropped by the length test.
      while (b < e) {
        size_t p = b;
        if (util::is_alphanumeric(util::next_char(w, &p))) break;
        b = p;
      }
      while (e > b) {
        // A UTF-8 character can take several bytes, so the start of the last one is searched
        // backwards before it is decoded.
        size_t s = e - 1;
        while (s > b && !util::is_char_boundary(w, s)) --s;
        size_t p = s;
        if (util::is_alphanumeric(util::next_char(w, &p))) break;
        e = s;
      }
      std::string_view word = w.substr(b, e - b);
      if (word.size() < 4) continue;
      size_t p = 0;
      const char32_t first = util::next_char(word, &p);
      // ASCII capitals are recognised directly. From 0xC0 on, a character counts as a capital when
      // lower-casing changes it, which covers accented, Greek or Cyrillic names; scripts without
      // case never pass.
      const bool upper = (first >= U'A' && first <= U'Z') ||
                         (first >= 0xC0 && util::to_lower(word.substr(0, p)) != word.substr(0, p));
      if (!upper) continue;
      if (std::find(std::begin(kStop), std::end(kStop), word) != std::end(kStop)) continue;
      words.emplace_back(word);
    }
  }
  // Sorting is needed for unique, and it also means that the ten words kept are the first in byte
  // order, not the most frequent.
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
  // Advice depends on what the user likes, which the question itself rarely says, so this pass
  // searches for statements of preference around its topic.
  if (!flags_.recommendation) return {};
  static constexpr std::string_view kDrop[] = {
      "i",   "a",    "an",   "my",   "me",   "do",   "to",   "can",    "you",     "the",  "for",
      "any", "some", "good", "best", "trip", "what", "hotel", "should", "suggest", "upcoming",
      "recommend"};
  std::vector<std::string_view> kept;
  // Drops filler words that match exactly, so a word with punctuation attached stays. "suggest a
  // hotel for my trip to rome" leaves "rome", and the first search becomes "rome preferences
  // interests likes". If nothing is left, the last text, which has no topic in it, still finds
  // general tastes.
  for (std::string_view w : util::split_whitespace(lowered_)) {
    if (std::find(std::begin(kDrop), std::end(kDrop), w) == std::end(kDrop)) kept.push_back(w);
  }
  const std::string topic = fmt::format("{}", fmt::join(kept, " "));
  const std::string texts[] = {fmt::format("{} preferences interests likes", topic),
                               fmt::format("user prefers likes enjoys {}", topic),
                               fmt::format("user {} favorite", topic),
                               "user likes enjoys prefers favorite hobby interests"};
  HitList& out = lists_[kPreferenceHits];
  for (const std::string& t : texts) {
    auto hits = recall(t, 40);
    if (!hits.has_value()) return Err(std::move(hits).error());
    out.insert(out.end(), hits->begin(), hits->end());
  }
  debug("[preference] Broad preference search found {} hits", out.size());
  return {};
}

Step Pipeline::recency_pass() {
  // For questions about a value that changed over time: takes 40 relevant memories, orders them
  // newest first and keeps 15. In the fusion the newest thus gets the best rank however weak its
  // match was; the score 1.0 is only a filler.
  if (!flags_.ku) return {};
  auto hits = recall(args_.query, 40);
  if (!hits.has_value()) return Err(std::move(hits).error());
  std::vector<std::pair<MemoryId, uint64_t>> dated;
  for (const auto& [id, s] : *hits) {
    if (const MemoryNode* m = cache_.get(id)) dated.emplace_back(id, m->created_at);
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  HitList& out = lists_[kRecencyHits];
  for (size_t i = 0; i < dated.size() && i < 15; ++i) out.emplace_back(dated[i].first, 1.0f);
  debug("[knowledge-recency] Found {} recent memories for knowledge-update", out.size());
  return {};
}

Step Pipeline::retrieval_passes() {
  // Expansion hits: every sub-query, fused by the engine.
  {
    // Each vector must stand at the same index as its text, since both lists go to one engine
    // call. An embedding error ends the search here, before anything has been retrieved.
    std::vector<std::vector<float>> vectors;
    for (const std::string& q : lines_.sub_queries) {
      auto v = embedder_.embed(q);
      if (!v.has_value()) return Err(v.error().to_string());
      vectors.push_back(std::move(*v));
    }
    std::optional<std::vector<std::string>> texts(lines_.sub_queries);
    auto hits = db_.recall_hybrid_multi_mode(vectors, texts, args_.k, args_.tags, args_.tags_or,
                                             std::nullopt);
    if (!hits.has_value()) return Err(hits.error().to_string());
    lists_[kExpansionHits] = std::move(*hits);
  }
  {
    // Searches deeper than the caller's k, twice here and three times for the nouns, to give the
    // fusion more to choose from. The multiplication saturates because a huge k from the caller
    // would otherwise wrap to a small number.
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
    // A failed noun call counts as no nouns: this list stays empty and the search goes on. An
    // error in the search for the nouns does end it.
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
  ZORVA_TRY_STR(contextual_pass());
  ZORVA_TRY_STR(preference_pass());
  ZORVA_TRY_STR(recency_pass());
  return {};
}

RankedList Pipeline::fuse_and_boost() {
  // The time-based additions work on fused scores of a few hundredths, so up to 0.1 for recency or
  // 0.04 for closeness to a date can outweigh several ranks. The list is sorted again afterwards
  // because the callers cut it from the end. A memory that cannot be loaded keeps its plain score.
  RankedList ranked = fuse_hit_lists(lists_);
  if (flags_.ku || flags_.temporal) {
    const uint64_t now = util::now_micros();
    for (auto& [id, score] : ranked) {
      const MemoryNode* m = cache_.get(id);
      if (m == nullptr) continue;
      if (flags_.ku) score = ku_boosted(score, m->created_at, now);
      if (target_) score = proximity_boosted(score, m->created_at, target_->target);
    }
    sort_ranked(ranked);
    debug("[proximity] Applied temporal proximity boost (target={})",
          target_ ? fmt::format("Some({})", target_->target) : std::string("None"));
  }
  return ranked;
}

RankedList Pipeline::expand_graph(const RankedList& ranked, size_t pool) {
  std::set<std::string> seen;
  RankedList out;
  graph::GraphManager& graph = db_.graph();
  // Adds the direct neighbours of each ranked entity at nine tenths of its score: an entity at
  // 0.050 brings them in at 0.045. seen keeps an id from entering twice, so a memory first reached
  // as a neighbour keeps that score and, if it is an entity itself, is not expanded later in the
  // loop.
  for (const auto& [id, score] : ranked) {
    if (!seen.insert(id).second) continue;
    out.emplace_back(id, score);
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr || !is_entity_memory(*m)) continue;
    const graph::traversal::Subgraph sub = graph.get_context_subgraph(m->id, 1);
    // This search also writes: every edge it passes over gains 0.02, so connections that are used
    // often grow stronger. Running the same question twice is therefore not guaranteed to leave
    // the graph unchanged.
    for (const MemoryEdge& e : sub.edges) graph.strengthen_edge(e.source, e.target, 0.02f);
    for (const MemoryId& n : sub.nodes) {
      std::string text = n.to_string();
      if (seen.insert(text).second) out.emplace_back(std::move(text), score * 0.9f);
    }
  }
  sort_ranked(out);
  if (out.size() > pool) out.resize(pool);
  return out;
}

Step Pipeline::gap_analysis(RankedList& ranked, size_t pool) {
  // Shows the model the content of up to 30 top memories, each cut to 200 bytes, and asks for
  // terms not covered. Entities and community summaries are skipped within those 30 without being
  // replaced, and the numbers count only the lines shown. Without any line there is nothing to
  // judge, so no call is made.
  std::vector<std::string> lines;
  for (size_t i = 0; i < ranked.size() && i < 30; ++i) {
    const MemoryNode* m = cache_.get(ranked[i].first);
    if (m == nullptr || is_entity_memory(*m) || has_tag(*m, kCommunityTag)) continue;
    lines.push_back(fmt::format("[{}] {}", lines.size(),
                                text::truncate_on_char_boundary(m->content, 200)));
  }
  if (lines.empty()) return {};
  // The doubled braces in the example are fmt escapes; the model sees single ones.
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
  // A failed call or unreadable reply keeps the list as it was, since this round can only add to
  // results that already exist.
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
  // New hits add 1 / (r + 60) to a score that is already there, or start one. r runs through all
  // keywords together: with eight hits each, the second keyword's first hit has r = 8 and adds
  // 1/68 = 0.0147. Building the map loses nothing because expand_graph left each id only once.
  std::map<std::string, float> scores(ranked.begin(), ranked.end());
  for (size_t r = 0; r < round_two.size(); ++r) {
    scores[round_two[r].first.to_string()] += 1.0f / (static_cast<float>(r) + 60.0f);
  }
  ranked.assign(scores.begin(), scores.end());
  sort_ranked(ranked);
  if (ranked.size() > pool) ranked.resize(pool);
  return {};
}

std::set<std::string> Pipeline::rerank(const RankedList& ranked) {
  // Returns the ids the model finds relevant. An empty set can mean that there were no candidates,
  // that the call failed or that nothing scored, and synthesize treats them alike by falling back
  // on the ranked order.
  std::set<std::string> selected;
  debug("[rerank] Starting cognitive re-ranking for {} results", ranked.size());
  // The number shown to the model is the index in this list, and the scores come back in the same
  // order, so skipped memories must be left out before numbering. The pointers lead into the
  // cache.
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
    // The bar is low on purpose of recall: anything not scored as unrelated goes on. A memory for
    // which the reply held no score was padded with 0 and is not selected, though it can still
    // come in through the top of the ranking.
    if (scores->scores[i] >= 1.0) selected.insert(candidates[i].first);
  }
  debug("[rerank] Selected {} memories for synthesis", selected.size());
  return selected;
}

Step Pipeline::synthesize(RankedList& ranked, const std::set<std::string>& selected,
                              std::optional<std::string>* answer_id) {
  // Every early return with success below leaves answer_id empty and ranked unchanged, so the
  // caller gets the plain search results when no answer can be made.
  const size_t top_n = retrieval_top(ranked.size(), flags_.temporal, lines_.is_counting,
                                     flags_.recommendation, flags_.ku);
  const std::vector<std::string> ids = synthesis_list(ranked, selected, top_n);
  debug("[synthesis] Feeding {} memories ({} from reranker + {} from retrieval top-{})", ids.size(),
        selected.size(), ids.size() - std::min(ids.size(), selected.size()), top_n);
  // Counts the distinct sessions among all chosen memories, including those filtered out of the
  // evidence below. More than three means the evidence is spread widely, which changes both the
  // budget and the filter.
  std::set<std::string> sessions;
  for (const std::string& id : ids) {
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr) continue;
    for (const std::string& t : m->tags) {
      if (t.starts_with("session:")) sessions.insert(t.substr(8));
    }
  }
  const bool multi_session = sessions.size() > 3;
  const size_t budget =
      synthesis_budget(multi_session, flags_.temporal, flags_.recommendation, flags_.ku);
  debug("[synthesis] multi_session={}, temporal={}, ku={}, budget={}", multi_session,
        flags_.temporal, flags_.ku, budget);
  std::vector<EvidenceItem> items;
  for (const std::string& id : ids) {
    const MemoryNode* m = cache_.get(id);
    if (m == nullptr || is_entity_memory(*m) || has_tag(*m, kCommunityTag)) continue;
    // With many sessions the assistant's own turns are left out, so that the limited places go to
    // what the user said.
    if (multi_session && has_tag(*m, "turn:assistant")) continue;
    items.push_back(evidence_item(*m));
  }
  // Date order is used for temporal and knowledge-update questions, where the prompt speaks of
  // earlier and later entries; otherwise the order of ids stays.
  items = prepare_evidence(std::move(items), flags_.temporal || flags_.ku, budget, debug_);
  const std::string evidence = evidence_text(items);
  if (evidence.empty()) return {};

  std::vector<GraphEntity> entities;
  if (lines_.is_counting) {
    // Names are collected in lower case from the entities in the list itself. Entities reached
    // below over PartOf edges are skipped when their name is already among these, so "Gold Ring"
    // and "gold ring" are not both listed.
    std::set<std::string> known;
    for (const std::string& id : ids) {
      const MemoryNode* m = cache_.get(id);
      if (m == nullptr || !is_entity_memory(*m)) continue;
      GraphEntity e = graph_entity(*m);
      if (e.name.empty()) continue;
      known.insert(util::to_lower(e.name));
      entities.push_back(std::move(e));
    }
    for (const std::string& id : ids) {
      auto parsed = MemoryId::from_str(id);
      if (!parsed.has_value()) continue;
      std::vector<MemoryId> parts;
      {
        // The guard lives only in this block. The targets are copied out first so that the graph
        // is no longer locked when cache_.get goes to the engine for them.
        auto g = db_.graph().read_graph();
        for (const auto& [target, e] : g->outgoing(*parsed)) {
          if (e.edge_type == EdgeType::PartOf) parts.push_back(target);
        }
      }
      for (const MemoryId& p : parts) {
        const MemoryNode* m = cache_.get(p);
        if (m == nullptr || !is_entity_memory(*m)) continue;
        auto name = text_attribute(*m, "entity_name");
        if (!name || name->empty() || known.contains(util::to_lower(*name))) continue;
        entities.push_back({*name, text_attribute(*m, "relationship").value_or("unknown"),
                            text_attribute(*m, "entity_type").value_or("")});
      }
    }
  }
  // Holds pointers into entities, so nothing may be added to that vector from here on; growing it
  // would leave them dangling.
  std::vector<const GraphEntity*> owned;
  for (const GraphEntity& e : entities) {
    if (is_user_owned(e)) owned.push_back(&e);
  }
  if (!entities.empty()) {
    debug("[graph-synthesis] Found {} entities, {} user-owned:", entities.size(), owned.size());
    for (const GraphEntity* e : owned) {
      debug("[graph-synthesis]   {} — {} ({})", e->name, e->relationship, e->type);
    }
  }

  std::string user;
  // The choice of prompt depends on any entity having been found, not on one being the user's:
  // with entities but none owned, the graph prompt is still used and states 0. Because entities
  // are gathered only for counting questions, the others take the second prompt.
  if (!entities.empty()) {
    std::vector<std::string> entity_lines;
    for (size_t i = 0; i < owned.size(); ++i) {
      entity_lines.push_back(fmt::format("{}. {} ({}) — {}", i + 1, owned[i]->name, owned[i]->type,
                                         owned[i]->relationship));
    }
    user = fmt::format(
        "Question: {}\n\nEntities found in memory graph:\n{}\n\nEvidence from memory:\n{}\n\n"
        "The graph found {} distinct entities. Using the evidence, verify and answer.\n\n"
        "{}\n{}\n{}\n{}\n{}\n{}",
        args_.query, fmt::join(entity_lines, "\n"), evidence, owned.size(), kRulesBlock,
        kTemporalBlock, kKnowledgeLines, kAbstentionBlock, kPreferenceBlock, kLastLine);
  } else {
    // States the date of the question and, when known, the date its wording refers to, so that the
    // model need not work them out; the system prompt tells it to rely on this block. It stays
    // empty for questions that are not temporal.
    std::string temporal_context;
    if (flags_.temporal && args_.before) {
      temporal_context = fmt::format(
          "\n[TEMPORAL CONTEXT] The question is being asked on: {}\n", long_date(*args_.before));
      if (target_) {
        temporal_context += fmt::format("[COMPUTED TARGET DATE] The referenced time resolves to: {}\n",
                                        long_date(target_->target));
      }
    }
    user = fmt::format(
        "Question: {}\n{}\nEvidence from memory:\n{}\n\n"
        "Answer the question using ONLY the evidence above.\n\n"
        "{}\n{}\n{}\n{}\n{}\n{}\n{}",
        args_.query, temporal_context, evidence, kRulesBlock, kTemporalBlock, kKnowledgeBlock,
        kDurationBlock, kAbstentionBlock, kPreferenceBlock, kLastLine);
  }
  auto reply = text_call(synth_, user, kSynthesisSystemPrompt);
  // A model failure only means that there is no answer. From the embedding onwards errors do end
  // the search, because by then an answer exists and cannot be stored.
  if (!reply.has_value()) {
    debug("[synthesis] LLM call failed: {}", reply.error().to_string());
    return {};
  }
  std::string answer(trim(*reply));
  // The check gets the same evidence text as the prompt, so that the answer is judged by what the
  // model was shown. graph_prompt and user_owned tell it which prompt was used and what count that
  // prompt stated.
  VerifyInput in;
  in.lowered = lowered_;
  in.query = args_.query;
  in.evidence = evidence;
  in.before = args_.before;
  in.now = util::now_micros();
  in.ordering = flags_.ordering;
  in.graph_prompt = !entities.empty();
  in.user_owned = owned.size();
  in.debug = debug_;
  answer = verify_answer(synth_, in, std::move(answer));
  debug("[synthesis] Generated: {}", text::truncate_on_char_boundary(answer, 200));

  // The answer is embedded before create moves it away, and with the same provider as the
  // questions.
  auto vector = embedder_.embed(answer);
  if (!vector.has_value()) return Err(vector.error().to_string());
  MemoryNode node = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                       std::move(answer), std::move(*vector));
  node.tags = {std::string(kSynthesisTag), std::string(kEphemeralTag)};
  auto stored = db_.store_reporting(std::move(node));
  if (!stored.has_value()) return Err(stored.error().to_string());
  // A skipped duplicate is reported as the memory it repeats, so the first
  // result always names a stored memory.
  std::string id = stored->id.to_string();
  put_answer_first(ranked, id);
  *answer_id = std::move(id);
  return {};
}

// Removes entities and stored answers of earlier searches, which served only to find and rank the
// rest. The new answer carries the synthesis tag too, so it is recognised by its id before that
// test; otherwise it would remove itself.
RankedList Pipeline::final_filter(const RankedList& ranked,
                                  const std::optional<std::string>& answer_id) {
  RankedList out;
  for (const auto& entry : ranked) {
    if (answer_id && entry.first == *answer_id) {
      out.push_back(entry);
      continue;
    }
    const MemoryNode* m = cache_.get(entry.first);
    // An id that could not be loaded cannot be tested for its tags and stays in the list.
    if (m != nullptr && (is_entity_memory(*m) || has_tag(*m, kSynthesisTag))) continue;
    out.push_back(entry);
  }
  return out;
}

Result<RankedList, std::string> Pipeline::run() {
  // The order of the steps matters: the expansion lines and flags decide which passes run, the
  // passes fill the lists that are fused, and the reranker and the answer work on the final
  // ranking.
  debug("[search_expanded] synthesis model: {}", synth_.config().model);
  auto expanded = main_.expand_query(args_.query);
  // A failed expansion is treated as one without lines: the original question is then the only
  // sub-query, and the counting passes stay off.
  lines_ = read_expansion_lines(args_.query,
                                expanded.has_value() ? *expanded : std::vector<std::string>{});
  flags_ = classify_question(lowered_);
  debug("[search_expanded] is_counting={}, item_kw={}, broad_kw={}", lines_.is_counting,
        util::debug_form(lines_.item_kw), util::debug_form(lines_.broad_kw));
  ZORVA_TRY_STR(retrieval_passes());

  const size_t pool = pool_size(lines_.is_counting, flags_.temporal, args_.k);
  RankedList ranked = fuse_and_boost();
  // Cut before the graph step so that only entities within the pool are expanded, and their
  // neighbours then compete for the same number of places.
  if (ranked.size() > pool) ranked.resize(pool);
  ranked = expand_graph(ranked, pool);
  if (lines_.is_counting || flags_.temporal) {
    // Nothing found means an empty success, and the remaining model calls are spared.
    if (ranked.empty()) return RankedList{};
    ZORVA_TRY_STR(gap_analysis(ranked, pool));
  }
  if (ranked.empty()) return RankedList{};
  const std::set<std::string> selected = rerank(ranked);
  std::optional<std::string> answer_id;
  ZORVA_TRY_STR(synthesize(ranked, selected, &answer_id));
  return final_filter(ranked, answer_id);
}

}  // namespace

// Each call builds its own Pipeline, so flags, hit lists and cached memories never carry over from
// one question to the next. What does remain in the database is the stored answer and the
// strengthened graph edges.
Result<RankedList, std::string> search_expanded(ZorvaDb& db,
                                                const embedding::EmbeddingProvider& embedder,
                                                const HttpExtractionProvider& main,
                                                const HttpExtractionProvider& synthesis,
                                                const ExpandedSearchArgs& args, bool debug) {
  Pipeline pipeline(db, embedder, main, synthesis, args, debug);
  return pipeline.run();
}

}  // namespace zorvadb::python
