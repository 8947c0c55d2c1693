// Work on the entity graph that store_extracted leaves behind, without
// Python: gists of well-connected entities, superseded relation states,
// merging near-duplicate entities and community summaries per category.
//
// An entity memory is a graph node carrying a tag that begins
// "entity_name:"; its name, type, relationship and category are its string
// attributes of those names. Node ids are copied from the graph under its
// read lock, which is released before any memory is loaded, any edge is
// added or any chat request is made; each edge listing is one short hold.
//
// Each operation runs once more on an unchanged graph without writing or
// asking anything: an entity that has a gist, a marker already present, a
// copied edge already present and a category that has a summary are passed
// over. A text a reply makes (gist, summary) is cut to what a memory record
// holds (fit_to_record). Nothing here holds or needs the interpreter lock; debug lines go to
// standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorvadb/core/types.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/extraction/provider.h"
#include "zorvadb/util/result.h"

namespace zorvadb {
class ZorvaDb;
}

namespace zorvadb::assisted {

// min_memories 0 stands for this.
inline constexpr uint64_t kDefaultGistMinMemories = 5;

inline constexpr std::string_view kGistSystemPrompt =
    "You create factual summaries from memory evidence. Be comprehensive — include every "
    "detail. One to three sentences.";
inline constexpr std::string_view kCommunitySystemPrompt =
    "You create concise factual summaries. List every item mentioned. Be complete.";

// The single-valued relations: an entity holds one value of each at a time.
bool is_single_valued_relation(std::string_view relation);

// One gist per entity memory that has at least min_memories (0: 5)
// connected memories (targets of its outgoing edges that are not entity
// memories) and no gist yet (a neighbour tagged "gist", or an incoming
// Derived "gist_summary" edge from a memory tagged "gist"). A gist is a
// Semantic memory of the entity's agent tagged "gist", "gist_for:{name
// lower-cased}", confidence 0.9, with a Derived "gist_summary" edge (0.9)
// from it to the entity. A failed chat request, or a reply that is blank,
// skips the entity; a gist the engine skips as a repeat is not listed and
// gets no edge. Embedding and storing errors end the call (earlier gists
// stay). Returns the new gists' ids in creation order.
Result<std::vector<MemoryId>, std::string> consolidate_gists(
    ZorvaDb& db, const embedding::EmbeddingProvider& embedder,
    const extraction::HttpExtractionProvider& chat, uint64_t min_memories, bool debug);

// For each entity memory and single-valued relation (the label before its
// first ':') with two or more outgoing edges, marks every older edge as
// superseded by the newest: a PartOf edge (weight 0.1) from the entity to
// the older edge's target, created at the older edge's time, valid until
// the newest edge's time, labelled "{relation}:superseded". Markers
// themselves are never grouped, and a marker already present is not added
// again. Returns the number of markers added.
uint64_t resolve_states(ZorvaDb& db, bool debug);

// Merges entity j into an earlier entity i when the cosine of their
// embeddings is above 0.85, or above 0.7 with entity types equal ignoring
// ASCII case: j's outgoing edges are copied onto i (same target and
// payload) and its incoming edges onto i (same source and payload), leaving
// out edges between the two and copies i already has. j stays stored with
// its edges and takes no further part in the call. Returns the number of
// entities merged into another (a call on an unchanged graph finds them
// again, and adds no edge).
uint64_t resolve_entities(ZorvaDb& db, bool debug);

// One summary per category (the "category" attribute's comma-separated
// pieces, trimmed and lower-cased) with at least two entity nodes and no
// graph node tagged "community:{category}" yet: a Semantic memory of a
// fresh agent tagged "community_summary", "community:{category}",
// confidence 0.95, from one chat request per category. A failed request or
// a blank reply skips the category; a summary the engine skips as a repeat
// is not listed. Embedding and storing errors end the call (earlier
// summaries stay). Every graph node is loaded once. Returns the new
// summaries' ids, categories in byte order.
Result<std::vector<MemoryId>, std::string> build_communities(
    ZorvaDb& db, const embedding::EmbeddingProvider& embedder,
    const extraction::HttpExtractionProvider& chat, bool debug);

}  // namespace zorvadb::assisted
