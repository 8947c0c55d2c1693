// GraphManager: the relation graph of one data directory as the rest of the
// system sees it: the CsrGraph under a reader-writer lock, its snapshot
// graph.json and its journal edges.jsonl in one directory.
//
// open loads the snapshot and replays the journal over it; every change is
// applied to the graph and then journaled as one synced line; save writes a
// new snapshot and empties the journal.
//
// Durability and ordering invariants:
//   1. A change returns only after its journal line is synced (or the
//      failure to write it was logged); the graph is the last snapshot plus
//      every journaled change. The exceptions are add_memories_unsynced,
//      whose lines are written but made durable only by the next synced
//      line, save or close (its callers can rebuild what a crash loses), and
//      add_relationship with JournalSync::kDeferred, whose caller makes its
//      lines durable with one sync_journal before it reports success.
//   2. Journal lines land in the order the changes were applied: each change
//      takes a ticket under the graph write lock, and lines are appended in
//      ticket order by whichever caller holds the journal mutex (one sync
//      covers every line that is ready).
//   3. No sync runs under the graph lock, and no operation holds the graph
//      lock and the journal mutex at once.
//   4. save takes a truncation ticket under the graph read lock at the
//      moment it snapshots. Lines of earlier tickets are in the snapshot and
//      are dropped; the journal is truncated only after the snapshot is
//      durable (file synced, renamed, directory synced); lines of later
//      tickets go into the emptied journal.
//   5. A failed append is cut back to the last whole line, so a bad line
//      never sits before good ones; if that fails too, journaling stops until
//      the next save reopens the journal.
//   6. A torn last line is cut off at open and a missing final line feed is
//      added, both synced, before anything is appended.
//   7. Replay skips an AddEdge whose target and payload equal an existing
//      outgoing edge of its source: after a crash between the snapshot's
//      rename and the journal's truncation it would otherwise double an edge
//      that has an end of validity.
//   8. The listener hears of every journal sync after it, and of every
//      emptying of the journal before it, so a record of what the journal
//      must hold never asks for lines that a save took into the snapshot.
//
// Lock order: save mutex, then graph lock, then (released) journal mutex.
// A caller holding the guard of read_graph must drop it before calling any
// other method on the same thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/graph/belief.h"
#include "zorvadb/graph/csr.h"
#include "zorvadb/graph/journal.h"
#include "zorvadb/graph/traversal.h"
#include "zorvadb/util/concurrent.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/result.h"

namespace zorvadb::graph {

// Shared access to the graph; the read lock is held until the guard goes.
class GraphReadGuard {
 public:
  const CsrGraph& operator*() const { return *graph_; }
  const CsrGraph* operator->() const { return graph_; }

 private:
  friend class GraphManager;
  GraphReadGuard(const CsrGraph& g, util::WriterFirstSharedMutex& mu) : lock_(mu), graph_(&g) {}

  std::shared_lock<util::WriterFirstSharedMutex> lock_;
  const CsrGraph* graph_;
};

// Told what the graph files durably hold, by the owner of a record that
// says what the directory must hold. Called under the journal mutex, so the
// calls come one at a time and in the order of the changes they describe.
class JournalListener {
 public:
  virtual ~JournalListener() = default;
  // After each sync of edges.jsonl: its first `bytes` bytes are durable.
  virtual void journal_synced(uint64_t bytes) = 0;
  // After a save in the manager's own directory made graph.json durable
  // (`snapshot_bytes` long) and before the journal is emptied. The journal
  // is emptied only when this succeeds; its error fails the save.
  virtual Result<> snapshot_saved(uint64_t snapshot_bytes) = 0;
};

class GraphManager {
 public:
  static constexpr const char* kSnapshotFile = "graph.json";
  static constexpr const char* kJournalFile = "edges.jsonl";

  // Opens (creating it when missing) the graph directory dir: loads
  // graph.json when present, replays edges.jsonl over it and opens the
  // journal for appending. Errors: Io (directory, files), Serialization
  // (snapshot, or a bad journal line before the last). A torn last journal
  // line is dropped with a warning and cut off. `listener` (not owned, may
  // be null) must outlive the manager.
  static Result<std::unique_ptr<GraphManager>> open(util::Env* env, std::string dir,
                                                    JournalListener* listener = nullptr);

  GraphManager(const GraphManager&) = delete;
  GraphManager& operator=(const GraphManager&) = delete;
  ~GraphManager();

  // Writes graph.json in dir (created when missing). When dir is this
  // manager's own directory the journal is emptied afterwards, keeping the
  // lines of changes made after the snapshot; another directory gets a copy
  // and the journal is left alone. In its own directory, a graph unchanged
  // since graph.json was loaded with an empty journal, or last saved there,
  // is not written again. Io or Serialization on failure; when the
  // snapshot failed the journal is untouched.
  Result<> save(const std::string& dir);

  GraphReadGuard read_graph() const { return GraphReadGuard(graph_, graph_mu_); }

  // Ids of the live nodes in index order (removed nodes left out), copied
  // under the read lock so callers can load memories without holding it.
  std::vector<MemoryId> node_ids() const;

  // Adds a node for the memory and journals AddNode when it was new.
  // CapacityExceeded once all node indexes are used up.
  Result<> add_memory(const MemoryId& id);

  // Adds a node for each memory not yet in the graph and journals their
  // AddNode lines with one append that waits for no sync: the lines reach
  // the disk with the next synced journal line or save. For memories whose
  // records storage already holds durably (the engine adds a node for every
  // stored memory at open), so a crash that loses the lines loses nothing.
  // Stops at CapacityExceeded; the nodes added before it stay and are
  // journaled.
  Result<> add_memories_unsynced(std::span<const MemoryId> ids);

  // Removes the node and journals RemoveNode, also for an unknown id.
  void remove_memory(const MemoryId& id);

  // Adds the edge (subject to the duplicate rule of CsrGraph::add_edge) and
  // journals AddEdge, also when the graph kept an equal open-ended edge.
  // Checked before any change, in this order: Serialization "edge weight
  // must be finite: {}"; Serialization for a label that is not UTF-8;
  // NotFound for the source, then the target, when not a live node.
  // kDeferred: the line is written but not synced; the caller must call
  // sync_journal before it reports the change as done (many edges, one
  // sync).
  enum class JournalSync { kNow, kDeferred };
  Result<> add_relationship(const MemoryEdge& edge, JournalSync sync = JournalSync::kNow);
  // Syncs the journal: every line written so far is durable when it
  // returns. Io on failure.
  Result<> sync_journal();

  // Adds the edges under one write lock and journals the ones the graph
  // gained with one append and one sync. Weights and labels are checked as
  // in add_relationship before anything changes (the first bad edge's
  // error); an edge with an end that is not a live node is passed over.
  // Returns the number of edges added (an edge kept out by an equal
  // open-ended one is not counted and not journaled). `gained`, when given,
  // is set to the number of edges the graph gained also when an error is
  // returned: an add that fails part way, or a journal append or sync that
  // fails, leaves the edges added before it in the graph.
  Result<uint64_t> add_relationships(std::span<const MemoryEdge> edges,
                                     uint64_t* gained = nullptr);

  // CsrGraph::strengthen_edge. Not journaled: the new weight reaches disk
  // with the next save.
  void strengthen_edge(const MemoryId& source, const MemoryId& target, float delta);

  // traversal::extract_subgraph under the read lock.
  traversal::Subgraph get_context_subgraph(const MemoryId& id, size_t depth) const;

  // belief::propagate_update_with_config under the read lock with max_depth
  // 5 and factors causal 0.9, support 0.5, contradiction 0.7, supersede 0.1.
  std::vector<std::pair<MemoryId, float>> propagate_belief_change(const MemoryId& id,
                                                                  float new_confidence) const;

  const std::string& dir() const { return dir_; }

 private:
  struct Pending {
    // kUnsyncedLine: appended, but needs no sync of its own.
    enum Kind { kLine, kUnsyncedLine, kSkip, kTruncate } kind;
    std::string line;
    uint64_t snapshot_bytes = 0;  // kTruncate: the length of the saved graph.json
  };

  GraphManager(util::Env* env, std::string dir, CsrGraph graph,
               std::unique_ptr<util::File> journal, uint64_t journal_size,
               JournalListener* listener);

  // Hands the entry of ticket to the journal and returns once every ticket up
  // to it has been written. The result is that of a truncation entry.
  Result<> commit(uint64_t ticket, Pending entry);
  // Writes the consecutive run of ready entries. Needs journal_mu_.
  void write_ready_locked();
  void append_locked(const std::string& batch, bool sync);
  Result<> truncate_locked(uint64_t snapshot_bytes);

  util::Env* const env_;
  JournalListener* const listener_;
  const std::string dir_;
  const std::string journal_path_;

  // Writer first: an edge write waits only for the readers already in,
  // not for a stream of recalls behind them.
  mutable util::WriterFirstSharedMutex graph_mu_;
  CsrGraph graph_;
  // The next ticket. Taken by changes under the exclusive graph lock and by
  // save under the shared lock and save_mu_, so these never race.
  uint64_t next_ticket_ = 0;
  // Changes applied to the graph, journaled or not. Under the exclusive
  // graph lock.
  uint64_t changes_ = 0;

  std::mutex save_mu_;  // one save at a time: they share graph.json.tmp
  // The change count graph.json in this manager's directory holds with an
  // emptied journal; a save passes over an unchanged graph. Under save_mu_.
  static constexpr uint64_t kUnsaved = UINT64_MAX;
  uint64_t snapshot_at_ = kUnsaved;

  std::mutex journal_mu_;
  std::condition_variable journal_cv_;
  std::unique_ptr<util::File> journal_;  // null once journaling stopped
  uint64_t journal_size_ = 0;            // bytes of whole lines
  uint64_t next_to_write_ = 0;           // first ticket not yet written
  std::map<uint64_t, Pending> pending_;
  std::map<uint64_t, ZorvaError> truncate_errors_;
};

}  // namespace zorvadb::graph
