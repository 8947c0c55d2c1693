#include "zorvadb/graph/manager.h"

#include <fmt/format.h>

#include "zorvadb/util/log.h"

namespace zorvadb::graph {

namespace {

constexpr const char* kLogTarget = "zorvadb_graph::manager";

// Path components as a path comparison sees them: repeated and trailing
// separators and "." after the first component do not count.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool same_dir(std::string_view a, std::string_view b) { return components(a) == components(b); }

// Replays one record; AddEdge follows the replay-only rules of invariant 7.
Result<> replay(CsrGraph& g, const LogRecord& record) {
  if (const auto* r = std::get_if<AddNode>(&record)) {
    ZORVA_TRY(g.add_node(r->id));
    return {};
  }
  if (const auto* r = std::get_if<RemoveNode>(&record)) {
    g.remove_node(r->id);
    return {};
  }
  const MemoryEdge& e = std::get<AddEdge>(record).edge;
  // Only a number beyond the f32 range reads as infinite; such an edge could
  // never be saved again.
  if (!check_edge_weight(e.weight).has_value()) return {};
  if (g.has_edge(e.source, e.target, StoredEdge::from_edge(e))) return {};
  return g.add_edge(e);
}

}  // namespace

GraphManager::GraphManager(util::Env* env, std::string dir, CsrGraph graph,
                           std::unique_ptr<util::File> journal, uint64_t journal_size,
                           JournalListener* listener)
    : env_(env),
      listener_(listener),
      dir_(std::move(dir)),
      journal_path_(util::join_path(dir_, kJournalFile)),
      graph_(std::move(graph)),
      journal_(std::move(journal)),
      journal_size_(journal_size),
      synced_size_(journal_size) {}

GraphManager::~GraphManager() = default;

Result<std::unique_ptr<GraphManager>> GraphManager::open(util::Env* env, std::string dir,
                                                         JournalListener* listener) {
  ZORVA_TRY(env->create_dirs(dir));
  const std::string snapshot_path = util::join_path(dir, kSnapshotFile);
  const std::string journal_path = util::join_path(dir, kJournalFile);

  // Both files hold edges found nowhere else: damage fails the open, naming
  // the file and the place, and leaves the file for repair.
  auto damaged = [](const std::string& what, const std::string& path, const ZorvaError& e) {
    if (e.kind() != ZorvaError::Kind::Serialization) return e;
    return ZorvaError::Serialization(fmt::format(
        "{} {} is damaged: {}; it holds edges kept nowhere else, so it was left as it is for "
        "repair or a restore from a backup",
        what, path, e.message()));
  };
  CsrGraph graph;
  const bool snapshot_existed = env->file_exists(snapshot_path);
  if (snapshot_existed) {
    auto loaded = CsrGraph::load(env, snapshot_path);
    if (!loaded.has_value()) return Err(damaged("graph snapshot", snapshot_path, loaded.error()));
    graph = std::move(loaded).value();
  }

  const bool journal_existed = env->file_exists(journal_path);
  JournalScan scan;
  uint64_t journal_len = 0, lines_end = 0;
  if (journal_existed) {
    ZORVA_ASSIGN_OR_RETURN(std::string text, env->read_file(journal_path));
    // The room after the lines is no line.
    journal_len = text.size();
    const size_t last = text.find_last_not_of('\0');
    text.resize(last == std::string::npos ? 0 : last + 1);
    lines_end = text.size();
    auto scanned = scan_journal(text);
    if (!scanned.has_value()) return Err(damaged("edge journal", journal_path, scanned.error()));
    scan = std::move(scanned).value();
    for (const LogRecord& r : scan.records) ZORVA_TRY(replay(graph, r));
  }

  ZORVA_ASSIGN_OR_RETURN(auto journal, env->open(journal_path, util::OpenMode::kReadWrite));
  if (scan.torn_tail) {
    ZORVA_LOG(WARN, kLogTarget, "dropping torn final edge log line: {}", scan.torn_error);
    ZORVA_TRY(journal->truncate(scan.keep_bytes));
    ZORVA_TRY(journal->sync());
    lines_end = journal_len = scan.keep_bytes;
  } else if (scan.needs_line_feed) {
    // The next record must start a line of its own.
    ZORVA_TRY(journal->write_at(lines_end, "\n"));
    ZORVA_TRY(journal->sync());
    lines_end += 1;
    journal_len = std::max(journal_len, lines_end);
  }
  // A new file is durable only once its directory entry is.
  if (!journal_existed) ZORVA_TRY(env->sync_dir(dir));
  const uint64_t size = lines_end;

  std::unique_ptr<GraphManager> manager(new GraphManager(
      env, std::move(dir), std::move(graph), std::move(journal), size, listener));
  manager->journal_len_ = journal_len;
  // An empty journal replayed nothing: the graph is the snapshot's.
  if (snapshot_existed && size == 0) manager->snapshot_at_ = 0;
  return manager;
}

Result<> GraphManager::save(const std::string& dir) {
  ZORVA_TRY(env_->create_dirs(dir));
  std::lock_guard save_lock(save_mu_);
  if (!same_dir(dir, dir_)) {
    std::shared_lock lock(graph_mu_);
    ZORVA_TRY(graph_.save(env_, util::join_path(dir, kSnapshotFile)));
    return {};
  }
  uint64_t ticket = 0;
  uint64_t changes = 0;
  {
    std::shared_lock lock(graph_mu_);
    // The snapshot already holds the graph and the journal holds no line.
    if (snapshot_at_ == changes_) return {};
    changes = changes_;
    ZORVA_ASSIGN_OR_RETURN(std::string text, graph_.to_json());
    std::lock_guard queue(queue_mu_);
    ticket = enqueue_locked(Pending{Pending::kSnapshot, std::move(text)});
  }
  ZORVA_TRY(wait_for(ticket));
  snapshot_at_ = changes;
  return {};
}

Result<> GraphManager::check_writable() const {
  std::lock_guard queue(queue_mu_);
  if (failed_) return Err(failed_state_error());
  return {};
}

ZorvaError GraphManager::failed_state_error() const {
  return ZorvaError::Storage(
      fmt::format("edge journal {} is in a failed state; reopen the database", journal_path_));
}

Result<> GraphManager::add_memory(const MemoryId& id) {
  ZORVA_ASSIGN_OR_RETURN(std::string line, encode_log_record(AddNode{id}));
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
    if (graph_.contains_node(id)) return {};
    std::lock_guard queue(queue_mu_);
    if (failed_) return Err(failed_state_error());
    ZORVA_ASSIGN_OR_RETURN(uint32_t idx, graph_.add_node(id));
    Pending entry{Pending::kLine, std::move(line)};
    entry.nodes.push_back(AddedNode{id, idx});
    ++changes_;
    ticket = enqueue_locked(std::move(entry));
  }
  return wait_for(ticket);
}

Result<> GraphManager::add_memories_unsynced(std::span<const MemoryId> ids) {
  std::string lines;
  Result<> added;
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
    std::lock_guard queue(queue_mu_);
    if (failed_) return Err(failed_state_error());
    for (const MemoryId& id : ids) {
      if (graph_.contains_node(id)) continue;
      auto line = encode_log_record(AddNode{id});
      if (!line.has_value()) {
        added = Err(std::move(line).error());
        break;
      }
      auto node = graph_.add_node(id);
      if (!node.has_value()) {
        added = Err(std::move(node).error());
        break;
      }
      lines += *line;
    }
    if (lines.empty()) return added;
    ++changes_;
    // No undo: storage carries these nodes (invariant 2).
    ticket = enqueue_locked(Pending{Pending::kUnsyncedLine, std::move(lines)});
  }
  ZORVA_TRY(wait_for(ticket));
  return added;
}

Result<> GraphManager::remove_memory(const MemoryId& id) {
  ZORVA_ASSIGN_OR_RETURN(std::string line, encode_log_record(RemoveNode{id}));
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
    graph_.remove_node(id);
    ++changes_;
    std::lock_guard queue(queue_mu_);
    if (failed_) return Err(failed_state_error());
    Pending entry{Pending::kLine, std::move(line)};
    entry.removal = true;
    ticket = enqueue_locked(std::move(entry));
  }
  return wait_for(ticket);
}

Result<> GraphManager::add_relationship(const MemoryEdge& edge, JournalSync sync) {
  ZORVA_TRY(check_edge_weight(edge.weight));
  // Encoding first refuses what could never be journaled or saved.
  ZORVA_ASSIGN_OR_RETURN(std::string line, encode_log_record(AddEdge{edge}));
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
    std::lock_guard queue(queue_mu_);
    if (failed_) return Err(failed_state_error());
    if (!graph_.contains_node(edge.source)) return Err(ZorvaError::NotFound(edge.source));
    if (!graph_.contains_node(edge.target)) return Err(ZorvaError::NotFound(edge.target));
    // The delta list grows exactly when the graph keeps the edge.
    const size_t before = graph_.delta_edges().size();
    ZORVA_TRY(graph_.add_edge(edge));
    Pending entry{sync == JournalSync::kNow ? Pending::kLine : Pending::kUnsyncedLine,
                  std::move(line)};
    if (graph_.delta_edges().size() != before) {
      const DeltaEdge& d = graph_.delta_edges().back();
      entry.edges.push_back(AddedEdge{d.source_idx, d.target_idx, d.data});
    }
    ++changes_;
    ticket = enqueue_locked(std::move(entry));
  }
  return wait_for(ticket);
}

Result<> GraphManager::sync_journal() {
  uint64_t ticket;
  {
    std::lock_guard queue(queue_mu_);
    if (failed_) return Err(failed_state_error());
    ticket = enqueue_locked(Pending{Pending::kSync, {}});
  }
  return wait_for(ticket);
}

Result<uint64_t> GraphManager::add_relationships(std::span<const MemoryEdge> edges,
                                                 uint64_t* gained, JournalSync sync,
                                                 std::vector<size_t>* passed_over) {
  if (gained != nullptr) *gained = 0;
  std::vector<std::string> lines;
  lines.reserve(edges.size());
  for (const MemoryEdge& edge : edges) {
    ZORVA_TRY(check_edge_weight(edge.weight));
    ZORVA_ASSIGN_OR_RETURN(std::string line, encode_log_record(AddEdge{edge}));
    lines.push_back(std::move(line));
  }
  // Reserved here: nothing may throw between the first change and its queueing.
  if (passed_over != nullptr) passed_over->reserve(passed_over->size() + edges.size());
  Pending entry{sync == JournalSync::kNow ? Pending::kLine : Pending::kUnsyncedLine, {}};
  uint64_t added = 0;
  uint64_t ticket;
  Result<> failed;
  {
    std::unique_lock lock(graph_mu_);
    std::lock_guard queue(queue_mu_);
    if (failed_) return Err(failed_state_error());
    for (size_t i = 0; i < edges.size(); ++i) {
      const MemoryEdge& edge = edges[i];
      if (!graph_.contains_node(edge.source) || !graph_.contains_node(edge.target)) {
        if (passed_over != nullptr) passed_over->push_back(i);
        continue;
      }
      const size_t before = graph_.delta_edges().size();
      failed = graph_.add_edge(edge);
      // Edges added before a failure must still reach the journal.
      if (!failed.has_value()) break;
      if (graph_.delta_edges().size() == before) continue;
      const DeltaEdge& d = graph_.delta_edges().back();
      entry.edges.push_back(AddedEdge{d.source_idx, d.target_idx, d.data});
      entry.text += lines[i];
      ++added;
    }
    if (added == 0) return failed.has_value() ? Result<uint64_t>(uint64_t{0}) : Err(failed.error());
    ++changes_;
    ticket = enqueue_locked(std::move(entry));
  }
  ZORVA_TRY(wait_for(ticket));
  if (gained != nullptr) *gained = added;
  ZORVA_TRY(failed);
  return added;
}

void GraphManager::strengthen_edge(const MemoryId& source, const MemoryId& target, float delta) {
  std::unique_lock lock(graph_mu_);
  graph_.strengthen_edge(source, target, delta);
  ++changes_;
}

std::vector<MemoryId> GraphManager::node_ids() const {
  std::shared_lock lock(graph_mu_);
  std::vector<MemoryId> ids;
  ids.reserve(graph_.idx_to_id().size());
  const auto& all = graph_.idx_to_id();
  // An id removed and added again appears twice; only its current index counts.
  for (uint32_t i = 0; i < all.size(); ++i)
    if (graph_.get_idx(all[i]) == i) ids.push_back(all[i]);
  return ids;
}

traversal::Subgraph GraphManager::get_context_subgraph(const MemoryId& id, size_t depth) const {
  std::shared_lock lock(graph_mu_);
  return traversal::extract_subgraph(graph_, id, depth);
}

std::vector<std::pair<MemoryId, float>> GraphManager::propagate_belief_change(
    const MemoryId& id, float new_confidence) const {
  const belief::PropagationConfig config{.max_depth = 5,
                                         .causal_factor = 0.9f,
                                         .support_factor = 0.5f,
                                         .contradiction_factor = 0.7f,
                                         .supersede_factor = 0.1f};
  std::shared_lock lock(graph_mu_);
  return belief::propagate_update_with_config(graph_, id, config, new_confidence);
}

// ---- The journal's queue and writer -----------------------------------------

uint64_t GraphManager::enqueue_locked(Pending entry) {
  const uint64_t ticket = next_ticket_++;
  pending_.emplace(ticket, std::move(entry));
  return ticket;
}

Result<> GraphManager::wait_for(uint64_t ticket) {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    if (ticket < next_to_write_) {
      auto it = errors_.find(ticket);
      if (it == errors_.end()) return {};
      ZorvaError e = std::move(it->second);
      errors_.erase(it);
      return Err(std::move(e));
    }
    if (!writing_ && !pending_.empty() && pending_.begin()->first == next_to_write_) {
      write_batch(lock);
      continue;
    }
    queue_cv_.wait(lock);
  }
}

void GraphManager::write_batch(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  // A snapshot goes alone; lines go as the run of ready tickets before the
  // next snapshot or gap.
  Batch batch;
  if (pending_.begin()->second.kind == Pending::kSnapshot) {
    batch.push_back(std::move(*pending_.begin()));
    pending_.erase(pending_.begin());
  } else {
    while (!pending_.empty() && pending_.begin()->first == next_to_write_ + batch.size() &&
           pending_.begin()->second.kind != Pending::kSnapshot) {
      batch.push_back(std::move(*pending_.begin()));
      pending_.erase(pending_.begin());
    }
  }
  lock.unlock();
  const Outcome out = batch.front().second.kind == Pending::kSnapshot
                          ? write_snapshot(batch.front().second)
                          : write_lines(batch);
  // Taking changes back needs the graph, and the graph lock comes first.
  std::unique_lock<util::WriterFirstSharedMutex> graph_lock(graph_mu_, std::defer_lock);
  if (out.roll_back) graph_lock.lock();
  lock.lock();
  if (out.synced) unsynced_.clear();
  if (out.roll_back) {
    roll_back_locked(batch, out);
  } else {
    for (auto& [ticket, entry] : batch) {
      if (out.error.has_value()) {
        errors_.emplace(ticket, *out.error);
      } else if (!out.synced && (!entry.edges.empty() || !entry.nodes.empty())) {
        unsynced_.emplace_back(ticket, std::move(entry));
      }
    }
    next_to_write_ = batch.back().first + 1;
  }
  writing_ = false;
  queue_cv_.notify_all();
}

GraphManager::Outcome GraphManager::write_lines(const Batch& batch) {
  std::string text;
  bool sync = false;
  for (const auto& [ticket, entry] : batch) {
    text += entry.text;
    // A sync makes every earlier line durable too, unsynced ones included.
    sync = sync || entry.kind == Pending::kLine || entry.kind == Pending::kSync;
  }
  Outcome out;
  if (!text.empty()) {
    auto written = journal_->write_at(journal_size_, text);
    journal_len_ = std::max(journal_len_, journal_size_ + text.size());
    if (!written.has_value()) {
      out.error = ZorvaError(std::move(written).error().at("cannot append to", journal_path_));
      out.roll_back = true;
      ZORVA_LOG(WARN, kLogTarget, "failed to append to graph edge log: {}",
                out.error->to_string());
      // Cut a partial line back off: later lines must not follow a bad one.
      auto cut = journal_->truncate(journal_size_);
      if (cut.has_value()) journal_len_ = journal_size_;
      if (!cut.has_value()) {
        ZORVA_LOG(WARN, kLogTarget, "failed to cut back graph edge log {}: {}", journal_path_,
                  cut.error().to_string());
        out.tail_unknown = true;
        out.fail_journal = true;
      }
      return out;
    }
    journal_size_ += text.size();
  }
  if (sync && journal_size_ > synced_size_) {
    auto synced = journal_->sync();
    if (!synced.has_value()) {
      // Whether the unsynced lines reached the disk is unknown from here on.
      out.error = ZorvaError(std::move(synced).error().at("cannot sync", journal_path_));
      out.roll_back = true;
      out.tail_unknown = true;
      out.fail_journal = true;
      ZORVA_LOG(WARN, kLogTarget, "failed to append to graph edge log: {}",
                out.error->to_string());
      // Best effort: a line whose change failed should not come back.
      if (journal_->truncate(synced_size_).has_value()) journal_len_ = journal_size_ = synced_size_;
      return out;
    }
    synced_size_ = journal_size_;
    if (listener_ != nullptr) listener_->journal_synced(synced_size_);
  }
  out.synced = synced_size_ == journal_size_;
  return out;
}

Result<> GraphManager::as_writer(const std::function<Result<>()>& fn) {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [&] { return !writing_; });
  // A failed journal takes nothing, room included; its changes tell why.
  if (failed_) return {};
  writing_ = true;
  lock.unlock();
  Result<> r = Err(ZorvaError::ResourceExhausted("out of memory"));
  try {
    r = fn();
  } catch (const std::bad_alloc&) {
  }
  lock.lock();
  writing_ = false;
  // Tickets queued meanwhile wait for a writer.
  queue_cv_.notify_all();
  return r;
}

Result<> GraphManager::make_journal_room(uint64_t step) {
  return as_writer([&]() -> Result<> {
    if (synced_size_ != journal_size_) return {};
    auto w = util::grow_room(env_, dir_, *journal_, journal_size_, &journal_len_, step / 4, step);
    if (!w.has_value()) return Err(ZorvaError(std::move(w).error()));
    return {};
  });
}

Result<> GraphManager::drop_journal_room() {
  return as_writer([&]() -> Result<> {
    auto cut = util::cut_room(*journal_, journal_size_, &journal_len_);
    if (!cut.has_value()) return Err(ZorvaError(std::move(cut).error()));
    return {};
  });
}

GraphManager::Outcome GraphManager::write_snapshot(const Pending& entry) {
  Outcome out;
  const std::string path = util::join_path(dir_, kSnapshotFile);
  const std::string tmp = path + ".tmp";
  // Until the directory is synced the journal keeps every line: replayed
  // over the old snapshot or the new one, it gives the same graph.
  if (auto r = env_->write_file(tmp, entry.text, /*sync=*/true); !r.has_value()) {
    out.error = ZorvaError(std::move(r).error());
    return out;
  }
  if (auto r = env_->rename(tmp, path); !r.has_value()) {
    out.error = ZorvaError(std::move(r).error().at("cannot rename", tmp + " to " + path));
    return out;
  }
  if (auto r = env_->sync_dir(dir_); !r.has_value()) {
    out.error = ZorvaError(std::move(r).error().at("cannot sync directory", dir_));
    return out;
  }
  // Every change before the snapshot is durable in it now.
  out.synced = true;
  // Told first: nothing may still require the lines about to go.
  if (listener_ != nullptr) {
    if (auto r = listener_->snapshot_saved(entry.text.size()); !r.has_value()) {
      out.error = std::move(r).error();
      return out;
    }
  }
  auto fresh = env_->open(journal_path_, util::OpenMode::kReadWriteTrunc);
  if (!fresh.has_value()) {
    out.error = ZorvaError(std::move(fresh).error());
    return out;
  }
  // The file is empty now, whichever handle appends to it next.
  journal_ = std::move(fresh).value();
  journal_size_ = 0;
  synced_size_ = 0;
  journal_len_ = 0;
  if (auto r = journal_->sync(); !r.has_value()) {
    // The old lines may still be on the disk, and a new line written over
    // their start would leave a journal that cannot be read.
    out.error = ZorvaError(std::move(r).error().at("cannot sync", journal_path_));
    out.roll_back = true;
    out.fail_journal = true;
  }
  return out;
}

void GraphManager::roll_back_locked(Batch& batch, const Outcome& out) {
  bool undone = false;
  bool removal_lost = false;
  auto undo = [&](const Pending& entry) {
    // Newest first, so each change finds the graph as it left it.
    for (auto it = entry.edges.rbegin(); it != entry.edges.rend(); ++it) {
      undone = graph_.take_back_edge(it->source, it->target, it->data) || undone;
    }
    for (auto it = entry.nodes.rbegin(); it != entry.nodes.rend(); ++it) {
      graph_.take_back_node(it->id, it->idx);
      undone = true;
    }
    removal_lost = removal_lost || entry.removal;
  };
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) undo(it->second);
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) undo(it->second);
  if (out.tail_unknown) {
    for (auto it = unsynced_.rbegin(); it != unsynced_.rend(); ++it) undo(it->second);
    unsynced_.clear();
  }
  for (const auto& [ticket, entry] : batch) errors_.emplace(ticket, *out.error);
  for (const auto& [ticket, entry] : pending_) errors_.emplace(ticket, *out.error);
  pending_.clear();
  // Every ticket handed out is in the batch, was queued, or is resolved.
  next_to_write_ = next_ticket_;
  if (undone) ++changes_;
  if ((out.fail_journal || removal_lost) && !failed_) {
    failed_ = true;
    ZORVA_LOG(WARN, kLogTarget, "edge journal {} is now failed: {}", journal_path_,
              out.error->to_string());
  }
}

}  // namespace zorvadb::graph
