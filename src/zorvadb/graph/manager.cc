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
      journal_size_(journal_size) {}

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
  if (journal_existed) {
    ZORVA_ASSIGN_OR_RETURN(std::string text, env->read_file(journal_path));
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
  } else if (scan.needs_line_feed) {
    // The next record must start a line of its own.
    ZORVA_TRY(journal->append("\n"));
    ZORVA_TRY(journal->sync());
  }
  // A new file is durable only once its directory entry is.
  if (!journal_existed) ZORVA_TRY(env->sync_dir(dir));
  ZORVA_ASSIGN_OR_RETURN(uint64_t size, journal->size());

  std::unique_ptr<GraphManager> manager(new GraphManager(
      env, std::move(dir), std::move(graph), std::move(journal), size, listener));
  // An empty journal replayed nothing: the graph is the snapshot's.
  if (snapshot_existed && size == 0) manager->snapshot_at_ = 0;
  return manager;
}

Result<> GraphManager::save(const std::string& dir) {
  ZORVA_TRY(env_->create_dirs(dir));
  std::lock_guard save_lock(save_mu_);
  const bool own = same_dir(dir, dir_);
  uint64_t ticket = 0;
  uint64_t changes = 0;
  Result<uint64_t> saved = uint64_t{0};
  {
    std::shared_lock lock(graph_mu_);
    // The snapshot already holds the graph and the journal holds no line.
    if (own && snapshot_at_ == changes_) return {};
    if (own) ticket = next_ticket_++;
    changes = changes_;
    saved = graph_.save(env_, util::join_path(dir, kSnapshotFile));
  }
  if (!saved.has_value()) {
    if (own) ZORVA_TRY(commit(ticket, Pending{Pending::kSkip, {}}));
    return Err(std::move(saved).error());
  }
  if (!own) return {};
  ZORVA_TRY(commit(ticket, Pending{Pending::kTruncate, {}, *saved}));
  snapshot_at_ = changes;
  return {};
}

Result<> GraphManager::add_memory(const MemoryId& id) {
  ZORVA_ASSIGN_OR_RETURN(std::string line, encode_log_record(AddNode{id}));
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
    if (graph_.contains_node(id)) return {};
    ZORVA_TRY(graph_.add_node(id));
    ticket = next_ticket_++;
    ++changes_;
  }
  return commit(ticket, Pending{Pending::kLine, std::move(line)});
}

Result<> GraphManager::add_memories_unsynced(std::span<const MemoryId> ids) {
  std::string lines;
  Result<> added;
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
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
    ticket = next_ticket_++;
    ++changes_;
  }
  ZORVA_TRY(commit(ticket, Pending{Pending::kUnsyncedLine, std::move(lines)}));
  return added;
}

void GraphManager::remove_memory(const MemoryId& id) {
  auto line = encode_log_record(RemoveNode{id});
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
    graph_.remove_node(id);
    ticket = next_ticket_++;
    ++changes_;
  }
  // An id always encodes; the skip only keeps the ticket sequence whole.
  Pending entry = line.has_value() ? Pending{Pending::kLine, std::move(line).value()}
                                   : Pending{Pending::kSkip, {}};
  util::log_if_error(commit(ticket, std::move(entry)), kLogTarget, "graph edge log write");
}

Result<> GraphManager::add_relationship(const MemoryEdge& edge, JournalSync sync) {
  ZORVA_TRY(check_edge_weight(edge.weight));
  // Encoding first refuses what could never be journaled or saved.
  ZORVA_ASSIGN_OR_RETURN(std::string line, encode_log_record(AddEdge{edge}));
  uint64_t ticket;
  {
    std::unique_lock lock(graph_mu_);
    if (!graph_.contains_node(edge.source)) return Err(ZorvaError::NotFound(edge.source));
    if (!graph_.contains_node(edge.target)) return Err(ZorvaError::NotFound(edge.target));
    ZORVA_TRY(graph_.add_edge(edge));
    ticket = next_ticket_++;
    ++changes_;
  }
  const auto kind = sync == JournalSync::kNow ? Pending::kLine : Pending::kUnsyncedLine;
  return commit(ticket, Pending{kind, std::move(line)});
}

Result<> GraphManager::sync_journal() {
  std::unique_lock lock(journal_mu_);
  if (journal_ == nullptr) return {};
  auto synced = journal_->sync();
  if (!synced.has_value()) return Err(ZorvaError(std::move(synced).error()));
  if (listener_ != nullptr) listener_->journal_synced(journal_size_);
  return {};
}

Result<uint64_t> GraphManager::add_relationships(std::span<const MemoryEdge> edges,
                                                 uint64_t* gained) {
  if (gained != nullptr) *gained = 0;
  std::vector<std::string> lines;
  lines.reserve(edges.size());
  for (const MemoryEdge& edge : edges) {
    ZORVA_TRY(check_edge_weight(edge.weight));
    ZORVA_ASSIGN_OR_RETURN(std::string line, encode_log_record(AddEdge{edge}));
    lines.push_back(std::move(line));
  }
  std::string batch;
  uint64_t added = 0;
  uint64_t ticket;
  Result<> failed;
  {
    std::unique_lock lock(graph_mu_);
    for (size_t i = 0; i < edges.size(); ++i) {
      const MemoryEdge& edge = edges[i];
      if (!graph_.contains_node(edge.source) || !graph_.contains_node(edge.target)) continue;
      // The delta list grows exactly when the graph keeps the edge.
      const size_t before = graph_.delta_edges().size();
      failed = graph_.add_edge(edge);
      // Edges added before a failure must still reach the journal.
      if (!failed.has_value()) break;
      if (graph_.delta_edges().size() == before) continue;
      batch += lines[i];
      ++added;
    }
    if (added == 0) return failed.has_value() ? Result<uint64_t>(uint64_t{0}) : Err(failed.error());
    ticket = next_ticket_++;
    ++changes_;
  }
  if (gained != nullptr) *gained = added;
  ZORVA_TRY(commit(ticket, Pending{Pending::kLine, std::move(batch)}));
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

Result<> GraphManager::commit(uint64_t ticket, Pending entry) {
  std::unique_lock lock(journal_mu_);
  const bool is_truncate = entry.kind == Pending::kTruncate;
  pending_.emplace(ticket, std::move(entry));
  while (next_to_write_ <= ticket) {
    if (pending_.empty() || pending_.begin()->first != next_to_write_) {
      // An earlier ticket's owner has not handed its line over yet.
      journal_cv_.wait(lock);
      continue;
    }
    write_ready_locked();
  }
  if (is_truncate) {
    auto it = truncate_errors_.find(ticket);
    if (it != truncate_errors_.end()) {
      ZorvaError e = std::move(it->second);
      truncate_errors_.erase(it);
      return Err(std::move(e));
    }
  }
  return {};
}

void GraphManager::write_ready_locked() {
  std::string batch;
  bool sync = false;
  while (!pending_.empty() && pending_.begin()->first == next_to_write_) {
    auto node = pending_.extract(pending_.begin());
    Pending& p = node.mapped();
    if (p.kind == Pending::kLine || p.kind == Pending::kUnsyncedLine) {
      batch += p.line;
      sync = sync || p.kind == Pending::kLine;
    } else if (p.kind == Pending::kTruncate) {
      // Lines before the snapshot point are in the durable snapshot.
      batch.clear();
      sync = false;
      auto r = truncate_locked(p.snapshot_bytes);
      if (!r.has_value()) truncate_errors_.emplace(node.key(), std::move(r).error());
    }
    ++next_to_write_;
  }
  if (!batch.empty()) append_locked(batch, sync);
  journal_cv_.notify_all();
}

void GraphManager::append_locked(const std::string& batch, bool sync) {
  if (journal_ == nullptr) return;
  auto written = journal_->append(batch);
  if (!written.has_value()) {
    ZORVA_LOG(WARN, kLogTarget, "failed to append to graph edge log: {}",
              written.error().to_string());
    // Cut a partial line back off: later lines must not follow a bad one.
    auto cut = journal_->truncate(journal_size_);
    if (!cut.has_value()) {
      ZORVA_LOG(WARN, kLogTarget, "failed to append to graph edge log: {}",
                cut.error().to_string());
      journal_.reset();
    }
    return;
  }
  journal_size_ += batch.size();
  // A sync makes every earlier line durable too, unsynced ones included.
  if (!sync) return;
  auto synced = journal_->sync();
  if (!synced.has_value()) {
    ZORVA_LOG(WARN, kLogTarget, "failed to append to graph edge log: {}",
              synced.error().to_string());
    return;
  }
  if (listener_ != nullptr) listener_->journal_synced(journal_size_);
}

Result<> GraphManager::truncate_locked(uint64_t snapshot_bytes) {
  // Told first: nothing may still require the lines about to go.
  if (listener_ != nullptr) ZORVA_TRY(listener_->snapshot_saved(snapshot_bytes));
  ZORVA_ASSIGN_OR_RETURN(auto fresh, env_->open(journal_path_, util::OpenMode::kReadWriteTrunc));
  // The file is empty now, whichever handle appends to it next.
  journal_size_ = 0;
  auto synced = fresh->sync();
  if (!synced.has_value()) {
    if (journal_ == nullptr) journal_ = std::move(fresh);
    return Err(ZorvaError(std::move(synced).error()));
  }
  journal_ = std::move(fresh);
  return {};
}

}  // namespace zorvadb::graph
