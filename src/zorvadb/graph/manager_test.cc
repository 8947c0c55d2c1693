/*
 * Drives GraphManager on simulated disks and checks that three things agree with what callers were
 * told: the graph in memory, the bytes of graph.json and edges.jsonl, and the graph that a second
 * open rebuilds. A typical test opens a manager on a FaultEnv, applies changes, closes it with
 * reset, may drop unsynced bytes with power_loss, then opens the same disk again and compares.
 * FlakyEnv can sit between manager and disk to tear a write, fail a truncate or run a hook while
 * the writer is busy. Disk and env are declared before the manager, because its open files point
 * back into them.
 */
#include "zorvadb/graph/manager.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "zorvadb/graph/test_util.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"

namespace zorvadb::graph {
namespace {

using testutil::edge;
using testutil::id;
using testutil::id_text;

#ifdef ZORVA_SANITIZED
// A sanitized build runs fewer random operations: four writers make 240 in total here against 1600
// in the other branch.
constexpr int kOpsPerThread = 60;
#else
constexpr int kOpsPerThread = 400;
#endif

const std::string kDir = "/db/graph";
// Built from kDir, which is defined above it; within one source file such globals are initialized
// in order of definition, so these lines must stay below kDir.
const std::string kJournal = kDir + "/edges.jsonl";
const std::string kSnapshot = kDir + "/graph.json";

// A failed open is recorded as a non-fatal failure and gives null, so a caller that must stop
// there asserts on the pointer itself. The error text is read only when the expectation fails.
std::unique_ptr<GraphManager> open_ok(util::Env* env, const std::string& dir = kDir) {
  auto m = GraphManager::open(env, dir);
  EXPECT_TRUE(m.has_value()) << m.error().to_string();
  return m.has_value() ? std::move(m).value() : nullptr;
}

// The expected journal text of one record, line feed included, made by the project's own encoder.
// It therefore cannot show that the format itself changed; JournalLinesPerChange spells the bytes
// out for that.
std::string line(const LogRecord& r) { return *encode_log_record(r); }

// The guard is a temporary that lives to the end of the full expression, so the read lock covers
// the whole to_json call. Do not call this while the same thread already holds a guard.
std::string graph_json(const GraphManager& m) { return *m.read_graph()->to_json(); }

// Live nodes and, for each, its outgoing edges in order: what a user of the
// graph can observe, whatever the node indexes.
std::string visible(const CsrGraph& g, uint64_t max_id) {
  // Creation time and label are not printed, so two edges that differ only in those show as two
  // equal entries; a lost or doubled edge still changes the text. Ids above max_id are left out,
  // so callers pass a bound that covers the ids they use.
  std::string out;
  for (uint64_t n = 1; n <= max_id; ++n) {
    if (!g.contains_node(id(n))) continue;
    out += fmt::format("{}:", n);
    for (const auto& [t, e] : g.outgoing(id(n))) {
      // The id text has 36 characters in groups of 8-4-4-4-12, so cutting at 24 keeps the last
      // group: id 2 prints as 000000000002. An open-ended edge prints "-" in place of its end, as
      // in " ->000000000002/Caused/1/-".
      out += fmt::format(" ->{}/{}/{}/{}", t.to_string().substr(24), edge_type_name(e.edge_type),
                         e.weight, e.valid_until ? std::to_string(*e.valid_until) : "-");
    }
    out += "\n";
  }
  return out;
}

// An env over a FaultEnv that can tear the next append (half of it written,
// then ENOSPC), fail truncates, count appends and run a hook inside every
// sync.
class FlakyEnv final : public util::Env {
 public:
  // The disk is borrowed, not owned. It outlives this env's files, so a test can close the manager
  // and open the same disk directly, without hooks or faults.
  explicit FlakyEnv(testing::FaultEnv* disk) : disk_(disk) {}
  // One shot: the write that meets the flag clears it. fail_truncate below differs, as it stays in
  // force until the test resets it.
  std::atomic<bool> tear_next_append{false};
  std::atomic<bool> fail_truncate{false};
  // Counts write_at calls on any file opened through this env, snapshot files and journal room
  // included, so a test that wants one batch's count sets it to zero just before that batch.
  std::atomic<int> appends{0};
  // Both hooks run on the thread doing the I/O, before the real operation starts. They are plain
  // std::function objects without a lock, so set and clear them while no other thread is writing.
  std::function<void()> on_sync;
  std::function<void()> on_append;

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    ZORVA_ASSIGN_OR_RETURN(auto inner, disk_->open(path, mode));
    // The wrapped file keeps a pointer to this env and reads its flags on each operation, so a
    // fault can be armed long after the file was opened.
    return std::unique_ptr<util::File>(new FlakyFile(this, std::move(inner)));
  }
  bool file_exists(const std::string& p) override { return disk_->file_exists(p); }
  bool dir_exists(const std::string& p) override { return disk_->dir_exists(p); }
  util::IoResult<> create_dirs(const std::string& p) override { return disk_->create_dirs(p); }
  util::IoResult<> rename(const std::string& a, const std::string& b) override {
    return disk_->rename(a, b);
  }
  util::IoResult<> remove_file(const std::string& p) override { return disk_->remove_file(p); }
  util::IoResult<> sync_dir(const std::string& p) override { return disk_->sync_dir(p); }
  util::IoResult<std::vector<std::string>> list_dir(const std::string& p) override {
    return disk_->list_dir(p);
  }
  Result<std::unique_ptr<util::FileLock>, util::LockError> try_lock_file(
      const std::string& p) override {
    return disk_->try_lock_file(p);
  }
  util::IoResult<std::unique_ptr<util::MappedFile>> map_read_only(const std::string& p) override {
    return disk_->map_read_only(p);
  }

 private:
  class FlakyFile final : public util::File {
   public:
    FlakyFile(FlakyEnv* env, std::unique_ptr<util::File> f) : env_(env), f_(std::move(f)) {}
    util::IoResult<size_t> read_at(uint64_t o, char* b, size_t n) override {
      return f_->read_at(o, b, n);
    }
    // The journal writes its lines at its own end (write_at), past which
    // the file may hold room: both calls count as its appends.
    util::IoResult<> write_at(uint64_t o, std::string_view d) override {
      // Counted before the hook runs, so a hook that tests for the first write sees 1, not 0.
      ++env_->appends;
      if (env_->on_append) env_->on_append();
      // exchange reads and clears the flag in one step, so a single write is torn even with
      // several threads. A 100-byte line leaves 50 bytes in the file and still reports ENOSPC,
      // which is what the journal has to cut back.
      if (env_->tear_next_append.exchange(false)) {
        (void)f_->write_at(o, d.substr(0, d.size() / 2));
        return Err(util::IoError::from_errno(ENOSPC));
      }
      return f_->write_at(o, d);
    }
    util::IoResult<> append(std::string_view d) override {
      // Goes through this class's write_at at the current end, so a plain append is counted,
      // hooked and torn exactly once, like a positioned write.
      ZORVA_ASSIGN_OR_RETURN(uint64_t end, f_->size());
      return write_at(end, d);
    }
    util::IoResult<> sync() override {
      // The hook comes first, so while it runs the bytes being synced are written but not yet
      // durable, and the caller waiting for them has not been answered.
      if (env_->on_sync) env_->on_sync();
      return f_->sync();
    }
    util::IoResult<uint64_t> size() override { return f_->size(); }
    util::IoResult<> truncate(uint64_t s) override {
      // Fails without touching the file, so whatever a torn write left behind stays there.
      if (env_->fail_truncate) return Err(util::IoError::from_errno(EIO));
      return f_->truncate(s);
    }
    util::IoResult<> lock_exclusive() override { return f_->lock_exclusive(); }
    util::IoResult<> unlock() override { return f_->unlock(); }

   private:
    FlakyEnv* env_;
    std::unique_ptr<util::File> f_;
  };

  testing::FaultEnv* disk_;
};

// Opening a missing directory creates it and an empty journal but no graph.json; a snapshot
// appears only through a save.
TEST(GraphManager, OpenCreatesDirectoryAndEmptyJournal) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m);
  EXPECT_TRUE(disk.dir_exists(kDir));
  EXPECT_TRUE(disk.file_exists(kJournal));
  EXPECT_EQ(disk.contents(kJournal), "");
  EXPECT_FALSE(disk.file_exists(kSnapshot));
  EXPECT_TRUE(m->read_graph()->idx_to_id().empty());
}

// Pins the exact bytes of the journal. Six calls give five lines: two AddNode, two equal AddEdge
// and one RemoveNode, since the repeated add of node 1 writes nothing.
TEST(GraphManager, JournalLinesPerChange) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  ASSERT_TRUE(m->add_memory(id(2)).has_value());
  ASSERT_TRUE(m->add_memory(id(1)).has_value());  // known: no line
  MemoryEdge e = edge(1, 2, EdgeType::Supports, 0.5f, 3);
  // A raw line feed inside the label would split the record into two journal lines; the expected
  // text below shows it escaped.
  e.label = "first\nsecond";
  ASSERT_TRUE(m->add_relationship(e).has_value());
  ASSERT_TRUE(m->add_relationship(e).has_value());  // kept once, journaled twice
  ASSERT_TRUE(m->remove_memory(id(9)).has_value());  // unknown: still journaled
  const std::string want =
      "{\"AddNode\":\"" + id_text(1) + "\"}\n" + "{\"AddNode\":\"" + id_text(2) + "\"}\n" +
      "{\"AddEdge\":{\"source\":\"" + id_text(1) + "\",\"target\":\"" + id_text(2) +
      "\",\"edge_type\":\"Supports\",\"weight\":0.5,\"created_at\":3,"
      "\"label\":\"first\\nsecond\"}}\n";
  // The inner substr repeats the tail of want from its AddEdge record on, which stands for the
  // second, equal line.
  EXPECT_EQ(disk.synced_contents(kJournal),
            want + want.substr(want.find("{\"AddEdge")) + "{\"RemoveNode\":\"" + id_text(9) + "\"}\n");
  EXPECT_EQ(m->read_graph()->outgoing(id(1)).size(), 1u);
  // Closes the first manager before the directory is opened again. Replay then meets the AddEdge
  // line twice and must still end with one edge, as the live graph did.
  m.reset();
  auto back = open_ok(&disk);
  EXPECT_EQ(back->read_graph()->outgoing(id(1)).size(), 1u);
  EXPECT_EQ(back->read_graph()->outgoing(id(1))[0].second, StoredEdge::from_edge(e));
}

// Separates written from durable: the lines are in the file at once and survive a restart, but
// synced_contents stays empty until something syncs the journal.
TEST(GraphManager, UnsyncedNodeLinesBecomeDurableWithTheNextSyncedLine) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  // Id 1 appears twice, so one call must also recognize a node it has just added itself: four ids
  // give three lines.
  const std::vector<MemoryId> ids{id(1), id(2), id(1), id(3)};
  ASSERT_TRUE(m->add_memories_unsynced(ids).has_value());
  ASSERT_TRUE(m->add_memories_unsynced(ids).has_value());  // all known: no line
  const std::string nodes = "{\"AddNode\":\"" + id_text(1) + "\"}\n" + "{\"AddNode\":\"" +
                            id_text(2) + "\"}\n" + "{\"AddNode\":\"" + id_text(3) + "\"}\n";
  EXPECT_EQ(disk.synced_contents(kJournal), "");
  EXPECT_TRUE(m->read_graph()->contains_node(id(3)));
  {
    // Written, so a restart without a power loss replays them.
    m.reset();
    m = open_ok(&disk);
    EXPECT_TRUE(m->read_graph()->contains_node(id(2)));
  }
  // The same lines as add_memory writes, made durable by the next change.
  ASSERT_TRUE(m->add_memory(id(4)).has_value());
  EXPECT_EQ(disk.synced_contents(kJournal), nodes + "{\"AddNode\":\"" + id_text(4) + "\"}\n");
  m.reset();
  // Drops whatever was never synced. Nodes 1 to 3 survive because the synced line of node 4 comes
  // after theirs in the same file.
  disk.power_loss();
  auto back = open_ok(&disk);
  EXPECT_EQ(visible(*back->read_graph(), 5), "1:\n2:\n3:\n4:\n");
}

// A deferred edge returns success with its line still unsynced; one sync_journal afterwards covers
// both edges, in the order they were added.
TEST(GraphManager, DeferredEdgesAreDurableAfterSyncJournal) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  ASSERT_TRUE(m->add_memory(id(2)).has_value());
  // Taken after the two nodes, so the comparison after the deferred adds shows that neither edge
  // line has been synced yet.
  const std::string synced_nodes = disk.synced_contents(kJournal);
  const MemoryEdge a = edge(1, 2, EdgeType::Supports, 0.5f, 3);
  const MemoryEdge b = edge(2, 1, EdgeType::Related, 0.25f, 4);
  ASSERT_TRUE(m->add_relationship(a, GraphManager::JournalSync::kDeferred).has_value());
  ASSERT_TRUE(m->add_relationship(b, GraphManager::JournalSync::kDeferred).has_value());
  EXPECT_EQ(disk.synced_contents(kJournal), synced_nodes);
  // Refusals are the same as with an immediate sync.
  EXPECT_FALSE(m->add_relationship(edge(1, 9, EdgeType::Related, 1.0f, 5),
                                   GraphManager::JournalSync::kDeferred)
                   .has_value());
  ASSERT_TRUE(m->sync_journal().has_value());
  EXPECT_EQ(disk.synced_contents(kJournal), synced_nodes + line(AddEdge{a}) + line(AddEdge{b}));
  m.reset();
  disk.power_loss();
  auto back = open_ok(&disk);
  EXPECT_EQ(back->read_graph()->outgoing(id(1)).size(), 1u);
  EXPECT_EQ(back->read_graph()->outgoing(id(2)).size(), 1u);
}

// Each case must leave the journal bytes and the whole graph JSON as they were. Cases with two
// faults fix the order of the checks: weight -inf with unknown ids reports the weight, and two
// unknown ends report the source.
TEST(GraphManager, RefusedRelationshipsChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  MemoryEdge bad_label = edge(1, 2, EdgeType::Related);
  // The first two bytes of a three-byte UTF-8 sequence, so the label ends inside a character. The
  // explicit length states how many bytes belong to it.
  bad_label.label = std::string("\xe2\x82", 2);
  struct Case {
    const char* name;
    MemoryEdge edge;
    ZorvaError::Kind kind;
    std::string error;
  } cases[] = {
      {"unknown source", edge(8, 2, EdgeType::Related), ZorvaError::Kind::NotFound,
       "memory not found: " + id_text(8)},
      {"both unknown names the source", edge(8, 9, EdgeType::Related), ZorvaError::Kind::NotFound,
       "memory not found: " + id_text(8)},
      {"unknown target", edge(1, 9, EdgeType::Related), ZorvaError::Kind::NotFound,
       "memory not found: " + id_text(9)},
      {"NaN weight", edge(1, 2, EdgeType::Related, nan), ZorvaError::Kind::Serialization,
       "serialization error: edge weight must be finite: nan"},
      {"infinite weight, unknown ids", edge(8, 9, EdgeType::Related, -inf),
       ZorvaError::Kind::Serialization, "serialization error: edge weight must be finite: -inf"},
      {"label that is not UTF-8", bad_label, ZorvaError::Kind::Serialization,
       "serialization error: invalid UTF-8 in field `label`"},
  };
  for (const auto& c : cases) {
    // A fresh disk and manager for each case, so one refusal cannot influence the state the next
    // one is compared with.
    testing::FaultEnv disk;
    auto m = open_ok(&disk);
    ASSERT_TRUE(m->add_memory(id(1)).has_value());
    ASSERT_TRUE(m->add_memory(id(2)).has_value());
    const std::string journal = disk.contents(kJournal);
    const std::string before = graph_json(*m);
    auto r = m->add_relationship(c.edge);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(disk.contents(kJournal), journal) << c.name;
    EXPECT_EQ(graph_json(*m), before) << c.name;
  }
}

// Four edges go in and two are gained: the first equals an open-ended edge already present and the
// third has an end that is no node. The journal gets lines for the two gained edges, in batch
// order, under a single sync.
TEST(GraphManager, BatchOfRelationshipsIsOneAppendAndOneSync) {
  testing::FaultEnv disk;
  FlakyEnv env(&disk);
  int syncs = 0;
  env.on_sync = [&] { ++syncs; };
  auto m = open_ok(&env);
  for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Related)).has_value());
  const std::string journal = disk.synced_contents(kJournal);
  const std::vector<MemoryEdge> batch = {
      edge(1, 2, EdgeType::Related, 0.3f),  // kept out by the open-ended edge already there
      edge(1, 3, EdgeType::Related, 0.4f),
      edge(2, 9, EdgeType::Related),  // 9 is no node: passed over
      edge(3, 4, EdgeType::Caused, 0.5f),
  };
  // Drops the syncs made by opening and by the single adds, so the expected 1 is the batch's
  // alone.
  syncs = 0;
  auto added = m->add_relationships(batch);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(disk.synced_contents(kJournal),
            journal + line(AddEdge{batch[1]}) + line(AddEdge{batch[3]}));
  const std::string after = visible(*m->read_graph(), 9);
  m.reset();
  auto back = open_ok(&disk);
  EXPECT_EQ(visible(*back->read_graph(), 9), after);

  // A bad weight anywhere refuses the whole batch before any change.
  const std::string before = graph_json(*back);
  const std::string journal_before = disk.contents(kJournal);
  // The valid edge stands before the one with the NaN weight, so an implementation that checked
  // while adding would leave edge 2 to 3 behind. The unchanged JSON and journal show that checking
  // comes first.
  auto refused = back->add_relationships(std::vector<MemoryEdge>{
      edge(2, 3, EdgeType::Related), edge(3, 1, EdgeType::Related, std::nanf(""))});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "serialization error: edge weight must be finite: nan");
  EXPECT_EQ(graph_json(*back), before);
  EXPECT_EQ(disk.contents(kJournal), journal_before);
  // Nothing new: no journal write at all.
  syncs = 0;
  auto none = back->add_relationships(std::vector<MemoryEdge>{edge(1, 3, EdgeType::Related)});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(disk.contents(kJournal), journal_before);
}

// Six journals are opened twice, without and with 4096 zero bytes after them, giving twelve runs.
// Each run checks what open keeps of the file, what graph it builds, and that the next line lands
// where it can be read back.
TEST(GraphManager, ReplayOfTornAndOddJournals) {
  const std::string a = line(AddNode{id(1)});
  const std::string b = line(AddNode{id(2)});
  const std::string e = line(AddEdge{edge(1, 2, EdgeType::Caused)});
  // Removes the last 20 bytes, line feed included, so the record ends in the middle of its JSON as
  // an interrupted write would leave it.
  const std::string e_cut = e.substr(0, e.size() - 20);
  MemoryEdge wide = edge(2, 1, EdgeType::Related);
  wide.label = "ключ";
  const std::string w = line(AddEdge{wide});
  // Each of these letters takes two bytes, so three bytes keep the first letter and half of the
  // second. The tail is then broken both as JSON and as UTF-8, and must count as torn, not as
  // damage that fails the open.
  const std::string w_cut = w.substr(0, w.find("ключ") + 3);  // inside the second letter
  std::string huge = e;
  // The replaced text "weight":1.0 is 12 characters long with its quotes. 1e39 is valid JSON but
  // above the largest float, about 3.4e38, and since the record is the last line it is cut like a
  // torn one.
  huge.replace(huge.find("\"weight\":1.0"), 12, "\"weight\":1e39");
  struct Case {
    const char* name;
    std::string journal;
    std::string kept;     // journal bytes after open
    std::string visible;  // graph after open
  } cases[] = {
      {"torn edge record is dropped and cut", a + b + e_cut, a + b, "1:\n2:\n"},
      {"torn inside a multi-byte character", a + b + w_cut, a + b, "1:\n2:\n"},
      {"last line without its line feed gets one", a + b + e.substr(0, e.size() - 1), a + b + e,
       "1: ->000000000002/Caused/1/-\n2:\n"},
      {"blank and CRLF lines replay", "\r\n" + a.substr(0, a.size() - 1) + "\r\n  \n" + b + e,
       "\r\n" + a.substr(0, a.size() - 1) + "\r\n  \n" + b + e,
       "1: ->000000000002/Caused/1/-\n2:\n"},
      {"weight beyond f32 does not decode: the tail is cut", a + b + huge, a + b, "1:\n2:\n"},
      {"replay needs no nodes first", e, e, "1: ->000000000002/Caused/1/-\n2:\n"},
  };
  // Each journal also with room after it (zeros, as a crash leaves them):
  // the room is no line, and the next line goes before it.
  auto without_room = [](std::string f) {
    // A whole line ends in a line feed, so removing trailing zero bytes never eats into one. A
    // file of nothing but zeros gives npos and becomes empty.
    const size_t last = f.find_last_not_of('\0');
    f.resize(last == std::string::npos ? 0 : last + 1);
    return f;
  };
  for (const auto& c : cases) {
    for (const bool room : {false, true}) {
      SCOPED_TRACE(room ? "with room" : "without room");
      testing::FaultEnv disk;
      ASSERT_TRUE(disk.create_dirs(kDir).has_value());
      // The count constructor is needed for the zeros: a string literal would end at the first of
      // them.
      disk.set_contents(kJournal, c.journal + std::string(room ? 4096 : 0, '\0'));
      auto m = open_ok(&disk);
      ASSERT_TRUE(m) << c.name;
      // Compares synced bytes, so the cut or the added line feed must already be durable when open
      // returns, before anything is appended.
      EXPECT_EQ(without_room(disk.synced_contents(kJournal)), c.kept) << c.name;
      EXPECT_EQ(visible(*m->read_graph(), 9), c.visible) << c.name;
      // The next record starts a line of its own and the journal reopens.
      ASSERT_TRUE(m->add_memory(id(5)).has_value());
      m.reset();
      EXPECT_EQ(without_room(disk.synced_contents(kJournal)), c.kept + line(AddNode{id(5)}))
          << c.name;
      auto again = open_ok(&disk);
      ASSERT_TRUE(again) << c.name;
      // Node 5 occurs in none of the journals, so it adds exactly one line at the end of the
      // expected text. Had its record been joined to a torn one or placed behind the zeros, this
      // second open would show it.
      EXPECT_EQ(visible(*again->read_graph(), 9), c.visible + "5:\n") << c.name;
    }
  }
}

// Room made ahead takes the lines that follow without the file growing;
// it waits for every line to be synced, a failed write of it leaves the
// journal taking changes, and drop_journal_room leaves the lines alone.
TEST(GraphManager, JournalRoomTakesTheLinesThatFollow) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  ASSERT_TRUE(m->make_journal_room(4096).has_value());
  const std::string one = line(AddNode{id(1)});
  // Room is counted beyond the existing line: the file is the line's own length plus 4096 zeros,
  // and the zeros are synced too.
  EXPECT_EQ(disk.synced_contents(kJournal), one + std::string(4096, '\0'));
  ASSERT_TRUE(m->add_memory(id(2)).has_value());
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Caused), GraphManager::JournalSync::kDeferred)
                  .has_value());
  const std::string lines = one + line(AddNode{id(2)}) + line(AddEdge{edge(1, 2, EdgeType::Caused)});
  // Two more lines were written and the length has not moved, because they replaced zeros.
  // Contents are used here, not synced contents, since the edge's line is deferred.
  EXPECT_EQ(disk.contents(kJournal).size(), one.size() + 4096);
  EXPECT_EQ(disk.contents(kJournal).substr(0, lines.size()), lines);
  // An unsynced line: no room now, whatever is left.
  ASSERT_TRUE(m->make_journal_room(1 << 20).has_value());
  EXPECT_EQ(disk.contents(kJournal).size(), one.size() + 4096);
  ASSERT_TRUE(m->sync_journal().has_value());
  // A failed write of the room: the journal is as it was and takes changes.
  disk.fail_write_after(0, /*once=*/true);
  EXPECT_FALSE(m->make_journal_room(1 << 20).has_value());
  EXPECT_EQ(disk.contents(kJournal).size(), one.size() + 4096);
  ASSERT_TRUE(m->add_memory(id(3)).has_value());
  ASSERT_TRUE(m->drop_journal_room().has_value());
  // An exact comparison of the whole file: the cut must end right after the last line, with no
  // zero left and no line shortened.
  EXPECT_EQ(disk.contents(kJournal), lines + line(AddNode{id(3)}));
  m.reset();
  auto back = open_ok(&disk);
  EXPECT_EQ(visible(*back->read_graph(), 9), "1: ->000000000002/Caused/1/-\n2:\n3:\n");
}

// A line that does not decode is forgiven at the end of the journal but not before other lines,
// since cutting there would drop changes already acknowledged. Open must fail and leave the file
// alone.
TEST(GraphManager, CorruptLineBeforeTheLastFailsOpen) {
  const std::string a = line(AddNode{id(1)});
  const std::string e = line(AddEdge{edge(1, 2, EdgeType::Caused)});
  struct Case {
    std::string journal;
    std::string error;
  } cases[] = {
      {a + e.substr(0, 30) + "\n" + a, "corrupt edge log line 2: "},
      {"\n\n" + e.substr(0, 30) + "\n" + a, "corrupt edge log line 3: "},
      {a + "\xff\xfe\n" + a, "corrupt edge log line 2: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    testing::FaultEnv disk;
    ASSERT_TRUE(disk.create_dirs(kDir).has_value());
    disk.set_contents(kJournal, c.journal);
    auto m = GraphManager::open(&disk, kDir);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), ZorvaError::Kind::Serialization);
    const std::string prefix = "serialization error: edge journal " + std::string(kJournal) +
                               " is damaged: " + c.error;
    // rfind with position 0 is a starts-with test, so the decoder's own message after the prefix
    // may vary.
    EXPECT_EQ(m.error().to_string().rfind(prefix, 0), 0u) << m.error().to_string();
    EXPECT_NE(m.error().to_string().find("left as it is for repair"), std::string::npos);
    EXPECT_EQ(disk.contents(kJournal), c.journal);  // left for repair
  }
}

// A snapshot that exists but lacks a field is an error, unlike a missing one: starting from an
// empty graph would silently lose what the file held.
TEST(GraphManager, BadSnapshotFailsOpen) {
  testing::FaultEnv disk;
  ASSERT_TRUE(disk.create_dirs(kDir).has_value());
  disk.set_contents(kSnapshot, "{\"id_to_idx\":{}}");
  auto m = GraphManager::open(&disk, kDir);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().to_string().rfind("serialization error: graph snapshot " +
                                            std::string(kSnapshot) +
                                            " is damaged: missing field `idx_to_id`",
                                        0),
            0u)
      << m.error().to_string();
}

// After a save the snapshot carries the three changes and the journal starts again from its
// beginning, so the next line is the file's whole content. Reopening has to combine both files.
TEST(GraphManager, SaveEmptiesJournalAndKeepsLaterChanges) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  ASSERT_TRUE(m->add_memory(id(2)).has_value());
  // The edge has an end of validity (9), so it is not covered by the rule that keeps equal
  // open-ended edges once; restoring it from both files would show as two entries.
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Before, 0.5f, 1, 9)).has_value());
  ASSERT_TRUE(m->save(kDir).has_value());
  EXPECT_EQ(disk.synced_contents(kJournal), "");
  EXPECT_EQ(disk.synced_contents(kSnapshot), graph_json(*m));
  ASSERT_TRUE(m->add_memory(id(3)).has_value());
  EXPECT_EQ(disk.synced_contents(kJournal), line(AddNode{id(3)}));
  const std::string want = visible(*m->read_graph(), 9);
  m.reset();
  auto back = open_ok(&disk);
  EXPECT_EQ(visible(*back->read_graph(), 9), want);
}

// Uses real directories, because the path spellings must lead to one place on disk. If save took a
// respelled path for another directory, it would write the snapshot and leave the journal full.
TEST(GraphManager, SaveKnowsItsOwnDirectoryAnyWaySpelled) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("graph");
  util::Env* env = util::Env::posix();
  for (const std::string& spelled : {dir + "/", tmp.path() + "//graph/./", dir + "//"}) {
    auto m = open_ok(env, dir);
    ASSERT_TRUE(m->add_memory(id(1)).has_value());
    // The journal must hold something before the save, or finding it empty afterwards would prove
    // nothing.
    EXPECT_NE(*env->read_file(dir + "/edges.jsonl"), "");
    auto saved = m->save(spelled);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    EXPECT_EQ(*env->read_file(dir + "/edges.jsonl"), "") << spelled;
    // The rounds share one directory. Removing the node and saving lets the next round add id 1 as
    // a new node, and so write a journal line again.
    ASSERT_TRUE(m->remove_memory(id(1)).has_value());
    ASSERT_TRUE(m->save(dir).has_value());
  }
}

// A copy elsewhere must not empty the journal, because the manager's own directory would then lack
// both a snapshot and the lines that replace it.
TEST(GraphManager, SaveToAnotherDirectoryLeavesJournal) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  ASSERT_TRUE(m->save("/backup/graph").has_value());
  EXPECT_EQ(disk.contents("/backup/graph/graph.json"), graph_json(*m));
  EXPECT_EQ(disk.contents(kJournal), line(AddNode{id(1)}));
  EXPECT_FALSE(disk.file_exists(kSnapshot));
  EXPECT_FALSE(disk.file_exists("/backup/graph/edges.jsonl"));
}

// The first sync a save makes is that of the snapshot's temporary file, so the failure comes
// before graph.json is replaced and before the journal is touched.
TEST(GraphManager, FailedSnapshotLeavesJournal) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  disk.fail_sync_after(0);
  auto r = m->save(kDir);
  disk.fail_sync_after(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Io);
  EXPECT_EQ(disk.contents(kJournal), line(AddNode{id(1)}));
  // Journaling goes on after the failed save.
  ASSERT_TRUE(m->add_memory(id(2)).has_value());
  // The line of the failed save's time is still there and the new one follows it; both are
  // durable.
  EXPECT_EQ(disk.synced_contents(kJournal), line(AddNode{id(1)}) + line(AddNode{id(2)}));
}

// The journal records the edge with weight 0.5 and nothing about strengthening. Without a save,
// replay brings back 0.5; with one, the snapshot carries 0.52.
TEST(GraphManager, StrengthenReachesDiskOnlyWithSave) {
  for (bool save : {false, true}) {
    testing::FaultEnv disk;
    auto m = open_ok(&disk);
    ASSERT_TRUE(m->add_memory(id(1)).has_value());
    ASSERT_TRUE(m->add_memory(id(2)).has_value());
    ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Related, 0.5f)).has_value());
    m->strengthen_edge(id(1), id(2), 0.02f);
    EXPECT_EQ(m->read_graph()->outgoing(id(1))[0].second.weight, 0.52f);
    if (save) {
      ASSERT_TRUE(m->save(kDir).has_value());
    }
    m.reset();
    auto back = open_ok(&disk);
    EXPECT_EQ(back->read_graph()->outgoing(id(1))[0].second.weight, save ? 0.52f : 0.5f);
  }
}

// Counts renames to learn whether a save wrote graph.json: one when the graph changed since the
// snapshot, none otherwise. The strengthened edge matters most, since no journal line holds its
// weight and a save that passed it over would lose it.
TEST(GraphManager, SavePassesOverAGraphItsSnapshotHolds) {
  struct Case {
    const char* name;
    std::function<void(GraphManager&)> change;
    // Whether the first save after the change is expected to write the snapshot.
    bool written;
  };
  const Case cases[] = {
      {"nothing", [](GraphManager&) {}, false},
      {"reads only", [](GraphManager& m) { (void)m.get_context_subgraph(id(1), 2); }, false},
      {"a node added", [](GraphManager& m) { ASSERT_TRUE(m.add_memory(id(4)).has_value()); }, true},
      {"a node there already", [](GraphManager& m) { ASSERT_TRUE(m.add_memory(id(1)).has_value()); }, false},
      {"an unsynced node", [](GraphManager& m) { ASSERT_TRUE(m.add_memories_unsynced(std::vector{id(5)}).has_value()); },
       true},
      {"a node removed", [](GraphManager& m) { ASSERT_TRUE(m.remove_memory(id(3)).has_value()); }, true},
      {"an edge added", [](GraphManager& m) { ASSERT_TRUE(m.add_relationship(edge(2, 3, EdgeType::Caused)).has_value()); },
       true},
      {"an edge refused", [](GraphManager& m) { EXPECT_FALSE(m.add_relationship(edge(2, 9, EdgeType::Caused)).has_value()); },
       false},
      {"edges in a batch", [](GraphManager& m) { ASSERT_TRUE(m.add_relationships(std::vector{edge(3, 1, EdgeType::Related)}).has_value()); },
       true},
      {"an edge strengthened (never journaled)", [](GraphManager& m) { m.strengthen_edge(id(1), id(2), 0.25f); }, true},
  };
  for (const Case& c : cases) {
    testing::FaultEnv disk;
    testing::RenameLogEnv env(&disk);
    {
      // The setup runs on the bare disk, so its rename never reaches the log of env. The later
      // open finds a snapshot and an empty journal, the state in which an unchanged graph needs no
      // writing.
      auto first = open_ok(&disk);
      for (uint64_t n : {1, 2, 3}) ASSERT_TRUE(first->add_memory(id(n)).has_value());
      ASSERT_TRUE(first->add_relationship(edge(1, 2, EdgeType::Related, 0.5f)).has_value());
      ASSERT_TRUE(first->save(kDir).has_value());
    }
    auto m = open_ok(&env);
    c.change(*m);
    ASSERT_TRUE(m->save(kDir).has_value()) << c.name;
    // take hands over the renames seen since the last call, so each save below is judged on its
    // own.
    EXPECT_EQ(env.take().size(), c.written ? 1u : 0u) << c.name;
    EXPECT_EQ(disk.synced_contents(kJournal), "") << c.name;
    ASSERT_TRUE(m->save(kDir).has_value()) << c.name;
    EXPECT_TRUE(env.take().empty()) << c.name << ", saved again";
    // Another directory always gets its copy.
    ASSERT_TRUE(m->save("/copy/graph").has_value()) << c.name;
    EXPECT_EQ(env.take().size(), 1u) << c.name;
    const std::string want = visible(*m->read_graph(), 9);
    const float weight = m->read_graph()->outgoing(id(1))[0].second.weight;
    m.reset();
    auto back = open_ok(&disk);
    EXPECT_EQ(visible(*back->read_graph(), 9), want) << c.name;
    EXPECT_EQ(back->read_graph()->outgoing(id(1))[0].second.weight, weight) << c.name;
  }
}

// A snapshot is the whole graph only if the journal was empty at open. Node 2 lives in the journal
// alone here, so the save must write even though nothing changed since this manager was opened.
TEST(GraphManager, SaveWritesAGraphWhoseJournalHadLinesAtOpen) {
  testing::FaultEnv disk;
  testing::RenameLogEnv env(&disk);
  {
    auto first = open_ok(&disk);
    ASSERT_TRUE(first->add_memory(id(1)).has_value());
    ASSERT_TRUE(first->save(kDir).has_value());
    ASSERT_TRUE(first->add_memory(id(2)).has_value());  // journaled only
  }
  auto m = open_ok(&env);
  ASSERT_TRUE(m->save(kDir).has_value());
  EXPECT_EQ(env.take().size(), 1u);
  EXPECT_EQ(disk.synced_contents(kJournal), "");
  EXPECT_EQ(disk.synced_contents(kSnapshot), graph_json(*m));
  // A directory without a snapshot gets one, even for an empty graph.
  testing::FaultEnv fresh;
  testing::RenameLogEnv fresh_env(&fresh);
  auto empty = open_ok(&fresh_env);
  ASSERT_TRUE(empty->save(kDir).has_value());
  EXPECT_TRUE(fresh.file_exists(kSnapshot));
}

// Rebuilds that state by hand: save normally, then put the old journal back beside the new
// snapshot.
TEST(GraphManager, ReplaySkipsEdgesTheSnapshotHolds) {
  // A crash after the snapshot's rename and before the journal's truncation
  // leaves records the snapshot already holds.
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  ASSERT_TRUE(m->add_memory(id(2)).has_value());
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Caused, 0.5f, 1, /*valid_until=*/9)).has_value());
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Related)).has_value());
  // Copied before the save empties the file; it holds two nodes and two edges, all of which the
  // snapshot is about to take over.
  const std::string journal = disk.contents(kJournal);
  ASSERT_TRUE(m->save(kDir).has_value());
  const std::string want = visible(*m->read_graph(), 9);
  m.reset();
  disk.set_contents(kJournal, journal);
  auto back = open_ok(&disk);
  EXPECT_EQ(visible(*back->read_graph(), 9), want);
  // The open-ended Related edge would be kept once by the graph's duplicate rule anyway. The
  // Caused edge ends at 9 and depends on replay's own comparison; without it there would be three
  // edges here.
  EXPECT_EQ(back->read_graph()->delta_edges().size(), 2u);
}

// Uses kJournal, so it must stay below that definition.
const std::string kFailedState =
    "storage error: edge journal " + kJournal + " is in a failed state; reopen the database";

// The error of the change that met the journal's failure: the I/O error,
// naming the journal.
void expect_journal_error(const Result<>& r, const std::string& context) {
  // ASSERT leaves this helper, not the test that called it, which goes on with its remaining
  // checks. It also keeps error() from being read on a success.
  ASSERT_FALSE(r.has_value()) << context;
  EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Io) << context;
  EXPECT_NE(r.error().to_string().find(kJournal), std::string::npos)
      << context << ": " << r.error().to_string();
}

// add_relationships as a Result<>, checking that a failure keeps no edge.
Result<> add_edges(GraphManager& m, std::vector<MemoryEdge> edges) {
  // Starts at a number no test adds, so a failure that left the count unset would show as 99
  // instead of 0.
  uint64_t gained = 99;
  auto r = m.add_relationships(edges, &gained);
  if (r.has_value()) return {};
  EXPECT_EQ(gained, 0u);
  return Err(r.error());
}

// Every kind of change whose append fails (torn, or refused whole): the
// call fails, the graph and the file are as before it, and the journal,
// back at its known length, takes the next change.
TEST(GraphManager, FailedAppendFailsTheChangeAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<Result<>(GraphManager&)> change;
  };
  const Case cases[] = {
      {"a node", [](GraphManager& m) { return m.add_memory(id(5)); }},
      {"an edge", [](GraphManager& m) { return m.add_relationship(edge(1, 3, EdgeType::Caused)); }},
      {"a deferred edge",
       [](GraphManager& m) {
         return m.add_relationship(edge(2, 3, EdgeType::Caused),
                                   GraphManager::JournalSync::kDeferred);
       }},
      {"an edge the graph holds already",
       [](GraphManager& m) { return m.add_relationship(edge(1, 2, EdgeType::Related, 0.3f)); }},
      {"a batch of edges",
       [](GraphManager& m) {
         // The last two edges are equal and both have an end, so the graph keeps both. Taking the
         // batch back must remove each of them, not stop at the first match.
         return add_edges(m, {edge(1, 3, EdgeType::Caused), edge(3, 1, EdgeType::Supports, 0.5f, 1, 9),
                              edge(3, 1, EdgeType::Supports, 0.5f, 1, 9)});
       }},
  };
  for (const Case& c : cases) {
    for (const bool torn : {false, true}) {
      const std::string name = fmt::format("{}, {}", c.name, torn ? "torn" : "refused");
      testing::FaultEnv disk;
      FlakyEnv env(&disk);
      auto m = open_ok(&env);
      for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
      ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Related)).has_value());
      const std::string before = graph_json(*m);
      const std::string journal = disk.contents(kJournal);
      // A torn write leaves half the lines in the file and needs a cut-back; a refused one leaves
      // the file as it was. Both must end at the same bytes.
      if (torn) {
        env.tear_next_append = true;
      } else {
        disk.fail_write_after(0, /*once=*/true);
      }
      expect_journal_error(c.change(*m), name);
      // Compares the full JSON, not just the visible edges, so a node that is taken back must also
      // give up its index.
      EXPECT_EQ(graph_json(*m), before) << name;
      EXPECT_EQ(disk.contents(kJournal), journal) << name;
      ASSERT_TRUE(m->check_writable().has_value()) << name;
      // Proves that the journal still takes changes and that this line starts cleanly after the
      // last whole one; the reopening below would otherwise fail or lose the edge.
      ASSERT_TRUE(m->add_relationship(edge(3, 1, EdgeType::Before)).has_value()) << name;
      const std::string after = visible(*m->read_graph(), 9);
      EXPECT_EQ(after, "1: ->000000000002/Related/1/-\n2:\n3: ->000000000001/Before/1/-\n") << name;
      m.reset();
      disk.power_loss();
      auto back = open_ok(&disk);
      EXPECT_EQ(visible(*back->read_graph(), 9), after) << name;
    }
  }
}

// After a failed sync the journal takes no change until it is opened again,
// naming itself; reads and save go on, and what reopens is every
// acknowledged change and none of the failed ones.
TEST(GraphManager, FailedSyncFailsTheJournalUntilReopen) {
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "saved after the failure" : "reopened after the failure");
    testing::FaultEnv disk;
    auto m = open_ok(&disk);
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
    ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Related)).has_value());
    // Just one sync fails. The disk works again afterwards, so the refusals that follow come from
    // the manager's own failed state and not from further I/O errors.
    disk.fail_sync_after(0, /*once=*/true);
    expect_journal_error(m->add_relationship(edge(2, 3, EdgeType::Caused)), "the failing sync");
    EXPECT_TRUE(m->read_graph()->outgoing(id(2)).empty());
    // The failed line is cut back off the file.
    EXPECT_EQ(disk.contents(kJournal), disk.synced_contents(kJournal));

    // Taken after the rollback. None of the seven refused calls may alter it, which shows that the
    // state is checked before a change is applied.
    const std::string before = graph_json(*m);
    const std::function<Result<>()> refused[] = {
        [&] { return m->check_writable(); },
        [&] { return m->add_relationship(edge(1, 3, EdgeType::Caused)); },
        [&] {
          return m->add_relationship(edge(1, 3, EdgeType::Caused),
                                     GraphManager::JournalSync::kDeferred);
        },
        [&] { return add_edges(*m, {edge(1, 3, EdgeType::Caused)}); },
        [&] { return m->add_memory(id(4)); },
        [&] { return m->add_memories_unsynced(std::vector{id(5)}); },
        [&] { return m->sync_journal(); },
    };
    for (const auto& change : refused) {
      auto r = change();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), kFailedState);
    }
    EXPECT_EQ(graph_json(*m), before);
    // A removal is refused the journal too, but its node goes: the caller's
    // storage no longer holds the memory.
    auto removed = m->remove_memory(id(3));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().to_string(), kFailedState);
    EXPECT_FALSE(m->read_graph()->contains_node(id(3)));
    // Reads go on.
    EXPECT_EQ(m->get_context_subgraph(id(1), 2).edges, std::vector{edge(1, 2, EdgeType::Related)});
    EXPECT_EQ(m->node_ids(), (std::vector{id(1), id(2)}));

    if (save) {
      // The save writes the graph as callers were told it and empties the
      // journal, removal included.
      ASSERT_TRUE(m->save(kDir).has_value());
      EXPECT_EQ(disk.synced_contents(kJournal), "");
      EXPECT_EQ(m->add_memory(id(4)).error().to_string(), kFailedState);
    }
    m.reset();
    // Without a save, node 3 comes back on reopening: its removal was refused by the journal, and
    // at this level no storage is there to drop it. With a save, the snapshot already lacks it.
    disk.power_loss();
    auto back = open_ok(&disk);
    EXPECT_EQ(visible(*back->read_graph(), 9),
              save ? "1: ->000000000002/Related/1/-\n2:\n"
                   : "1: ->000000000002/Related/1/-\n2:\n3:\n");
    // Opening again starts with a fresh state, so the failure does not outlive the manager that
    // met it.
    ASSERT_TRUE(back->check_writable().has_value());
    ASSERT_TRUE(back->add_relationship(edge(2, 1, EdgeType::Caused)).has_value());
  }
}

// Deferred edges whose sync fails are taken back out of the graph; the
// nodes of stored memories, whose storage carries them, stay.
TEST(GraphManager, DeferredEdgesAreTakenBackWhenTheirSyncFails) {
  // Deferred edges and an unsynced node are interleaved in the journal, so one failed sync loses
  // all four lines. The rollback must take the three edges back and pass over the node between
  // them.
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
  const auto deferred = GraphManager::JournalSync::kDeferred;
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Supports), deferred).has_value());
  ASSERT_TRUE(m->add_memories_unsynced(std::vector{id(4)}).has_value());
  ASSERT_TRUE(m->add_relationship(edge(2, 3, EdgeType::Caused), deferred).has_value());
  ASSERT_TRUE(m->add_relationship(edge(4, 1, EdgeType::Caused), deferred).has_value());
  // A strengthened edge is still found and taken back.
  m->strengthen_edge(id(1), id(2), 0.25f);
  disk.fail_sync_after(0, /*once=*/true);
  expect_journal_error(m->sync_journal(), "the deferred edges' sync");
  // Node 4 stays although its own edge to node 1 is gone.
  EXPECT_EQ(visible(*m->read_graph(), 9), "1:\n2:\n3:\n4:\n");
  EXPECT_TRUE(m->read_graph()->delta_edges().empty());
  EXPECT_EQ(disk.contents(kJournal), disk.synced_contents(kJournal));
  m.reset();
  auto back = open_ok(&disk);
  // Node 4 is missing after reopening, since its line was cut off with the others and was never
  // durable.
  EXPECT_EQ(visible(*back->read_graph(), 9), "1:\n2:\n3:\n");
}

// A failed append whose cut-back fails too leaves a tail nobody knows: the
// journal takes no further change, and the torn line is dropped at open.
TEST(GraphManager, FailedCutBackFailsTheJournal) {
  testing::FaultEnv disk;
  FlakyEnv env(&disk);
  auto m = open_ok(&env);
  for (uint64_t n = 1; n <= 2; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
  // Two faults together: half a line is written, then the truncate that should remove it fails.
  // Either alone would leave the journal usable or untouched.
  env.tear_next_append = true;
  env.fail_truncate = true;
  expect_journal_error(m->add_relationship(edge(1, 2, EdgeType::Caused)), "the torn append");
  // Cleared before the next call, so that the call's refusal comes from the failed state and not
  // from another failing truncate.
  env.fail_truncate = false;
  EXPECT_TRUE(m->read_graph()->outgoing(id(1)).empty());
  EXPECT_EQ(m->add_relationship(edge(2, 1, EdgeType::Caused)).error().to_string(), kFailedState);
  m.reset();
  auto back = open_ok(&disk);
  EXPECT_EQ(visible(*back->read_graph(), 9), "1:\n2:\n");
}

// A removal whose line is lost fails the journal: the node is gone from
// memory (storage carries the removal) but a later line replayed onto it
// would bring its old edges back.
TEST(GraphManager, RemovalWhoseLineFailsFailsTheJournal) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  for (uint64_t n = 1; n <= 2; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Caused)).has_value());
  // The same fault leaves the journal usable after a failed add, because an add can be undone in
  // the graph. A removal cannot, so here the journal fails.
  disk.fail_write_after(0, /*once=*/true);
  expect_journal_error(m->remove_memory(id(2)), "the removal");
  EXPECT_FALSE(m->read_graph()->contains_node(id(2)));
  EXPECT_TRUE(m->read_graph()->outgoing(id(1)).empty());
  EXPECT_EQ(m->add_memory(id(2)).error().to_string(), kFailedState);
}

// Group commit: changes that queued behind a sync go out in one append and
// one sync, and a failure of either fails every one of them, taking back
// also those that rest on others of the batch (an edge from a node the
// batch added) and one that queued behind the failing batch.
TEST(GraphManager, FailedBatchFailsEveryCallerInIt) {
  for (const bool sync_fails : {false, true}) {
    SCOPED_TRACE(sync_fails ? "the batch's sync fails" : "the batch's append fails");
    testing::FaultEnv disk;
    FlakyEnv env(&disk);
    auto m = open_ok(&env);
    for (uint64_t n = 1; n <= 4; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
    // The threads are started from inside the hooks, on whichever thread is writing, and joined by
    // the test once the first call has returned.
    std::vector<std::thread> callers;  // the batch's
    std::thread behind;                // queued behind the batch
    Result<> results[4];
    // Spins until the change is visible to readers. A change is applied and given its ticket under
    // one write lock, so once it can be seen it is queued, which fixes the order of the batch. A
    // change that never appears hangs the test here.
    auto wait_until = [&](auto applied) {
      while (!applied()) std::this_thread::yield();
    };
    env.on_sync = [&] {
      // The first sync is that of edge 1 to 2 below, made by the test's own thread. Later syncs
      // find callers filled and return at once.
      if (!callers.empty()) return;
      // While the first caller's line is synced, three changes are applied
      // and queue behind it.
      callers.emplace_back([&] { results[0] = m->add_memory(id(5)); });
      wait_until([&] { return m->read_graph()->contains_node(id(5)); });
      // This edge can be added because node 5 is already in the graph, though its line is not yet
      // written; it must fall with that node.
      callers.emplace_back([&] { results[1] = m->add_relationship(edge(5, 1, EdgeType::Caused)); });
      wait_until([&] { return m->read_graph()->outgoing(id(5)).size() == 1; });
      callers.emplace_back([&] {
        results[2] = add_edges(*m, {edge(2, 5, EdgeType::Related), edge(3, 4, EdgeType::Related)});
      });
      wait_until([&] { return m->read_graph()->outgoing(id(3)).size() == 1; });
      // Set once all three changes are queued, so the write that carries them is number 1 and
      // on_append can recognize it.
      env.appends = 0;
    };
    env.on_append = [&] {
      if (env.appends != 1) return;
      // The batch is being written; one more change queues behind it.
      behind = std::thread([&] { results[3] = m->add_relationship(edge(1, 3, EdgeType::Before)); });
      // Two outgoing edges of node 1 mean that the late change is applied and queued: one is the
      // edge being acknowledged, the other is new.
      wait_until([&] { return m->read_graph()->outgoing(id(1)).size() == 2; });
      // Armed inside the write, before it reaches the disk. A write fault therefore hits this very
      // batch, while a sync fault lets the write pass and hits the sync after it.
      if (sync_fails) {
        disk.fail_sync_after(0, /*once=*/true);
      } else {
        disk.fail_write_after(0, /*once=*/true);
      }
    };
    ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Supports)).has_value());
    ASSERT_EQ(callers.size(), 3u);
    // One of the batch's callers wrote it and started the one behind.
    for (auto& t : callers) t.join();
    ASSERT_TRUE(behind.joinable());
    behind.join();
    env.on_sync = nullptr;
    env.on_append = nullptr;
    // One write for three callers shows that they were grouped. The change queued behind them was
    // never written at all, yet it fails too, because it was applied on top of theirs.
    EXPECT_EQ(env.appends.load(), 1);
    for (const Result<>& r : results) expect_journal_error(r, "a caller of the batch");
    EXPECT_EQ(visible(*m->read_graph(), 9), "1: ->000000000002/Supports/1/-\n2:\n3:\n4:\n");
    // A failed append was cut back and leaves the journal usable; a failed sync does not.
    EXPECT_EQ(m->check_writable().has_value(), !sync_fails);
    m.reset();
    disk.power_loss();
    auto back = open_ok(&disk);
    EXPECT_EQ(visible(*back->read_graph(), 9), "1: ->000000000002/Supports/1/-\n2:\n3:\n4:\n");
  }
}

// Each failure point of a save in the manager's own directory: before the
// snapshot is durable the journal keeps every line and goes on; once it is,
// a journal whose emptying cannot be synced is failed. Either way the graph
// reopens as it was.
TEST(GraphManager, FailedSaveKeepsTheGraphWhole) {
  struct Case {
    const char* name;
    // Number of syncs let through before one fails. With 1, for example, graph.json.tmp is synced
    // and renamed, and the sync of the directory fails.
    int syncs_before;  // the snapshot's own sync, the directory's, the emptied journal's
    bool journal_goes_on;
  };
  const Case cases[] = {{"the snapshot's sync", 0, true},
                        {"the directory's sync", 1, true},
                        {"the emptied journal's sync", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultEnv disk;
    auto m = open_ok(&disk);
    for (uint64_t n = 1; n <= 2; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
    // Ends at 9, so if reopening took it from both the snapshot and a journal that still held its
    // line, it would appear twice.
    ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Caused, 0.5f, 1, 9)).has_value());
    ASSERT_TRUE(m->add_relationship(edge(2, 1, EdgeType::Related),
                                    GraphManager::JournalSync::kDeferred)
                    .has_value());
    disk.fail_sync_after(c.syncs_before, /*once=*/true);
    auto saved = m->save(kDir);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), ZorvaError::Kind::Io);
    // The deferred edge is in the snapshot or still in the journal.
    const std::string want = visible(*m->read_graph(), 9);
    EXPECT_EQ(want, "1: ->000000000002/Caused/0.5/9\n2: ->000000000001/Related/1/-\n");
    // In the first two cases node 3 is added and belongs to the graph that must come back; in the
    // last the add is refused and the graph stays at two nodes.
    EXPECT_EQ(m->add_memory(id(3)).has_value(), c.journal_goes_on);
    if (c.journal_goes_on) {
      // The deferred edge is still an unsynced line if the save failed early, or was made durable
      // by the add before; after this call it must survive the power loss either way.
      EXPECT_TRUE(m->sync_journal().has_value());
    }
    const std::string now = visible(*m->read_graph(), 9);
    m.reset();
    disk.power_loss();
    auto back = open_ok(&disk);
    EXPECT_EQ(visible(*back->read_graph(), 9), now);
  }
}

// Readers must not wait for the disk. The hook starts a reader in the middle of a sync and joins
// it, so a lock held across the sync shows up as a hang rather than a failed comparison.
TEST(GraphManager, JournalSyncRunsOutsideTheGraphLock) {
  testing::FaultEnv disk;
  FlakyEnv env(&disk);
  auto m = open_ok(&env);
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  ASSERT_TRUE(m->add_memory(id(2)).has_value());
  std::atomic<int> reads{0};
  // A reader on another thread must get through while a journal line is
  // being synced; were the write lock held, this would never return.
  env.on_sync = [&] {
    // A separate thread is needed, as the thread running the hook belongs to the call being
    // tested. Node 1 is never removed, so each completed read counts.
    std::thread reader([&] {
      if (m->read_graph()->contains_node(id(1))) ++reads;
    });
    reader.join();
  };
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Related)).has_value());
  ASSERT_TRUE(m->remove_memory(id(2)).has_value());
  ASSERT_TRUE(m->save(kDir).has_value());
  // Taken off before the manager is destroyed, because the hook reads through it.
  env.on_sync = nullptr;
  // The edge, the removal and the save each sync a file at least once, hence three reads or more.
  EXPECT_GE(reads.load(), 3);
}

// The graph is the chain 1 to 2 to 3. Depth 1 reaches node 2 and one edge; the belief change
// follows the chain to node 3.
TEST(GraphManager, ContextSubgraphAndBelief) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(m->add_memory(id(n)).has_value());
  ASSERT_TRUE(m->add_relationship(edge(1, 2, EdgeType::Contradicts)).has_value());
  ASSERT_TRUE(m->add_relationship(edge(2, 3, EdgeType::Caused, 0.5f)).has_value());
  auto sub = m->get_context_subgraph(id(1), 1);
  EXPECT_EQ(sub.nodes, (std::vector<MemoryId>{id(1), id(2)}));
  ASSERT_EQ(sub.edges.size(), 1u);
  EXPECT_EQ(sub.edges[0], edge(1, 2, EdgeType::Contradicts));
  auto beliefs = m->propagate_belief_change(id(1), 1.0f);
  ASSERT_EQ(beliefs.size(), 3u);
  // Full confidence over a contradicting edge of weight 1 gives 1 - 0.7 = 0.3.
  EXPECT_EQ(beliefs[1], (std::pair<MemoryId, float>{id(2), 1.0f - 0.7f}));
  // The 0.3 of node 2 passes over a causal edge of weight 0.5 with factor 0.9, giving 0.135. The
  // comparison is exact and float products depend on grouping, so the expression keeps this order.
  EXPECT_EQ(beliefs[2], (std::pair<MemoryId, float>{id(3), 0.9f * ((1.0f - 0.7f) * 0.5f)}));
}

// Nodes are added as 3, 1, 2, 4, so the result shows insertion order and not the order of the ids.
// Removing id 1 leaves a gap that the list passes over.
TEST(GraphManager, NodeIdsAreLiveNodesInIndexOrder) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  for (uint64_t n : {3, 1, 2, 4}) ASSERT_TRUE(m->add_memory(id(n)).has_value());
  ASSERT_TRUE(m->remove_memory(id(1)).has_value());
  ASSERT_TRUE(m->remove_memory(id(9)).has_value());  // never a node
  EXPECT_EQ(m->node_ids(), (std::vector<MemoryId>{id(3), id(2), id(4)}));
  // A removed id added again takes a new index at the end.
  ASSERT_TRUE(m->add_memory(id(1)).has_value());
  EXPECT_EQ(m->node_ids(), (std::vector<MemoryId>{id(3), id(2), id(4), id(1)}));
}

// One step of the crash scenario.
struct Op {
  enum Kind { kNode, kEdge, kRemove, kSave } kind;
  // An edge runs from a to b; a node or a removal uses a alone, and a save uses neither.
  uint64_t a = 0, b = 0;
  EdgeType type = EdgeType::Related;
  std::optional<uint64_t> until = std::nullopt;
  uint64_t created_at = 1;
  size_t label_size = 0;  // a long label makes a line span several sectors

  MemoryEdge to_edge() const {
    MemoryEdge e = edge(a, b, type, 0.5f, created_at, until);
    if (label_size > 0) e.label = std::string(label_size, 'x');
    return e;
  }
};

// True means that the manager reported the change as done, which is the promise the crash test
// holds it to.
bool run_op(GraphManager& m, const Op& op) {
  switch (op.kind) {
    case Op::kNode: return m.add_memory(id(op.a)).has_value();
    case Op::kEdge: return m.add_relationship(op.to_edge()).has_value();
    case Op::kRemove: return m.remove_memory(id(op.a)).has_value();
    case Op::kSave: return m.save(kDir).has_value();
  }
  return false;
}

// Applies the step to a bare CsrGraph, with no files, to get the graph that should exist. It
// shares the real graph's duplicate rules but none of the journal or replay.
void model_op(CsrGraph& g, const Op& op) {
  switch (op.kind) {
    case Op::kNode: (void)g.add_node(id(op.a)); break;
    case Op::kEdge:
      // The manager refuses an edge whose end is not a live node, so the model passes it over as
      // well.
      if (g.contains_node(id(op.a)) && g.contains_node(id(op.b))) (void)g.add_edge(op.to_edge());
      break;
    case Op::kRemove: g.remove_node(id(op.a)); break;
    case Op::kSave: break;
  }
}

// Runs the script once to count the disk's mutations, then repeats it with a crash at each of them
// in three modes. What reopens must equal the acknowledged changes, with or without the single
// change in progress, and nothing else.
TEST(GraphManager, CrashAtEveryStep) {
  // Three saves lie between the changes, so crashes also fall between writing a snapshot and
  // emptying the journal. Ended edges would show a double replay, and the long labels give a torn
  // write many places to stop.
  const std::vector<Op> ops = {
      {Op::kNode, 1},
      {Op::kNode, 2},
      {Op::kNode, 3},
      {Op::kEdge, 1, 2, EdgeType::Related},
      {Op::kEdge, 1, 3, EdgeType::Caused, 50},
      {Op::kSave},
      {Op::kEdge, 2, 3, EdgeType::Supports, 60, 1, 1500},
      {Op::kNode, 4},
      {Op::kEdge, 3, 4, EdgeType::Related},
      {Op::kEdge, 1, 3, EdgeType::Caused, 50, 2},  // differs only in creation time
      {Op::kSave},
      {Op::kEdge, 3, 1, EdgeType::Contradicts, 70, 1, 2000},
      {Op::kRemove, 4},
      {Op::kSave},
      {Op::kEdge, 2, 1, EdgeType::Before},
  };
  int64_t total = 0;
  {
    testing::FaultEnv disk;
    disk.set_strict_directories(true);
    auto m = open_ok(&disk);
    // Counted from after the open, because crash_after below is also armed after it; step 0 is
    // then the first mutation of the first operation in both.
    const int64_t base = disk.mutation_count();
    for (const Op& op : ops) ASSERT_TRUE(run_op(*m, op));
    total = disk.mutation_count() - base;
  }
  // Guards the loop itself: if mutations were no longer counted, it would run few times or not at
  // all and pass without testing anything.
  ASSERT_GT(total, 30);
  enum class After { kProcessCrash, kPowerLoss, kPartialPowerLoss };
  for (int64_t step = 0; step < total; ++step) {
    for (After after : {After::kProcessCrash, After::kPowerLoss, After::kPartialPowerLoss}) {
      SCOPED_TRACE(fmt::format("crash at step {}, mode {}", step, static_cast<int>(after)));
      testing::FaultEnv disk;
      disk.set_strict_directories(true);
      auto m = open_ok(&disk);
      ASSERT_TRUE(m);
      CsrGraph acknowledged;  // changes that returned before the crash
      CsrGraph in_flight;     // those plus the change the crash cut short
      disk.crash_after(step, /*tear=*/true);
      for (const Op& op : ops) {
        const bool done = run_op(*m, op);
        // in_flight advances before the crash is checked, acknowledged after. If the fourth
        // operation is cut short, acknowledged holds nodes 1 to 3 and in_flight holds them plus
        // the edge from 1 to 2.
        model_op(in_flight, op);
        if (disk.crashed()) {
          // The step the crash cut short is never reported done.
          EXPECT_FALSE(done);
          break;
        }
        model_op(acknowledged, op);
      }
      m.reset();
      // Disarms the crash so that the disk works again for the reopening.
      disk.crash_after(-1);
      if (after == After::kPowerLoss) disk.power_loss();
      if (after == After::kPartialPowerLoss) disk.power_loss_partial(static_cast<uint64_t>(step));
      auto back = GraphManager::open(&disk, kDir);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      const std::string got = visible(*(*back)->read_graph(), 9);
      const std::string want = visible(acknowledged, 9);
      // The unfinished change may have reached the disk whole before the crash, so both graphs are
      // right answers. A crash inside a save gives no choice, since the model's graph is the same
      // with and without it.
      if (got != want) {
        EXPECT_EQ(got, visible(in_flight, 9)) << "or\n" << want;
      }
      // The recovered directory takes new changes and opens again.
      ASSERT_TRUE((*back)->add_memory(id(8)).has_value());
      ASSERT_TRUE((*back)->add_memory(id(9)).has_value());
      ASSERT_TRUE((*back)->add_relationship(edge(8, 9, EdgeType::PartOf)).has_value());
      back->reset();
      auto again = GraphManager::open(&disk, kDir);
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      EXPECT_EQ(visible(*(*again)->read_graph(), 9),
                got + "8: ->000000000009/PartOf/1/-\n9:\n");
    }
  }
}

// Four writers, a reader and a saver run at once; then the reopened graph must equal the live one
// exactly. strengthen_edge is left out on purpose, since its weights are not journaled and would
// make the two differ.
TEST(GraphManager, ConcurrentWritersJournalInApplyOrder) {
  testing::FaultEnv disk;
  auto m = open_ok(&disk);
  constexpr int kWriters = 4;
  constexpr uint64_t kPool = 24;
  std::atomic<uint64_t> created{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Fixed seeds make each writer's own sequence repeatable; how the threads interleave still
      // varies from run to run.
      std::mt19937 rng(1234 + w);
      auto pick = [&] { return std::uniform_int_distribution<uint64_t>(1, kPool)(rng); };
      for (int i = 0; i < kOpsPerThread; ++i) {
        // 0 to 2 adds a node, 3 to 8 adds an edge and 9 removes a node, so about 30, 60 and 10
        // percent. Results of adds are ignored because a random end is often not a node.
        const int what = std::uniform_int_distribution<int>(0, 9)(rng);
        if (what < 3) {
          (void)m->add_memory(id(pick()));
        } else if (what < 9) {
          const auto type = static_cast<EdgeType>(std::uniform_int_distribution<int>(0, 7)(rng));
          std::optional<uint64_t> until;
          // Of 3 to 8 the even values 4, 6 and 8 get an end, so half of the edges fall outside the
          // duplicate rule for open-ended ones.
          if (what % 2 == 0) until = 100;
          // Distinct creation times keep equal ended edges apart.
          (void)m->add_relationship(edge(pick(), pick(), type, 0.5f, ++created, until));
        } else {
          EXPECT_TRUE(m->remove_memory(id(pick())).has_value());
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      for (uint64_t n = 1; n <= kPool; ++n) {
        // The guard ends with each round of the loop, before the two calls below take the read
        // lock themselves; this thread must not hold it when they do.
        auto g = m->read_graph();
        for (const auto& [t, e] : g->outgoing(id(n))) EXPECT_TRUE(std::isfinite(e.weight));
      }
      (void)m->get_context_subgraph(id(1), 3);
      (void)m->propagate_belief_change(id(2), 0.5f);
    }
  });
  std::thread saver([&] {
    // Each save snapshots in the middle of the writers' work, so changes just before it must go
    // into the snapshot and those just after must stay in the journal.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(m->save(kDir).has_value());
  });
  for (auto& t : threads) t.join();
  saver.join();
  // Set after writers and saver have finished, so the reader overlaps with all of their work.
  done = true;
  reader.join();

  const std::string live = graph_json(*m);
  // On a graph without edges the comparison below would say little about order.
  ASSERT_FALSE(m->read_graph()->delta_edges().empty());
  m.reset();
  // Snapshot plus journal replay give the very graph the writers built,
  // node indexes and edge order included.
  auto back = open_ok(&disk);
  // Compares the full JSON because it depends on order: two AddNode lines journaled in the
  // opposite order to how they were applied would swap the nodes' indexes here, though the visible
  // graph stayed the same.
  EXPECT_EQ(graph_json(*back), live);
}

}  // namespace
}  // namespace zorvadb::graph
