// ZorvaDb's write path: the value checks, the two deduplications (standing
// rules and paraphrases, first judged by sketches), store, store_batch,
// update and modify, relate, forget, invalidate and the index rebuild.
#include "zorvadb/engine/zorva_db.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <unordered_set>

#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db_internal.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {

using engine_util::now_us;
using namespace zorva_db_internal;

namespace {

constexpr const char* kStandingRuleTag = "scope:always";

// Stripe indexes of a set of ids, ascending and unique: the order in which a
// batch takes them, so two batches never wait on each other in a cycle.
std::vector<size_t> stripe_order(const std::vector<size_t>& stripes) {
  std::vector<size_t> s = stripes;
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

std::set<std::string> scope_tags(const MemoryNode& node) {
  std::set<std::string> out;
  for (const auto& t : node.tags) {
    if (t.starts_with("scope:")) out.insert(t);
  }
  return out;
}

}  // namespace

// ---- Checks ----------------------------------------------------------------

Result<> ZorvaDb::check_text_size(std::string_view what, size_t bytes) {
  if (bytes > storage::kMaxRecordJson) {
    return Err(ZorvaError::CapacityExceeded(
        fmt::format("{} is {} bytes (max {})", what, bytes, storage::kMaxRecordJson)));
  }
  return {};
}

Result<> ZorvaDb::check_values(const MemoryNode& node) const {
  ZORVA_TRY(check_content_size(node.content));
  if (embedding_dim_ != 0 && !node.embedding.empty() && node.embedding.size() != embedding_dim_) {
    return Err(ZorvaError::DimensionMismatch(node.embedding.size(), embedding_dim_));
  }
  for (float v : node.embedding) ZORVA_TRY(check_finite(v, "embedding"));
  ZORVA_TRY(check_finite(node.salience, "salience"));
  ZORVA_TRY(check_finite(node.confidence, "confidence"));
  if (!util::is_valid_utf8(node.content)) {
    return Err(ZorvaError::Serialization("invalid UTF-8 in content"));
  }
  return {};
}

// ---- Store -----------------------------------------------------------------

std::optional<MemoryId> ZorvaDb::standing_rule_duplicate(const MemoryNode& node) const {
  const auto candidates = index_manager_->bitmap().query_tag(kStandingRuleTag);
  const std::string_view content = engine_util::trim_white_space(node.content);
  for (const MemoryId& cid : candidates) {
    if (cid == node.id) continue;
    // Another owner's rule is passed over, and one close enough in vector
    // is the match whatever its text, both told by the sketch.
    auto s = sketch_of(cid);
    if (s.has_value()) {
      if (s->fields.user_id != node.user_id || s->fields.agent_id != node.agent_id) continue;
      if (cosine_similarity(s->embedding, node.embedding) >=
          config_.standing_rule_dedup_threshold) {
        return cid;
      }
    }
    auto c = get_memory_sketched(cid, s.has_value() ? &*s : nullptr);
    if (!c.has_value()) continue;
    if (c->user_id != node.user_id || c->agent_id != node.agent_id) continue;
    if (engine_util::trim_white_space(c->content) == content) return cid;
    if (c->embedding.empty()) continue;
    if (cosine_similarity(c->embedding, node.embedding) >= config_.standing_rule_dedup_threshold) {
      return cid;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<float>> ZorvaDb::indexed_record_vector(const MemoryId& id) const {
  std::vector<float> vector;
  const bool held = index_manager_->hnsw().read([&](const index::HnswInner& h) {
    const auto i = h.index_of(id);
    if (!i.has_value() || h.is_deleted(*i)) return false;
    const auto v = h.node_vector(*i);
    vector.assign(v.begin(), v.end());
    return true;
  });
  if (!held || vector.empty()) return std::nullopt;
  // Of every finite f32, only +-7.038531e-26 read back from their record
  // text as another value (nearest f64 first, then f32: two roundings), so
  // only a vector holding one may differ from its record's.
  for (float v : vector) {
    const uint32_t bits = std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu;
    if (bits == 0x15AE43FDu) return std::nullopt;
  }
  return vector;
}

std::optional<ZorvaDb::Sketch> ZorvaDb::sketch_of(const MemoryId& id) const {
  const auto page = page_of(id);
  if (!page.has_value()) return std::nullopt;
  Sketch s;
  if (!records_.with_fields(id, *page, [&](const RecordFields& f) { s.fields = f; })) {
    return std::nullopt;
  }
  auto vector = indexed_record_vector(id);
  if (!vector.has_value()) return std::nullopt;
  s.embedding = std::move(*vector);
  return s;
}

Result<MemoryNode> ZorvaDb::get_memory_sketched(const MemoryId& id, Sketch* sketch) const {
  if (sketch == nullptr) return get_memory(id);
  // The vector is the sketch's: only the rest of the record is decoded.
  ZORVA_ASSIGN_OR_RETURN(MemoryNode node,
                         get_memory_parts(id, storage::RecordParts::kWithoutEmbedding));
  if (node.embedding.empty()) node.embedding = std::move(sketch->embedding);
  return node;
}

ZorvaDb::StoreNeighbours ZorvaDb::store_neighbours(const MemoryNode& node, size_t k) const {
  StoreNeighbours out;
  out.at = now_us();
  if (node.embedding.empty()) return out;
  RecallFilter filter;
  filter.agent_id = node.agent_id;
  filter.user_id = node.user_id;
  auto hits = recall_hybrid_scoped_at_mode(node.embedding, std::nullopt, k, out.at, filter);
  if (hits.has_value()) out.hits = std::move(*hits);
  return out;
}

std::optional<MemoryId> ZorvaDb::paraphrase_duplicate(const MemoryNode& node,
                                                      const ScoredIds& neighbours) const {
  const auto tokens = engine_util::token_set(node.content);
  if (tokens.empty()) return std::nullopt;
  const auto scopes = scope_tags(node);
  const size_t n = std::min(neighbours.size(), kParaphraseRecallK);
  for (const auto& [cid, score] : std::span(neighbours).first(n)) {
    if (cid == node.id) continue;
    // Every test below only rules a memory out, so one failed on its
    // sketch spares the record read.
    auto s = sketch_of(cid);
    if (s.has_value()) {
      if (s->fields.agent_id != node.agent_id || s->fields.user_id != node.user_id) continue;
      if (cosine_similarity(s->embedding, node.embedding) < config_.paraphrase_cosine_threshold) {
        continue;
      }
    }
    auto c = get_memory_sketched(cid, s.has_value() ? &*s : nullptr);
    if (!c.has_value()) continue;
    if (c->agent_id != node.agent_id || c->user_id != node.user_id) continue;
    if (scope_tags(*c) != scopes) continue;
    if (c->embedding.empty()) continue;
    if (cosine_similarity(c->embedding, node.embedding) < config_.paraphrase_cosine_threshold) {
      continue;
    }
    const auto ctokens = engine_util::token_set(c->content);
    if (ctokens.empty()) continue;
    size_t common = 0;
    for (const auto& t : ctokens) common += tokens.contains(t) ? 1 : 0;
    const size_t uni = tokens.size() + ctokens.size() - common;
    const float jaccard = static_cast<float>(common) / static_cast<float>(uni);
    if (jaccard >= config_.paraphrase_jaccard_threshold) return cid;
  }
  return std::nullopt;
}

Result<> ZorvaDb::store_new_locked(MemoryNode& node, EarlyEdges* early,
                                   const StoreAhead& ahead) {
  // The record is written and its log synced on this thread while another
  // indexes the memory (the vector's links are most of the work, the sync
  // mostly waiting), as store_batch does it; with the journal to sync too,
  // on helpers. Nothing is acknowledged before the sync, and the memory
  // gets its page and edges only after it: a search meanwhile may find its
  // vector before it has a page, and passes over it as over any entry
  // without a record. Should the write fail, the entries are taken out
  // again. A task that throws (no memory) is caught where it ends: the
  // write's outcome alone decides whether the store holds.
  // The early edges' lines go to the journal before the record goes to the
  // log, and are synced beside the log's sync and the indexing (the syncs
  // wait on the device, the indexing on the processor).
  if (early != nullptr) early->journaled = journal_early_edges(node, *early);
  const bool sync_journal = early != nullptr && early->journaled;
  Result<PageId> stored = Err(ZorvaError::ResourceExhausted("out of memory"));
  bool indexed = false;
  bool journal_synced = !sync_journal;
  const std::function<void()> store_record = [&] {
    stored = ahead.record != nullptr ? storage_->store_record(std::move(*ahead.record))
                                     : storage_->store_memory(node);
  };
  const std::function<void()> index = [&] {
    {
      SearchMemo::IndexWrite w(searches_);
      index_manager_->index_memory(node, ahead.insert_plan);
    }
    if (after_indexing_) after_indexing_(node.id);
  };
  if (!sync_journal) {
    const std::function<void()> tasks[] = {store_record, index};
    const util::TaskFaults faults = side_tasks_.run(tasks);
    if (const util::TaskFault* f = faults.of(0)) stored = Err(engine_util::task_error(*f));
    indexed = faults.of(1) == nullptr;
  } else {
    // The two syncs take about as long, and each helper takes a while to
    // wake: the journal's sync starts at once on this thread, the record's
    // on the first helper, and the indexing, the shortest, goes to the
    // second.
    const std::function<void()> helpers[] = {store_record, index};
    util::TaskFaults inner;
    const std::function<void()> tasks[] = {
        [&] { util::log_if_error(graph_->sync_journal(), kTarget, "graph edge log sync"); },
        [&] { inner = journal_side_.run(helpers); }};
    const util::TaskFaults faults = side_tasks_.run(tasks);
    journal_synced = faults.of(0) == nullptr;
    if (const util::TaskFault* f = faults.of(1)) {
      stored = Err(engine_util::task_error(*f));
    } else {
      if (const util::TaskFault* f = inner.of(0)) stored = Err(engine_util::task_error(*f));
      indexed = inner.of(1) == nullptr;
    }
  }
  // A journal sync that threw (no memory) or never ran is made here.
  if (!journal_synced && stored.has_value()) {
    util::log_if_error(graph_->sync_journal(), kTarget, "graph edge log sync");
  }
  if (!stored.has_value()) {
    take_out_index_entries(std::span(&node, 1));
    return Err(std::move(stored).error());
  }
  const PageId page = *stored;
  records_.put(node, page);
  {
    std::unique_lock lock(page_map_mu_);
    page_map_[node.id] = page;
  }
  set_owner(node);
  // The record is durable, and open adds a node for every stored memory,
  // so the node's journal line needs no sync of its own.
  util::log_if_error(graph_->add_memories_unsynced(std::span(&node.id, 1)), kTarget,
                     "graph node of stored memory");
  // Committed: the indexing that threw is done again, whole.
  if (!indexed) index_again(std::span(&node, 1));
  return {};
}

void ZorvaDb::take_out_index_entries(std::span<const MemoryNode> nodes) {
  const auto fault = util::run_caught([&] {
    SearchMemo::IndexWrite w(searches_);
    for (const MemoryNode& n : nodes) index_manager_->remove_id(n.id);
  });
  if (fault.has_value()) {
    // Entries without a record are passed over by every search and
    // retired by the next open or rebuild_indexes.
    ZORVA_LOG(WARN, kTarget, "index entries of unstored memories left behind: {}",
              engine_util::task_error(*fault).to_string());
  }
}

void ZorvaDb::index_again(std::span<const MemoryNode> nodes) {
  const auto fault = util::run_caught([&] {
    SearchMemo::IndexWrite w(searches_);
    for (const MemoryNode& n : nodes) {
      index_manager_->remove_id(n.id);
      index_manager_->index_memory(n);
    }
  });
  if (fault.has_value()) {
    // Stored and mapped: the next open or rebuild_indexes indexes them.
    ZORVA_LOG(WARN, kTarget, "stored memories not indexed: {}",
              engine_util::task_error(*fault).to_string());
  }
}

Result<> ZorvaDb::store_fresh(MemoryNode& node, const StoreNeighbours* neighbours,
                             const StoreAhead& ahead) {
  const bool infer = config_.write_inference_on_store;
  StoreNeighbours own;
  if (infer && neighbours == nullptr) {
    own = store_neighbours(node, kInferenceRecallK);
    neighbours = &own;
  }
  // The inference reads only the neighbours, recalled before the insert,
  // so it is planned before the write; a plan that throws (no memory) is
  // no plan.
  WriteInferencePlan plan;
  if (infer) {
    plan.now = neighbours->at;
    if (neighbours->hits.has_value()) {
      if (auto fault = util::run_caught([&] {
            plan = plan_write_inference_from(node, *neighbours->hits, neighbours->at);
          })) {
        ZORVA_LOG(WARN, kTarget, "write inference of {} not planned: {}", node.id,
                  engine_util::task_error(*fault).to_string());
        plan.actions.clear();
      }
    }
  }
  EarlyEdges early = take_early_edges(node, plan);
  {
    std::lock_guard stripe_lock(stripe(node.id));
    // A concurrent store of the same id may have won the race.
    if (page_of(node.id).has_value()) return update_locked(node);
    auto stored = store_new_locked(node, &early, ahead);
    if (!stored.has_value()) {
      // The edges went to the journal before the record: the node goes
      // again with them (a crash meanwhile leaves an orphan node, which
      // open drops).
      if (early.journaled) {
        util::log_if_error(graph_->remove_memory(node.id), kTarget,
                           "graph node of a memory not stored");
      }
      return stored;
    }
  }
  if (infer) finish_write_inference(node, plan, early);
  return {};
}

Result<> ZorvaDb::store(MemoryNode node) {
  ZORVA_TRY(store_reporting(std::move(node)));
  return {};
}

Result<ZorvaDb::StoreOutcome> ZorvaDb::store_reporting(MemoryNode node) {
  ZORVA_LOG(DEBUG, kTarget, "Storing memory {}", node.id);
  ZORVA_TRY(check_values(node));
  const StoreOutcome written{node.id, true};
  if (page_of(node.id).has_value()) {
    ZORVA_TRY(update_memory(node));
    return written;
  }

  const bool standing_rule =
      std::find(node.tags.begin(), node.tags.end(), kStandingRuleTag) != node.tags.end();
  if (config_.standing_rule_dedup && !node.embedding.empty() && standing_rule) {
    if (auto original = standing_rule_duplicate(node)) {
      ZORVA_LOG(DEBUG, kTarget,
                "scope:always dedup: {} matches an existing standing rule, skipping insert",
                node.id);
      return StoreOutcome{*original, false};
    }
  }
  // One search serves the paraphrase check and the inference: the
  // inference's recall is the wider, and its first hits are the check's.
  const bool paraphrase = config_.paraphrase_dedup && !node.embedding.empty() && !standing_rule;
  const bool infer = config_.write_inference_on_store && !node.embedding.empty();
  // The vector index's own searches for the insert, and the record's
  // encoding, run beside that recall (the searches only read the index); a
  // store that turns out a paraphrase drops them unused.
  StoreNeighbours neighbours;
  std::optional<index::HnswInsertPlan> insert_plan;
  std::optional<std::string> record;
  if (paraphrase || infer) {
    const std::function<void()> tasks[] = {
        [&] { neighbours = store_neighbours(node, store_neighbours_k()); },
        [&] {
          insert_plan = index_manager_->hnsw().plan_insert(node.embedding);
          // A node that does not encode is refused by the write, which
          // encodes it again and tells why.
          if (auto bytes = storage::encode_memory_record(node)) record = std::move(*bytes);
          // The page of the last store, which its write left to a time no
          // caller waits for; a failure leaves it to the next write. So for
          // the logs' room, which a failure leaves as it was.
          util::log_if_error(storage_->settle_pages(), kTarget, "writing a stored page");
          util::log_if_error(storage_->make_log_room(), kTarget, "making room in the log");
          util::log_if_error(graph_->make_journal_room(), kTarget, "making room in the edge log");
        }};
    const util::TaskFaults faults = recall_side_.run(tasks);
    // A search that threw (no memory) is none: the store goes on without
    // its answer, as after a failed recall.
    if (faults.of(0) != nullptr) neighbours = StoreNeighbours{now_us(), std::nullopt};
    if (faults.of(1) != nullptr) {
      insert_plan.reset();
      record.reset();
    }
  }
  if (paraphrase && neighbours.hits.has_value()) {
    if (auto original = paraphrase_duplicate(node, *neighbours.hits)) {
      ZORVA_LOG(DEBUG, kTarget,
                "memory dedup: {} is a paraphrase of an existing memory, skipping insert",
                node.id);
      return StoreOutcome{*original, false};
    }
  }
  ZORVA_TRY(store_fresh(node, &neighbours,
                        StoreAhead{insert_plan ? &*insert_plan : nullptr, record ? &*record : nullptr}));
  return written;
}

Result<> ZorvaDb::store_without_dedup(MemoryNode node) {
  ZORVA_TRY(check_values(node));
  return store_fresh(node);
}

Result<std::vector<MemoryId>> ZorvaDb::store_batch(std::vector<MemoryNode> nodes) {
  for (const auto& n : nodes) ZORVA_TRY(check_values(n));
  std::vector<MemoryId> written;
  if (nodes.empty()) return written;

  std::vector<size_t> stripe_ids;
  stripe_ids.reserve(nodes.size());
  for (const auto& n : nodes) stripe_ids.push_back(std::hash<MemoryId>()(n.id) % kStripes);
  std::vector<std::unique_lock<std::mutex>> locks;
  for (size_t s : stripe_order(stripe_ids)) locks.emplace_back(stripes_[s]);

  // New ids go through one batch write; an id already stored, or repeated
  // in the batch, is an update in place after it.
  std::vector<size_t> fresh, updates;
  {
    std::unordered_set<MemoryId> seen;
    std::shared_lock lock(page_map_mu_);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (page_map_.contains(nodes[i].id) || !seen.insert(nodes[i].id).second) {
        updates.push_back(i);
      } else {
        fresh.push_back(i);
      }
    }
  }
  std::vector<MemoryNode> batch;
  batch.reserve(fresh.size());
  for (size_t i : fresh) batch.push_back(nodes[i]);
  // The records are written and their log synced on one thread while the
  // indexes take the batch on this one (the vectors' links are most of the
  // work, the sync mostly waiting). Nothing is acknowledged before the sync;
  // a search meanwhile may find a vector whose record has no page yet, and
  // passes over it as over any entry without a record. Should the write
  // fail, the entries are taken out again.
  // A task that throws (no memory) is caught where it ends; the write's
  // outcome alone decides whether the batch holds.
  Result<std::vector<PageId>> stored{std::vector<PageId>{}};
  bool indexed = true;
  if (!batch.empty()) {
    stored = Err(ZorvaError::ResourceExhausted("out of memory"));
    const std::function<void()> tasks[] = {
        [&] { stored = storage_->store_memory_batch(batch); },
        [&] {
          {
            SearchMemo::IndexWrite w(searches_);
            index_manager_->index_batch(batch);
          }
          if (after_indexing_) after_indexing_(batch.front().id);
        }};
    const util::TaskFaults faults = util::run_concurrently_caught(tasks);
    if (const util::TaskFault* f = faults.of(0)) stored = Err(engine_util::task_error(*f));
    indexed = faults.of(1) == nullptr;
  }
  // Storage writes the whole batch or none of it.
  const size_t placed = stored.has_value() ? std::min(batch.size(), stored->size()) : 0;
  if (placed < batch.size()) take_out_index_entries(std::span(batch).subspan(placed));
  if (!stored.has_value()) return Err(std::move(stored).error());
  const std::vector<PageId>& pages = *stored;
  for (size_t j = 0; j < placed; ++j) records_.put(batch[j], pages[j]);
  {
    std::unique_lock lock(page_map_mu_);
    for (size_t j = 0; j < placed; ++j) page_map_[batch[j].id] = pages[j];
  }
  for (size_t j = 0; j < placed; ++j) set_owner(batch[j]);
  std::vector<bool> is_written(nodes.size(), false);
  std::vector<MemoryId> graph_nodes;
  graph_nodes.reserve(placed);
  for (size_t j = 0; j < placed; ++j) {
    graph_nodes.push_back(batch[j].id);
    is_written[fresh[j]] = true;
  }
  // One journal append for the batch's nodes, unsynced as in store.
  util::log_if_error(graph_->add_memories_unsynced(graph_nodes), kTarget,
                     "graph node of stored memory");
  // Committed: the indexing that threw is done again, whole.
  if (!indexed) index_again(std::span(batch).first(placed));
  for (size_t i : updates) {
    ZORVA_TRY(update_locked(nodes[i]));
    is_written[i] = true;
  }
  locks.clear();

  for (size_t i = 0; i < nodes.size(); ++i) {
    if (is_written[i]) written.push_back(nodes[i].id);
  }
  if (config_.write_inference_on_store) {
    // One log sync for the records the whole batch's inference rewrote,
    // then one journal sync for its edges: an edge must not outlive, in a
    // crash, the rewrite it goes with. The batch is stored by now, so a
    // failed sync costs only the inference (its rewrites are taken back).
    UnsyncedRewrites rewrites;
    const bool inferred = run_batch_inference_unsynced(std::span(batch).first(placed), &rewrites);
    if (util::log_if_error(sync_rewrites(rewrites), kTarget, "write inference of a stored batch") &&
        inferred) {
      util::log_if_error(graph_->sync_journal(), kTarget, "graph edge log sync");
    }
  }
  return written;
}

// ---- Update ----------------------------------------------------------------

SearchMemo::Reach ZorvaDb::refresh_reach(const MemoryNode& node) const {
  return index_manager_->refresh_keeps_vector_answers(node) ? SearchMemo::Reach::kNotVectorSearches
                                                            : SearchMemo::Reach::kAll;
}

Result<> ZorvaDb::update_locked(const MemoryNode& node) {
  auto page = page_of(node.id);
  if (!page.has_value()) return Err(ZorvaError::NotFound(node.id));
  // The stored record must still read back before it is replaced; its
  // vector is not needed for that (a read without it refuses the same).
  ZORVA_TRY(load_checked(node.id, *page, storage::RecordParts::kWithoutEmbedding));
  // Erased first: a failed rewrite may leave either version on the page.
  records_.erase(node.id);
  if (auto updated = storage_->update_memory(*page, node); !updated.has_value()) {
    owners_unknown(node.id);
    return updated;
  }
  records_.put(node, *page);
  SearchMemo::IndexWrite w(searches_, refresh_reach(node));
  set_owner(node);
  // An unchanged vector keeps its graph node: re-inserting it would leave
  // a dead node behind on every rewrite and cost a full insert.
  index_manager_->refresh_memory(node);
  return {};
}

Result<> ZorvaDb::update_memory(const MemoryNode& node) {
  ZORVA_TRY(check_values(node));
  std::lock_guard stripe_lock(stripe(node.id));
  return update_locked(node);
}

Result<MemoryNode> ZorvaDb::modify_memory(const MemoryId& id,
                                          const std::function<Result<>(MemoryNode&)>& fn) {
  return modify_memory_with(id, fn, nullptr);
}

Result<MemoryNode> ZorvaDb::modify_memory_with(const MemoryId& id,
                                               const std::function<Result<>(MemoryNode&)>& fn,
                                               UnsyncedRewrites* rewrites) {
  std::lock_guard stripe_lock(stripe(id));
  auto page = page_of(id);
  if (!page.has_value()) return Err(ZorvaError::NotFound(id));
  ZORVA_ASSIGN_OR_RETURN(MemoryNode node, load_checked(id, *page));
  ZORVA_TRY(fn(node));
  if (node.id != id) {
    return Err(ZorvaError::Storage(fmt::format("modify_memory may not change the id of {}", id)));
  }
  ZORVA_TRY(check_values(node));
  records_.erase(id);
  const Result<> updated = rewrites != nullptr ? storage_->update_memory_unsynced(*page, node)
                                               : storage_->update_memory(*page, node);
  if (!updated.has_value()) {
    owners_unknown(id);
    return Err(updated.error());
  }
  if (rewrites != nullptr) rewrites->push_back(id);
  records_.put(node, *page);
  {
    SearchMemo::IndexWrite w(searches_, refresh_reach(node));
    set_owner(node);
    index_manager_->refresh_memory(node);
  }
  return node;
}

// ---- Relate and forget -----------------------------------------------------

Result<> ZorvaDb::relate(const MemoryEdge& edge) {
  return relate_with(edge, graph::GraphManager::JournalSync::kNow);
}

Result<> ZorvaDb::relate_with(const MemoryEdge& edge, graph::GraphManager::JournalSync sync) {
  ZORVA_LOG(DEBUG, kTarget, "Relating {} -> {}", edge.source, edge.target);
  ZORVA_TRY(check_finite(edge.weight, "edge weight"));
  auto added = graph_->add_relationship(edge, sync);
  note_drop_edges(std::span(&edge, 1));
  return added;
}

Result<uint64_t> ZorvaDb::relate_batch(std::span<const MemoryEdge> edges, uint64_t* gained) {
  return relate_batch_with(edges, gained, graph::GraphManager::JournalSync::kNow);
}

Result<uint64_t> ZorvaDb::relate_batch_with(std::span<const MemoryEdge> edges, uint64_t* gained,
                                            graph::GraphManager::JournalSync sync,
                                            std::vector<size_t>* passed_over) {
  if (gained != nullptr) *gained = 0;
  for (const MemoryEdge& edge : edges) {
    ZORVA_LOG(DEBUG, kTarget, "Relating {} -> {}", edge.source, edge.target);
    ZORVA_TRY(check_finite(edge.weight, "edge weight"));
  }
  auto added = graph_->add_relationships(edges, gained, sync, passed_over);
  note_drop_edges(edges);
  return added;
}

Result<> ZorvaDb::forget(const MemoryId& id) {
  ZORVA_LOG(DEBUG, kTarget, "Forgetting memory {}", id);
  // A journal that takes no changes fails the forget before anything of it
  // is done: its node removal could not be journaled.
  ZORVA_TRY(graph_->check_writable());
  std::lock_guard stripe_lock(stripe(id));
  return forget_locked(id);
}

Result<> ZorvaDb::forget_locked(const MemoryId& id) {
  std::optional<PageId> page;
  {
    // The entry goes first, so no reader can reach the page once it is
    // freed and handed to another memory.
    std::unique_lock lock(page_map_mu_);
    auto it = page_map_.find(id);
    if (it != page_map_.end()) {
      page = it->second;
      page_map_.erase(it);
    }
  }
  if (page.has_value()) {
    auto record = load_checked(id, *page);
    records_.erase(id);
    // A page that holds another memory is not freed: it is that memory's.
    // Any other load failure still frees the page, so the record cannot
    // come back at the next open.
    const bool foreign = !record.has_value() && record.error().kind() == ZorvaError::Kind::NotFound;
    if (!foreign) {
      auto deleted = storage_->delete_memory(*page);
      if (!deleted.has_value()) {
        // Not committed: the memory stays whole. Unless its page is no data
        // page at all (freed by a forget that did not finish): then nothing
        // is left to free, and this forget finishes the rest.
        auto data = storage_->is_data_page(*page);
        if (!data.has_value() || *data) {
          std::unique_lock lock(page_map_mu_);
          page_map_[id] = *page;
          return deleted;
        }
        ZORVA_LOG(INFO, kTarget, "forget of {} finds page {} freed already", id, *page);
      }
    }
    SearchMemo::IndexWrite w(searches_);
    if (record.has_value()) index_manager_->remove_memory(id, *record);
  }
  {
    SearchMemo::IndexWrite w(searches_);
    index_manager_->remove_id(id);
  }
  {
    SearchMemo::IndexWrite w(searches_, SearchMemo::Reach::kNotVectorSearches);
    owners_.erase(id);
  }
  // The forget is done once storage freed the page, and open drops the node
  // of a memory storage no longer holds: a lost removal line costs nothing
  // then, and fails the journal for every later change.
  util::log_if_error(graph_->remove_memory(id), kTarget, "graph node of forgotten memory");
  drop_edge_writes_.fetch_add(1, std::memory_order_release);
  return {};
}

Result<uint64_t> ZorvaDb::rebuild_indexes() {
  ZORVA_LOG(INFO, kTarget, "Rebuilding indexes from storage...");
  const auto ids = memory_ids();
  uint64_t indexed = 0, finished = 0;
  for (const auto& id : ids) {
    std::lock_guard stripe_lock(stripe(id));
    auto record = get_memory(id);
    if (!record.has_value()) {
      // A memory whose page is no data page any more (a forget that did
      // not finish) is forgotten the rest of the way; a damaged record
      // stays mapped, so reading it goes on reporting the damage.
      const auto page = page_of(id);
      auto data = page.has_value() ? storage_->is_data_page(*page) : Result<bool>(true);
      if (data.has_value() && !*data) {
        ZORVA_TRY(forget_locked(id));
        ++finished;
      }
      continue;
    }
    SearchMemo::IndexWrite w(searches_);
    index_manager_->remove_id(id);
    index_manager_->index_memory(*record);
    ++indexed;
  }
  // Entries of ids that storage does not hold (a store that failed, or a
  // forget that did not finish, in an older build) go from every index.
  std::unordered_set<MemoryId> mapped;
  for (const MemoryId& id : memory_ids()) mapped.insert(id);
  uint64_t retired = 0;
  for (const MemoryId& id :
       index_manager_->indexed_ids_where([&](const MemoryId& id) { return !mapped.contains(id); })) {
    std::lock_guard stripe_lock(stripe(id));
    if (page_of(id).has_value()) continue;  // stored meanwhile
    SearchMemo::IndexWrite w(searches_);
    index_manager_->remove_id(id);
    ++retired;
  }
  ZORVA_TRY(index_manager_->save(env_, util::join_path(data_dir_, kIndexesDir)));
  ZORVA_LOG(INFO, kTarget, "index rebuild complete indexed={} total={} forgotten={} retired={}",
            indexed, ids.size(), finished, retired);
  return indexed;
}

// ---- Invalidate ------------------------------------------------------------

Result<> ZorvaDb::invalidate_memory(const MemoryId& id, uint64_t at) {
  return invalidate_memory_with(id, at, nullptr);
}

Result<> ZorvaDb::invalidate_memory_with(const MemoryId& id, uint64_t at,
                                         UnsyncedRewrites* rewrites) {
  ZORVA_LOG(DEBUG, kTarget, "Invalidating memory {} at {}", id, at);
  ZORVA_TRY(modify_memory_with(
      id,
      [at](MemoryNode& n) -> Result<> {
        n.valid_until = at;
        return {};
      },
      rewrites));
  return {};
}
}  // namespace zorvadb
