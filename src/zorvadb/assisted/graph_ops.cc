/*
 * Derives new knowledge from a memory graph in four independent passes: LLM-written summaries of
 * well-connected entities, markers on outdated single-valued relations, edge copying between
 * near-duplicate entities, and LLM-written summaries of categories that entities share. A pass
 * starts from the tag index, keeps the ids the graph also holds, and loads those nodes. The two
 * summarising passes prompt the chat provider, embed its reply and store the result as a tagged
 * Semantic memory; a failed or blank reply skips that target, while an embedding or storage error
 * ends the pass. No state is held in memory between calls, so a repeat call recognises finished
 * work by the tags and edges that earlier ones left behind.
 */
#include "zorvadb/assisted/graph_ops.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "zorvadb/assisted/ingest.h"
#include "zorvadb/core/edge.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/tags.h"
#include "zorvadb/core/text.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/extraction/error.h"
#include "zorvadb/extraction/secrets.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {

namespace {

constexpr std::string_view kGistSummaryLabel = "gist_summary";
constexpr std::string_view kSupersededSuffix = ":superseded";
constexpr float kGistConfidence = 0.9f;
constexpr float kGistEdgeWeight = 0.9f;
constexpr float kMarkerWeight = 0.1f;
constexpr float kMergeThreshold = 0.85f;
constexpr float kTypedMergeThreshold = 0.7f;
constexpr float kCommunityConfidence = 0.95f;

bool has_tag_prefix(const MemoryNode& m, std::string_view prefix) {
  return std::any_of(m.tags.begin(), m.tags.end(),
                     [&](const std::string& t) { return t.starts_with(prefix); });
}

bool is_entity(const MemoryNode& m) { return has_tag_prefix(m, tags::kEntityNamePrefix); }

// Null means either that the attribute is absent or that it holds something other than a string.
// The pointer refers into the node's own attributes, so it must not outlive the node.
const std::string* text_attribute(const MemoryNode& m, const char* name) {
  auto it = m.attributes.find(name);
  if (it == m.attributes.end()) return nullptr;
  return std::get_if<std::string>(&it->second.value);
}

std::string text_attribute_or(const MemoryNode& m, const char* name, std::string_view fallback) {
  const std::string* v = text_attribute(m, name);
  return v ? *v : std::string(fallback);
}

// The graph's live nodes among the ids, in their order.
std::vector<MemoryId> graph_nodes(ZorvaDb& db, std::vector<MemoryId> ids) {
  // One graph handle serves the whole filter and is released on return. Callers get plain ids and
  // can go back to the database without still holding it.
  auto g = db.graph().read_graph();
  std::erase_if(ids, [&](const MemoryId& id) { return !g->contains_node(id); });
  return ids;
}

// The entity memories among the graph's live nodes, as the tag index names
// them (in its order); ids that do not load are passed over.
std::vector<MemoryNode> entity_memories(ZorvaDb& db) {
  std::vector<MemoryNode> out;
  for (const MemoryId& id : graph_nodes(db, db.ids_with_tag_prefix(tags::kEntityNamePrefix))) {
    auto m = db.get_memory(id);
    // The tag is tested again on the loaded node, so an id that the index names but whose node
    // lacks the tag is dropped.
    if (m.has_value() && is_entity(*m)) out.push_back(std::move(*m));
  }
  return out;
}

// The neighbours come back as a vector of their own and the graph handle ends with the statement.
// Callers can therefore loop over the result while calling has_edge or get_memory.
std::vector<graph::Neighbor> outgoing(ZorvaDb& db, const MemoryId& id) {
  return db.graph().read_graph()->outgoing(id);
}

std::vector<graph::Neighbor> incoming(ZorvaDb& db, const MemoryId& id) {
  return db.graph().read_graph()->incoming(id);
}

bool has_edge(ZorvaDb& db, const MemoryId& source, const MemoryId& target,
              const graph::StoredEdge& data) {
  return db.graph().read_graph()->has_edge(source, target, data);
}

// Folds A-Z and nothing else; other bytes must match exactly. The size test has to come first,
// because std::equal with three iterators would read past the end of a shorter b. Two empty
// strings are equal, so two entities without a type count as having the same type.
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A blank reply would become a memory with no content that also marks the
// entity or category as done for good, so it counts as a failed request.
const extraction::ExtractionError& blank_reply_error() {
  // Static because the function returns a reference, which callers choose between in one
  // expression with reply.error().
  static const extraction::ExtractionError error = extraction::ExtractionError::Parse("empty reply");
  return error;
}

// ---- gists ------------------------------------------------------------------

// Whether a gist of the entity exists: a neighbour tagged "gist" (loaded
// already by the caller), or a memory tagged "gist" behind an incoming
// Derived "gist_summary" edge, which is where every gist's edge points.
bool has_gist(ZorvaDb& db, const MemoryId& entity, bool gist_among_neighbours) {
  if (gist_among_neighbours) return true;
  for (const auto& [source, e] : incoming(db, entity)) {
    // An edge without a label compares unequal and is skipped too. Testing type and label first
    // avoids loading memories behind unrelated edges.
    if (e.edge_type != EdgeType::Derived || e.label != kGistSummaryLabel) continue;
    auto m = db.get_memory(source);
    if (m.has_value() && has_tag(*m, tags::kGist)) return true;
  }
  return false;
}

// Numbers the memories from 0, one after the other on new lines: two contents give "[0] first" and
// "[1] second", with no newline at the end.
std::string gist_prompt(const std::string& name, const std::vector<std::string>& contents) {
  std::string prompt = fmt::format(
      "Summarize everything known about '{}' based on these memories. Be factual and complete. "
      "Include all specific details (names, dates, amounts, relationships).\n\n",
      name);
  for (size_t i = 0; i < contents.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += fmt::format("[{}] {}", i, contents[i]);
  }
  return prompt;
}

}  // namespace

// The match is exact and case-sensitive. A name added here makes resolve_states mark the older
// edges of that relation on its next call. The array size must follow the list: a spare slot would
// hold an empty view and match an empty relation name.
bool is_single_valued_relation(std::string_view relation) {
  static constexpr std::array<std::string_view, 14> kRelations = {
      "owns",     "uses",     "title",    "dating",     "drives",     "salary",     "status",
      "lives_in", "works_at", "has_role", "married_to", "studies_at", "located_in", "employed_by"};
  return std::find(kRelations.begin(), kRelations.end(), relation) != kRelations.end();
}

Result<std::vector<MemoryId>, std::string> consolidate_gists(
    ZorvaDb& db, const embedding::EmbeddingProvider& embedder,
    const extraction::HttpExtractionProvider& chat, uint64_t min_memories, bool debug) {
  // Zero asks for the default rather than for no minimum.
  const uint64_t threshold = min_memories == 0 ? kDefaultGistMinMemories : min_memories;
  std::vector<MemoryNode> entities;
  for (MemoryNode& m : entity_memories(db)) {
    // A node that is itself a gist is left out, so summaries are not summarised in turn.
    if (!has_tag(m, tags::kGist)) entities.push_back(std::move(m));
  }
  if (debug) fmt::print(stderr, "[consolidate] Found {} entity nodes\n", entities.size());

  std::vector<MemoryId> created;
  for (const MemoryNode& entity : entities) {
    const std::string name = text_attribute_or(entity, "entity_name", "");
    const graph::traversal::Subgraph sub = db.graph().get_context_subgraph(entity.id, 1);
    std::vector<std::string> contents;
    bool gist_near = has_tag(entity, tags::kGist);
    for (const MemoryId& id : sub.nodes) {
      if (id == entity.id) continue;
      auto m = db.get_memory(id);
      if (!m.has_value()) continue;
      // The gist test must come before the entity test below: a neighbour carrying both tags adds
      // no content but still shows that a gist exists.
      gist_near = gist_near || has_tag(*m, tags::kGist);
      if (is_entity(*m)) continue;
      contents.push_back(std::move(m->content));
    }
    // Counts neighbours that loaded and are not entities. With a threshold of 3, an entity with
    // two facts and five related entities has a count of 2 and is passed over. This comes before
    // has_gist because that may load further memories.
    if (contents.size() < threshold) continue;
    if (has_gist(db, entity.id, gist_near)) continue;
    if (debug) {
      fmt::print(stderr, "[consolidate] Creating gist for '{}' ({} memories)\n", name,
                 contents.size());
    }

    auto reply = chat.call_text_with_retry(gist_prompt(name, contents), kGistSystemPrompt);
    std::string gist;
    if (reply.has_value()) gist = std::string(trim(*reply));
    if (!reply.has_value() || gist.empty()) {
      if (debug) {
        fmt::print(stderr, "[consolidate] LLM call failed for '{}': {}\n", name,
                   (reply.has_value() ? blank_reply_error() : reply.error()).to_string());
      }
      // Nothing has been stored for this entity, so a later call can try it again.
      continue;
    }
    if (debug) {
      // A service can echo the key into a reply.
      fmt::print(stderr, "[consolidate] Gist: {}\n",
                 extraction::SecretRedactor(chat.config())
                     .redact(text::truncate_on_char_boundary(gist, 100)));
    }

    // Embedding has to happen before the node is created, since the text is moved into the node
    // there. An error returned from here on leaves gists from earlier iterations stored, though
    // their ids are not returned.
    auto vector = embedder.embed(gist);
    if (!vector.has_value()) return Err(vector.error().to_string());
    MemoryNode node =
        MemoryNode::create(entity.agent_id, MemoryType::Semantic, std::move(gist), std::move(*vector));
    // has_gist recognises a gist by the first tag. The second carries the lower-cased entity name,
    // so "Alice" and "ALICE" give the same tag.
    node.tags = {std::string(tags::kGist),
                 fmt::format("{}{}", tags::kGistForPrefix, util::to_lower(name))};
    node.confidence = kGistConfidence;
    // Runs once tags and confidence are set, so it works on the node as it is about to be stored.
    fit_to_record(node, "consolidate", fmt::format("Gist for '{}'", name), debug);
    auto stored = db.store_reporting(std::move(node));
    if (!stored.has_value()) return Err(stored.error().to_string());
    // A repeat names another memory: linking that one to this entity would
    // claim a gist the entity never got.
    if (!stored->written) continue;
    // The edge runs from the gist to the entity, and its type and label must stay the ones
    // has_gist looks for among incoming edges.
    MemoryEdge edge;
    edge.source = stored->id;
    edge.target = entity.id;
    edge.edge_type = EdgeType::Derived;
    edge.weight = kGistEdgeWeight;
    edge.created_at = util::now_micros();
    edge.label = std::string(kGistSummaryLabel);
    (void)db.relate(edge);
    created.push_back(stored->id);
  }
  if (debug) fmt::print(stderr, "[consolidate] Created {} gist nodes\n", created.size());
  return created;
}

// ---- states -----------------------------------------------------------------

uint64_t resolve_states(ZorvaDb& db, bool debug) {
  // Counts the markers added by this call, not the relations in conflict: three competing values
  // of one relation can add two.
  uint64_t count = 0;
  for (const MemoryNode& entity : entity_memories(db)) {
    struct State {
      MemoryId other;
      uint64_t created_at;
    };
    std::map<std::string, std::vector<State>> groups;
    for (const auto& [other, e] : outgoing(db, entity.id)) {
      // Skips edges with no label, those whose relation part would be empty, and the markers this
      // pass wrote earlier. Without the last test a marker "lives_in:superseded" would be read as
      // another lives_in state and get a marker of its own.
      if (!e.label || e.label->starts_with(':') || e.label->ends_with(kSupersededSuffix)) continue;
      // The relation is the text before the first colon, so "works_at:engineer" gives "works_at".
      // Without a colon, find returns npos and substr keeps the whole label.
      std::string relation = e.label->substr(0, e.label->find(':'));
      if (!is_single_valued_relation(relation)) continue;
      groups[std::move(relation)].push_back({other, e.created_at});
    }
    const std::string name = text_attribute_or(entity, "entity_name", "");
    for (auto& [relation, states] : groups) {
      if (states.size() < 2) continue;
      // Newest first, so states[0] is the current value and the rest are outdated. Edges with
      // equal times keep the order in which the graph listed them, which then decides the current
      // one.
      std::stable_sort(states.begin(), states.end(), [](const State& a, const State& b) {
        return a.created_at > b.created_at;
      });
      // The old edge stays as it is; a second, low-weight edge to the same target records when it
      // stopped holding. For edges created at 100, 300 and 200 the sorted order is 300, 200, 100,
      // and the markers for 200 and 100 both end at 300, the time of the newest state rather than
      // of the next one.
      for (size_t k = 1; k < states.size(); ++k) {
        MemoryEdge marker;
        marker.source = entity.id;
        marker.target = states[k].other;
        marker.edge_type = EdgeType::PartOf;
        marker.weight = kMarkerWeight;
        // Both times come from the existing edges and not from the clock, so a repeat call builds
        // an identical marker that the check below can recognise.
        marker.created_at = states[k].created_at;
        marker.valid_until = states[0].created_at;
        marker.label = relation + std::string(kSupersededSuffix);
        // The graph keeps every edge that has an end of validity, so an
        // unchecked marker would be added again on every call.
        if (has_edge(db, marker.source, marker.target, graph::StoredEdge::from_edge(marker))) {
          continue;
        }
        if (!db.relate(marker).has_value()) continue;
        ++count;
        if (debug) {
          fmt::print(stderr, "[resolve_states] Superseded '{}' edge for '{}'\n", relation, name);
        }
      }
    }
  }
  if (debug) fmt::print(stderr, "[resolve_states] Resolved {} conflicting states\n", count);
  return count;
}

// ---- entities ---------------------------------------------------------------

namespace {

// j's edges carried over to i, without those between the two and those i
// already has (or that an earlier copy in the list already carries).
std::vector<MemoryEdge> copies_for_merge(ZorvaDb& db, const MemoryId& i, const MemoryId& j) {
  std::vector<MemoryEdge> copies;
  auto add = [&](const MemoryId& source, const MemoryId& target, const graph::StoredEdge& e) {
    // This looks at the graph alone; copies still waiting in the list are not there yet, which is
    // why the list is searched as well.
    if (has_edge(db, source, target, e)) return;
    MemoryEdge copy = e.to_edge(source, target);
    if (std::find(copies.begin(), copies.end(), copy) == copies.end()) copies.push_back(std::move(copy));
  };
  for (const auto& [target, e] : outgoing(db, j)) {
    // An edge from j to i would turn into an edge from i to itself.
    if (target != i) add(i, target, e);
  }
  for (const auto& [source, e] : incoming(db, j)) {
    if (source != i) add(source, i, e);
  }
  return copies;
}

}  // namespace

// Merging adds j's edges to i and removes nothing: j and its own edges stay in the graph. The
// earlier entity in index order is the one that receives the edges.
uint64_t resolve_entities(ZorvaDb& db, bool debug) {
  std::vector<MemoryNode> entities = entity_memories(db);
  if (entities.size() < 2) return 0;
  struct Entity {
    MemoryId id;
    std::string name;
    std::string type;
    std::vector<float> embedding;
  };
  std::vector<Entity> list;
  list.reserve(entities.size());
  for (MemoryNode& m : entities) {
    list.push_back({m.id, text_attribute_or(m, "entity_name", ""),
                    text_attribute_or(m, "entity_type", ""), std::move(m.embedding)});
  }
  // The embeddings have been moved into the list, and the rest of the loaded nodes is not needed
  // for the pairwise comparison.
  entities.clear();

  std::vector<bool> merged(list.size(), false);
  uint64_t count = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // An entity already merged does not gather duplicates of its own. If B resembles A and C
    // resembles B but not A, B goes into A and C stays separate.
    if (merged[i] || list[i].embedding.empty()) continue;
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (merged[j]) continue;
      // 0 for empty, unequal-length or zero-length vectors: never merged.
      const float sim = cosine_similarity(list[i].embedding, list[j].embedding);
      // Above 0.85 the types do not matter; between the two limits they must agree. At 0.75,
      // "Person" and "person" merge while "person" and "place" do not.
      const bool same = sim > kMergeThreshold ||
                        (sim > kTypedMergeThreshold && ascii_iequal(list[i].type, list[j].type));
      if (!same) continue;
      merged[j] = true;
      // The count is of duplicates found and merged, whether or not j had
      // edges i lacked: a duplicate without edges is one too, and a second
      // call finds the same duplicates (it adds nothing, having nothing
      // left to copy).
      const std::vector<MemoryEdge> copies = copies_for_merge(db, list[i].id, list[j].id);
      // Written before the next duplicate is examined, so that has_edge can take account of what i
      // has gained so far.
      if (!copies.empty()) (void)db.relate_batch(copies);
      ++count;
      if (debug) {
        fmt::print(stderr, "[resolve_entities] Merged '{}' into '{}' (sim={:.3f})\n", list[j].name,
                   list[i].name, sim);
      }
    }
  }
  if (debug) fmt::print(stderr, "[resolve_entities] Merged {} duplicate entities\n", count);
  return count;
}

// ---- communities ------------------------------------------------------------

Result<std::vector<MemoryId>, std::string> build_communities(
    ZorvaDb& db, const embedding::EmbeddingProvider& embedder,
    const extraction::HttpExtractionProvider& chat, bool debug) {
  struct Member {
    std::string name, relationship, type;
  };
  // Keyed by the trimmed, lower-cased category name, the same text that ends up in the community
  // tag.
  std::map<std::string, std::vector<Member>> clusters;
  // The "community:{}" tags on any graph node, gathered in the same single
  // pass that reads the entity nodes: the tag index names both kinds, and
  // no other node matters here.
  std::set<std::string, std::less<>> summarised;
  std::vector<MemoryId> ids = db.ids_with_tag_prefix(tags::kEntityNamePrefix);
  {
    // A node with both kinds of tag must be listed once. Listed twice, it would join its cluster
    // twice and a lone entity could pass the minimum of two members.
    const std::set<MemoryId> entity_ids(ids.begin(), ids.end());
    for (const MemoryId& id : db.ids_with_tag_prefix(tags::kCommunityPrefix)) {
      if (!entity_ids.contains(id)) ids.push_back(id);
    }
  }
  for (const MemoryId& id : graph_nodes(db, std::move(ids))) {
    auto m = db.get_memory(id);
    if (!m.has_value()) continue;
    for (const std::string& t : m->tags) {
      // Tags are gathered before the entity test below, because a summary node without an entity
      // tag would be skipped there and its category summarised again.
      if (t.starts_with(tags::kCommunityPrefix)) summarised.insert(t);
    }
    if (!is_entity(*m) || has_tag(*m, tags::kCommunitySummary)) continue;
    const std::string* category = text_attribute(*m, "category");
    if (category == nullptr) continue;
    const Member member{text_attribute_or(*m, "entity_name", ""),
                        text_attribute_or(*m, "relationship", "unknown"),
                        text_attribute_or(*m, "entity_type", "")};
    std::set<std::string> joined;
    // A view into the node's attribute, valid because m lives until the end of this iteration.
    std::string_view rest = *category;
    while (true) {
      const size_t comma = rest.find(',');
      // "Tools, , Home_Office" yields "tools", an empty piece that is dropped, and "home_office".
      // When no comma is left, substr takes all that remains.
      std::string piece = util::to_lower(trim(rest.substr(0, comma)));
      // "Tools, tools" names one cluster; the node is one member of it.
      if (!piece.empty() && joined.insert(piece).second) clusters[piece].push_back(member);
      // Must leave before the next line: npos + 1 wraps to 0, nothing would be removed, and the
      // loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  std::vector<MemoryId> created;
  for (const auto& [category, members] : clusters) {
    if (members.size() < 2) continue;
    const std::string tag = fmt::format("{}{}", tags::kCommunityPrefix, category);
    // An existing summary settles its category, even if entities have joined since it was written.
    if (summarised.contains(tag)) continue;

    std::string lines;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) lines += '\n';
      lines += fmt::format("- {} ({}) — user relationship: {}", members[i].name, members[i].type,
                           members[i].relationship);
    }
    // The prompt reads "home office" for "home_office"; the tag keeps the underscore, so lookups
    // still match.
    std::string display = category;
    std::replace(display.begin(), display.end(), '_', ' ');
    const std::string prompt = fmt::format(
        "Create a brief summary of the user's {} based on these entities:\n{}\n\nWrite 1-2 "
        "sentences listing ALL items and the user's relationship to each. Be specific — include "
        "every entity name. This summary should be findable when someone searches for '{}'.",
        display, lines, display);

    auto reply = chat.call_text_with_retry(prompt, kCommunitySystemPrompt);
    std::string summary;
    if (reply.has_value()) summary = std::string(trim(*reply));
    if (!reply.has_value() || summary.empty()) {
      if (debug) {
        fmt::print(stderr, "[community] LLM failed for '{}': {}\n", category,
                   (reply.has_value() ? blank_reply_error() : reply.error()).to_string());
      }
      continue;
    }
    if (debug) {
      fmt::print(stderr, "[community] {}: {}\n", category,
                 extraction::SecretRedactor(chat.config())
                     .redact(text::truncate_on_char_boundary(summary, 120)));
    }

    // As with gists, the vector is made first because the summary text is moved into the node.
    auto vector = embedder.embed(summary);
    if (!vector.has_value()) return Err(vector.error().to_string());
    // The summary gets a newly generated agent id, whereas a gist takes over that of its entity.
    MemoryNode node = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                         std::move(summary), std::move(*vector));
    // The second tag must equal the string tested against summarised, since a later call finds the
    // finished category by it. No edge to the members is created here.
    node.tags = {std::string(tags::kCommunitySummary), tag};
    node.confidence = kCommunityConfidence;
    fit_to_record(node, "community", fmt::format("Summary of '{}'", category), debug);
    auto stored = db.store_reporting(std::move(node));
    if (!stored.has_value()) return Err(stored.error().to_string());
    // A repeat wrote nothing tagged for this category: the next call asks
    // again.
    if (!stored->written) continue;
    summarised.insert(tag);
    created.push_back(stored->id);
  }
  if (debug) fmt::print(stderr, "[community] Created {} community summaries\n", created.size());
  return created;
}

}  // namespace zorvadb::assisted
