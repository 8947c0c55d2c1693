#include "zorvadb/engine/zorva_db.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <immintrin.h>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "zorvadb/core/text.h"
#include "zorvadb/engine/engine_util.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {

using engine_util::make_edge;
using engine_util::now_us;

namespace {

constexpr const char* kTarget = "zorvadb";
constexpr const char* kIndexesDir = "indexes";
constexpr const char* kGraphDir = "graph";
constexpr const char* kCognitiveDir = "cognitive";
constexpr const char* kStandingRuleTag = "scope:always";
// How long store_batch's inferring thread polls for an ahead search under
// way before it sleeps on it: about one search on a large index.
constexpr std::chrono::microseconds kAheadPoll{1000};
// Written into "indexes/" by close, once every snapshot is on disk, and
// removed again at open: its absence means the snapshots may predate changes
// to stored records (the handle was dropped, or the process died).
constexpr const char* kCleanMarker = "clean";

Result<> check_finite(float v, std::string_view what) {
  if (!std::isfinite(v)) return Err(ZorvaError::Serialization(fmt::format("non-finite float in {}", what)));
  return {};
}

// Stripe indexes of a set of ids, ascending and unique: the order in which a
// batch takes them, so two batches never wait on each other in a cycle.
std::vector<size_t> stripe_order(const std::vector<size_t>& stripes) {
  std::vector<size_t> s = stripes;
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

}  // namespace

// The engine as the cognitive services see it.
class ZorvaDb::Services final : public cognitive::EngineServices {
 public:
  explicit Services(const ZorvaDb& db) : db_(db) {}
  Result<std::optional<std::vector<float>>> embed_text(std::string_view text) override {
    return db_.embed_text(text);
  }
  Result<MemoryNode> get_memory(const MemoryId& id) override { return db_.get_memory(id); }
  Result<MemoryNode> get_memory_without_embedding(const MemoryId& id) override {
    return db_.get_memory_parts(id, storage::RecordParts::kWithoutEmbedding);
  }
  Result<std::vector<std::pair<MemoryId, float>>> recall_hybrid_scoped_at_mode(
      std::span<const float> embedding, std::optional<std::string_view> query_text, size_t k,
      uint64_t at, const cognitive::RecallFilter& filter) override {
    return db_.recall_hybrid_scoped_at_mode(embedding, query_text, k, at, filter);
  }

 private:
  const ZorvaDb& db_;
};

ZorvaDb::ZorvaDb(std::string data_dir, CognitiveConfig config, util::Env* env)
    : data_dir_(std::move(data_dir)),
      env_(env),
      config_(std::move(config)),
      inference_engine_(config_.write_inference),
      services_(std::make_unique<Services>(*this)) {}

ZorvaDb::~ZorvaDb() = default;

// ---- Open and close --------------------------------------------------------

Result<std::unique_ptr<ZorvaDb>> ZorvaDb::open_with_config(const std::string& dir,
                                                           CognitiveConfig config,
                                                           util::Env* env) {
  ZORVA_LOG(INFO, kTarget, "Opening ZorvaDB at {}", dir);
  // Settings are checked before the directory is touched.
  auto decay = consolidation::DecayEngine::create(config.decay.half_life_us, config.decay.min,
                                                  config.decay.access_boost, config.decay.max);
  if (!decay.has_value()) {
    return Err(ZorvaError::Storage(fmt::format("invalid decay settings: {}", decay.error())));
  }
  // The handle owns every part as it is built; an early return releases what
  // exists, storage last, which releases the directory lock.
  std::unique_ptr<ZorvaDb> db(new ZorvaDb(dir, std::move(config), env));
  db->decay_engine_ = *decay;

  const std::string indexes_dir = util::join_path(dir, kIndexesDir);
  const std::string graph_dir = util::join_path(dir, kGraphDir);
  ZORVA_TRY(check_page_file_present(env, dir));
  storage::StorageOptions options;
  options.env = env;
  ZORVA_ASSIGN_OR_RETURN(db->storage_, storage::StorageEngine::open(dir, options));

  // The index snapshots, the graph and the page map are independent of one
  // another: they are loaded side by side, and their results looked at in
  // the order they were once taken one after another (index, marker,
  // graph), so an open fails with the same error whatever finished first.
  const bool have_snapshots = env->file_exists(util::join_path(indexes_dir, "hnsw.bin")) ||
                              env->file_exists(util::join_path(indexes_dir, "hnsw.json"));
  std::string failed_file;
  std::optional<Result<index::IndexManager>> loaded;
  std::optional<Result<std::unique_ptr<graph::GraphManager>>> graph;
  const std::function<void()> loads[] = {
      [&] {
        if (have_snapshots) {
          ZORVA_LOG(DEBUG, kTarget, "Loading indexes from {}", indexes_dir);
          loaded.emplace(index::IndexManager::load(env, indexes_dir, &failed_file));
        }
      },
      [&] { graph.emplace(graph::GraphManager::open(env, graph_dir)); },
      [&] { db->rebuild_page_map(); },
  };
  util::run_concurrently(loads);

  bool snapshots_current = false;
  if (have_snapshots) {
    if (loaded->has_value()) {
      db->index_manager_ = std::make_unique<index::IndexManager>(std::move(*loaded).value());
    } else {
      // Every index is derived from the stored records: a snapshot that is
      // gone or does not decode costs a rebuild, never the data.
      ZORVA_LOG(WARN, kTarget, "index snapshot {} is unusable ({}); rebuilding the indexes from "
                "the stored records", failed_file, loaded->error().to_string());
      db->index_manager_ =
          std::make_unique<index::IndexManager>(index::IndexManager::create_default());
    }
    // The marker goes before anything can change a record; a crash from
    // here on leaves it absent.
    const std::string marker = util::join_path(indexes_dir, kCleanMarker);
    if (env->file_exists(marker)) {
      ZORVA_TRY(env->remove_file(marker));
      ZORVA_TRY(env->sync_dir(indexes_dir));
      snapshots_current = loaded->has_value();
    }
  } else {
    db->index_manager_ =
        std::make_unique<index::IndexManager>(index::IndexManager::create_default());
  }
  if (!graph->has_value()) return Err(std::move(*graph).error());
  db->graph_ = std::move(*graph).value();

  // The graph and the indexes are reconciled with the page map side by
  // side: each changes only its own part and reads storage.
  const std::function<void()> reconciles[] = {
      [&] { db->reconcile_indexes(snapshots_current); },
      [&] { db->reconcile_graph(); },
  };
  util::run_concurrently(reconciles);
  ZORVA_TRY(db->build_components());
  db->load_cognitive_snapshots();
  return db;
}

Result<> ZorvaDb::check_page_file_present(util::Env* env, const std::string& dir) {
  if (env->file_exists(util::join_path(dir, storage::kPageFileName))) return {};
  // Only a directory that names no stored memory anywhere is a new database:
  // opening any other would create an empty page file and hide the loss.
  std::vector<std::string> holds;
  const std::string wal_path = util::join_path(dir, storage::kWalFileName);
  if (env->file_exists(wal_path)) {
    ZORVA_ASSIGN_OR_RETURN(std::string wal, env->read_file(wal_path));
    auto scan = storage::scan_wal_image(wal, true, true);
    size_t writes = scan.has_value() ? 0 : 1;
    if (scan.has_value()) {
      for (const auto& e : scan->entries) writes += e.entry_type == storage::WalEntryType::PageWrite;
    }
    if (writes > 0) holds.push_back(fmt::format("a log of {} record writes", writes));
  }
  const std::string indexes_dir = util::join_path(dir, kIndexesDir);
  if (env->file_exists(util::join_path(indexes_dir, "hnsw.bin")) ||
      env->file_exists(util::join_path(indexes_dir, "hnsw.json"))) {
    auto loaded = index::IndexManager::load(env, indexes_dir);
    const size_t named = loaded.has_value() ? loaded->indexed_ids().size() : 1;
    if (named > 0) holds.push_back(fmt::format("index snapshots naming {} memories", named));
  }
  const std::string graph_dir = util::join_path(dir, kGraphDir);
  const std::string snapshot = util::join_path(graph_dir, graph::GraphManager::kSnapshotFile);
  if (env->file_exists(snapshot)) {
    auto graph = graph::CsrGraph::load(env, snapshot);
    size_t nodes = graph.has_value() ? 0 : 1;  // unreadable: it may name some
    if (graph.has_value()) {
      for (const MemoryId& id : graph->idx_to_id()) nodes += graph->contains_node(id) ? 1 : 0;
    }
    if (nodes > 0) holds.push_back(fmt::format("a graph of {} memories", nodes));
  }
  const std::string journal = util::join_path(graph_dir, graph::GraphManager::kJournalFile);
  if (env->file_exists(journal)) {
    auto text = env->read_file(journal);
    bool names = !text.has_value();
    if (text.has_value()) {
      auto scan = graph::scan_journal(*text);
      names = !scan.has_value() || !scan->records.empty();
    }
    if (names) {
      holds.push_back(fmt::format("an edge journal ({})", graph::GraphManager::kJournalFile));
    }
  }
  if (holds.empty()) return {};
  std::string list;
  for (const std::string& h : holds) list += (list.empty() ? "" : ", ") + h;
  return Err(ZorvaError::Storage(fmt::format(
      "pages.db is missing but the data directory {} holds {}: the stored records are lost. "
      "Restore pages.db from a backup, or move the data directory aside to start an empty "
      "database; nothing was created",
      dir, list)));
}

void ZorvaDb::rebuild_page_map() {
  // Only the id at the head of each record is read; a record damaged
  // behind it stays mapped, so reading it reports the damage rather than
  // the memory silently vanishing (and forget can still free its page).
  std::unique_lock lock(page_map_mu_);
  for (const auto& [id, page] : storage_->scan_memory_ids()) page_map_[id] = page;
  if (!page_map_.empty()) {
    ZORVA_LOG(INFO, kTarget, "rebuilt page map from storage memories={}", page_map_.size());
  }
}

void ZorvaDb::reconcile_graph() {
  // A crash inside forget, after the page was freed, can leave the graph
  // node and its edges behind; an orphan's Contradicts or Supersedes edges
  // would go on hiding the memories they point at.
  std::vector<MemoryId> orphans, missing;
  {
    auto guard = graph_->read_graph();
    size_t present = 0;
    for (const auto& [id, page] : page_map_) {
      if (guard->contains_node(id)) {
        ++present;
      } else {
        missing.push_back(id);
      }
    }
    // A graph whose every node is a stored memory has as many nodes as it
    // has stored memories: only a larger graph needs the search for orphans.
    if (guard->id_to_idx().size() > present) {
      for (const MemoryId& id : guard->idx_to_id()) {
        if (guard->contains_node(id) && !page_map_.contains(id)) orphans.push_back(id);
      }
    }
  }
  for (const MemoryId& id : orphans) graph_->remove_memory(id);
  // add_memory skips a node that is there by now.
  for (const MemoryId& id : missing) {
    util::log_if_error(graph_->add_memory(id), kTarget, "graph node at open");
  }
}

void ZorvaDb::reconcile_indexes(bool snapshots_current) {
  uint64_t reindexed = 0, retired = 0;
  std::vector<MemoryId> ids;
  std::vector<PageId> pages;
  ids.reserve(page_map_.size());
  pages.reserve(page_map_.size());
  for (const auto& [id, page] : page_map_) {
    ids.push_back(id);
    pages.push_back(page);
  }
  if (!snapshots_current) {
    // The snapshots may hold an older version of any record: each one's
    // entries are brought in line with storage (only entries that differ
    // are rewritten). Decoding the records is most of the work: a window of
    // them is decoded side by side, then applied on this thread in map
    // order, so the indexes end as one pass in that order leaves them.
    const unsigned hardware = std::thread::hardware_concurrency();
    const size_t workers = std::clamp<size_t>(hardware, 1, kReconcileThreads);
    std::vector<std::optional<MemoryNode>> window;
    for (size_t base = 0; base < ids.size(); base += kReconcileWindow) {
      const size_t end = std::min(ids.size(), base + kReconcileWindow);
      window.assign(end - base, std::nullopt);
      std::vector<std::function<void()>> decodes;
      for (size_t w = 0; w < std::min(workers, end - base); ++w) {
        decodes.emplace_back([&, w] {
          for (size_t i = base + w; i < end; i += workers) {
            auto record = load_checked(ids[i], pages[i]);
            if (record.has_value()) window[i - base] = std::move(*record);
          }
        });
      }
      util::run_concurrently(decodes);
      for (auto& record : window) {
        if (!record.has_value()) continue;
        index_manager_->reconcile_memory(*record);
        ++reindexed;
      }
    }
  } else {
    // Every stored memory that any index lacks is indexed again.
    using IM = index::IndexManager;
    const IM::Coverage cover = index_manager_->coverage(ids);
    constexpr uint8_t kAlways = IM::kHeldTime | IM::kHeldSalience;
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint8_t held = cover.held[i];
      // A memory present in every index needs no record read.
      if ((held | IM::kHeldTags) == (kAlways | IM::kHeldVector | IM::kHeldText | IM::kHeldTags)) {
        continue;
      }
      auto record = load_checked(ids[i], pages[i]);
      if (!record.has_value()) continue;
      // A text without tokens is never held by the text index: asking for
      // it would re-insert the memory (and its vector) on every open.
      const bool has_tokens = !index::Bm25Index::tokenize(record->indexed_text()).empty();
      const bool complete = (held & kAlways) == kAlways &&
                            ((held & IM::kHeldVector) != 0) == !record->embedding.empty() &&
                            ((held & IM::kHeldText) != 0) == has_tokens &&
                            index_manager_->contains_tags(ids[i]) == !record->tags.empty();
      if (complete) continue;
      index_manager_->remove_id(ids[i]);
      index_manager_->index_memory(*record);
      ++reindexed;
    }
    if (!cover.holds_others) {
      if (reindexed != 0) {
        ZORVA_LOG(INFO, kTarget, "reconciled index with storage reindexed={} retired=0",
                  reindexed);
      }
      return;
    }
  }
  // Every id an index holds that storage no longer holds is removed from
  // all five.
  for (const MemoryId& id : index_manager_->indexed_ids_where(
           [&](const MemoryId& id) { return !page_map_.contains(id); })) {
    index_manager_->remove_id(id);
    ++retired;
  }
  if (reindexed != 0 || retired != 0) {
    ZORVA_LOG(INFO, kTarget, "reconciled index with storage reindexed={} retired={}", reindexed,
              retired);
  }
}

Result<> ZorvaDb::build_components() {
  pain_registry_ = std::make_unique<Guarded<cognitive::PainRegistry>>(config_.pain_max_warnings);
  trajectory_tracker_ =
      std::make_unique<Guarded<cognitive::TrajectoryTracker>>(config_.trajectory_max_turns);
  cognition_stream_ = std::make_unique<cognitive::CognitionStream>(
      cognitive::CognitionStream::with_config(config_.stream));
  phantom_tracker_ = std::make_unique<Guarded<cognitive::PhantomTracker>>(config_.phantom);
  spec_cache_ = std::make_unique<Guarded<cognitive::SpeculativeCache>>(
      config_.speculative_max_entries, config_.speculative_keyword_threshold,
      config_.speculative_embedding_threshold);
  entity_resolver_ = std::make_unique<Guarded<cognitive::EntityResolver>>();
  return {};
}

void ZorvaDb::load_cognitive_snapshots() {
  const std::string dir = util::join_path(data_dir_, kCognitiveDir);
  if (!env_->dir_exists(dir)) return;
  load_enrichment_mark();
  // Derived state: a snapshot that is missing or does not load leaves its
  // component empty, said aloud when the file was there.
  auto loaded = [&](const std::string& path, const auto& result) {
    if (!result.has_value() && env_->file_exists(path)) {
      ZORVA_LOG(WARN, kTarget, "cognitive snapshot {} is unusable ({}); starting it empty", path,
                result.error().to_string());
    }
  };
  {
    const std::string path = util::join_path(dir, "transitions.json");
    std::unique_lock lock(trajectory_tracker_->mu);
    loaded(path, trajectory_tracker_->value.transitions().load(*env_, path));
  }
  {
    const std::string path = util::join_path(dir, "speculative.json");
    std::unique_lock lock(spec_cache_->mu);
    loaded(path, spec_cache_->value.load(*env_, path));
  }
  {
    const std::string path = util::join_path(dir, "entities.json");
    std::unique_lock lock(entity_resolver_->mu);
    loaded(path, entity_resolver_->value.load(*env_, path));
  }
}

Result<> ZorvaDb::close() {
  ZORVA_LOG(INFO, kTarget, "Closing ZorvaDB");
  ZORVA_TRY(flush_full());
  // Nothing can change after a successful flush (close has the handle to
  // itself), so the snapshots now match storage.
  const std::string indexes_dir = util::join_path(data_dir_, kIndexesDir);
  ZORVA_TRY(env_->write_file(util::join_path(indexes_dir, kCleanMarker), "", /*sync=*/true));
  ZORVA_TRY(env_->sync_dir(indexes_dir));
  return storage_->close();
}

Result<> ZorvaDb::flush_full() {
  ZORVA_LOG(DEBUG, kTarget, "Full flush of ZorvaDB to disk");
  ZORVA_TRY(storage_->checkpoint());
  return write_snapshots();
}

Result<> ZorvaDb::write_snapshots() {
  // The indexes' folder is this handle's alone: what it loaded or last
  // wrote there and has not changed since need not be written again.
  ZORVA_TRY(index_manager_->save_changed(env_, util::join_path(data_dir_, kIndexesDir)));
  ZORVA_TRY(graph_->save(util::join_path(data_dir_, kGraphDir)));
  const std::string dir = util::join_path(data_dir_, kCognitiveDir);
  if (!env_->create_dirs(dir).has_value()) return {};
  {
    std::shared_lock lock(trajectory_tracker_->mu);
    auto r = trajectory_tracker_->value.transitions().save(
        *env_, util::join_path(dir, "transitions.json"), 1);
    (void)r.has_value();  // cognitive snapshots are best effort
  }
  {
    std::shared_lock lock(spec_cache_->mu);
    auto r = spec_cache_->value.save(*env_, util::join_path(dir, "speculative.json"), 0);
    (void)r.has_value();
  }
  {
    std::shared_lock lock(entity_resolver_->mu);
    auto r = entity_resolver_->value.save(*env_, util::join_path(dir, "entities.json"));
    (void)r.has_value();
  }
  return {};
}

// ---- Embedding -------------------------------------------------------------

void ZorvaDb::set_embedder(std::shared_ptr<embedding::EmbeddingProvider> provider) {
  embedding_dim_ = provider ? provider->dimensions() : 0;
  embedding_provider_ = std::move(provider);
}

Result<> ZorvaDb::check_stored_dimension(uint64_t dimensions) const {
  const auto stored = index_manager_->hnsw().dimension();
  if (!stored.has_value() || *stored == dimensions) return {};
  return Err(ZorvaError::Storage(fmt::format(
      "the data directory holds {}-dimension embeddings; the embedding provider gives {}", *stored,
      dimensions)));
}

void ZorvaDb::set_reranker(std::unique_ptr<Reranker> reranker) { reranker_ = std::move(reranker); }

Result<std::optional<std::vector<float>>> ZorvaDb::embed_text(std::string_view text) const {
  if (!embedding_provider_) return std::optional<std::vector<float>>();
  ZORVA_ASSIGN_OR_RETURN(auto v, embedding_provider_->embed(text));
  return std::optional<std::vector<float>>(std::move(v));
}

Result<std::vector<float>> ZorvaDb::embed_or_empty(std::string_view text) const {
  ZORVA_ASSIGN_OR_RETURN(auto v, embed_text(text));
  if (v.has_value()) return std::move(*v);
  static std::once_flag warned;
  std::call_once(warned, [] {
    ZORVA_LOG(WARN, "zorvadb::process_turn",
              "no embedding provider configured: semantic search, auto-linking, and "
              "contradiction detection are DISABLED; retrieval falls back to keyword (BM25) "
              "matching only. Configure a provider via open_with_embedder().");
  });
  return std::vector<float>();
}

// ---- Page map and records --------------------------------------------------

std::mutex& ZorvaDb::stripe(const MemoryId& id) const {
  return stripes_[std::hash<MemoryId>()(id) % kStripes];
}

std::optional<PageId> ZorvaDb::page_of(const MemoryId& id) const {
  std::shared_lock lock(page_map_mu_);
  auto it = page_map_.find(id);
  if (it == page_map_.end()) return std::nullopt;
  return it->second;
}

Result<MemoryNode> ZorvaDb::load_checked(const MemoryId& id, PageId page,
                                         storage::RecordParts parts) const {
  const bool whole = parts == storage::RecordParts::kWhole;
  if (auto held = whole ? records_.record(id, page) : records_.record_without_embedding(id, page)) {
    return std::move(*held);
  }
  const uint64_t stamp = records_.stamp();
  ZORVA_ASSIGN_OR_RETURN(MemoryNode node, storage_->load_memory(page, parts));
  if (node.id != id) return Err(ZorvaError::NotFound(id));
  if (whole) {
    records_.offer(node, page, stamp);
  } else {
    records_.offer_without_embedding(node, page, stamp);
  }
  return node;
}

Result<MemoryNode> ZorvaDb::get_memory(const MemoryId& id) const {
  return get_memory_parts(id, storage::RecordParts::kWhole);
}

Result<MemoryNode> ZorvaDb::get_memory_parts(const MemoryId& id, storage::RecordParts parts) const {
  auto page = page_of(id);
  if (!page.has_value()) return Err(ZorvaError::NotFound(id));
  return load_checked(id, *page, parts);
}

std::vector<MemoryId> ZorvaDb::memory_ids() const {
  std::shared_lock lock(page_map_mu_);
  std::vector<MemoryId> out;
  out.reserve(page_map_.size());
  for (const auto& [id, page] : page_map_) out.push_back(id);
  return out;
}

size_t ZorvaDb::memory_count() const {
  std::shared_lock lock(page_map_mu_);
  return page_map_.size();
}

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

namespace {

std::set<std::string> scope_tags(const MemoryNode& node) {
  std::set<std::string> out;
  for (const auto& t : node.tags) {
    if (t.starts_with("scope:")) out.insert(t);
  }
  return out;
}

}  // namespace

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

std::optional<MemoryId> ZorvaDb::paraphrase_duplicate(const MemoryNode& node) const {
  RecallFilter filter;
  filter.agent_id = node.agent_id;
  filter.user_id = node.user_id;
  auto hits = recall_hybrid_scoped_at_mode(node.embedding, std::nullopt, kParaphraseRecallK, now_us(),
                                           filter);
  if (!hits.has_value()) return std::nullopt;
  const auto tokens = engine_util::token_set(node.content);
  if (tokens.empty()) return std::nullopt;
  const auto scopes = scope_tags(node);
  for (const auto& [cid, score] : *hits) {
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

Result<> ZorvaDb::store_new_locked(MemoryNode& node) {
  ZORVA_ASSIGN_OR_RETURN(PageId page, storage_->store_memory(node));
  records_.put(node, page);
  {
    std::unique_lock lock(page_map_mu_);
    page_map_[node.id] = page;
  }
  {
    SearchMemo::IndexWrite w(searches_);
    index_manager_->index_memory(node);
  }
  // The record is durable, and open adds a node for every stored memory,
  // so the node's journal line needs no sync of its own.
  util::log_if_error(graph_->add_memories_unsynced(std::span(&node.id, 1)), kTarget,
                     "graph node of stored memory");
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
  if (config_.paraphrase_dedup && !node.embedding.empty() && !standing_rule) {
    if (auto original = paraphrase_duplicate(node)) {
      ZORVA_LOG(DEBUG, kTarget,
                "memory dedup: {} is a paraphrase of an existing memory, skipping insert",
                node.id);
      return StoreOutcome{*original, false};
    }
  }
  {
    std::lock_guard stripe_lock(stripe(node.id));
    // A concurrent store of the same id may have won the race.
    if (page_of(node.id).has_value()) {
      ZORVA_TRY(update_locked(node));
      return written;
    }
    ZORVA_TRY(store_new_locked(node));
  }
  if (config_.write_inference_on_store) run_write_inference(node);
  return written;
}

Result<> ZorvaDb::store_without_dedup(MemoryNode node) {
  ZORVA_TRY(check_values(node));
  {
    std::lock_guard stripe_lock(stripe(node.id));
    if (page_of(node.id).has_value()) return update_locked(node);
    ZORVA_TRY(store_new_locked(node));
  }
  if (config_.write_inference_on_store) run_write_inference(node);
  return {};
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
  std::vector<PageId> pages;
  if (!batch.empty()) {
    ZORVA_ASSIGN_OR_RETURN(pages, storage_->store_memory_batch(batch));
  }
  for (size_t j = 0; j < std::min(batch.size(), pages.size()); ++j) {
    records_.put(batch[j], pages[j]);
  }
  {
    std::unique_lock lock(page_map_mu_);
    for (size_t j = 0; j < std::min(batch.size(), pages.size()); ++j) {
      page_map_[batch[j].id] = pages[j];
    }
  }
  std::vector<bool> is_written(nodes.size(), false);
  std::vector<MemoryId> graph_nodes;
  graph_nodes.reserve(batch.size());
  for (size_t j = 0; j < std::min(batch.size(), pages.size()); ++j) {
    {
      SearchMemo::IndexWrite w(searches_);
      index_manager_->index_memory(batch[j]);
    }
    graph_nodes.push_back(batch[j].id);
    is_written[fresh[j]] = true;
  }
  // One journal append for the batch's nodes, unsynced as in store.
  util::log_if_error(graph_->add_memories_unsynced(graph_nodes), kTarget,
                     "graph node of stored memory");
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
    // crash, the rewrite it goes with.
    const size_t stored = std::min(batch.size(), pages.size());
    UnsyncedRewrites rewrites;
    const bool inferred = run_batch_inference_unsynced(std::span(batch).first(stored), &rewrites);
    ZORVA_TRY(sync_rewrites(rewrites));
    if (inferred) util::log_if_error(graph_->sync_journal(), kTarget, "graph edge log sync");
  }
  return written;
}

Result<> ZorvaDb::sync_rewrites(const UnsyncedRewrites& rewrites) {
  if (rewrites.empty()) return {};
  auto synced = storage_->sync_log();
  if (!synced.has_value()) {
    for (const MemoryId& id : rewrites) {
      std::lock_guard stripe_lock(stripe(id));
      records_.erase(id);
    }
  }
  return synced;
}

void ZorvaDb::search_inference_ahead(const MemoryNode& node) const {
  if (node.embedding.empty()) return;
  RecallFilter filter;
  filter.agent_id = node.agent_id;
  filter.user_id = node.user_id;
  auto hits = recall_unsampled(node.embedding, std::nullopt, kInferenceRecallK, now_us(), filter);
  if (!hits.has_value() || hits->empty()) return;
  // The recall read the records whose fields were not known; these are the
  // others inference_candidates will decode: every hit the cache holds no
  // record of, but those whose vector alone decides. Only the cache is
  // filled: the inference reads them at its own step, and the cache refuses
  // a decode that a write overtook. The cache is asked once for all hits.
  std::vector<std::pair<MemoryId, PageId>> paged;
  paged.reserve(hits->size());
  {
    std::shared_lock lock(page_map_mu_);
    for (const auto& [id, score] : *hits) {
      if (id == node.id) continue;
      if (auto it = page_map_.find(id); it != page_map_.end()) paged.emplace_back(id, it->second);
    }
  }
  struct Unheld {
    size_t k;
    std::optional<std::pair<AgentId, UserId>> owner;  // nullopt: fields unknown
  };
  std::vector<Unheld> unheld;
  records_.with_fields_held_each(paged, [&](size_t k, const RecordFields* f, bool held) {
    if (held) return;
    unheld.push_back({k, f == nullptr ? std::nullopt
                                      : std::optional(std::pair(f->agent_id, f->user_id))});
  });
  std::vector<size_t> wanted;
  for (const Unheld& u : unheld) {
    if (u.owner.has_value()) {
      const auto vector = indexed_record_vector(paged[u.k].first);
      if (vector.has_value() &&
          !inference_engine_.needs_whole_candidate(node, cosine_similarity(node.embedding, *vector),
                                                   u.owner->first, u.owner->second)) {
        continue;
      }
    }
    wanted.push_back(u.k);
  }
  std::vector<PageId> pages;
  pages.reserve(wanted.size());
  for (size_t k : wanted) pages.push_back(paged[k].second);
  storage_->will_load(pages);
  for (size_t k : wanted) {
    (void)load_checked(paged[k].first, paged[k].second, storage::RecordParts::kWithoutEmbedding);
  }
}

bool ZorvaDb::run_batch_inference_unsynced(std::span<const MemoryNode> items,
                                           UnsyncedRewrites* rewrites) {
  static_assert(kBatchSearchAhead + 1 < SearchMemo::kEntries,
                "the ahead answers and the inferred item's must fit in the memo");
  const size_t n = items.size();
  const unsigned hardware = std::thread::hardware_concurrency();
  const size_t threads =
      std::min({kBatchSearchThreads, size_t{hardware > 1 ? hardware - 1 : 0}, n > 0 ? n - 1 : 0});
  bool unsynced = false;
  if (threads == 0) {
    for (const MemoryNode& item : items) {
      unsynced = run_write_inference_unsynced(item, rewrites) || unsynced;
    }
    return unsynced;
  }

  // The items are inferred in order on this thread; the workers search
  // ahead of it. A worker's answer is kept in the memo with the generation
  // read before its search, so the inference of item j is served it only
  // when no index write (an earlier item's inferred rewrite, or another
  // caller's) came since; otherwise it searches afresh, as a loop would.
  std::mutex mu;
  // Workers wait on one, this thread on the other: a finished search wakes
  // only the thread that may be waiting for it.
  std::condition_variable work_cv, ready_cv;
  size_t at = 0;    // the item being inferred
  size_t next = 0;  // the next item a worker searches
  bool finished = false;
  // The generation the ahead searches are for: they are vector-only, so
  // only a change that can alter such an answer makes them useless.
  uint64_t base = searches_.generations().vector;
  // Per item: 1 + the generation its ahead search began at (0: none), and
  // whether that search is done (atomic: this thread polls it unlocked).
  std::vector<uint64_t> begun(n, 0);
  std::vector<std::atomic<uint8_t>> ready(n);

  auto worker = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock,
                   [&] { return finished || (next < n && next < at + 1 + kBatchSearchAhead); });
      if (finished) return;
      const size_t k = next++;
      const uint64_t g = searches_.generations().vector;
      begun[k] = g + 1;
      ready[k].store(0, std::memory_order_relaxed);
      lock.unlock();
      search_inference_ahead(items[k]);
      lock.lock();
      if (begun[k] == g + 1) {
        ready[k].store(1, std::memory_order_release);
        ready_cv.notify_one();
      }
    }
  };
  auto infer = [&] {
    for (size_t j = 0; j < n; ++j) {
      std::unique_lock lock(mu);
      const uint64_t g = searches_.generations().vector;
      // Every answer searched before a write is of no use: searching
      // starts again from this item.
      const bool restart = g != base;
      if (restart) {
        base = g;
        next = j;
      }
      at = j;
      // An item no worker has begun is searched by its own recall.
      if (next <= j) next = j + 1;
      // The window moved by one item, or opened afresh.
      if (restart) {
        work_cv.notify_all();
      } else {
        work_cv.notify_one();
      }
      if (begun[j] == g + 1 && ready[j].load(std::memory_order_relaxed) == 0) {
        // The search is under way on a worker. Waiting on the futex costs a
        // wake-up that is slow when the cores are busy, so this thread
        // first polls for a while: it would only sleep.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kAheadPoll;
        for (unsigned i = 1; ready[j].load(std::memory_order_acquire) == 0 &&
                             std::chrono::steady_clock::now() < until;
             ++i) {
          for (int p = 0; p < 64; ++p) _mm_pause();
          // The awaited worker may be queued behind this thread.
          if (i % 16 == 0) std::this_thread::yield();
        }
        lock.lock();
        ready_cv.wait(lock, [&] {
          return ready[j].load(std::memory_order_relaxed) != 0 || begun[j] != g + 1;
        });
      }
      lock.unlock();
      unsynced = run_write_inference_unsynced(items[j], rewrites) || unsynced;
    }
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    work_cv.notify_all();
  };
  std::vector<std::function<void()>> tasks{infer};
  for (size_t i = 0; i < threads; ++i) tasks.emplace_back(worker);
  util::run_concurrently(tasks);
  return unsynced;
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
  ZORVA_TRY(storage_->update_memory(*page, node));
  records_.put(node, *page);
  SearchMemo::IndexWrite w(searches_, refresh_reach(node));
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
  if (rewrites != nullptr) {
    ZORVA_TRY(storage_->update_memory_unsynced(*page, node));
    rewrites->push_back(id);
  } else {
    ZORVA_TRY(storage_->update_memory(*page, node));
  }
  records_.put(node, *page);
  {
    SearchMemo::IndexWrite w(searches_, refresh_reach(node));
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
  return graph_->add_relationship(edge, sync);
}

Result<uint64_t> ZorvaDb::relate_batch(std::span<const MemoryEdge> edges) {
  for (const MemoryEdge& edge : edges) {
    ZORVA_LOG(DEBUG, kTarget, "Relating {} -> {}", edge.source, edge.target);
    ZORVA_TRY(check_finite(edge.weight, "edge weight"));
  }
  return graph_->add_relationships(edges);
}

Result<> ZorvaDb::forget(const MemoryId& id) {
  ZORVA_LOG(DEBUG, kTarget, "Forgetting memory {}", id);
  std::lock_guard stripe_lock(stripe(id));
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
        std::unique_lock lock(page_map_mu_);
        page_map_[id] = *page;
        return deleted;
      }
    }
    SearchMemo::IndexWrite w(searches_);
    if (record.has_value()) index_manager_->remove_memory(id, *record);
  }
  {
    SearchMemo::IndexWrite w(searches_);
    index_manager_->remove_id(id);
  }
  graph_->remove_memory(id);
  return {};
}

Result<uint64_t> ZorvaDb::rebuild_indexes() {
  ZORVA_LOG(INFO, kTarget, "Rebuilding indexes from storage...");
  const auto ids = memory_ids();
  uint64_t indexed = 0;
  for (const auto& id : ids) {
    std::lock_guard stripe_lock(stripe(id));
    auto record = get_memory(id);
    if (!record.has_value()) continue;
    SearchMemo::IndexWrite w(searches_);
    index_manager_->remove_id(id);
    index_manager_->index_memory(*record);
    ++indexed;
  }
  ZORVA_TRY(index_manager_->save(env_, util::join_path(data_dir_, kIndexesDir)));
  ZORVA_LOG(INFO, kTarget, "index rebuild complete indexed={} total={}", indexed, ids.size());
  return indexed;
}

// ---- Write-time inference --------------------------------------------------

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

void ZorvaDb::run_write_inference(const MemoryNode& node) {
  if (run_write_inference_unsynced(node)) {
    util::log_if_error(graph_->sync_journal(), kTarget, "graph edge log sync");
  }
}

std::vector<MemoryNode> ZorvaDb::inference_candidates(
    const MemoryNode& node, const ScoredIds& hits,
    const cognitive::WriteInferenceEngine& engine) const {
  std::vector<MemoryNode> candidates;
  candidates.reserve(hits.size());
  for (const auto& [id, score] : hits) {
    if (id == node.id) continue;
    // Most neighbours only get (or miss) a related edge, decided by their
    // vector alone: they stand in as that, without a record read.
    auto s = sketch_of(id);
    if (s.has_value()) {
      const float cos = cosine_similarity(node.embedding, s->embedding);
      if (!engine.needs_whole_candidate(node, cos, s->fields.agent_id, s->fields.user_id)) {
        MemoryNode& c = candidates.emplace_back();
        c.id = id;
        s->fields.copy_to(c);
        c.embedding = std::move(s->embedding);
        continue;
      }
    }
    auto c = get_memory_sketched(id, s.has_value() ? &*s : nullptr);
    if (c.has_value()) candidates.push_back(std::move(*c));
  }
  return candidates;
}

bool ZorvaDb::run_write_inference_unsynced(const MemoryNode& node, UnsyncedRewrites* rewrites) {
  if (node.embedding.empty()) return false;
  const uint64_t now = now_us();
  RecallFilter filter;
  filter.agent_id = node.agent_id;
  filter.user_id = node.user_id;
  auto hits =
      recall_hybrid_scoped_at_mode(node.embedding, std::nullopt, kInferenceRecallK, now, filter);
  if (!hits.has_value() || hits->empty()) return false;
  const std::vector<MemoryNode> candidates = inference_candidates(node, *hits, inference_engine_);
  if (candidates.empty()) return false;
  const auto actions = inference_engine_.infer_on_write(node, candidates);
  // The edges' journal lines are synced once, after the last action.
  for (const auto& action : actions) {
    auto r =
        apply_inferred_with(action, now, graph::GraphManager::JournalSync::kDeferred, rewrites);
    if (!r.has_value()) {
      ZORVA_LOG(WARN, kTarget, "Failed to apply inferred action: {}", r.error().to_string());
    }
  }
  if (!actions.empty()) {
    ZORVA_LOG(DEBUG, kTarget, "Write inference for {} produced {} actions", node.id,
              actions.size());
  }
  return !actions.empty();
}

Result<> ZorvaDb::apply_inferred(const cognitive::InferredAction& action, uint64_t now) {
  return apply_inferred_with(action, now, graph::GraphManager::JournalSync::kNow);
}

Result<> ZorvaDb::apply_inferred_with(const cognitive::InferredAction& action, uint64_t now,
                                      graph::GraphManager::JournalSync sync,
                                      UnsyncedRewrites* rewrites) {
  using A = cognitive::InferredAction;
  auto relate = [&](const MemoryEdge& e) { return relate_with(e, sync); };
  // A rewrite of one field; a memory gone since inference saw it is no
  // error.
  auto rewrite = [&](const MemoryId& id, auto change) -> Result<> {
    auto r = modify_memory_with(
        id,
        [&](MemoryNode& n) -> Result<> {
          change(n);
          return {};
        },
        rewrites);
    if (!r.has_value() && r.error().kind() != ZorvaError::Kind::NotFound) return Err(r.error());
    return {};
  };
  return std::visit(
      [&](const auto& a) -> Result<> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::FlagContradiction>) {
          ZORVA_LOG(DEBUG, kTarget, "Contradiction detected: {} vs {} — {}", a.memory_a,
                    a.memory_b, a.reason);
          MemoryEdge e = make_edge(a.memory_b, a.memory_a, EdgeType::Contradicts, 1.0f, now);
          e.label = a.reason;
          return relate(e);
        } else if constexpr (std::is_same_v<T, A::MarkObsolete>) {
          ZORVA_LOG(DEBUG, kTarget, "Marking {} obsolete (superseded by {})", a.memory,
                    a.superseded_by);
          ZORVA_TRY(invalidate_memory_with(a.memory, now, rewrites));
          return relate(make_edge(a.superseded_by, a.memory, EdgeType::Supersedes, 1.0f, now));
        } else if constexpr (std::is_same_v<T, A::InvalidateMemory>) {
          ZORVA_LOG(DEBUG, kTarget, "Invalidating memory {} (superseded by {})", a.memory,
                    a.superseded_by);
          ZORVA_TRY(invalidate_memory_with(a.memory, a.valid_until, rewrites));
          return relate(make_edge(a.superseded_by, a.memory, EdgeType::Supersedes, 1.0f, now));
        } else if constexpr (std::is_same_v<T, A::DeduplicateExactCopy>) {
          ZORVA_LOG(DEBUG, kTarget, "Deduplicating exact copy {} into {}", a.duplicate, a.kept);
          ZORVA_TRY(invalidate_memory_with(a.duplicate, now, rewrites));
          return relate(make_edge(a.kept, a.duplicate, EdgeType::Derived, 1.0f, now));
        } else if constexpr (std::is_same_v<T, A::UpdateContent>) {
          ZORVA_LOG(DEBUG, kTarget, "Updating content of {}: {}", a.memory, "write inference");
          return rewrite(a.memory, [&](MemoryNode& n) { n.content = a.new_content; });
        } else if constexpr (std::is_same_v<T, A::AutoCreateEdge>) {
          ZORVA_LOG(DEBUG, kTarget, "Auto-creating {} edge {} -> {}", edge_type_name(a.edge_type),
                    a.source, a.target);
          return relate(make_edge(a.source, a.target, a.edge_type, a.weight, now));
        } else if constexpr (std::is_same_v<T, A::UpdateConfidence>) {
          ZORVA_LOG(DEBUG, kTarget, "Updating confidence for {} to {}", a.memory, a.confidence);
          ZORVA_TRY(check_finite(a.confidence, "confidence"));
          return rewrite(a.memory, [&](MemoryNode& n) { n.confidence = a.confidence; });
        } else {
          static_assert(std::is_same_v<T, A::PropagateBeliefChange>);
          ZORVA_LOG(DEBUG, kTarget, "Propagating belief change from {} (delta={})", a.memory,
                    a.delta);
          auto start = get_memory(a.memory);
          if (!start.has_value()) return {};
          float value = start->confidence + a.delta;
          if (!(value >= 0.0f)) value = 0.0f;  // NaN starts from 0 as well
          if (value > 1.0f) value = 1.0f;
          for (const auto& [id, confidence] : graph_->propagate_belief_change(a.memory, value)) {
            if (!std::isfinite(confidence)) continue;
            auto r = rewrite(id, [c = confidence](MemoryNode& n) { n.confidence = c; });
            if (!r.has_value()) {
              ZORVA_LOG(WARN, kTarget, "Failed to persist belief update for {}: {}", id,
                        r.error().to_string());
            }
          }
          return {};
        }
      },
      action.value);
}

}  // namespace zorvadb
