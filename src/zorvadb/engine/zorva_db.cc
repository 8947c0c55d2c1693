// ZorvaDb's construction, close and the snapshots it writes, the embedding
// provider, and the page map and record reads every stage shares. Open and
// reconcile are in open.cc, the write path in write_path.cc, write-time
// inference and its application in inference_apply.cc.
#include "zorvadb/engine/zorva_db.h"

#include <functional>
#include <mutex>

#include "zorvadb/engine/dir_manifest.h"
#include "zorvadb/engine/zorva_db_internal.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/log.h"

namespace zorvadb {

using namespace zorva_db_internal;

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

// ---- Close and snapshots ---------------------------------------------------

Result<> ZorvaDb::close() {
  ZORVA_LOG(INFO, kTarget, "Closing ZorvaDB");
  ZORVA_LOG(DEBUG, kTarget, "Full flush of ZorvaDB to disk");
  ZORVA_TRY(storage_->checkpoint());
  // Nothing can change after the checkpoint (close has the handle to
  // itself): the snapshots and the files derived from storage are written
  // side by side, and the marker that vouches for them only after all.
  Result<> snapshots;
  CloseToken token{};
  const std::function<void()> parts[] = {
      [&] { snapshots = write_snapshots(); },
      [&] { token = write_derived_files(); },
  };
  util::run_concurrently(parts);
  ZORVA_TRY(std::move(snapshots));
  // A closed edge log is its lines alone; room left behind is harmless.
  util::log_if_error(graph_->drop_journal_room(), kTarget, "cutting the edge log's room at close");
  // Whole or not at all: a marker that could not be written (a full disk)
  // claims nothing, and the close fails.
  ZORVA_TRY(env_->replace_file(util::join_path(util::join_path(data_dir_, kIndexesDir),
                                               kCleanMarker),
                               encode_clean_marker(token), /*sync=*/true));
  return storage_->close();
}

Result<> ZorvaDb::flush_full() {
  ZORVA_LOG(DEBUG, kTarget, "Full flush of ZorvaDB to disk");
  ZORVA_TRY(storage_->checkpoint());
  return write_snapshots();
}

Result<> ZorvaDb::write_snapshots() {
  // The three kinds of snapshot share nothing: each is written on a thread
  // of its own.
  Result<> indexes, graph;
  const std::function<void()> saves[] = {
      // The indexes' folder is this handle's alone: what it loaded or last
      // wrote there and has not changed since need not be written again.
      [&] { indexes = index_manager_->save_changed(env_, util::join_path(data_dir_, kIndexesDir)); },
      [&] { graph = graph_->save(util::join_path(data_dir_, kGraphDir)); },
      [&] { write_cognitive_snapshots(); },
  };
  util::run_concurrently(saves);
  ZORVA_TRY(std::move(indexes));
  return graph;
}

void ZorvaDb::write_cognitive_snapshots() {
  const std::string dir = util::join_path(data_dir_, kCognitiveDir);
  if (!env_->create_dirs(dir).has_value()) return;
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
}

// ---- Embedding -------------------------------------------------------------

Result<> ZorvaDb::set_embedder(std::shared_ptr<embedding::EmbeddingProvider> provider) {
  if (provider) ZORVA_TRY(check_embedding_dimension(provider->dimensions()));
  embedding_dim_ = provider ? provider->dimensions() : 0;
  embedding_provider_ = std::move(provider);
  return {};
}

uint64_t ZorvaDb::max_embedding_dimension() {
  MemoryNode node = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, "", {});
  const size_t empty = memory_to_json(node)->size();
  node.embedding.push_back(0.0f);
  const size_t one_value = memory_to_json(node)->size() - empty;
  // n values take n * one_value bytes and n - 1 commas.
  if (empty > storage::kMaxRecordJson) return 0;
  return (storage::kMaxRecordJson - empty + 1) / (one_value + 1);
}

Result<> ZorvaDb::check_embedding_dimension(uint64_t dimensions) {
  const uint64_t most = max_embedding_dimension();
  if (dimensions >= 1 && dimensions <= most) return {};
  return Err(ZorvaError::CapacityExceeded(fmt::format(
      "embedding dimension {} is outside 1..{}: a memory record holds at most {} bytes of "
      "serialized memory (content, tags and vector together), and {} values are the most that "
      "fit beside an empty content and no tags",
      dimensions, most, storage::kMaxRecordJson, most)));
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

}  // namespace zorvadb
