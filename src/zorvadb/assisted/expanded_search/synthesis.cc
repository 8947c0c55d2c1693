/*
 * Turns ranked memories into one written answer, stores it as a memory and puts it first in the
 * results. Pipeline::synthesize drives the work: it picks the ids to read, formats them as
 * numbered evidence, adds entities for counting questions, calls the model, passes the reply
 * through verify_answer, then embeds and stores it. The free functions are its steps and hold no
 * state; the Pipeline members use the query flags, the cache and the database. The ranked list and
 * the answer id change only once the answer has a stored id, which final_filter needs to tell this
 * answer from older ones.
 */
#include "zorvadb/assisted/expanded_search/synthesis.h"

#include <algorithm>

#include <fmt/format.h>

#include "zorvadb/assisted/expanded_search/pipeline.h"
#include "zorvadb/assisted/expanded_search/verified.h"
#include "zorvadb/core/text.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {

using detail::contains_any;
using detail::text_attribute;

namespace {

// Accompanies both forms of the user prompt. Its [TEMPORAL CONTEXT] label must match the one
// synthesize writes into the user prompt.
constexpr std::string_view kSynthesisSystemPrompt =
    "You recall facts from memory evidence. Be thorough — list every relevant item. When in doubt, "
    "include it. NEVER invent facts not in the evidence. Quote numbers exactly, add them up for "
    "totals. For temporal questions: use the [TEMPORAL CONTEXT] dates provided — they are "
    "pre-computed and correct. Find the date of each event in evidence, show your calculation, "
    "then answer. For knowledge-update questions: report the MOST RECENT value. For "
    "preference/recommendation questions: you MUST provide a recommendation based on user's "
    "interests and habits — NEVER abstain on these. If the topic was never discussed, say so — do "
    "not guess.";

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
// Repeats the first two rules of kKnowledgeBlock for the prompt with graph entities, so a change
// to either rule belongs in both constants.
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
// The [N] here means the line numbers that evidence_text prints, so the wording and that numbering
// depend on each other.
constexpr std::string_view kLastLine =
    "List each item with a citation [N] to the evidence entry that supports it, then state the "
    "total.";

// The first tag with the prefix wins: "session:" on "session:s1" gives "s1". The view points into
// the node's own tag, so it must not outlive the node; callers copy it.
std::optional<std::string_view> tag_value(const MemoryNode& m, std::string_view prefix) {
  for (const std::string& t : m.tags) {
    if (t.starts_with(prefix)) return std::string_view(t).substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace

// ---- evidence, entities, the answer's place --------------------------------------

std::vector<std::string> synthesis_list(const RankedList& ranked,
                                        const std::set<std::string>& selected, size_t top_n) {
  // Both passes share this list's set of seen ids, so an id appears once even if ranked repeats
  // it. A selected id that is not in ranked is left out.
  std::vector<std::string> out;
  std::set<std::string> present;
  for (const auto& [id, s] : ranked) {
    if (selected.contains(id) && present.insert(id).second) out.push_back(id);
  }
  // top_n counts positions in ranked, not additions. With 30 ids, top_n 20 and m2, m12 and m25
  // selected, this pass adds 18 ids and the result has 21.
  for (size_t i = 0; i < ranked.size() && i < top_n; ++i) {
    if (present.insert(ranked[i].first).second) out.push_back(ranked[i].first);
  }
  return out;
}

size_t retrieval_top(size_t list_len, bool temporal, bool counting, bool recommendation, bool ku) {
  // The first flag set in this chain decides: a question both temporal and counting gets 50, not
  // 40.
  const size_t n = temporal ? 50 : counting ? 40 : recommendation ? 35 : ku ? 30 : 20;
  return std::min(list_len, n);
}

size_t synthesis_budget(bool multi_session, bool temporal, bool recommendation, bool ku) {
  // multi_session is tested first, so a temporal question spread over many sessions gets 40 rather
  // than 50. This limit applies to evidence items after duplicate removal, while retrieval_top
  // limits positions in the ranked list.
  return multi_session ? 40 : temporal ? 50 : recommendation ? 35 : ku ? 25 : 20;
}

EvidenceItem evidence_item(const MemoryNode& m) {
  EvidenceItem item;
  item.session = std::string(tag_value(m, "session:").value_or(""));
  // A date tag takes precedence over the creation time. A created_at of 0 counts as unset and
  // leaves the date empty.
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
  if (sort_by_date) {
    // Dates compare as text, which is calendar order for YYYY-MM-DD; an empty date sorts first.
    // Stability keeps the incoming order among equal dates.
    std::stable_sort(items.begin(), items.end(),
                     [](const EvidenceItem& a, const EvidenceItem& b) { return a.date < b.date; });
  }
  std::vector<EvidenceItem> kept;
  for (EvidenceItem& item : items) {
    const bool near_copy = std::any_of(kept.begin(), kept.end(), [&](const EvidenceItem& k) {
      // Lengths 120 and 122 differ by 2, within 122 / 10 = 12, so the starts are compared. Lengths
      // 1 and 31 differ by 30, above 3, so both stay. Below 10 the integer division gives 0 and
      // only equal lengths can match.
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
  // The cut follows duplicate removal so that copies do not use up the budget.
  if (kept.size() > budget) kept.resize(budget);
  return kept;
}

std::string evidence_text(const std::vector<EvidenceItem>& items) {
  std::vector<std::string> lines;
  std::string previous;
  for (const EvidenceItem& item : items) {
    // An item without a session leaves previous alone, so a session that resumes after it gets no
    // second header. A new session whose first item has no date is remembered but prints no
    // header.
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
    // Numbering happens after the headers are in place, so they take numbers too: a single dated
    // item in a session gives [0] for the header and [1] for the item.
    out += fmt::format("[{}] {}", i, lines[i]);
  }
  return out;
}

GraphEntity graph_entity(const MemoryNode& m) {
  GraphEntity e;
  e.name = text_attribute(m, "entity_name").value_or("");
  const std::string relationship = text_attribute(m, "relationship").value_or("unknown");
  const std::string type = text_attribute(m, "entity_type").value_or("");
  std::vector<std::string> extras;
  // The skipped keys are handled separately or, like category, left out. Values that are not text,
  // such as an integer year, are dropped; a text colour of red turns type "vehicle" into "vehicle,
  // colour: red".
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
  // is_user_owned searches this combined text, so an owner of "someone_else" makes even "owns"
  // count as not the user's.
  auto owner = text_attribute(m, "relationship_owner");
  e.relationship = owner ? fmt::format("{} ({})", relationship, *owner) : relationship;
  return e;
}

void put_answer_first(RankedList& ranked, const std::string& id) {
  // The top score is read before the erase, so an id already in front still gets 1.5 times its old
  // score. id must not refer to a string inside ranked, because the erase moves entries while id
  // is still needed.
  const float top = ranked.empty() ? 0.0f : ranked.front().second;
  std::erase_if(ranked, [&](const auto& e) { return e.first == id; });
  ranked.insert(ranked.begin(), {id, 1.5f * top});
}

bool is_user_owned(const GraphEntity& e) {
  const std::string r = util::to_lower(e.relationship);
  // Exclusions come first because "previously owns" also contains "owns". Those words match
  // anywhere in the text, whereas "unknown" must be the whole of it, so "unknown (user)" is not
  // counted.
  if (contains_any(r, {"someone_else", "considering", "wants", "previously"})) return false;
  return contains_any(r, {"owns", "uses", "attends", "plays", "member"}) || r == "unknown";
}

// ---- synthesis and the returned list ------------------------------------------------

namespace detail {

// With no evidence or a failed model call this succeeds without an answer; a failed embedding or
// store is returned as an error. In all these cases ranked and answer_id stay untouched. answer_id
// must not be null, since success writes through it.
Step Pipeline::synthesize(RankedList& ranked, const std::set<std::string>& selected,
                              std::optional<std::string>* answer_id) {
  const size_t top_n = retrieval_top(ranked.size(), flags_.temporal, lines_.is_counting,
                                     flags_.recommendation, flags_.ku);
  const std::vector<std::string> ids = synthesis_list(ranked, selected, top_n);
  debug("[synthesis] Feeding {} memories ({} from reranker + {} from retrieval top-{})", ids.size(),
        selected.size(), ids.size() - std::min(ids.size(), selected.size()), top_n);
  // Sessions are counted over all candidates, including memories the evidence loop later skips.
  // Four distinct session tags are needed to make the question multi-session.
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
    // Entity and community memories are not quoted as evidence; entities reach the model through
    // the summary built for counting questions. With many sessions, assistant turns are skipped
    // too, which leaves the budget to other memories.
    if (m == nullptr || is_entity_memory(*m) || has_tag(*m, kCommunityTag)) continue;
    if (multi_session && has_tag(*m, "turn:assistant")) continue;
    items.push_back(evidence_item(*m));
  }
  // Knowledge updates are sorted by date as well, so newer values follow older ones. Other
  // questions keep the selected-first order of ids.
  items = prepare_evidence(std::move(items), flags_.temporal || flags_.ku, budget, debug_);
  const std::string evidence = evidence_text(items);
  if (evidence.empty()) return {};

  std::vector<GraphEntity> entities;
  // Entities come from two sources: entity memories among ids, then those the ids reach through
  // PartOf edges. known holds the lowercase names of the first source, so an edge to "Bike" adds
  // nothing if "bike" was found there.
  if (lines_.is_counting) {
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
        // The graph is held only inside this block: target ids are copied out, and the cache
        // lookups run after its release.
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
        // The values follow GraphEntity's field order: name, relationship, type. All three are
        // strings, so reordering the struct would swap them without a compile error.
        entities.push_back({*name, text_attribute(*m, "relationship").value_or("unknown"),
                            text_attribute(*m, "entity_type").value_or("")});
      }
    }
  }
  // These pointers refer to elements of entities, which must not grow or move from here on.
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
  // One entity of any kind selects the graph prompt, even if none is owned; its list is then empty
  // and the stated count 0. in.graph_prompt below repeats this test and must agree with it.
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
    std::string temporal_context;
    // Both a temporal question and a known asking time are needed; a resolved target date is added
    // only on top of these. Otherwise the string stays empty and leaves just a blank line in the
    // prompt.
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
  if (!reply.has_value()) {
    debug("[synthesis] LLM call failed: {}", reply.error().to_string());
    return {};
  }
  std::string answer(trim(*reply));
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
  // Verification may replace the text, so it precedes embedding and storing; the vector then
  // belongs to the final wording.
  answer = verify_answer(synth_, in, std::move(answer));
  debug("[synthesis] Generated: {}", text::truncate_on_char_boundary(answer, 200));

  auto vector = embedder_.embed(answer);
  if (!vector.has_value()) return Err(vector.error().to_string());
  MemoryNode node = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                       std::move(answer), std::move(*vector));
  node.tags = {std::string(kSynthesisTag), std::string(kEphemeralTag)};
  // The answer is what the caller reads first, so a long one is kept cut
  // rather than lost with the results.
  fit_to_record(node, "synthesis", "Answer", debug_);
  MemoryId answer_memory;
  // The comparison follows fit_to_record, so a long answer is matched in the cut form in which it
  // would be stored.
  if (auto same = stored_answer_equal_to(node)) {
    // The same answer again is not stored again: the stored one is the
    // answer of this call too.
    answer_memory = *same;
  } else {
    auto stored = db_.store_reporting(std::move(node));
    if (!stored.has_value()) return Err(stored.error().to_string());
    // A skipped duplicate is reported as the memory it repeats, so the
    // first result always names a stored memory.
    answer_memory = stored->id;
  }
  std::string id = answer_memory.to_string();
  put_answer_first(ranked, id);
  *answer_id = std::move(id);
  return {};
}

std::optional<MemoryId> Pipeline::stored_answer_equal_to(const MemoryNode& node) {
  // An equal text has the equal vector, so it is among the stored answers
  // nearest to this one: an exact search over the answers alone (the tag
  // index gives them), whatever else the database holds.
  constexpr size_t kNearest = 5;
  if (answers_.empty()) return std::nullopt;
  RecallFilter filter;
  filter.tags = std::vector<std::string>{std::string(kSynthesisTag)};
  auto hits = db_.recall_hybrid_scoped_at_mode(node.embedding, std::nullopt, kNearest,
                                               util::now_micros(), filter);
  // A failed search counts as no match, and synthesize goes on to store the answer.
  if (!hits.has_value()) return std::nullopt;
  for (const auto& [id, score] : *hits) {
    const MemoryNode* m = cache_.get(id);
    // Nearness alone is not enough: only identical content lets a stored answer stand in for the
    // new one.
    if (m != nullptr && has_tag(*m, kSynthesisTag) && m->content == node.content) return id;
  }
  return std::nullopt;
}

RankedList Pipeline::final_filter(const RankedList& ranked,
                                  const std::optional<std::string>& answer_id) {
  RankedList out;
  for (const auto& entry : ranked) {
    // This test must come first, because the current answer carries kSynthesisTag itself and would
    // be dropped below.
    if (answer_id && entry.first == *answer_id) {
      out.push_back(entry);
      continue;
    }
    const MemoryNode* m = cache_.get(entry.first);
    // Without an answer_id, older answers found in the cache are still removed. An id the cache
    // cannot supply stays in the list.
    if (m != nullptr && (is_entity_memory(*m) || has_tag(*m, kSynthesisTag))) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace detail

}  // namespace zorvadb::assisted
