// GraphManager: the relation graph of one data directory as the rest of the
// system sees it: the CsrGraph under a reader-writer lock, its snapshot
// graph.json and its journal edges.jsonl in one directory.
//
// open loads the snapshot and replays the journal over it; every change is
// applied to the graph and journaled as one synced line; save writes a new
// snapshot and empties the journal. The journal follows the write-ahead
// log's rule: a change the journal did not take fails, and does not stay in
// the graph.
//
// Durability and ordering invariants:
//   1. A change returns success only once its journal line is synced; the
//      graph is the last snapshot plus every journaled change. The
//      exceptions are add_memories_unsynced, whose lines are written but
//      made durable only by the next sync or save (its callers' storage
//      holds those memories, and the engine adds a node for every stored
//      memory at open), and add_relationship with JournalSync::kDeferred,
//      whose caller makes its lines durable with one sync_journal before it
//      reports success.
//   2. A change whose line did not become durable fails, and is taken back
//      out of the graph with every change applied after it that is not yet
//      written (it may rest on the failed one): a failed append takes back
//      its batch and all behind it; a failed sync takes back, besides,
//      every change whose line was written since the last sync (a later
//      sync_journal reports that). Not taken back, as their callers'
//      storage carries them: node removals and the nodes of
//      add_memories_unsynced (open drops a node whose memory is gone and
//      adds one that is missing).
//   3. After a failed sync, a failed cut-back of a failed append, a node
//      removal whose line was lost, or an emptied journal whose emptying
//      could not be synced, the journal is failed: what the file holds past
//      its last sync (or whether the graph can be replayed from it) is
//      unknown, so every later change fails with Storage "edge journal
//      {path} is in a failed state; reopen the database" until the manager
//      is opened again. Reads go on, and so does save: the graph in memory
//      holds exactly what callers were told, and a save writes it and
//      empties the journal. A failed append whose cut-back worked leaves
//      the journal usable.
//   4. Journal lines land in the order the changes were applied: each
//      change takes a ticket and hands its entry over under the graph write
//      lock; a waiting caller that finds the next ticket's entry ready
//      becomes the writer and writes every ready entry with one append and
//      at most one sync (group commit). A failure fails every caller of the
//      batch.
//   5. No file I/O runs under the graph lock or the queue mutex.
//   6. save takes its ticket under the graph read lock at the moment it
//      snapshots. At its turn every earlier line has been written; the
//      writer writes graph.json.tmp, syncs it, renames it over graph.json
//      and syncs the directory, and only then empties the journal (synced),
//      so the snapshot holds every change whose line is dropped. Lines of
//      later tickets go into the emptied journal.
//   7. A failed append is cut back to the last whole line, so a bad line
//      never sits before good ones; a failed sync is cut back to the last
//      synced length, so a line whose change failed is not replayed.
//   8. A torn last line is cut off at open and a missing final line feed is
//      added, both synced, before anything is appended.
//   9. Replay skips an AddEdge whose target and payload equal an existing
//      outgoing edge of its source: after a crash between the snapshot's
//      rename and the journal's truncation it would otherwise double an edge
//      that has an end of validity.
//  10. The listener hears of every journal sync after it, and of every
//      emptying of the journal before it, so a record of what the journal
//      must hold never asks for lines that a save took into the snapshot.
//
// Lock order: save mutex, then graph lock, then queue mutex (held only to
// hand entries over and take results). A caller holding the guard of
// read_graph must drop it before calling any other method on the same
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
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
// says what the directory must hold. Called by the journal's writer, so the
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
  // snapshot failed the journal is untouched. Runs also when the journal is
  // failed (invariant 3).
  Result<> save(const std::string& dir);

  GraphReadGuard read_graph() const { return GraphReadGuard(graph_, graph_mu_); }

  // Ids of the live nodes in index order (removed nodes left out), copied
  // under the read lock so callers can load memories without holding it.
  std::vector<MemoryId> node_ids() const;

  // The failed state's error (invariant 3), or success while the journal
  // takes changes.
  Result<> check_writable() const;

  // Adds a node for the memory and journals AddNode when it was new.
  // CapacityExceeded once all node indexes are used up; the journal's error
  // (the node is then taken out again).
  Result<> add_memory(const MemoryId& id);

  // Adds a node for each memory not yet in the graph and journals their
  // AddNode lines with one append that waits for no sync: the lines reach
  // the disk with the next synced journal line or save. For memories whose
  // records storage already holds durably (the engine adds a node for every
  // stored memory at open), so a crash that loses the lines loses nothing,
  // and nodes whose lines fail stay. Stops at CapacityExceeded; the nodes
  // added before it stay and are journaled. Refused, changing nothing, when
  // the journal is failed.
  Result<> add_memories_unsynced(std::span<const MemoryId> ids);

  // Removes the node and journals RemoveNode, also for an unknown id. The
  // node goes whatever the journal does, failed state included: the caller
  // has already removed the memory from storage, which carries the removal
  // (open drops a node whose memory is gone). When the line does not become
  // durable the journal's error is returned and the journal is failed, since
  // a later line could otherwise be replayed onto the node.
  Result<> remove_memory(const MemoryId& id);

  // Adds the edge (subject to the duplicate rule of CsrGraph::add_edge) and
  // journals AddEdge, also when the graph kept an equal open-ended edge.
  // Checked before any change, in this order: the failed state;
  // Serialization "edge weight must be finite: {}"; Serialization for a
  // label that is not UTF-8; NotFound for the source, then the target, when
  // not a live node. A journal failure fails the call and takes the edge
  // back out (invariant 2).
  // kDeferred: the line is written but not synced; the caller must call
  // sync_journal before it reports the change as done (many edges, one
  // sync). Should that sync fail, the edge is taken back out.
  enum class JournalSync { kNow, kDeferred };
  Result<> add_relationship(const MemoryEdge& edge, JournalSync sync = JournalSync::kNow);
  // Syncs the journal: every line written so far is durable when it
  // returns. The journal's error on failure (the changes of the unsynced
  // lines are then taken back out of the graph), or the failed state's.
  Result<> sync_journal();
  // The journal's room: zero bytes after its lines, written and synced
  // ahead, so that a line written into them and synced costs a data write
  // without a file-system journal commit for a new length. A zero tail is
  // no line: open strips it before reading the lines. make_journal_room
  // adds `step` bytes when less than a quarter of a step is left and
  // every line is synced (a failed sync may drop unsynced lines, which a
  // later sync would not tell); drop_journal_room cuts it off (close).
  // Best effort: a failure leaves the journal as it was, and a failed
  // journal is left as it is. Errors: Io.
  static constexpr uint64_t kJournalRoomStep = 1ULL << 20;
  Result<> make_journal_room(uint64_t step = kJournalRoomStep);
  Result<> drop_journal_room();

  // Adds the edges under one write lock and journals the ones the graph
  // gained with one append and one sync. Weights and labels are checked as
  // in add_relationship before anything changes (the first bad edge's
  // error); an edge with an end that is not a live node is passed over.
  // Returns the number of edges added (an edge kept out by an equal
  // open-ended one is not counted and not journaled). `gained`, when given,
  // is set to the number of edges the graph gained and kept also when an
  // error is returned: an add that fails part way keeps (and journals) the
  // edges added before it; a journal failure keeps none of them.
  // kDeferred: their line is written but not synced, as add_relationship's.
  // `passed_over`, when given, gets the positions of the edges passed over
  // for an end that is not a live node.
  Result<uint64_t> add_relationships(std::span<const MemoryEdge> edges,
                                     uint64_t* gained = nullptr,
                                     JournalSync sync = JournalSync::kNow,
                                     std::vector<size_t>* passed_over = nullptr);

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
  // What taking a change back out of the graph needs.
  struct AddedEdge {
    uint32_t source = 0, target = 0;
    StoredEdge data;
  };
  struct AddedNode {
    MemoryId id;
    uint32_t idx = 0;
  };
  struct Pending {
    // kLine: written and synced. kUnsyncedLine: written, synced by a later
    // entry. kSync: syncs what is written. kSnapshot: text is graph.json's,
    // written through graph.json.tmp before the journal is emptied.
    enum Kind { kLine, kUnsyncedLine, kSync, kSnapshot };
    Pending(Kind k, std::string t) : kind(k), text(std::move(t)) {}
    Kind kind;
    std::string text;
    std::vector<AddedEdge> edges;
    std::vector<AddedNode> nodes;
    // A node removal: the graph cannot take it back (invariant 2).
    bool removal = false;
  };
  using Batch = std::vector<std::pair<uint64_t, Pending>>;
  // What the writer's I/O of one batch came to.
  struct Outcome {
    std::optional<ZorvaError> error;  // fails the batch's callers
    // Every line written so far is durable (synced, or in a durable
    // snapshot).
    bool synced = false;
    // The batch and every queued change are taken back (invariant 2).
    bool roll_back = false;
    // The file may hold bytes past its last sync that no line accounts
    // for: the unsynced lines' changes are taken back too.
    bool tail_unknown = false;
    bool fail_journal = false;
  };

  GraphManager(util::Env* env, std::string dir, CsrGraph graph,
               std::unique_ptr<util::File> journal, uint64_t journal_size,
               JournalListener* listener);

  ZorvaError failed_state_error() const;
  // Takes the next ticket for the entry and queues it. Needs queue_mu_ and,
  // for a change, the graph write lock held since the change was applied,
  // so a rollback finds every applied change queued.
  uint64_t enqueue_locked(Pending entry);
  // Returns once the ticket is resolved, writing queued entries meanwhile
  // when no other caller is; its result is the ticket's.
  Result<> wait_for(uint64_t ticket);
  // The writer's turn (entered and left with queue_mu_ held): takes the run
  // of ready entries, does their I/O without a lock, then publishes the
  // outcome or rolls back.
  void write_batch(std::unique_lock<std::mutex>& lock);
  Outcome write_lines(const Batch& batch);
  Outcome write_snapshot(const Pending& entry);
  // Takes back the changes of every queued entry, of the batch and (tail
  // unknown) of the unsynced lines, newest first, and fails their callers.
  // Needs the graph write lock and queue_mu_.
  void roll_back_locked(Batch& batch, const Outcome& out);

  util::Env* const env_;
  JournalListener* const listener_;
  const std::string dir_;
  const std::string journal_path_;

  // Writer first: an edge write waits only for the readers already in,
  // not for a stream of recalls behind them.
  mutable util::WriterFirstSharedMutex graph_mu_;
  CsrGraph graph_;
  // Changes applied to the graph, journaled or not, or taken back. Under
  // the exclusive graph lock.
  uint64_t changes_ = 0;

  std::mutex save_mu_;  // one save at a time: they share graph.json.tmp
  // The change count graph.json in this manager's directory holds with an
  // emptied journal; a save passes over an unchanged graph. Under save_mu_.
  static constexpr uint64_t kUnsaved = UINT64_MAX;
  uint64_t snapshot_at_ = kUnsaved;

  // The queue. Taken inside the graph lock, never across I/O.
  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  uint64_t next_ticket_ = 0;
  uint64_t next_to_write_ = 0;  // first ticket not yet resolved
  std::map<uint64_t, Pending> pending_;
  std::map<uint64_t, ZorvaError> errors_;  // failed tickets, until their caller takes them
  bool writing_ = false;                   // a caller is the writer
  // Written since the last sync: taken back should that sync fail.
  std::vector<std::pair<uint64_t, Pending>> unsynced_;
  bool failed_ = false;

  // The writer's alone (one writer at a time, under writing_).
  std::unique_ptr<util::File> journal_;
  uint64_t journal_size_ = 0;  // bytes of whole lines
  uint64_t synced_size_ = 0;   // bytes known durable
  uint64_t journal_len_ = 0;   // the file's length: the lines and the room after them
  // Runs fn as the writer (no batch is written meanwhile); nothing once
  // the journal is failed.
  Result<> as_writer(const std::function<Result<>()>& fn);
};

}  // namespace zorvadb::graph
