// The enrichment run: batch extraction, entity linking, community summaries
// and the user profile for every owner, one chat request at a time.
#include "zorvadb/engine/enrichment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "zorvadb/core/tags.h"
#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/extraction/pipeline.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::enrichment {

namespace {

constexpr const char* kTarget = "zorvadb::enrichment";
// Also the unit of retry: when a request or its store fails, the whole batch is reported as missed
// and goes out again in a later run.
constexpr size_t kBatchSize = 10;
constexpr std::string_view kBatchSeparator = "\n---\n";
// Only the head of the batch text is embedded for the search. The cut falls on a character
// boundary, so a multi-byte character is not split.
constexpr size_t kQueryCapBytes = 500;
constexpr size_t kExistingMemories = 30;
// Names in different chunks are not shown to the model together. Across chunks, groups are joined
// solely through a name they share, in consolidate_merge_groups.
constexpr size_t kResolutionChunk = 50;
constexpr size_t kCommunitySample = 20;
constexpr size_t kProfileMinimumFacts = 3;

// Invalid UTF-8 comes back byte for byte, so two such names match only when their bytes are equal,
// case included.
std::string lower(std::string_view s) {
  return util::is_valid_utf8(s) ? util::to_lower(s) : std::string(s);
}

// What the resolver and the entity map call a name: lower-cased, trimmed.
std::string name_key(std::string_view s) {
  return std::string(engine_util::trim_white_space(lower(s)));
}

// The owner's memories most like the batch text, for the pipeline's
// duplicate and contradiction screens; empty on any failure.
std::vector<MemoryNode> existing_memories(const ZorvaDb& engine, std::string_view text,
                                          const UserId& user, const AgentId& agent) {
  // The result has two layers: the call can fail, or succeed without holding a vector. Both end in
  // an empty list, and the extraction goes on without earlier memories to compare with.
  auto vector = engine.embed_text(text::truncate_on_char_boundary(text, kQueryCapBytes));
  if (!vector.has_value() || !vector->has_value()) return {};
  RecallFilter filter;
  filter.agent_id = agent;
  filter.user_id = user;
  auto hits = engine.recall_hybrid_scoped_at_mode(**vector, std::nullopt, kExistingMemories,
                                                  engine_util::now_us(), filter);
  if (!hits.has_value()) return {};
  std::vector<MemoryNode> out;
  for (const auto& [id, score] : *hits) {
    // A hit whose record cannot be read is passed over, so the list may be shorter than the hits.
    // The order of the hits is kept.
    auto m = engine.get_memory(id);
    if (m.has_value()) out.push_back(std::move(*m));
  }
  return out;
}

// The memory records of one processed batch: accepted and contradicting
// memories, then the entities (counted into entities_extracted).
std::vector<MemoryNode> records_of(const extraction::ProcessedExtractionResult& processed,
                                   const embedding::EmbeddingProvider& embedder,
                                   const UserId& user, const AgentId& agent,
                                   EnrichmentResult& result) {
  std::vector<MemoryNode> out;
  auto add_memory = [&](const extraction::ExtractedMemory& m) {
    // A failed embedding drops this one memory and is logged. run_extraction is not told, so the
    // loss alone does not keep the batch from counting as taken up.
    auto vector = embedder.embed(m.content);
    if (!vector.has_value()) {
      ZORVA_LOG(WARN, kTarget, "enrichment: embedding failed error={}", vector.error().to_string());
      return;
    }
    MemoryNode node = MemoryNode::create(
        agent, extraction::map_extraction_type_to_memory_type(m.memory_type), m.content,
        std::move(*vector));
    node.user_id = user;
    // The reply decoder has already dropped every tag with a system role.
    node.tags = m.tags;
    node.confidence = m.confidence;
    out.push_back(std::move(node));
  };
  for (const auto& m : processed.accepted) add_memory(m);
  // Contradicting memories are stored like accepted ones. The findings are not needed here;
  // run_extraction adds the number of contradictions to the result.
  for (const auto& [m, findings] : processed.contradictions) add_memory(m);

  for (const auto& entity : processed.entities) {
    // The vector is made from embedding_key(), while the stored text below comes from
    // to_content(). Changing one does not change the other.
    auto vector = embedder.embed(entity.embedding_key());
    if (!vector.has_value()) {
      ZORVA_LOG(WARN, kTarget, "enrichment: entity embedding failed error={}",
                vector.error().to_string());
      continue;
    }
    MemoryNode node =
        MemoryNode::create(agent, MemoryType::Semantic, entity.to_content(), std::move(*vector));
    node.user_id = user;
    // The name is lower-cased in its tag, the type keeps its spelling: "Vim" of type "Tool" gives
    // an entity tag ending in "vim" and a type tag ending in "Tool".
    node.tags.push_back(fmt::format("{}{}", tags::kEntityPrefix, lower(entity.name)));
    node.tags.push_back(fmt::format("{}{}", tags::kEntityTypePrefix, entity.entity_type));
    if (auto it = entity.attributes.find("category"); it != entity.attributes.end()) {
      std::string_view rest = it->second;
      // Cuts the attribute at commas and drops blank pieces: "Tools, , Editors " gives "tools" and
      // "editors". Without a comma, substr(0, npos) takes all that is left as the last piece.
      while (true) {
        const size_t comma = rest.find(',');
        const std::string_view piece = engine_util::trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) {
          node.tags.push_back(fmt::format("{}{}", tags::kCategoryPrefix, lower(piece)));
        }
        // Must come before the cut below: npos + 1 wraps to 0, so rest would stay as it is and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // Counted once the vector exists and before the store has seen the record, so this can differ
    // from the number of entities stored.
    ++result.entities_extracted;
    out.push_back(std::move(node));
  }
  return out;
}

// What the runs took up, in the memories' own time: the newest candidate
// created_at taken up, and the oldest one that was not (a failed batch, an
// owner the run never reached), below which the mark must stay.
struct TakenUp {
  std::optional<uint64_t> newest;
  std::optional<uint64_t> oldest_missed;

  void took(std::span<const MemoryNode> batch) {
    // An empty batch leaves newest unset, which mark() reads as nothing taken up.
    for (const MemoryNode& m : batch) newest = std::max(newest.value_or(0), m.created_at);
  }
  void missed(std::span<const MemoryNode> batch) {
    for (const MemoryNode& m : batch) missed_at(m.created_at);
  }
  void missed_at(uint64_t created_at) {
    // The UINT64_MAX start lets the first missed time win whatever it is.
    oldest_missed = std::min(oldest_missed.value_or(UINT64_MAX), created_at);
  }
  // The new mark: through the newest taken up, short of the oldest missed
  // (every candidate is past the old mark, so this never goes back).
  std::optional<uint64_t> mark() const {
    if (!newest) return std::nullopt;
    // With 1000 to 1009 and 1020 to 1024 taken and 1010 to 1019 missed, this is min(1024, 1009) =
    // 1009. Batches taken after a missed one therefore go out again. The subtraction does not
    // wrap, because a candidate lies past the old mark and so is at least 1.
    if (oldest_missed) return std::min(*newest, *oldest_missed - 1);
    return newest;
  }
};

// Adds a record phase 1 stores for the owner to the lists the later phases
// read.
void note_stored(OwnerMemories& owner, const MemoryNode& m) {
  const bool entity = std::any_of(m.tags.begin(), m.tags.end(), [](const std::string& t) {
    return t.starts_with(tags::kEntityPrefix);
  });
  if (entity) owner.entities.push_back(m.id);
  if (has_tag(m, tags::kCommunitySummary)) owner.summaries.push_back(m.id);
  // The lists overlap. An entity from records_of is Semantic, so its id lands in both entities and
  // facts.
  if (m.memory_type == MemoryType::Semantic || m.memory_type == MemoryType::Procedural) {
    owner.facts.push_back(m.id);
  }
}

// kStopRun stands for two cases: the HTTP client could not be built, or the caller interrupted a
// request. run_enrichment calls finish() for both, and finish() tells them apart through the
// tally.
enum class Phase1 { kDone, kStopRun };

// Sends the owner's candidates batch by batch, stores what comes back and adds the new ids to the
// owner's lists, so the later phases given the same owner can read them. kDone does not mean that
// the batches succeeded: failed ones are recorded in tally and taken.
Phase1 run_extraction(ZorvaDb& engine, const extraction::ExtractionConfig& config,
                      const embedding::EmbeddingProvider& embedder, OwnerMemories& owner,
                      EnrichmentResult& result, ChatTally& tally, TakenUp& taken) {
  const UserId& user = owner.user;
  const AgentId& agent = owner.agent;
  const std::vector<MemoryNode> candidates = engine.enrichment_candidates(user, agent, &owner);
  // Checked before the client is built, so an owner without candidates gets past a configuration
  // no client can be made from.
  if (candidates.empty()) {
    ZORVA_LOG(DEBUG, kTarget, "enrichment: no candidates for owner, skipping user={} agent={}",
              user, agent);
    return Phase1::kDone;
  }
  ZORVA_LOG(INFO, kTarget, "starting sleeptime enrichment for owner user={} agent={} candidates={}",
            user, agent, candidates.size());
  auto provider = extraction::HttpExtractionProvider::create(config);
  if (!provider.has_value()) {
    ZORVA_LOG(ERROR, kTarget, "enrichment: failed to create HTTP provider error={}",
              provider.error().to_string());
    taken.missed(candidates);
    return Phase1::kStopRun;
  }
  extraction::ExtractionConfig pipeline_config = config;
  // The engine's own threshold replaces the one in the caller's config. The change is made on a
  // copy, as config is used again for the next owner.
  pipeline_config.quality_threshold = engine.config().enrichment_quality_threshold;
  const extraction::ExtractionPipeline pipeline(*provider, std::move(pipeline_config));

  const auto batches = batch_conversations(candidates, kBatchSize);
  for (size_t batch = 0; batch < batches.size(); ++batch) {
    std::string text;
    std::vector<MemoryId> sources;
    for (const auto& m : batches[batch]) {
      // Tests sources and not text, so a first memory with empty content is still followed by a
      // separator.
      if (!sources.empty()) text += kBatchSeparator;
      text += m.content;
      sources.push_back(m.id);
    }
    // Looked up anew for each batch, after the batch before it was stored, so that memories from
    // earlier batches can take part in the duplicate screen.
    const std::vector<MemoryNode> existing = existing_memories(engine, text, user, agent);
    auto processed = pipeline.process(text, existing, embedder);
    if (!processed.has_value()) {
      tally.failure(processed.error());
      // Returns without reporting the batch as missed. That is enough because finish() leaves the
      // mark alone after an interruption.
      if (tally.stopped()) return Phase1::kStopRun;
      ZORVA_LOG(ERROR, kTarget, "enrichment: extraction failed batch={} error={}", batch,
                processed.error().to_string());
      taken.missed(batches[batch]);
      continue;
    }
    tally.succeeded();
    result.duplicates_skipped += processed->rejected_duplicate.size();
    result.contradictions_found += processed->contradictions.size();
    std::vector<MemoryNode> records = records_of(*processed, embedder, user, agent, result);
    // A record the store skips as a duplicate is not stored under its id;
    // the later phases pass it over.
    for (const MemoryNode& m : records) note_stored(owner, m);
    // What was stored before a failure stays stored, so it is counted.
    const ZorvaDb::EnrichmentStored stored =
        engine.store_enrichment_memories(std::move(records), sources);
    result.memories_stored += stored.stored;
    result.edges_created += stored.edges;
    if (stored.error) {
      ZORVA_LOG(ERROR, kTarget, "enrichment: failed to store batch batch={} error={}", batch,
                stored.error->to_string());
      // The whole batch is held back even if some of its records were stored, so its conversation
      // goes to the model again.
      taken.missed(batches[batch]);
      continue;
    }
    // Reached only after a store without error. Calling it earlier could move the mark past
    // conversations whose memories were not written.
    taken.took(batches[batch]);
  }
  return Phase1::kDone;
}

// The first loop climbs to the root, the second points each node on the way straight at it. With
// parent {1, 2, 2} and i = 0 the root is 2, and parent becomes {2, 2, 2}. i must be below
// parent.size(), and a root must be its own parent.
size_t find_root(std::vector<size_t>& parent, size_t i) {
  size_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) {
    const size_t next = parent[i];
    parent[i] = root;
    i = next;
  }
  return root;
}

}  // namespace

// std::visit needs one return type for all alternatives, so a type added to cause must offer a
// to_string() that returns the same type as the others.
std::string EnrichmentError::to_string() const {
  return std::visit([](const auto& e) { return e.to_string(); }, cause);
}

// Copies the memories into runs of at most size, in input order. size must be at least 1, since
// with 0 the index would not advance and the loop would not end.
std::vector<std::vector<MemoryNode>> batch_conversations(std::span<const MemoryNode> memories,
                                                         size_t size) {
  std::vector<std::vector<MemoryNode>> out;
  for (size_t i = 0; i < memories.size(); i += size) {
    // The last batch takes the rest: for 25 memories in tens, i = 20 gives min(10, 5) = 5.
    const size_t n = std::min(size, memories.size() - i);
    out.emplace_back(memories.begin() + i, memories.begin() + i + n);
  }
  return out;
}

// Joins groups that share a name, directly or through other groups, with a union-find over their
// indexes. Names are compared lower-cased but not trimmed. For {"A", {"b"}, 0.9} and {"B", {"c"},
// 0.6} the shared key is "b", and the result is "A" with the aliases "B", "b" and "c" at 0.9.
std::vector<cognitive::EntityMergeGroup> consolidate_merge_groups(
    std::span<const cognitive::EntityMergeGroup> groups) {
  std::vector<size_t> parent(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) parent[i] = i;
  std::unordered_map<std::string, size_t> owner;  // lower-cased name -> last group
  for (size_t i = 0; i < groups.size(); ++i) {
    auto visit = [&](const std::string& name) {
      const std::string key = lower(name);
      if (auto it = owner.find(key); it != owner.end()) {
        // Roots are linked, not the groups themselves, so sets built earlier join as a whole. With
        // "a", "c" and then "b" with aliases "A" and "C", the third group first goes under group
        // 0. Its root is then 0, which goes under group 1, and all three share root 1.
        const size_t mine = find_root(parent, i), theirs = find_root(parent, it->second);
        if (mine != theirs) parent[mine] = theirs;
      }
      // Replacing the earlier group loses nothing, as the two are in the same set by now.
      owner[key] = i;
    };
    visit(groups[i].canonical);
    for (const auto& alias : groups[i].aliases) visit(alias);
  }
  std::map<size_t, std::vector<size_t>> members;  // root -> members, ascending
  for (size_t i = 0; i < groups.size(); ++i) members[find_root(parent, i)].push_back(i);

  std::vector<cognitive::EntityMergeGroup> out;
  for (const auto& [root, indexes] : members) {
    std::set<std::string> names;
    // No member above 0: the first member's name, never an empty one that
    // would link every memory of the owner under one label.
    size_t best = indexes.front();
    float best_confidence = 0.0f;
    for (size_t i : indexes) {
      names.insert(groups[i].canonical);
      names.insert(groups[i].aliases.begin(), groups[i].aliases.end());
      // Strictly greater, so on a tie the lowest index wins, and a NaN confidence is never chosen.
      // A set with nothing above 0 ends with confidence 0.
      if (groups[i].confidence > best_confidence) {
        best_confidence = groups[i].confidence;
        best = i;
      }
    }
    cognitive::EntityMergeGroup merged;
    merged.canonical = groups[best].canonical;
    merged.confidence = best_confidence;
    for (const auto& name : names) {
      // Compared exactly, so another spelling of the chosen name stays an alias: "c" keeps "C".
      if (name != merged.canonical) merged.aliases.push_back(name);
    }
    out.push_back(std::move(merged));
  }
  return out;
}

// Returns the linked and edge counts the engine reports. {0, 0} also stands for nothing to
// resolve, a failed apply and an interruption, so the caller must ask the tally whether the run
// was stopped.
std::pair<uint64_t, uint64_t> run_llm_entity_linking(ZorvaDb& engine, cognitive::LlmJudge& llm,
                                                     const UserId& user, const AgentId& agent,
                                                     ChatTally& tally,
                                                     const OwnerMemories* among) {
  const auto named = engine.entity_names_with_context(user, agent, among);
  const auto unresolved = engine.unresolved_entity_names(user, agent, among);
  // Unresolved names decide only whether to ask. The request carries all the names, so a new one
  // can be matched with one already resolved.
  if (unresolved.empty()) return {0, 0};
  ZORVA_LOG(INFO, kTarget, "running LLM entity resolution total_entities={} unresolved={}",
            named.size(), unresolved.size());
  std::vector<cognitive::EntityCandidate> candidates;
  candidates.reserve(named.size());
  for (const auto& [name, context] : named) candidates.push_back({name, context, std::nullopt});
  // Makes the chunks independent of the order the engine returned the names in, and puts names
  // with a common beginning close together.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });

  cognitive::CognitiveLlmService service(llm);
  std::vector<cognitive::EntityMergeGroup> groups;
  for (size_t i = 0; i < candidates.size(); i += kResolutionChunk) {
    const size_t n = std::min(kResolutionChunk, candidates.size() - i);
    auto reply = service.resolve_entities(std::span(candidates).subspan(i, n));
    if (!reply.has_value()) {
      tally.failure(reply.error());
      // Groups gathered from earlier chunks are dropped too. Nothing has been applied to the
      // engine at this point.
      if (tally.stopped()) return {0, 0};
      ZORVA_LOG(ERROR, kTarget, "enrichment: LLM entity resolution failed error={}",
                reply.error().to_string());
      continue;
    }
    tally.succeeded();
    groups.insert(groups.end(), reply->begin(), reply->end());
  }
  // A single group is passed on as it came. With several, the confidence is chosen anew for each
  // joined set.
  if (groups.size() > 1) groups = consolidate_merge_groups(groups);

  std::vector<EntityLinkResolution> resolutions;
  for (auto& g : groups) {
    // An empty canonical name would become the catch-all label
    // "entity_link:"; a non-finite confidence no edge weight.
    if (name_key(g.canonical).empty() || !std::isfinite(g.confidence)) continue;
    resolutions.push_back({std::move(g.canonical), std::move(g.aliases), g.confidence});
  }
  if (resolutions.empty()) return {0, 0};
  auto applied = engine.apply_entity_link_resolutions(resolutions, {}, user, agent, among);
  if (!applied.has_value()) {
    ZORVA_LOG(ERROR, kTarget, "enrichment: failed to apply entity resolutions error={}",
              applied.error().to_string());
    return {0, 0};
  }
  return {applied->linked, applied->edges};
}

// Asks for one summary per category that has none yet and returns how many were stored. among is
// not const here because new summary ids are added to it, which is how run_user_model gets to see
// them.
uint64_t run_community_detection(ZorvaDb& engine, cognitive::LlmJudge& llm, const UserId& user,
                                 const AgentId& agent, ChatTally& tally, OwnerMemories* among) {
  const CommunityMap communities = engine.entity_communities(user, agent, among);
  std::set<std::string> summarised;
  for (const auto& m : engine.community_summaries(user, agent, among)) {
    for (const auto& tag : m.tags) {
      if (tag.starts_with(tags::kCommunityPrefix)) {
        summarised.insert(tag.substr(tags::kCommunityPrefix.size()));
      }
    }
  }
  cognitive::CognitiveLlmService service(llm);
  uint64_t created = 0;
  for (const auto& [category, members] : communities) {
    if (summarised.contains(category)) {
      ZORVA_LOG(DEBUG, kTarget, "community summary already exists, skipping category={}",
                category);
      continue;
    }
    // first() needs a count no larger than the span, hence the min. The same sample supplies the
    // prompt and the names handed to the store.
    const auto sample = std::span(members).first(std::min(kCommunitySample, members.size()));
    auto summary = service.generate_community_summary(category, sample);
    if (!summary.has_value()) {
      tally.failure(summary.error());
      // Summaries stored before the interruption stay stored, so they are still counted.
      if (tally.stopped()) return created;
      ZORVA_LOG(WARN, kTarget, "LLM community summary failed error={} category={}",
                summary.error().to_string(), category);
      continue;
    }
    tally.succeeded();
    std::vector<std::string> names;
    for (const auto& [name, description] : sample) names.push_back(name);
    auto stored =
        engine.store_community_summary(category, summary->summary, names, user, agent, among);
    if (!stored.has_value()) {
      ZORVA_LOG(ERROR, kTarget, "failed to store community summary error={} category={}",
                stored.error().to_string(), category);
      continue;
    }
    // An empty value inside a successful result is a duplicate the store skipped, which is neither
    // an error nor a created summary.
    if (!stored->has_value()) {
      ZORVA_LOG(WARN, kTarget, "community summary skipped as duplicate category={}", category);
      continue;
    }
    // Keeps an id that is already listed from being added twice, so the profile phase does not get
    // the same summary two times.
    if (among != nullptr && std::find(among->summaries.begin(), among->summaries.end(),
                                      **stored) == among->summaries.end()) {
      among->summaries.push_back(**stored);
    }
    ++created;
    ZORVA_LOG(INFO, kTarget, "community summary created category={} members={}", category,
              members.size());
  }
  return created;
}

// Returns true only when a profile was stored. Too little material, a failed request, a failed
// store and a duplicate all give false. An interruption does as well and shows only in the tally.
bool run_user_model(ZorvaDb& engine, cognitive::LlmJudge& llm, const UserId& user,
                    const AgentId& agent, ChatTally& tally, const OwnerMemories* among) {
  const std::vector<std::string> facts = engine.profile_facts(user, agent, among);
  std::vector<std::string> summaries;
  for (auto& m : engine.community_summaries(user, agent, among)) {
    summaries.push_back(std::move(m.content));
  }
  // Either source is enough: two facts without a summary ask nothing, while one summary without
  // facts does ask.
  if (facts.size() < kProfileMinimumFacts && summaries.empty()) return false;

  cognitive::CognitiveLlmService service(llm);
  auto profile = service.generate_user_profile(facts, summaries);
  if (!profile.has_value()) {
    tally.failure(profile.error());
    ZORVA_LOG(WARN, kTarget, "LLM user profile generation failed error={}",
              profile.error().to_string());
    return false;
  }
  tally.succeeded();
  auto stored = engine.store_user_profile(profile->profile, user, agent);
  if (!stored.has_value()) {
    ZORVA_LOG(ERROR, kTarget, "failed to store user profile error={}", stored.error().to_string());
    return false;
  }
  if (!*stored) {
    ZORVA_LOG(WARN, kTarget, "user profile skipped as duplicate");
    return false;
  }
  ZORVA_LOG(INFO, kTarget, "user profile updated");
  return true;
}

// Takes each owner through extraction, rule-based linking and, when llm is given, the three model
// phases. Failures inside a phase are logged and the run goes on. It returns an error only when a
// request was interrupted or when all chat requests failed; a client that cannot be built ends the
// run early but still yields the counts so far.
Result<EnrichmentResult, EnrichmentError> run_enrichment(
    ZorvaDb& engine, extraction::ExtractionConfig config,
    const embedding::EmbeddingProvider& embedder, cognitive::LlmJudge* llm,
    uint64_t current_turn, bool skip_extraction) {
  EnrichmentResult result;
  ChatTally tally;
  TakenUp taken;
  // One pass for every owner and the memories its phases read.
  std::vector<OwnerMemories> owners = engine.memories_by_owner();
  // Shared with record_mark, which treats the owners from this index on as not reached.
  size_t next_owner = 0;
  // Owners the run never reached (a client that could not be built)
  // keep their candidates: their times come from the creation-time index,
  // no record is read.
  auto record_mark = [&] {
    if (skip_extraction) return;
    for (size_t i = next_owner; i < owners.size(); ++i) {
      for (const MemoryId& id : owners[i].candidates) {
        if (auto t = engine.index_manager().temporal().time_of(id)) taken.missed_at(*t);
      }
    }
    if (auto mark = taken.mark()) {
      auto advanced = engine.advance_enrichment_mark(*mark);
      // Only a warning: the memories are stored already, and the run still returns its result.
      if (!advanced.has_value()) {
        ZORVA_LOG(WARN, kTarget, "enrichment: could not record the enrichment mark error={}",
                  advanced.error().to_string());
      }
    }
  };
  // A run whose every request failed found nothing because it could not
  // ask: its candidates must stay candidates (nothing was taken up). A
  // stopped run records nothing either: what it stored stays, and its
  // candidates go out again.
  auto finish = [&]() -> Result<EnrichmentResult, EnrichmentError> {
    // Must come before record_mark, because an interrupted batch is counted neither as taken up
    // nor as missed.
    if (tally.stopped()) {
      ZORVA_LOG(INFO, kTarget, "sleeptime enrichment interrupted requests={}", tally.made);
      return Err(*tally.interruption);
    }
    record_mark();
    // Not the same as a run without requests: an empty database asks nothing and still records its
    // turn.
    if (tally.all_failed()) {
      ZORVA_LOG(ERROR, kTarget,
                "sleeptime enrichment failed: every chat request failed requests={} error={}",
                tally.made, tally.first_error->to_string());
      return Err(*tally.first_error);
    }
    engine.mark_enrichment_complete(current_turn);
    return result;
  };

  for (; next_owner < owners.size(); ++next_owner) {
    OwnerMemories& owner = owners[next_owner];
    const UserId& user = owner.user;
    const AgentId& agent = owner.agent;
    if (skip_extraction) {
      ZORVA_LOG(INFO, kTarget, "enrichment: skipping Phase 1 extraction (skip_extraction=true)");
    } else if (run_extraction(engine, config, embedder, owner, result, tally, taken) ==
               Phase1::kStopRun) {
      ++next_owner;  // its candidates are already counted as missed
      return finish();
    }

    // Runs after extraction so that the entities just added to owner take part, and without a
    // judge too. A failure here does not hold back the model phases.
    auto linked = engine.link_entities_for(user, agent, &owner);
    if (linked.has_value()) {
      result.sync_linked += linked->linked;
      result.edges_created += linked->edges;
    } else {
      ZORVA_LOG(ERROR, kTarget, "enrichment: sync entity linking failed error={}",
                linked.error().to_string());
    }
    // The phases below all need the chat model, so without one the run turns to the next owner.
    if (llm == nullptr) continue;

    const auto [llm_linked, llm_edges] =
        run_llm_entity_linking(engine, *llm, user, agent, tally, &owner);
    if (tally.stopped()) return finish();
    result.llm_linked += llm_linked;
    result.edges_created += llm_edges;
    // Comes before the user model so that a new summary can go into the same run's profile.
    result.communities_created += run_community_detection(engine, *llm, user, agent, tally, &owner);
    if (tally.stopped()) return finish();
    if (run_user_model(engine, *llm, user, agent, tally, &owner)) result.user_model_updated = true;
    if (tally.stopped()) return finish();
  }

  // Reached only when the owner loop runs to its end, so a run cut short by a client that could
  // not be built does not log the completion line.
  auto finished = finish();
  if (finished.has_value()) {
    ZORVA_LOG(INFO, kTarget,
              "sleeptime enrichment complete stored={} edges={} entities={} sync_linked={} "
              "llm_linked={} duplicates_skipped={} contradictions={} communities={} "
              "user_model={} skip_extraction={}",
              result.memories_stored, result.edges_created, result.entities_extracted,
              result.sync_linked, result.llm_linked, result.duplicates_skipped,
              result.contradictions_found, result.communities_created, result.user_model_updated,
              skip_extraction);
  }
  return finished;
}

}  // namespace zorvadb::enrichment
