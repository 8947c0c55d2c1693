// The edge journal's failures as the engine's callers meet them: every
// append, sync, cut-back and emptying of graph/edges.jsonl in a session of
// relates, a batch of relates, a forget, a store whose inference adds an
// edge, and a close, failed in turn (once, or from there on). After each
// point the directory reopens with every acknowledged memory and edge,
// none of the refused edges, the forgotten memory gone or whole as its
// forget said, and the very edges the handle showed before it went.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"

namespace zorvadb {
namespace {

constexpr const char* kDir = "/faults/db";

// Fails the chosen operations on the edge journal only: the n-th append,
// sync or truncate of edges.jsonl, or the open that empties it, counted
// from 0 once armed; with sticky, that one and every later one.
class JournalFaultEnv final : public testing::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;

  void arm(int64_t at, bool sticky, int err) {
    std::lock_guard lock(mu_);
    ops_ = 0;
    fail_at_ = at;
    sticky_ = sticky;
    errno_ = err;
  }
  void disarm() { arm(-1, false, 0); }
  int64_t ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   util::OpenMode mode) override {
    const bool journal = path.ends_with("/graph/edges.jsonl");
    if (journal && mode == util::OpenMode::kReadWriteTrunc && !take()) {
      return Err(util::IoError::from_errno(err()));
    }
    ZORVA_ASSIGN_OR_RETURN(auto f, ForwardingEnv::open(path, mode));
    if (!journal) return f;
    return std::unique_ptr<util::File>(new JournalFile(this, std::move(f)));
  }

 private:
  class JournalFile final : public testing::ForwardingFile {
   public:
    JournalFile(JournalFaultEnv* env, std::unique_ptr<util::File> f)
        : ForwardingFile(std::move(f)), env_(env) {}
    util::IoResult<> append(std::string_view d) override {
      if (!env_->take()) return Err(util::IoError::from_errno(env_->err()));
      return ForwardingFile::append(d);
    }
    // The journal's lines, and its room, are written at offsets.
    util::IoResult<> write_at(uint64_t o, std::string_view d) override {
      if (!env_->take()) return Err(util::IoError::from_errno(env_->err()));
      return ForwardingFile::write_at(o, d);
    }
    util::IoResult<> sync() override {
      if (!env_->take()) return Err(util::IoError::from_errno(env_->err()));
      return ForwardingFile::sync();
    }
    util::IoResult<> truncate(uint64_t s) override {
      if (!env_->take()) return Err(util::IoError::from_errno(env_->err()));
      return ForwardingFile::truncate(s);
    }

   private:
    JournalFaultEnv* env_;
  };

  // Counts one operation; false when it must fail.
  bool take() {
    std::lock_guard lock(mu_);
    const int64_t n = ops_++;
    if (fail_at_ < 0) return true;
    return sticky_ ? n < fail_at_ : n != fail_at_;
  }
  int err() {
    std::lock_guard lock(mu_);
    return errno_;
  }

  std::mutex mu_;
  int64_t ops_ = 0;
  int64_t fail_at_ = -1;
  bool sticky_ = false;
  int errno_ = 0;
};

CognitiveConfig config(bool inference) {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.standing_rule_dedup = false;
  c.write_inference_on_store = inference;
  return c;
}

MemoryNode node(const std::string& content, std::vector<float> embedding) {
  MemoryNode n = MemoryNode::create(AgentId::nil(), MemoryType::Semantic, content,
                                    std::move(embedding));
  n.tags = {"x"};
  return n;
}

MemoryEdge make(const MemoryId& s, const MemoryId& t, EdgeType type) {
  MemoryEdge e;
  e.source = s;
  e.target = t;
  e.edge_type = type;
  e.weight = 0.5f;
  e.created_at = 7;
  return e;
}

// The edges among the session's memories, as (source, target, type).
using Edges = std::set<std::tuple<MemoryId, MemoryId, EdgeType>>;

Edges edges_of(ZorvaDb& db, const std::vector<MemoryId>& ids) {
  Edges out;
  auto g = db.graph().read_graph();
  for (const MemoryId& id : ids) {
    for (const auto& [target, e] : g->outgoing(id)) out.emplace(id, target, e.edge_type);
  }
  return out;
}

struct Session {
  // m[0..5] stored by an earlier process, with m[4] -> m[5]; m[6] stored
  // in the session, near m[0] so that inference relates them.
  std::vector<MemoryNode> m;
  std::vector<MemoryId> ids;
  std::vector<std::pair<MemoryEdge, bool>> relates;  // each edge and whether acknowledged
  bool forgot = false;
  bool stored = false;
  Edges shown;  // the handle's edges at the end of the session
};

Session fresh_session() {
  Session s;
  // Orthogonal vectors keep inference from relating the earlier memories.
  for (int i = 0; i < 6; ++i) {
    std::vector<float> v(8, 0.0f);
    v[i] = 1.0f;
    s.m.push_back(node(fmt::format("earlier memory number {}", i), v));
  }
  std::vector<float> near(8, 0.0f);
  near[0] = 0.8f;
  near[6] = 0.6f;
  s.m.push_back(node("a memory stored while the journal fails", near));
  for (const MemoryNode& n : s.m) s.ids.push_back(n.id);
  return s;
}

void prepare(util::Env* env, const Session& s) {
  auto db = ZorvaDb::open_with_config(kDir, config(false), env);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE((*db)->store(s.m[i]).has_value());
  ASSERT_TRUE((*db)->relate(make(s.ids[4], s.ids[5], EdgeType::Supports)).has_value());
  ASSERT_TRUE((*db)->close().has_value());
}

// A refused change names the journal, by its I/O error or its failed state.
void expect_names_journal(const ZorvaError& e) {
  EXPECT_NE(e.to_string().find("graph/edges.jsonl"), std::string::npos) << e.to_string();
}

void run_session(JournalFaultEnv& env, Session& s, bool close) {
  auto opened = ZorvaDb::open_with_config(kDir, config(true), &env);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto& db = *opened;
  auto relate = [&](const MemoryEdge& e) {
    auto r = db->relate(e);
    if (!r.has_value()) expect_names_journal(r.error());
    s.relates.emplace_back(e, r.has_value());
  };
  relate(make(s.ids[0], s.ids[1], EdgeType::Related));
  {
    const std::vector<MemoryEdge> batch = {make(s.ids[1], s.ids[2], EdgeType::Caused),
                                           make(s.ids[2], s.ids[3], EdgeType::Supports)};
    uint64_t gained = 0;
    auto r = db->relate_batch(batch, &gained);
    if (!r.has_value()) expect_names_journal(r.error());
    EXPECT_EQ(gained, r.has_value() ? 2u : 0u);
    for (const MemoryEdge& e : batch) s.relates.emplace_back(e, r.has_value());
  }
  auto forgot = db->forget(s.ids[5]);
  s.forgot = forgot.has_value();
  if (!s.forgot) expect_names_journal(forgot.error());
  // Inference never fails the store; only its edge may be missing.
  s.stored = db->store(s.m[6]).has_value();
  EXPECT_TRUE(s.stored);
  relate(make(s.ids[3], s.ids[0], EdgeType::Before));
  // Reads go on whatever the journal's state.
  EXPECT_TRUE(db->recall_similar(s.m[0].embedding, 3).has_value());
  EXPECT_FALSE(db->graph().get_context_subgraph(s.ids[4], 1).nodes.empty());
  s.shown = edges_of(*db, s.ids);
  // The edges the session made are there exactly when acknowledged.
  for (const auto& [e, acked] : s.relates) {
    EXPECT_EQ(s.shown.contains({e.source, e.target, e.edge_type}), acked);
  }
  // A close that cannot write the graph fails; the next open finds the
  // directory whole all the same.
  if (close) (void)db->close();
}

void verify(testing::FaultEnv& disk, const Session& s) {
  auto opened = ZorvaDb::open_with_config(kDir, config(false), &disk);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto& db = *opened;
  for (int i = 0; i < 5; ++i) {
    auto got = db->get_memory(s.ids[i]);
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().to_string();
    EXPECT_EQ(got->content, s.m[i].content);
  }
  if (s.stored) {
    EXPECT_TRUE(db->get_memory(s.ids[6]).has_value());
  }
  auto forgotten = db->get_memory(s.ids[5]);
  EXPECT_EQ(forgotten.has_value(), !s.forgot);
  EXPECT_EQ(db->graph().read_graph()->contains_node(s.ids[5]), !s.forgot);
  const Edges back = edges_of(*db, s.ids);
  for (const auto& [e, acked] : s.relates) {
    EXPECT_EQ(back.contains({e.source, e.target, e.edge_type}), acked);
  }
  EXPECT_EQ(back.contains({s.ids[4], s.ids[5], EdgeType::Supports}), !s.forgot);
  EXPECT_EQ(back, s.shown);
  // And the journal takes changes again.
  EXPECT_TRUE(db->relate(make(s.ids[1], s.ids[0], EdgeType::PartOf)).has_value());
}

TEST(EngineJournalFaultsTest, NoFailedJournalOperationCostsAnAcknowledgedEdge) {
  int64_t total = 0;
  {
    testing::FaultEnv disk;
    JournalFaultEnv env(&disk);
    Session s = fresh_session();
    prepare(&env, s);
    env.arm(-1, false, 0);
    run_session(env, s, /*close=*/true);
    total = env.ops();
    // Unharmed, the session acknowledges every edge, and inference relates
    // the new memory to its neighbour.
    for (const auto& [e, acked] : s.relates) EXPECT_TRUE(acked);
    EXPECT_TRUE(s.forgot);
    EXPECT_TRUE(s.shown.contains({s.ids[6], s.ids[0], EdgeType::Related}));
  }
  ASSERT_GT(total, 10);
  int points = 0;
  for (int64_t at = 0; at < total; ++at) {
    for (const bool sticky : {false, true}) {
      for (const bool close : {false, true}) {
        SCOPED_TRACE(fmt::format("journal operation {} of {} fails{}, {}", at, total,
                                 sticky ? " and every one after" : " once",
                                 close ? "then close" : "then a power loss"));
        testing::FaultEnv disk;
        JournalFaultEnv env(&disk);
        Session s = fresh_session();
        prepare(&env, s);
        env.arm(at, sticky, sticky ? ENOSPC : EIO);
        run_session(env, s, close);
        env.disarm();
        disk.power_loss();
        verify(disk, s);
        ++points;
        if (HasFatalFailure()) return;
      }
    }
  }
  RecordProperty("fault_points", points);
}

}  // namespace
}  // namespace zorvadb
