// ZorvaDb's open: the settings check, storage, the index snapshots, the
// graph and the page map, then the reconciliation of graph nodes and indexes
// with storage, the cognitive services and their snapshots.
#include "zorvadb/engine/zorva_db.h"

#include <algorithm>
#include <functional>
#include <thread>

#include "zorvadb/engine/dir_manifest.h"
#include "zorvadb/engine/fields_file.h"
#include "zorvadb/engine/page_map_file.h"
#include "zorvadb/engine/zorva_db_internal.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/log.h"

namespace zorvadb {

using namespace zorva_db_internal;

// ---- Open ------------------------------------------------------------------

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
  const std::string marker = util::join_path(indexes_dir, kCleanMarker);
  db->manifest_ = std::make_unique<DirManifest>(env, dir, graph_dir, marker);
  storage::StorageOptions options;
  options.env = env;
  options.durability = db->manifest_.get();
  // Under the directory lock and before recovery writes anything: a refused
  // open leaves every file as it was.
  options.check_before_open = [&]() -> Result<> {
    ZORVA_TRY(check_page_file_present(env, dir));
    return db->manifest_->check();
  };
  ZORVA_ASSIGN_OR_RETURN(db->storage_, storage::StorageEngine::open(dir, options));

  // The index snapshots, the graph and the page map are independent of one
  // another: they are loaded side by side, and their results looked at in
  // the order they were once taken one after another (index, marker,
  // graph), so an open fails with the same error whatever finished first.
  const bool have_snapshots = env->file_exists(util::join_path(indexes_dir, "hnsw.bin")) ||
                              env->file_exists(util::join_path(indexes_dir, "hnsw.json"));
  // The marker vouches for the index snapshots by being there, and for the
  // derived files only by the token they carry too.
  const bool marked = env->file_exists(marker);
  std::optional<CloseToken> token;
  if (marked) {
    if (auto bytes = env->read_file(marker); bytes.has_value()) token = decode_clean_marker(*bytes);
  }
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
      [&] { graph.emplace(graph::GraphManager::open(env, graph_dir, db->manifest_.get())); },
      [&] { db->rebuild_page_map(token); },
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
  } else {
    db->index_manager_ =
        std::make_unique<index::IndexManager>(index::IndexManager::create_default());
  }
  // The marker goes before anything can change a record; a crash from here
  // on leaves it absent. It vouches for the derived files too, so it goes
  // whether or not there were index snapshots; with it goes their trust.
  if (marked) {
    ZORVA_TRY(db->manifest_->settle_before_marker_goes());
    ZORVA_TRY(env->remove_file(marker));
    ZORVA_TRY(env->sync_dir(indexes_dir));
    snapshots_current = have_snapshots && loaded->has_value();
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
  // The field file of the same close is taken later, by the first scan
  // that needs it, if nothing is forgotten before.
  if (db->page_map_seal_.has_value()) {
    std::lock_guard lock(db->fields_file_mu_);
    db->fields_file_pending_ = true;
    db->records_.await_adoption();
  }
  return db;
}

Result<> ZorvaDb::check_page_file_present(util::Env* env, const std::string& dir) {
  ZORVA_ASSIGN_OR_RETURN(storage::PageFileProbe probe, storage::probe_page_file(env, dir));
  if (!probe.blank) return {};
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
  const std::string state = !probe.exists      ? "missing"
                            : probe.size == 0    ? "empty"
                                                 : "without a page file header";
  return Err(ZorvaError::Storage(fmt::format(
      "{} is {} but the data directory {} holds {}: the stored records are lost. Restore "
      "pages.db from a backup, or move the data directory aside to start an empty database; "
      "nothing was created",
      util::join_path(dir, storage::kPageFileName), state, dir, list)));
}

namespace {

// The map close wrote, when it still describes pages.db (see
// page_map_file.h for what that takes); nullopt sends the open to the scan.
std::optional<PageMapEntries> sealed_page_map(util::Env* env, const std::string& data_dir,
                                              storage::StorageEngine& storage,
                                              const std::optional<CloseToken>& token,
                                              std::optional<DerivedSeal>* matched) {
  const std::string path = util::join_path(data_dir, kPageMapFile);
  if (!env->file_exists(path)) return std::nullopt;
  std::optional<DerivedSeal> seal;
  if (token.has_value() && storage.recovered_pages() == 0) {
    if (auto files = storage.file_seal()) seal = DerivedSeal{*token, *files};
  }
  std::optional<PageMapEntries> entries;
  if (seal.has_value()) {
    auto bytes = env->read_file_contents(path);
    if (bytes.has_value()) entries = decode_page_map(*bytes, *seal);
  }
  if (!entries.has_value()) {
    ZORVA_LOG(INFO, kTarget, "page map file {} does not match pages.db; scanning it", path);
  } else {
    *matched = seal;
  }
  return entries;
}

}  // namespace

void ZorvaDb::rebuild_page_map(const std::optional<CloseToken>& token) {
  // Only the id at the head of each record is read; a record damaged
  // behind it stays mapped, so reading it reports the damage rather than
  // the memory silently vanishing (and forget can still free its page).
  std::optional<PageMapEntries> sealed =
      sealed_page_map(env_, data_dir_, *storage_, token, &page_map_seal_);
  const bool from_file = sealed.has_value();
  const PageMapEntries entries = from_file ? std::move(*sealed) : storage_->scan_memory_ids();
  std::unique_lock lock(page_map_mu_);
  // One at a time in page order, as the scan gives them: the map ends the
  // same whichever way it was learnt.
  for (const auto& [id, page] : entries) page_map_[id] = page;
  if (!page_map_.empty()) {
    ZORVA_LOG(INFO, kTarget, "rebuilt page map from {} memories={}",
              from_file ? "its file" : "storage", page_map_.size());
  }
}

std::string ZorvaDb::page_map_file_bytes(const DerivedSeal& seal) const {
  PageMapEntries entries;
  {
    std::shared_lock lock(page_map_mu_);
    entries.assign(page_map_.begin(), page_map_.end());
  }
  return encode_page_map(seal, std::move(entries));
}

std::string ZorvaDb::fields_file_bytes(const DerivedSeal& seal) const {
  std::vector<FieldEntry> entries;
  {
    std::shared_lock lock(page_map_mu_);
    records_.for_each_field_entry([&](const FieldEntry& e) {
      if (mapped_on_locked(e.slot.id, e.slot.page)) entries.push_back(e);
    });
  }
  // In page order, as the page map's file: the same fields give the same
  // bytes whatever order the cache learnt them in.
  std::sort(entries.begin(), entries.end(),
            [](const FieldEntry& a, const FieldEntry& b) { return a.slot.page < b.slot.page; });
  FieldsFileWriter writer(seal);
  for (const FieldEntry& e : entries) writer.add(e);
  return std::move(writer).finish();
}

CloseToken ZorvaDb::write_derived_files() {
  // What the last open's field file knew and no scan took yet goes into
  // the new one.
  adopt_fields_file();
  CloseToken token = new_close_token();
  const std::optional<storage::FileSeal> files = storage_->file_seal();
  if (!files.has_value()) return token;
  auto holds = [&](const char* name, const std::string& bytes) {
    auto held = env_->read_file_contents(util::join_path(data_dir_, name));
    return held.has_value() && held->data() == bytes;
  };
  // Storage unchanged since the close whose files the open took: they
  // still describe it, old or rewritten, so their token may stay.
  const bool unchanged = page_map_seal_.has_value() && page_map_seal_->files == *files;
  if (unchanged) token = page_map_seal_->token;
  std::string map = page_map_file_bytes(DerivedSeal{token, *files});
  bool keep_map = unchanged && holds(kPageMapFile, map);
  if (unchanged && !keep_map) {
    // A map that moved without storage moving is not vouched for by the
    // old token: both files get a new one.
    token = new_close_token();
    map = page_map_file_bytes(DerivedSeal{token, *files});
  }
  const std::string fields = fields_file_bytes(DerivedSeal{token, *files});
  const bool keep_fields = keep_map && holds(kFieldsFile, fields);
  // Best effort: a map not written costs the next open a scan, fields not
  // written are read from the records by the first scan after it.
  auto write = [&](const char* name, const std::string& bytes, const char* what) {
    util::log_if_error(env_->replace_file(util::join_path(data_dir_, name), bytes, true),
                       kTarget, what);
  };
  const std::function<void()> writes[] = {
      [&] { if (!keep_map) write(kPageMapFile, map, "page map file"); },
      [&] { if (!keep_fields) write(kFieldsFile, fields, "field file"); },
  };
  util::run_concurrently(writes);
  return token;
}

void ZorvaDb::adopt_fields_file() const {
  std::lock_guard lock(fields_file_mu_);
  if (!fields_file_pending_) return;
  fields_file_pending_ = false;
  const std::string path = util::join_path(data_dir_, kFieldsFile);
  std::optional<std::vector<FieldEntry>> entries;
  if (env_->file_exists(path)) {
    auto bytes = env_->read_file_contents(path);
    if (bytes.has_value()) entries = decode_fields_file(*bytes, *page_map_seal_);
  }
  if (!entries.has_value()) {
    records_.end_adoption();
    ZORVA_LOG(INFO, kTarget, "field file {} does not match pages.db; the records give the fields",
              path);
    return;
  }
  size_t filled;
  {
    std::shared_lock map_lock(page_map_mu_);
    filled = records_.adopt(
        *entries, [&](const ScanFields& f) { return mapped_on_locked(f.id, f.page); });
  }
  ZORVA_LOG(DEBUG, kTarget, "field table filled from {} entries={} filled={}", path,
            entries->size(), filled);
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
  for (const MemoryId& id : orphans) {
    util::log_if_error(graph_->remove_memory(id), kTarget, "graph node of a forgotten memory");
  }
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
}  // namespace zorvadb
