// Every crash point of one short engine session, replayed with the
// fault-injecting env: a store and a forget of a memory stored by an earlier
// process. After the crash (the process dying, or the machine losing power)
// the directory reopens, every memory acknowledged before is there with
// identical content, and the memory whose forget was under way is either
// whole or gone: a forget that reached the log takes effect even though it
// was never acknowledged, and then nothing of the memory remains. And a
// session that stores, relates and closes, crashed anywhere: the data
// directory's record never asks for more than the crash left.
#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

constexpr const char* kDir = "/crash/db";

CognitiveConfig config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.write_inference_on_store = false;
  c.paraphrase_dedup = false;
  return c;
}

MemoryNode node(const std::string& content, float seed) {
  MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Episodic, content,
                                    {seed, 1.0f, 0.5f, 0.25f});
  n.tags = {"crash"};
  return n;
}

struct Session {
  MemoryNode earlier = node("stored by an earlier process", 0.1f);
  MemoryNode forgotten = node("forgotten in the crashing process", 0.2f);
  MemoryNode stored = node("stored in the crashing process", 0.3f);
  bool stored_acked = false;
  bool forget_begun = false;
  bool forget_acked = false;
};

// The earlier processes: both memories stored, an edge between them, closed.
void prepare(testing::FaultEnv& env, Session& s) {
  auto db = ZorvaDb::open_with_config(kDir, config(), &env);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE((*db)->store(s.earlier).has_value());
  ASSERT_TRUE((*db)->store(s.forgotten).has_value());
  MemoryEdge e;
  e.source = s.earlier.id;
  e.target = s.forgotten.id;
  e.edge_type = EdgeType::Supports;
  e.weight = 0.5f;
  ASSERT_TRUE((*db)->relate(e).has_value());
  ASSERT_TRUE((*db)->close().has_value());
}

// The crashing process: open, store, forget, stopping at the first failure
// (every call after the crash point fails, as in a dead process).
void crashing_process(testing::FaultEnv& env, Session& s) {
  auto db = ZorvaDb::open_with_config(kDir, config(), &env);
  if (!db.has_value()) return;
  if (!(*db)->store(s.stored).has_value()) return;
  s.stored_acked = true;
  s.forget_begun = true;
  if (!(*db)->forget(s.forgotten.id).has_value()) return;
  s.forget_acked = true;
}

void verify(testing::FaultEnv& env, const Session& s, const std::string& where) {
  SCOPED_TRACE(where);
  auto db = ZorvaDb::open_with_config(kDir, config(), &env);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->get_memory(s.earlier.id)->content, s.earlier.content);
  auto stored = (*db)->get_memory(s.stored.id);
  if (s.stored_acked) {
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_EQ(stored->content, s.stored.content);
  }
  auto forgotten = (*db)->get_memory(s.forgotten.id);
  const bool present = forgotten.has_value();
  if (!present) {
    EXPECT_EQ(forgotten.error().kind(), ZorvaError::Kind::NotFound) << forgotten.error().to_string();
  }
  if (!s.forget_begun) {
    EXPECT_TRUE(present);
  }
  if (s.forget_acked) {
    EXPECT_FALSE(present);
  }
  if (present) {
    EXPECT_EQ(forgotten->content, s.forgotten.content);
  } else {
    // Gone means gone from every index and from the graph.
    auto by_text = (*db)->recall_hybrid_at_mode({}, "forgotten crashing", 10, UINT64_MAX / 2,
                                                std::nullopt, false, std::nullopt, std::nullopt);
    auto by_vector = (*db)->recall_similar(s.forgotten.embedding, 10);
    ASSERT_TRUE(by_text.has_value() && by_vector.has_value());
    for (const auto* hits : {&*by_text, &*by_vector}) {
      for (const auto& [id, score] : *hits) EXPECT_NE(id, s.forgotten.id);
    }
    EXPECT_FALSE((*db)->graph().read_graph()->contains_node(s.forgotten.id));
  }
  EXPECT_EQ((*db)->memory_count(), 2u + (stored.has_value() ? 1u : 0u) - (present ? 0u : 1u));
}

int64_t session_mutations() {
  testing::FaultEnv env;
  Session s;
  prepare(env, s);
  const int64_t before = env.mutation_count();
  crashing_process(env, s);
  EXPECT_TRUE(s.forget_acked);
  return env.mutation_count() - before;
}

TEST(EngineCrashPointsTest, ForgetUnderWayAtACrashLeavesTheMemoryWholeOrGone) {
  const int64_t total = session_mutations();
  ASSERT_GT(total, 10);
  for (const bool power : {false, true}) {
    for (int64_t at = 0; at <= total; ++at) {
      testing::FaultEnv env;
      Session s;
      prepare(env, s);
      env.crash_after(at, /*tear=*/at % 2 == 1);
      crashing_process(env, s);
      if (power) env.power_loss();
      env.crash_after(-1);
      verify(env, s, fmt::format("crash after {} of {} mutations{}", at, total,
                                 power ? ", then power loss" : ""));
      if (HasFatalFailure()) return;
    }
  }
}

// A session that grows the log and the edge journal and then closes, so
// that the data directory's record is raised and lowered around each
// rewrite: after a crash anywhere in it (power loss too, with directory
// entries durable only once their folder is synced) the directory opens,
// never refused for lacking what the record asks, with every acknowledged
// memory and edge.
struct RecordSession {
  std::vector<MemoryNode> nodes;
  size_t stored = 0;   // acknowledged stores
  size_t related = 0;  // acknowledged edges (i -> i + 1)
};

MemoryEdge chain_edge(const RecordSession& s, size_t i) {
  MemoryEdge e;
  e.source = s.nodes[i].id;
  e.target = s.nodes[i + 1].id;
  e.edge_type = EdgeType::Before;
  e.weight = 0.5f;
  return e;
}

void record_session(testing::FaultEnv& env, RecordSession& s) {
  auto db = ZorvaDb::open_with_config(kDir, config(), &env);
  if (!db.has_value()) return;
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    if (!(*db)->store(s.nodes[i]).has_value()) return;
    s.stored = i + 1;
    if (i > 0) {
      if (!(*db)->relate(chain_edge(s, i - 1)).has_value()) return;
      s.related = i;
    }
  }
  (void)(*db)->close();
}

TEST(EngineCrashPointsTest, NoCrashLeavesADirectoryItsRecordRefuses) {
  auto fresh = [] {
    RecordSession s;
    for (int i = 0; i < 6; ++i) {
      s.nodes.push_back(node(fmt::format("chained memory {} of the crashing session", i),
                             0.1f * static_cast<float>(i + 1)));
    }
    return s;
  };
  int64_t total;
  {
    testing::FaultEnv env;
    RecordSession s = fresh();
    record_session(env, s);
    ASSERT_EQ(s.related, s.nodes.size() - 1);
    total = env.mutation_count();
  }
  for (const bool power : {false, true}) {
    for (int64_t at = 0; at <= total; ++at) {
      SCOPED_TRACE(fmt::format("crash after {} of {} mutations{}", at, total,
                               power ? ", then power loss" : ""));
      testing::FaultEnv env;
      env.set_strict_directories(true);
      RecordSession s = fresh();
      env.crash_after(at, /*tear=*/at % 2 == 1);
      record_session(env, s);
      if (power) env.power_loss();
      env.crash_after(-1);
      auto db = ZorvaDb::open_with_config(kDir, config(), &env);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      for (size_t i = 0; i < s.stored; ++i) {
        auto m = (*db)->get_memory(s.nodes[i].id);
        ASSERT_TRUE(m.has_value()) << i << ": " << m.error().to_string();
      }
      auto graph = (*db)->graph().read_graph();
      for (size_t i = 0; i < s.related; ++i) {
        EXPECT_EQ(graph->outgoing(s.nodes[i].id).size(), 1u) << i;
      }
    }
  }
}

}  // namespace
}  // namespace zorvadb
