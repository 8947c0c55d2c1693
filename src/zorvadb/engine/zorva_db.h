// ZorvaDb: the handle of one open data directory.
//
// The handle composes the storage engine (records in pages), the index
// manager (vector, full text, tags, creation time, salience), the relation
// graph, the id-to-page map, write-time inference, decay and the cognitive
// services into the database's operations: storing with deduplication,
// relating, forgetting, hybrid recall and ZQL execution.
//
// Files of the data directory: the storage files (LOCK, pages.db, wal.log),
// "indexes/" (index snapshots), "graph/" (graph snapshot and edge journal)
// and "cognitive/" (transitions.json, speculative.json, entities.json).
// Index, graph and cognitive snapshots are written only by close; between
// closes the write-ahead log and the edge journal hold every change, and the
// next open reconciles the indexes with storage. A successful close also
// leaves "indexes/clean"; an open that finds index snapshots without it
// (the last handle was dropped or the process died) re-derives every
// record's index entries, since a record may have changed after them. The
// marker also carries the token of the close's page_map.bin and fields.bin
// (see page_map_file.h); every open removes it before anything can write.
//
// Source files by stage of the handle's life: open.cc (open and reconcile),
// write_path.cc (checks, deduplication, store, update, relate, forget),
// inference_apply.cc (write-time inference and applying its actions) and
// zorva_db.cc (construction, close, snapshots, record reads); recall,
// process_turn, ZQL and the maintenance operations have files of their own.
//
// Invariants:
//   1. The page map holds exactly one page per stored id. Every change to an
//      existing memory rewrites its page in place (update_memory); store of
//      an id that is already mapped is an update; nothing writes a second
//      page for a mapped id.
//   2. A record read through the page map is accepted only when its id is
//      the id looked up; a reused page never answers for another memory.
//   3. Every read-modify-write of a record runs under the id's stripe of the
//      per-id mutex, from the load to the rewrite (modify_memory), so
//      concurrent writers of one memory never lose each other's change.
//      store, forget and update_memory take the same stripe.
//   4. forget removes the map entry (write lock) before freeing the page and
//      restores it when the free fails; it removes the id from every index
//      by id, whether or not the record still loads.
//   5. After open, every index holds exactly the stored memories: ids that
//      storage no longer holds are removed from all five indexes, and every
//      stored memory missing from any index is indexed again.
//   6. Non-finite embedding values, salience, confidence and edge weights
//      are refused before anything is written.
//   7. Error means not done, success means done (storage's commit rule):
//      a write that fails leaves no trace of itself in storage, the page
//      map, the indexes or the graph, also after a reopen; one that
//      succeeds is in all of them. A record that storage committed always
//      gets its page-map entry, whatever an indexing task threw meanwhile
//      (tasks on helper threads never let an exception escape; the call
//      that started them reports it or finishes their work).
//
// Lock order (a lock may be taken only while holding locks above it):
//   0. the find-or-create mutex of profiles and community summaries (no
//      embedding or model call is made under it), or the enrichment mark's
//      write mutex (only the mark's own lock and its file write under it);
//   1. the per-id stripe mutex (one at a time, or a batch's stripes in
//      ascending stripe order);
//   2. the speculative cache's lock, then the entity resolver's lock;
//   3. the graph's read guard (GraphManager::read_graph);
//   4. the page map's read lock;
//   5. the locks inside storage, the indexes and the graph's journal, and
//      the record cache's and the search memo's mutexes (leaves: nothing
//      is taken under them).
// The page map's write lock is held only while entries are inserted or
// removed; no other lock is taken under it. No lock is held across a call to
// an embedding provider. Recall holds (3) and (4) for its whole filter
// stage; writers never wait for the graph while holding (4).
//
// Thread safety: every operation except close, set_embedder and
// set_reranker may run on several threads at once. Those three need
// exclusive use of the handle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvadb/cognitive/entity.h"
#include "zorvadb/cognitive/pain.h"
#include "zorvadb/cognitive/phantom.h"
#include "zorvadb/cognitive/speculative.h"
#include "zorvadb/cognitive/stream.h"
#include "zorvadb/cognitive/trajectory.h"
#include "zorvadb/cognitive/write_inference.h"
#include "zorvadb/consolidation/archival.h"
#include "zorvadb/consolidation/consolidation.h"
#include "zorvadb/consolidation/decay.h"
#include "zorvadb/context/assembler.h"
#include "zorvadb/context/delta.h"
#include "zorvadb/context/layout.h"
#include "zorvadb/core/edge.h"
#include "zorvadb/core/error.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"
#include "zorvadb/embedding/provider.h"
#include "zorvadb/engine/cognitive_config.h"
#include "zorvadb/engine/owner_index.h"
#include "zorvadb/engine/page_map_file.h"
#include "zorvadb/engine/record_cache.h"
#include "zorvadb/engine/search_memo.h"
#include "zorvadb/engine/reranker.h"
#include "zorvadb/engine/turn.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/query/planner.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/storage/record.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/result.h"

namespace zorvadb {

namespace storage { class StorageEngine; }
class DirManifest;
namespace index {
class IndexManager;
struct HnswInsertPlan;
}  // namespace index

// Restrictions of a hybrid recall; unset means unrestricted. tags: all must
// be carried (any with tags_or); created_range: inclusive creation times;
// agent_id/user_id: the owner (a nil id on the memory matches any);
// project: memories tagged for another project are penalised.
using RecallFilter = cognitive::RecallFilter;

using ScoredIds = std::vector<std::pair<MemoryId, float>>;

// What a linking operation did: pairs for which a link was attempted
// (linked), always 0 (ambiguous), edges actually added (edges).
struct EntityLinkCounts {
  uint64_t linked = 0;
  uint64_t ambiguous = 0;
  uint64_t edges = 0;
  bool operator==(const EntityLinkCounts&) const = default;
};

// One merge decision: the aliases denote the canonical entity.
struct EntityLinkResolution {
  std::string canonical;
  std::vector<std::string> aliases;
  float confidence = 0.0f;
};

// Two entity names known to denote different entities.
struct EntitySeparation {
  std::string a;
  std::string b;
};

// One owner's memories that the per-owner reads of enrichment, entity
// linking, communities and the profile look at: the episodic ones created
// past the enrichment bounds (candidates), those carrying an entity tag
// ("entity:" prefix), those tagged "community_summary", and the semantic
// and procedural ones (where profile facts come from), each list in the
// order of one pass over the stored memories. A caller that works through
// every owner gathers them all in that one pass (memories_by_owner) and
// hands each owner's to those reads, which then look at these alone: a
// memory stored since is seen only when the caller added its id. Without
// one, a read finds them itself.
struct OwnerMemories {
  UserId user;
  AgentId agent;
  std::vector<MemoryId> candidates;
  std::vector<MemoryId> entities;
  std::vector<MemoryId> summaries;
  std::vector<MemoryId> facts;
};

// Entity name -> the memories whose first entity tag gives that name.
using EntityMemoryMap = std::map<std::string, std::vector<MemoryId>>;
// Community category -> members as (entity name, description).
using CommunityMap = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

class ZorvaDb {
 public:
  // Opens (creating when missing) the data directory: storage (directory
  // lock taken first, then every primary file checked against the
  // directory's record, manifest.json, before anything is written; then
  // the log replayed), the indexes ("indexes/hnsw.bin" or
  // "hnsw.json" present: loaded, and the clean marker taken away), the
  // graph, the page map from the ids heading storage's records, then
  // reconciliation of graph nodes and of all five
  // indexes with storage, then the cognitive services (their snapshots
  // loaded when "cognitive/" exists; unreadable ones leave them empty).
  // Errors: those of storage (among them a directory locked by another
  // handle, also in this process), of the record's check (a primary file
  // missing, emptied or cut: see dir_manifest.h), of the index load and of
  // the graph open; Storage naming the setting for unusable decay settings. On failure
  // everything built is released, which releases the directory lock, and
  // nothing else is written. `env` is not owned and must outlive the handle.
  static Result<std::unique_ptr<ZorvaDb>> open_with_config(const std::string& dir,
                                                           CognitiveConfig config,
                                                           util::Env* env = util::Env::posix());

  // Dropping the handle without close writes nothing further.
  ~ZorvaDb();
  ZorvaDb(const ZorvaDb&) = delete;
  ZorvaDb& operator=(const ZorvaDb&) = delete;

  // flush_full, then (only when it succeeded) writes the "indexes/clean"
  // marker and closes storage. The first error is returned; the caller
  // drops the handle whatever the result.
  // Needs exclusive use.
  Result<> close();
  // Storage checkpoint, then write_snapshots.
  Result<> flush_full();
  // Index snapshots, graph snapshot (the edge journal emptied) and the
  // three cognitive snapshots (their failures, and a "cognitive/" folder
  // that cannot be created, are ignored), side by side; each writes only
  // what changed since it was loaded or last written. The first error in
  // that order is returned.
  Result<> write_snapshots();

  // ---- Embedding -------------------------------------------------------

  // Installs the provider (shared with the host) and sets embedding_dim to
  // its dimensions(); a null provider removes it. Refuses, keeping the one
  // installed, a provider whose length check_embedding_dimension refuses.
  // Needs exclusive use.
  Result<> set_embedder(std::shared_ptr<embedding::EmbeddingProvider> provider);
  // The longest vector a record can hold: the most values that fit in a
  // record (storage::kMaxRecordJson bytes of serialized memory) beside an
  // empty content, no tags and the shortest type name, each value 0.
  static uint64_t max_embedding_dimension();
  // A provider of length 0 turns the length check off and stores vectors of
  // any length; one longer than max_embedding_dimension can store nothing:
  // both fail with CapacityExceeded "embedding dimension {} is outside
  // 1..{}: ...", naming the record's size.
  static Result<> check_embedding_dimension(uint64_t dimensions);
  // Installs the reranker recall hands its candidates to (when a query text
  // is given). Needs exclusive use.
  void set_reranker(std::unique_ptr<Reranker> reranker);
  // The provider's vector; nullopt without a provider; the provider's error.
  Result<std::optional<std::vector<float>>> embed_text(std::string_view text) const;
  // embed_text, an empty vector without a provider (warning once per
  // process that semantic search is disabled).
  Result<std::vector<float>> embed_or_empty(std::string_view text) const;
  // Fails when the stored vectors have another length than `dimensions`
  // (a provider giving those would store vectors no search finds):
  // Storage "the data directory holds {}-dimension embeddings; the embedding
  // provider gives {}". Passes while no vector is stored.
  Result<> check_stored_dimension(uint64_t dimensions) const;
  // Length of the installed provider's vectors; 0 before set_embedder.
  uint64_t embedding_dim() const { return embedding_dim_; }

  // ---- Storing, relating, forgetting ------------------------------------

  // Stores the record: dimension check (DimensionMismatch "embedding
  // dimension mismatch: got {}, expected {}" when embedding_dim is set and
  // a non-empty embedding differs), non-finite check (Serialization
  // "non-finite float in ..."), standing-rule deduplication ("scope:always"
  // memories of the same owner, equal trimmed text or cosine >=
  // standing_rule_dedup_threshold) and paraphrase deduplication (cosine,
  // equal scope tags, token Jaccard); a duplicate returns success without
  // writing. Then storage (durable on return), page map, indexes, graph node
  // and write-time inference. A record whose id is already stored is an
  // update_memory instead (no deduplication, no inference).
  Result<> store(MemoryNode node);
  // The size check store, store_batch and process_turn make before any
  // other work (an embedding of a long text costs seconds): CapacityExceeded
  // "{what} is {} bytes (max 65500)" for a text longer than a whole record
  // may be, whatever else the record holds.
  static Result<> check_text_size(std::string_view what, size_t bytes);
  static Result<> check_content_size(std::string_view content) {
    return check_text_size("memory content", content.size());
  }
  // What store did with a record: written, or skipped as a repeat of the
  // stored memory `id` (for a written record, id is the record's own).
  struct StoreOutcome {
    MemoryId id;
    bool written = false;
  };
  // store, telling a written record from a skipped duplicate.
  Result<StoreOutcome> store_reporting(MemoryNode node);
  // Stores every record with one log sync (no deduplication); ids already
  // stored, or repeated in the list, are updated in place after the batch.
  // Returns the ids written, in input order. Checks as store, before
  // anything is written. The records write-time inference rewrites for the
  // batch share one more log sync, made before the edges' journal sync;
  // its failure is only logged (the batch is stored by then; the rewrites
  // are taken back).
  Result<std::vector<MemoryId>> store_batch(std::vector<MemoryNode> nodes);
  // Adds the edge to the graph (both ends must be graph nodes: NotFound).
  // Serialization for a non-finite weight. Success only once the edge's
  // journal line is synced; a journal failure is returned and the edge is
  // not kept (GraphManager).
  Result<> relate(const MemoryEdge& edge);
  // Adds the edges with one journal append and one sync. Every weight and
  // label is checked as relate checks it before anything changes (the first
  // bad one is returned); an edge with an end that is not a graph node
  // (forgotten meanwhile) is passed over. Returns the number of edges the
  // graph gained (an equal open-ended edge already there is not one);
  // `gained` as GraphManager::add_relationships sets it, on failure too.
  Result<uint64_t> relate_batch(std::span<const MemoryEdge> edges, uint64_t* gained = nullptr);
  // Removes the memory from storage, the page map, every index and the
  // graph. An unknown or already forgotten id gives success. All or
  // nothing: a page free that storage did not commit is returned with the
  // memory whole (mapped, indexed, readable); a mapped memory whose page is
  // no data page any more (a forget that did not finish) is forgotten the
  // rest of the way, with success. An edge journal that takes no changes
  // fails it before anything is done.
  Result<> forget(const MemoryId& id);
  // The stored record; NotFound "memory not found: {}" for an unmapped id;
  // the storage error otherwise.
  Result<MemoryNode> get_memory(const MemoryId& id) const;
  // Every stored id, in no particular order.
  std::vector<MemoryId> memory_ids() const;
  // The stored memories carrying a tag that begins with `prefix` (compared
  // as bytes; the empty prefix matches every tag), each once, in the tag
  // index's order (the order in which the memories first got a tag). Found
  // through the tag index's bitmaps, so the cost follows the number found,
  // not the number stored. Safe beside writers, with what any index read
  // gives: a memory stored or forgotten meanwhile may or may not be listed,
  // one whose tags are being rewritten may be missed meanwhile, and a listed
  // id may be forgotten before the caller reads it.
  std::vector<MemoryId> ids_with_tag_prefix(std::string_view prefix) const;
  // The same for the memories carrying exactly `tag`, and for those
  // carrying at least one of `tags`.
  std::vector<MemoryId> ids_with_tag(std::string_view tag) const;
  std::vector<MemoryId> ids_with_any_tag(std::span<const std::string> tags) const;
  // Number of stored memories.
  size_t memory_count() const;
  // Indexes every stored memory again and saves the index snapshots;
  // returns how many were indexed. A mapped memory whose page is no data
  // page any more is forgotten (as forget does it), and index entries of
  // ids storage does not hold are removed. Fails when the save fails, or a
  // forget it finishes fails.
  Result<uint64_t> rebuild_indexes();

  // Rewrites the stored record of node.id at its page and re-indexes it
  // (old entries removed, new ones added). NotFound when the id is not
  // stored; the checks of store for the values.
  Result<> update_memory(const MemoryNode& node);
  // Read-modify-write under the id's stripe: loads the record, calls fn on
  // it and, when fn succeeds, writes it back with update_memory. fn's error
  // is returned and nothing is written. fn must not call into the handle.
  // Returns the record as written.
  Result<MemoryNode> modify_memory(const MemoryId& id,
                                   const std::function<Result<>(MemoryNode&)>& fn);

  // ---- Write-time inference ---------------------------------------------

  // Runs write-time inference for a freshly stored record against up to 20
  // recalled memories of its owner and applies every proposed action;
  // failures are logged (WARN "Failed to apply inferred action: {}") and
  // never returned.
  void run_write_inference(const MemoryNode& node);
  // Sets the memory's valid_until to `at` (a read-modify-write). NotFound
  // for an unmapped id.
  Result<> invalidate_memory(const MemoryId& id, uint64_t at);
  // Applies one proposed action (edges get created_at = now; MarkObsolete
  // and DeduplicateExactCopy end validity at now). An action on a memory
  // that is no longer stored changes nothing; other failures are returned.
  Result<> apply_inferred(const cognitive::InferredAction& action, uint64_t now);

  // ---- Hybrid recall ----------------------------------------------------

  // The core recall as of time `at`: fused index candidates (k * 3, or
  // k * max(recall_overfetch, 1) when a reranker or MMR runs; saturating and
  // capped by the number of indexed memories), dropped when an incoming
  // Contradicts or Supersedes edge is valid at `at`, owner- and
  // validity-filtered, decay-blended, project-penalised, reranked, sorted
  // best first (stable, NaN as equal), MMR-selected when mmr_lambda < 1,
  // cut to k. A candidate whose record is not stored or does not load is
  // kept with its fused score. Reads only.
  Result<ScoredIds> recall_hybrid_scoped_at_mode(std::span<const float> embedding,
                                                 std::optional<std::string_view> query_text,
                                                 size_t k, uint64_t at,
                                                 const RecallFilter& filter) const;
  // The core without owner restriction.
  Result<ScoredIds> recall_hybrid_at_mode(std::span<const float> embedding,
                                          std::optional<std::string_view> query_text, size_t k,
                                          uint64_t at,
                                          std::optional<std::vector<std::string>> tags,
                                          bool tags_or,
                                          std::optional<std::pair<uint64_t, uint64_t>> range,
                                          std::optional<std::string> project) const;
  // The core now, with no text, tags, range, owner or project.
  Result<ScoredIds> recall_similar(std::span<const float> embedding, size_t k) const;
  // The core now with all-tags matching and an optional creation range.
  Result<ScoredIds> recall_similar_filtered(
      std::span<const float> embedding, size_t k, std::optional<std::vector<std::string>> tags,
      std::optional<std::pair<uint64_t, uint64_t>> range) const;
  // One core recall per embedding (the i-th query text when given), fused
  // by reciprocal rank: each hit at rank r adds 1 / (r + 60); best first,
  // cut to k.
  Result<ScoredIds> recall_hybrid_multi_mode(
      const std::vector<std::vector<float>>& embeddings,
      const std::optional<std::vector<std::string>>& query_texts, size_t k,
      std::optional<std::vector<std::string>> tags, bool tags_or,
      std::optional<std::pair<uint64_t, uint64_t>> range) const;
  // recall_hybrid_multi_mode with every core recall restricted by `filter`.
  Result<ScoredIds> recall_hybrid_multi_filtered(
      const std::vector<std::vector<float>>& embeddings,
      const std::optional<std::vector<std::string>>& query_texts, size_t k,
      const RecallFilter& filter) const;
  Result<ScoredIds> recall_hybrid_multi(
      const std::vector<std::vector<float>>& embeddings,
      const std::optional<std::vector<std::string>>& query_texts, size_t k,
      std::optional<std::vector<std::string>> tags,
      std::optional<std::pair<uint64_t, uint64_t>> range) const;

  // ---- ZQL --------------------------------------------------------------

  // Parses and executes one ZQL statement and assembles the result
  // (budget 4096 tokens, structured text, no relationships). RELATE, FORGET
  // and CONSOLIDATE change nothing and give an empty context. Counts every
  // call in query_count. Errors: Query from the parser; NotFound from a
  // point lookup.
  Result<context::ContextWindow> recall(std::string_view zql);
  // Executes a plan; reads only.
  Result<std::vector<context::ScoredMemory>> execute_plan(const query::QueryPlan& plan) const;
  // Loads the hits (unmapped or unloadable ones skipped), blending decayed
  // salience into the scores and sorting when decay_in_recall is on.
  std::vector<context::ScoredMemory> load_scored_memories(const ScoredIds& pairs) const;
  // Whether the memory satisfies the filter / the condition.
  static bool filter_matches(const query::Filter& filter, const MemoryNode& memory);
  static bool condition_matches(const query::Condition& condition, const MemoryNode& memory);
  // Adds entity_boost to memories reached by a Derived edge from a memory
  // tagged "entity:{word}" for a word of the text, then re-sorts.
  void apply_entity_boost(std::vector<context::ScoredMemory>& list, std::string_view text) const;
  // Stable sort by salience, confidence, created_at or access_count.
  static void apply_order_by(std::vector<context::ScoredMemory>& list,
                             const query::OrderBy& order);

  // ---- Enrichment bookkeeping ------------------------------------------
  // The pending flag and the last enrichment turn live in memory only (false
  // and 0 after open). The enrichment mark is kept durably in
  // "cognitive/enrichment.json" (0 when the file is missing or unusable).

  // The pending flag, or false whenever enrichment_auto_trigger is off.
  bool needs_enrichment() const;
  // Sets the pending flag.
  void request_enrichment();
  // The number last given to mark_enrichment_complete (0 after open).
  uint64_t last_enrichment_turn() const;
  // Records the turn (also a smaller one) and clears the pending flag.
  void mark_enrichment_complete(uint64_t turn_id);
  // How far enrichment runs have taken memories up, in the memories' own
  // time: every candidate created at or before it has been sent once.
  uint64_t enrichment_mark() const;
  // Moves the mark forward to `created_at` (never back) and writes it to
  // "cognitive/enrichment.json" (synced, through a temporary file and a
  // rename). The mark moves in memory even when the write fails, whose
  // error is returned.
  Result<> advance_enrichment_mark(uint64_t created_at);
  // Every (user, agent) owner of a stored memory, in order of first
  // appearance in one pass over the stored memories' owner fields (the
  // record cache's scan table when it knows every memory, else the records
  // read without their vectors); unloadable memories are passed over.
  std::vector<std::pair<UserId, AgentId>> distinct_owner_pairs() const;
  // distinct_owner_pairs, each owner with the memories of OwnerMemories,
  // from the same one pass (the tagged ones found through the tag index).
  std::vector<OwnerMemories> memories_by_owner() const;
  // The owner's episodic memories not tagged "source:enrichment" whose
  // created_at exceeds both the last enrichment turn and the enrichment
  // mark, oldest first (stable). Found through the creation-time index, so
  // only memories past those bounds are read; given `among`, its
  // candidates are read instead.
  std::vector<MemoryNode> enrichment_candidates(const UserId& user, const AgentId& agent,
                                                const OwnerMemories* among = nullptr) const;
  // enrichment_candidates of every owner from one lookup, oldest first
  // (stable; equal times grouped by owner, owners in order of their first
  // candidate).
  std::vector<MemoryNode> all_enrichment_candidates() const;
  // What store_enrichment_memories wrote.
  struct EnrichmentStored {
    uint64_t stored = 0;
    uint64_t edges = 0;
    // The store error that ended the call early. What was written before
    // it stays, and is counted above.
    std::optional<ZorvaError> error;
  };
  // Stores each memory (tagged "source:enrichment", confidence capped at
  // enrichment_max_confidence, content cut to what a record holds) through
  // store, then relates it to every source with a Derived edge, weight
  // 0.8, label "enrichment". The first store error ends the call; failed
  // relates are not counted.
  EnrichmentStored store_enrichment_memories(std::vector<MemoryNode> memories,
                                             const std::vector<MemoryId>& sources);

  // ---- Entity linking -----------------------------------------------------
  // An entity tag is a tag beginning "entity:"; its name is the rest,
  // lower-cased and then trimmed of white space (it may be empty). Owner
  // arguments match memories whose user and agent ids are exactly equal
  // (a nil id matches only nil). Records that fail to load are passed over.
  // The memories are found through the tag index, or, given `among`, read
  // from the owner's OwnerMemories alone.

  // Each owned memory under the name of its first entity tag.
  EntityMemoryMap build_entity_memory_map(const UserId& user, const AgentId& agent,
                                          const OwnerMemories* among = nullptr) const;
  // The names of every entity tag of the owner's memories, sorted by bytes,
  // without repeats.
  std::vector<std::string> all_entity_names(const UserId& user, const AgentId& agent,
                                            const OwnerMemories* among = nullptr) const;
  // all_entity_names that the entity resolver cannot place.
  std::vector<std::string> unresolved_entity_names(const UserId& user, const AgentId& agent,
                                                   const OwnerMemories* among = nullptr) const;
  // Each first-tag name with a snippet of its memories' contents: the first
  // content cut to 300 bytes, then " | " and further contents while the
  // snippet is at most 299 bytes, never longer than 500 bytes.
  std::vector<std::pair<std::string, std::optional<std::string>>> entity_names_with_context(
      const UserId& user, const AgentId& agent, const OwnerMemories* among = nullptr) const;
  // Every stored memory (any owner) carrying an entity tag.
  std::vector<MemoryNode> entity_memories() const;
  // Rule-based linking: names the resolver places are grouped under their
  // canonical name and every two memories of a group not yet linked by a
  // Related "entity_link:" edge from the lower id get one (weight 1.0).
  // Produces no error of its own.
  Result<EntityLinkCounts> link_entities_for(const UserId& user, const AgentId& agent,
                                             const OwnerMemories* among = nullptr);
  // link_entities_for over every owner (memories_by_owner), summed.
  Result<EntityLinkCounts> link_entities();
  // Teaches the resolver each merge decision and links the memories of its
  // names as link_entities_for does, with the confidence (clamped to [0, 1])
  // as weight; records the separations and saves "cognitive/entities.json"
  // (best effort). A resolution whose canonical name is empty once
  // lower-cased and trimmed, or whose confidence is not finite, is passed
  // over. Names are looked up lower-cased and trimmed. Holds the resolver's
  // write lock throughout.
  Result<EntityLinkCounts> apply_entity_link_resolutions(
      std::span<const EntityLinkResolution> resolutions,
      std::span<const EntitySeparation> separations, const UserId& user, const AgentId& agent,
      const OwnerMemories* among = nullptr);

  // ---- Community summaries and the user profile -----------------------------
  // The reads find the owner's memories as entity linking's do (given
  // `among`, they read those alone). The existing summary or profile that a
  // store rewrites is always looked up through the tag index, so concurrent
  // callers still find each other's.

  // The owner's entity memories (not summaries) by category: the lower-cased
  // rest of the first "entity_type:" tag, else "general"; members as (the
  // first "entity:" tag's rest as written, the content's first 200
  // characters); categories with fewer than 2 members dropped.
  CommunityMap entity_communities(const UserId& user, const AgentId& agent,
                                  const OwnerMemories* among = nullptr) const;
  // The owner's memories tagged "community_summary".
  std::vector<MemoryNode> community_summaries(const UserId& user, const AgentId& agent,
                                              const OwnerMemories* among = nullptr) const;
  // The first 300 characters of up to 100 of the owner's semantic and
  // procedural memories with confidence >= 0.5 that are neither summaries
  // nor entity memories.
  std::vector<std::string> profile_facts(const UserId& user, const AgentId& agent,
                                         const OwnerMemories* among = nullptr) const;
  // Rewrites the owner's summary of the category in place (content and,
  // when it embeds, vector; re-indexed) or creates it (Semantic, tags
  // "community_summary", "community:{}", "source:enrichment", confidence
  // 0.7), then relates it to the entity memories of each member name
  // (Derived, 0.8, "community_member:{}"). The summary is embedded before
  // the find-or-create, which runs under the find-or-create mutex, so two
  // callers never create two summaries of one category. Returns the
  // summary's id, or nullopt when deduplication skipped the new summary
  // (no edges then). Errors: Storage "community category cannot be empty";
  // the first store, update or relate error (earlier writes stay). The
  // member memories are looked up as build_entity_memory_map does.
  Result<std::optional<MemoryId>> store_community_summary(std::string_view category,
                                                          std::string_view summary,
                                                          std::span<const std::string> members,
                                                          const UserId& user,
                                                          const AgentId& agent,
                                                          const OwnerMemories* among = nullptr);
  // Rewrites the owner's profile in place (content, created_at = now and,
  // when it embeds, vector; re-indexed) or creates it (Semantic, tags
  // "user_profile", "scope:always", "source:enrichment", confidence 0.8),
  // under the find-or-create mutex. Returns whether it was written: false
  // when standing-rule deduplication skipped a new profile.
  Result<bool> store_user_profile(std::string_view profile, const UserId& user,
                                  const AgentId& agent);

  // ---- Periodic maintenance ----------------------------------------------

  // Upkeep driven by the caller's turn number (0 runs nothing): every 50th
  // turn a decay log line, every 100th archival (faded episodic memories
  // forgotten), every 200th consolidation of clusters, and on every turn the
  // enrichment trigger. Never fails; errors are dropped one by one.
  void maybe_run_maintenance(uint64_t turn_id);
  // The archival verdict of every stored memory (Keep for all when
  // archival_enabled is off).
  std::vector<std::pair<MemoryId, consolidation::ArchivalDecision>> evaluate_archival_global()
      const;
  // Clusters of episodic memories older than a day and accessed more than
  // twice.
  std::vector<consolidation::ConsolidationCandidate> find_consolidation_candidates(
      uint64_t min_cluster_size, float threshold) const;
  // Merges the memories into one new memory (stored without deduplication,
  // so a cluster never vanishes), ends the sources' validity and links the
  // new memory to each with a Derived edge. Errors: Query "consolidation
  // requires at least 2 memories", "consolidation cluster mixes agents;
  // refusing to merge across owners", "... mixes users; ...", store errors.
  Result<MemoryId> consolidate_cluster(const std::vector<MemoryId>& ids);

  // ---- Turn pipeline ------------------------------------------------------

  // Runs one conversation turn: context (a speculative cache hit, or a
  // recall of k = 10 plus the owner's "scope:always" memories), pain
  // warnings, the context delta against the caller's tracker, the turn
  // stored as an episodic memory ("User: {}\nAssistant: {}", tagged "turn",
  // "scope:project:{}", "session:{}"), write-time inference, fact links,
  // actions with proactive recalls, correction marking, sentiment, knowledge
  // gaps and the cognition stream, the trajectory (with a ghost memory for
  // hedged actions), speculative pre-assembly, maintenance on input.turn_id
  // and the enrichment-pending check. A turn that repeats a stored memory
  // goes on with that memory's id. Fails only before the turn memory is
  // stored (embedding errors, the context recall, the store itself), and
  // then nothing of the turn is written and delta_tracker is unchanged; once
  // the turn memory is stored the call succeeds, a later step that fails
  // being logged (WARN) with its part of the result left empty. The caller
  // holds delta_tracker for the whole call; other calls may run meanwhile.
  Result<ProcessTurnResult> process_turn(ProcessTurnInput input,
                                         context::DeltaTracker& delta_tracker);
  // Copy of the engine's pain signals, in registry order.
  std::vector<cognitive::PainSignal> all_pain_signals() const;
  // The signals whose triggers (lower-cased) occur in a lower-cased word of
  // the message, by matched share × intensity, highest first (stable).
  std::vector<PainWarning> check_pain_signals(std::string_view message) const;
  // Facts of the stored turn memory linked (Related, weight 0.5) to the
  // owner's recalled memories naming their subject or object. Returns
  // (facts extracted, links attempted); fails only when the turn memory
  // cannot be read.
  Result<std::pair<uint64_t, uint32_t>> extract_and_link_facts(const MemoryId& episodic_id,
                                                                const RecallFilter& owners);
  // Knowledge gaps of the turn text against the context's words (when
  // phantom_detection is on), then the assistant text checked against the
  // context's contents by the cognition stream, which is drained again, so
  // each turn is judged on its own reply. Returns (gaps, contradictions).
  std::pair<uint64_t, uint64_t> detect_phantoms_and_check_stream(
      std::string_view turn_text, std::string_view assistant_text,
      std::span<const context::ScoredMemory> context, uint64_t turn_id);
  // Records the turn's topic in the trajectory and predicts the next
  // topics; stores a ghost memory when the turn named an action in hedged
  // words. Fails only when the topic cannot be embedded. message_vector,
  // when given, is embed_or_empty of the user message: a topic that is the
  // whole message takes it rather than embedding the same text again.
  Result<std::vector<std::string>> update_trajectory(
      const ProcessTurnInput& input, const AgentId& agent, const UserId& user,
      size_t detected_actions, std::string_view combined_text,
      std::optional<std::span<const float>> message_vector = std::nullopt);
  void record_trajectory_turn(cognitive::TrajectoryNode node);
  std::vector<std::string> predict_next_topics() const;
  // Prepares speculative context for each topic (when speculative_cache is
  // on); a topic listed in `embedded` is not embedded again.
  void update_speculative_cache_from_predictions(
      std::span<const std::string> topics,
      std::span<const cognitive::TopicEmbedding> embedded = {});
  // Embeds the topics update_speculative_cache_from_predictions will most
  // likely prepare after a turn on this message (those not yet cached) and
  // runs their fused index searches, which the search memo keeps for as
  // long as no index changes. Changes no answer: a search run ahead is
  // served only as the memo serves any search. Returns the embeddings;
  // stops before the next topic once *stop (when given) is set.
  std::vector<cognitive::TopicEmbedding> prepare_topic_searches(
      std::string_view user_message, const std::atomic<bool>* stop = nullptr) const;
  // Runs the fused index search of a recall of k for this vector with no
  // query text and no tag or time restriction, scoped to the filter's
  // owners (part of the memo's key), into the search memo, as
  // prepare_topic_searches does.
  void prepare_vector_search(std::span<const float> vector, size_t k,
                             const RecallFilter& owners = RecallFilter{}) const;

  // What the cognitive services use of the engine (embedding, lookup,
  // recall), e.g. for cognitive::engine_context_builder. Valid as long as
  // the handle; takes no cognitive-service lock.
  cognitive::EngineServices& services() const { return *services_; }

  // ---- State ------------------------------------------------------------

  const std::string& data_dir() const { return data_dir_; }
  const CognitiveConfig& config() const { return config_; }
  // ZQL recalls run (also those that failed).
  uint64_t query_count() const { return query_count_.load(std::memory_order_relaxed); }
  // Moving average of core recall latency in microseconds (0: none yet).
  uint64_t recall_latency_avg_us() const {
    return recall_latency_us_.load(std::memory_order_relaxed);
  }
  const consolidation::DecayEngine& decay_engine() const { return decay_engine_; }

  // The components; each is used under its own lock (graph, indexes,
  // storage, stream) or the lock beside it.
  graph::GraphManager& graph() const { return *graph_; }
  index::IndexManager& index_manager() const { return *index_manager_; }
  storage::StorageEngine& storage() const { return *storage_; }
  // For tests: runs on the helper thread that indexes a store or a batch,
  // after the indexes took its memories (with the first one's id), so a
  // test can make that task throw. Not thread-safe against stores.
  void set_after_indexing_for_testing(std::function<void(const MemoryId&)> fn) {
    after_indexing_ = std::move(fn);
  }
  const cognitive::WriteInferenceEngine& inference_engine() const { return inference_engine_; }
  cognitive::CognitionStream& cognition_stream() const { return *cognition_stream_; }

  // A cognitive service and the reader-writer lock that guards it.
  template <class T>
  struct Guarded {
    template <class... A>
    explicit Guarded(A&&... args) : value(std::forward<A>(args)...) {}
    std::shared_mutex mu;
    T value;
  };
  Guarded<cognitive::PainRegistry>& pain_registry() const { return *pain_registry_; }
  Guarded<cognitive::TrajectoryTracker>& trajectory_tracker() const {
    return *trajectory_tracker_;
  }
  Guarded<cognitive::PhantomTracker>& phantom_tracker() const { return *phantom_tracker_; }
  Guarded<cognitive::SpeculativeCache>& spec_cache() const { return *spec_cache_; }
  Guarded<cognitive::EntityResolver>& entity_resolver() const { return *entity_resolver_; }

 private:
  using PageMap = std::unordered_map<MemoryId, PageId>;
  static constexpr size_t kStripes = 64;

  ZorvaDb(std::string data_dir, CognitiveConfig config, util::Env* env);

  // Open steps after storage, indexes and graph exist.
  // Fails when pages.db is missing or holds no page file header in a
  // directory whose log, index snapshots or graph show that it held
  // memories.
  static Result<> check_page_file_present(util::Env* env, const std::string& dir);
  // `token`: of the clean marker the open found, when it carried one.
  void rebuild_page_map(const std::optional<CloseToken>& token);
  // The bytes of the page map's file beside pages.db (see
  // page_map_file.h), sealed with `seal`.
  std::string page_map_file_bytes(const DerivedSeal& seal) const;
  // The bytes of fields.bin (see fields_file.h): the fields the record
  // cache knows of each memory the page map holds on the same page.
  std::string fields_file_bytes(const DerivedSeal& seal) const;
  // At close, after the checkpoint: writes both files for the marker that
  // follows them and returns the token it must carry. A fresh token, both
  // files written with it, unless storage is still what the files the
  // open trusted describe: then their token is kept and a file whose
  // bytes would not change is not written (see page_map_file.h).
  CloseToken write_derived_files();
  // Takes the fields.bin an open left pending into the record cache, once
  // (see fields_file.h): the first scan that needs every memory's fields
  // calls it, and close before writing the file anew.
  void adopt_fields_file() const;
  void reconcile_graph();
  // snapshots_current: the index snapshots were written by a close and
  // nothing changed since; only missing and retired entries are fixed.
  // Otherwise every stored record is re-derived into the indexes.
  void reconcile_indexes(bool snapshots_current);
  Result<> build_components();
  void load_cognitive_snapshots();
  // write_snapshots' cognitive part: best effort, nothing reported.
  void write_cognitive_snapshots();
  // Reads "cognitive/enrichment.json" into the enrichment mark; a missing
  // file leaves it 0, an unusable one too (said in a WARN line), which
  // only makes the next run send its candidates again.
  void load_enrichment_mark();
  // The lower bound of candidates' created_at: the larger of the last
  // enrichment turn and the mark.
  uint64_t candidate_bound() const;
  // The records of `ids` that are episodic memories past `after`, not
  // tagged "source:enrichment", of the owner (any owner without one),
  // oldest first (stable).
  std::vector<MemoryNode> load_candidates(
      std::span<const MemoryId> ids, uint64_t after,
      const std::optional<std::pair<UserId, AgentId>>& owner) const;
  // The ids the creation-time index lists past `after`.
  std::vector<MemoryId> created_after(uint64_t after) const;

  std::mutex& stripe(const MemoryId& id) const;
  std::optional<PageId> page_of(const MemoryId& id) const;
  // The record at page, NotFound when it holds another id: the cached
  // record when held whole, else decoded from storage and offered to the
  // cache. With kWithoutEmbedding (a reader of every field but the
  // embedding) a record held without its vector answers too, and the
  // vector of a decoded record is left empty (a held whole record keeps
  // it).
  Result<MemoryNode> load_checked(const MemoryId& id, PageId page,
                                  storage::RecordParts parts = storage::RecordParts::kWhole) const;
  // get_memory reading only `parts` (see load_checked).
  Result<MemoryNode> get_memory_parts(const MemoryId& id, storage::RecordParts parts) const;
  Result<> check_values(const MemoryNode& node) const;
  // The ids of records rewritten with their log records left unsynced
  // (StorageEngine::update_memory_unsynced), for the sync their writer owes
  // before it reports success (sync_rewrites). Where a function takes a
  // null one, each rewrite syncs its own record.
  using UnsyncedRewrites = std::vector<MemoryId>;
  // Makes the rewrites durable (one storage log sync). On failure storage
  // has taken them back and their ids leave the record cache too; the
  // error is returned.
  Result<> sync_rewrites(const UnsyncedRewrites& rewrites);
  // run_write_inference leaving the edges' journal lines unsynced; true
  // when it applied actions (the caller then owes a sync_journal). With
  // `rewrites`, the records it rewrites are left unsynced as well and
  // their ids added there.
  bool run_write_inference_unsynced(const MemoryNode& node, UnsyncedRewrites* rewrites = nullptr);
  // Write-time inference in its two steps: what the recall at the plan's
  // `now` and the candidates it finds propose (reads only), then those
  // actions applied as run_write_inference_unsynced applies them.
  struct WriteInferencePlan {
    uint64_t now = 0;
    std::vector<cognitive::InferredAction> actions;
  };
  WriteInferencePlan plan_write_inference(const MemoryNode& node) const;
  // The plan from a recall already made at `now` (hits best first; the
  // node's own id, should it be there, is passed over).
  WriteInferencePlan plan_write_inference_from(const MemoryNode& node, const ScoredIds& hits,
                                               uint64_t now) const;
  bool apply_write_inference_unsynced(const MemoryNode& node, const WriteInferencePlan& plan,
                                      UnsyncedRewrites* rewrites);
  // Each action applied in turn, a failure logged (WARN) and passed over,
  // the edges' journal lines unsynced.
  void apply_inferred_actions_unsynced(std::span<const cognitive::InferredAction> actions,
                                       uint64_t now, UnsyncedRewrites* rewrites);
  // relate and apply_inferred, journaling edges with the given sync and
  // rewriting records as modify_memory_with does.
  Result<> relate_with(const MemoryEdge& edge, graph::GraphManager::JournalSync sync);
  Result<> apply_inferred_with(const cognitive::InferredAction& action, uint64_t now,
                               graph::GraphManager::JournalSync sync,
                               UnsyncedRewrites* rewrites = nullptr);
  // modify_memory and invalidate_memory, with the rewrite left unsynced
  // and its id added to `rewrites` when that is given.
  Result<MemoryNode> modify_memory_with(const MemoryId& id,
                                        const std::function<Result<>(MemoryNode&)>& fn,
                                        UnsyncedRewrites* rewrites);
  Result<> invalidate_memory_with(const MemoryId& id, uint64_t at, UnsyncedRewrites* rewrites);
  // update_memory with the id's stripe held by the caller.
  Result<> update_locked(const MemoryNode& node);
  // What refreshing the indexes for a rewrite of `node` may change (call
  // it with the id's stripe held, before the refresh).
  SearchMemo::Reach refresh_reach(const MemoryNode& node) const;
  // The one owner-scoped recall a store makes, before its insert: its
  // first kParaphraseRecallK hits are the paraphrase check's, all of them
  // (kInferenceRecallK when inference runs) the write-time inference's. The
  // memory is not indexed yet, so it is nobody's neighbour here. `hits` is
  // nullopt when the recall failed (both steps then go without).
  struct StoreNeighbours {
    uint64_t at = 0;
    std::optional<ScoredIds> hits;
  };
  StoreNeighbours store_neighbours(const MemoryNode& node, size_t k) const;
  // The k of that recall: the inference's when it runs, else the
  // paraphrase check's; 0 when neither runs.
  size_t store_neighbours_k() const {
    return config_.write_inference_on_store ? kInferenceRecallK
                                            : config_.paraphrase_dedup ? kParaphraseRecallK : 0;
  }
  // The related edges a stored memory's plan gives it, journaled with its
  // graph node before its record is written: the file system's commit for
  // the log's sync then carries the journal's lines too, and the journal's
  // own sync, beside the indexing and the log's sync, finds little left to
  // do. Only
  // edges that hide no memory from a recall (neither Contradicts nor
  // Supersedes) between the memory and another: a store that fails takes
  // them out with its node.
  struct EarlyEdges {
    std::vector<MemoryEdge> edges;
    bool journaled = false;  // with the node, before the record
  };
  // What a store made ahead of its write, beside its recall: the vector
  // index's searches for the insert, and the record's bytes (moved from
  // when used). Either may be null; {} is neither.
  struct StoreAhead {
    const index::HnswInsertPlan* insert_plan;
    std::string* record;
  };
  // Stores a memory whose id has no page, with its stripe held: the record
  // written and synced, the indexes and the graph node. With `early`, its
  // edges are journaled (journal_early_edges, setting `journaled`) before
  // the record is written and synced beside the record's sync; should the
  // store fail, the caller takes the node out again. With `ahead`, the
  // vector is linked from its searches and its record written as encoded.
  Result<> store_new_locked(MemoryNode& node, EarlyEdges* early = nullptr,
                            const StoreAhead& ahead = {});
  // Moves those edges out of the plan's actions.
  static EarlyEdges take_early_edges(const MemoryNode& node, WriteInferencePlan& plan);
  // Adds the node and the edges to the graph with their journal lines
  // unsynced. True when the node was added this way (a store that then
  // fails must remove it); false leaves the edges to be applied after the
  // store, as any action.
  bool journal_early_edges(const MemoryNode& node, const EarlyEdges& early);
  // Applies the edges (their lines unsynced) with each action's DEBUG line,
  // and a WARN for each edge that failed.
  void relate_inferred_edges(std::span<const MemoryEdge> edges);
  // After a store's commit: the early edges not journaled yet and the rest
  // of the plan applied, then one journal sync when any is owed.
  void finish_write_inference(const MemoryNode& node, const WriteInferencePlan& plan,
                              const EarlyEdges& early);
  // relate_batch with the given sync; `passed_over` as
  // GraphManager::add_relationships fills it.
  Result<uint64_t> relate_batch_with(std::span<const MemoryEdge> edges, uint64_t* gained,
                                     graph::GraphManager::JournalSync sync,
                                     std::vector<size_t>* passed_over = nullptr);
  // Takes every index entry of the nodes out again (a store that failed);
  // an exception there is caught and logged (WARN).
  void take_out_index_entries(std::span<const MemoryNode> nodes);
  // Indexes stored nodes again from scratch (an indexing task threw after
  // their records were committed); an exception is caught and logged
  // (WARN): the next open or rebuild_indexes indexes them.
  void index_again(std::span<const MemoryNode> nodes);
  // forget with the id's stripe held.
  Result<> forget_locked(const MemoryId& id);
  // store_new_locked under the stripe (an update when the id got a page
  // meanwhile), then the write-time inference the configuration asks for,
  // planned from `neighbours` (made here when null).
  Result<> store_fresh(MemoryNode& node, const StoreNeighbours* neighbours = nullptr,
                       const StoreAhead& ahead = {});
  // store without the two deduplications.
  Result<> store_without_dedup(MemoryNode node);
  // The stored memory the record repeats, if any.
  std::optional<MemoryId> standing_rule_duplicate(const MemoryNode& node) const;
  // The paraphrase the node repeats among the first kParaphraseRecallK of
  // its neighbours (store_neighbours), if any.
  std::optional<MemoryId> paraphrase_duplicate(const MemoryNode& node,
                                               const ScoredIds& neighbours) const;
  // The recall size of paraphrase_duplicate.
  static constexpr size_t kParaphraseRecallK = 5;
  // The recall size of write-time inference.
  static constexpr size_t kInferenceRecallK = 20;
  // run_write_inference_unsynced (with `rewrites`) for each item in turn,
  // exactly as a loop of it would, with the items' plans (plan_write_inference)
  // made ahead on up to kBatchSearchThreads scoped threads (joined before it
  // returns): an ahead plan is applied only when inference_inputs() reads
  // as it did before the plan began, else the item is planned afresh. True
  // when any item applied actions. Beside the plans' actions it holds 41
  // bytes per item while it runs.
  bool run_batch_inference_unsynced(std::span<const MemoryNode> items,
                                    UnsyncedRewrites* rewrites);
  // The versions of what a write-time inference plan reads: the vector
  // answers of the indexes (their search generation), the records (the
  // record cache's write stamp) and the edges by which a recall drops a hit
  // (drop_edge_writes_). A plan made while none of them moved is the plan
  // making it again would give, but for the time it was made at.
  struct InferenceInputs {
    uint64_t vector = 0;
    uint64_t records = 0;
    uint64_t drops = 0;
    bool operator==(const InferenceInputs&) const = default;
  };
  InferenceInputs inference_inputs() const;
  // Advances drop_edge_writes_ when any of the edges, just written, is of a
  // type by which a recall drops its target (Contradicts, Supersedes).
  void note_drop_edges(std::span<const MemoryEdge> edges);
  // Enough that the plans keep ahead of the applying thread on a large
  // index, where a plan costs several times an item's application.
  static constexpr size_t kBatchSearchThreads = 7;
  // The open after an unclean shutdown decodes every record: up to
  // kReconcileThreads scoped threads (joined before it goes on) decode
  // kReconcileWindow records at a time, which is all it holds at once.
  static constexpr size_t kReconcileThreads = 8;
  static constexpr size_t kReconcileWindow = 4096;
  // How many items past the one being applied the ahead plans may reach:
  // their searches must all fit in the search memo beside the current
  // item's, for an item planned afresh to find its own.
  static constexpr size_t kBatchSearchAhead = 8;
  // What deduplication and write-time inference first judge a recalled
  // memory by, had without reading its record: its fields from the record
  // cache and its vector from the vector index, which holds the stored
  // record's own vector (every write of a record re-indexes it, and the f32
  // text of a record reads back to the same bits, but for two values a
  // sketch refuses). nullopt when either is not at hand, or the id is not
  // stored.
  struct Sketch {
    RecordFields fields;
    std::vector<float> embedding;
  };
  std::optional<Sketch> sketch_of(const MemoryId& id) const;
  // The vector index's copy of the stored record's vector, as a sketch
  // takes it; nullopt when the index holds none for the id or the copy may
  // differ from the record's.
  std::optional<std::vector<float>> indexed_record_vector(const MemoryId& id) const;
  // get_memory taking the vector from the sketch (when given) rather than
  // decoding it; the sketch's vector may be moved from.
  Result<MemoryNode> get_memory_sketched(const MemoryId& id, Sketch* sketch) const;
  // The hits (best first, `node` itself left out) as write-time inference
  // reads them: a neighbour the engine judges by its vector alone is its
  // sketch, any other its record (the vector taken from the sketch); a
  // neighbour with neither is left out.
  std::vector<MemoryNode> inference_candidates(const MemoryNode& node, const ScoredIds& hits,
                                               const cognitive::WriteInferenceEngine& engine) const;

  // get_memory for the turn's readers, which meet mostly records not read
  // before: on a record-cache miss the record is decoded without its vector,
  // the vector taken from the vector index (under the id's stripe, so no
  // write comes in between) and the whole record offered to the cache,
  // which a whole decode would cost several times as much for. Falls back
  // to get_memory when the index holds no usable vector for the id. The
  // caller holds no lock.
  Result<MemoryNode> get_memory_held(const MemoryId& id) const;
  // Tells storage that the records of `ids` (those with a page) are about
  // to be read one by one, so that the ones not in memory are read from
  // the device together (StorageEngine::will_load). Takes page_map_mu_.
  void will_load_memories(std::span<const MemoryId> ids) const;

  // Steps of process_turn.
  Result<std::vector<context::ScoredMemory>> retrieve_context(const ProcessTurnInput& input,
                                                              std::span<const float> query,
                                                              const RecallFilter& owners,
                                                              bool* cache_hit);
  Result<uint32_t> run_explicit_write_inference(const MemoryId& episodic_id,
                                                const RecallFilter& owners);
  Result<std::optional<MemoryId>> mark_correction(const MemoryId& episodic_id);
  // A detected action's query vector, embedded and searched ahead on a
  // scoped thread: set before `ready` is, and read only once it is.
  struct AheadVector {
    std::atomic<bool> ready{false};
    std::vector<float> vector;
  };
  // Embeds each action's recall query and runs its fused index search into
  // the search memo, publishing the vector in ahead[i] (ahead.size() ==
  // actions.size()) once its search is kept; stops before the next action
  // once *stop (when given) is set.
  void prepare_action_searches(std::span<const DetectedAction> actions,
                               std::span<AheadVector> ahead,
                               const std::atomic<bool>* stop = nullptr) const;
  // The recalls of each action; an action whose ahead vector is ready is
  // not embedded again.
  Result<std::vector<ProactiveRecall>> proactive_recalls(
      std::span<const DetectedAction> actions, const RecallFilter& owners,
      std::span<const AheadVector> ahead = {}) const;
  // The owner's recalled neighbours of a stored memory (itself left out),
  // each read with get_memory_held.
  std::vector<MemoryNode> recalled_neighbours(const MemoryNode& memory, size_t k,
                                              const RecallFilter& owners) const;
  size_t fetch_cap(size_t n) const;
  // recall_hybrid_scoped_at_mode without its sample of the recall latency:
  // for the recalls a batch makes ahead of its own, which no caller asked.
  Result<ScoredIds> recall_unsampled(std::span<const float> embedding,
                                     std::optional<std::string_view> query_text, size_t k,
                                     uint64_t at, const RecallFilter& filter) const;
  // The fused index candidates recall_hybrid_scoped_at_mode filters, from
  // the search memo when an identical search ran with no index change
  // since, else searched and kept there.
  ScoredIds fused_search(std::span<const float> embedding,
                         std::optional<std::string_view> query_text, size_t k,
                         const RecallFilter& filter) const;
  // The relevance on 0..1 that the decay blend weighs, for each hit of a
  // search by `query` and `query_text` (see relevance.h): the hits'
  // cosines with the query and BM25 scores for the text, each scaled
  // within the list and averaged; the fused scores scaled when the search
  // had neither.
  std::vector<float> relevance_of(std::span<const float> query,
                                  std::optional<std::string_view> query_text,
                                  const ScoredIds& hits) const;
  // load_scored_memories of the hits of a search by `query`.
  std::vector<context::ScoredMemory> load_scored_memories(const ScoredIds& pairs,
                                                          std::span<const float> query) const;
  // Fills the owner index from one pass over the stored records' owners,
  // once per open (the first owner-scoped search waits for it).
  void ensure_owner_index() const;
  // After a rewrite that failed, the page may hold either version: the
  // memory is held under the nil owner, which every scope admits, so it
  // stays a candidate of both owners (recall checks the record's own).
  void owners_unknown(const MemoryId& id) const {
    SearchMemo::IndexWrite w(searches_, SearchMemo::Reach::kNotVectorSearches);
    owners_.put(id, AgentId(), UserId());
  }
  // The memory's owner is now its record's. An owner-scoped search kept in
  // the memo may have been answered without it, so the change ends such
  // answers as an index change does.
  void set_owner(const MemoryNode& node) const {
    SearchMemo::IndexWrite w(searches_, SearchMemo::Reach::kNotVectorSearches);
    owners_.put(node.id, node.agent_id, node.user_id);
  }
  // The best `limit` memories by ZQL's score (the scored load of the
  // vector search's hits) that `keep` accepts. The search keeps to the
  // memories that the indexable filters among `conjuncts` admit (agent,
  // tag, creation-time bounds), and asks for more hits until `limit` of
  // them pass or none is left.
  std::vector<context::ScoredMemory> filtered_vector_search(
      std::span<const float> vector, size_t limit, std::span<const query::Filter* const> conjuncts,
      const std::function<bool(const MemoryNode&)>& keep) const;
  // The ids every answer is among, from the indexes, when some of the
  // conjuncts can be answered by them; nullopt when none can.
  std::optional<std::unordered_set<MemoryId>> indexed_candidates(
      std::span<const query::Filter* const> conjuncts) const;
  // The ids the page map holds, in their order.
  std::vector<MemoryId> stored_only(std::vector<MemoryId> ids) const;
  // The first owned memory (in tag-index order) carrying the tag; loads
  // stop at the match.
  std::optional<MemoryNode> find_owned_tagged(const UserId& user, const AgentId& agent,
                                              std::string_view tag) const;
  // The records of `ids`, in that order, that are stored, load and pass
  // `keep`; where the record cache knows a memory's fields, `keep_fields`
  // judges it first, so a record that cannot pass is not read. With
  // `limit`, stops after that many.
  std::vector<MemoryNode> load_where(
      std::span<const MemoryId> ids, const std::function<bool(const RecordFields&)>& keep_fields,
      const std::function<bool(const MemoryNode&)>& keep,
      size_t limit = std::numeric_limits<size_t>::max()) const;
  // load_where kept to the exact owner.
  std::vector<MemoryNode> load_owned(std::span<const MemoryId> ids, const UserId& user,
                                     const AgentId& agent) const;
  // The owner's memories of one OwnerMemories list: `among`'s when given,
  // else those the tag index gives for `tag` (a prefix when `prefix`),
  // kept to the owner.
  std::vector<MemoryNode> owned_tagged(const UserId& user, const AgentId& agent,
                                       const std::vector<MemoryId>* among, std::string_view tag,
                                       bool prefix) const;
  // The owner's entity memories and community summaries, as the reads
  // above take them.
  std::vector<MemoryNode> owned_entities(const UserId& user, const AgentId& agent,
                                         const OwnerMemories* among) const;
  std::vector<MemoryNode> owned_summaries(const UserId& user, const AgentId& agent,
                                          const OwnerMemories* among) const;
  // Links every two of the ids (sorted, distinct) not yet linked by an
  // "entity_link:" edge, adding the new edges in one batch.
  void link_group(std::span<const MemoryId> ids, const std::string& label, float weight,
                  uint64_t now, EntityLinkCounts& counts);
  // The filter fields of every stored memory that loads, in page-map order,
  // from the record cache where known (the rest read in one pass in page
  // order and decoded without their vectors). fn runs with no lock held.
  void scan_record_fields(
      const std::function<void(const MemoryId&, const RecordFields&)>& fn) const;
  // The scan table slots (see record_cache.h) of the stored memories that
  // satisfy `pred`, in page-map order (in the table's own order when
  // `map_order` is false), judged from that table alone: false, and `out`
  // untouched, when it does not know every stored memory on the page the
  // memory sits on (the caller then takes scan_record_fields).
  bool select_known(const std::function<bool(const ScanFields&)>& pred,
                    std::vector<ScanFields>* out, bool map_order = true) const;
  // visit(slot) for the scan table slot of every stored memory, in the
  // table's order, under the page map's lock and the cache's (visit must
  // not call into the engine or the cache); false, visiting nothing, when
  // the table does not know every stored memory on its page. After a pass
  // that matched, the next one looks up only the slots written since.
  bool visit_known(const std::function<void(const ScanFields&)>& visit) const;
  // fn(id, user, agent, type, created_at) for every stored memory that
  // loads: from the scan table when it knows them all (fn then runs under
  // visit_known's locks and must not call into the engine), else through
  // scan_record_fields. In no particular order.
  void scan_owners(const std::function<void(const MemoryId&, const UserId&, const AgentId&,
                                            MemoryType, uint64_t)>& fn) const;
  // The memories archival forgets with their verdicts (every one not Keep
  // of evaluate_archival_global), in page-map order.
  std::vector<std::pair<MemoryId, consolidation::ArchivalDecision>> archival_targets() const;

  const std::string data_dir_;
  util::Env* const env_;
  const CognitiveConfig config_;

  // Storage and the graph report to it; it goes after them.
  std::unique_ptr<DirManifest> manifest_;
  std::unique_ptr<storage::StorageEngine> storage_;
  std::unique_ptr<index::IndexManager> index_manager_;
  std::unique_ptr<graph::GraphManager> graph_;

  mutable std::shared_mutex page_map_mu_;
  PageMap page_map_;
  // Whether the page map holds `id` on `page`: a field table slot, or an
  // entry of the field file, still describes the stored record. The
  // caller holds page_map_mu_.
  bool mapped_on_locked(const MemoryId& id, PageId page) const {
    auto it = page_map_.find(id);
    return it != page_map_.end() && it->second == page;
  }
  // Decoded records and their filter fields; every record write and every
  // forget goes through it (see record_cache.h for its invariants).
  mutable RecordCache records_;
  // The fields.bin of the close before the open, until adopt_fields_file
  // has looked at it: pending only when the page map came from its file.
  mutable std::mutex fields_file_mu_;
  mutable bool fields_file_pending_ = false;
  // The seal the page map's file matched, when the open took it: the one
  // fields.bin must carry too.
  std::optional<DerivedSeal> page_map_seal_;
  // Recent fused index searches; every index change goes through an
  // IndexWrite on it (see search_memo.h).
  mutable SearchMemo searches_;
  // Who owns each stored memory, for searches scoped to an owner; every
  // write that sets or changes an owner and every forget goes through it
  // (see owner_index.h).
  mutable OwnerIndex owners_;
  mutable std::mutex owners_fill_mu_;
  mutable std::array<std::mutex, kStripes> stripes_;
  // The helper a store indexes on while its record is written, and a
  // second one for the store that syncs its early edges' journal lines
  // too (see store_new_locked). Left where a wake-up puts them: beside a
  // caller waiting on a sync, its own processor serves best.
  util::SideThread side_tasks_;
  util::SideThread journal_side_;
  // The helper of a store's insert searches beside its recall, both busy
  // on a processor the whole time: kept off the caller's.
  util::SideThread recall_side_{util::SideThread::Placement::kOffCaller};
  std::function<void(const MemoryId&)> after_indexing_;

  uint64_t embedding_dim_ = 0;
  std::shared_ptr<embedding::EmbeddingProvider> embedding_provider_;
  std::unique_ptr<Reranker> reranker_;

  cognitive::WriteInferenceEngine inference_engine_;
  consolidation::DecayEngine decay_engine_;
  std::unique_ptr<Guarded<cognitive::PainRegistry>> pain_registry_;
  std::unique_ptr<Guarded<cognitive::TrajectoryTracker>> trajectory_tracker_;
  std::unique_ptr<cognitive::CognitionStream> cognition_stream_;
  std::unique_ptr<Guarded<cognitive::PhantomTracker>> phantom_tracker_;
  std::unique_ptr<Guarded<cognitive::SpeculativeCache>> spec_cache_;
  std::unique_ptr<Guarded<cognitive::EntityResolver>> entity_resolver_;

  // Guards the last enrichment turn and the enrichment mark.
  mutable std::shared_mutex last_enrichment_mu_;
  uint64_t last_enrichment_ = 0;
  uint64_t enrichment_mark_ = 0;
  // One mark write at a time, so an older mark never lands after a newer.
  std::mutex enrichment_mark_write_mu_;
  mutable std::shared_mutex enrichment_pending_mu_;
  bool enrichment_pending_ = false;

  // Lock 0 of the lock order: one profile per owner, one summary per
  // (owner, category).
  std::mutex find_or_create_mu_;

  // Serialises feed, check and drain of the cognition stream, so two turns
  // on other threads never judge each other's replies.
  std::mutex stream_turn_mu_;

  class Services;
  std::unique_ptr<cognitive::EngineServices> services_;

  mutable std::atomic<uint64_t> query_count_{0};
  mutable std::atomic<uint64_t> recall_latency_us_{0};
  // Advanced after every graph write that can change which hits a recall
  // drops: an edge of a dropping type added, a node and its edges removed.
  // Every writer of the graph in this class advances it (note_drop_edges).
  std::atomic<uint64_t> drop_edge_writes_{0};
};

}  // namespace zorvadb
