// Every crash point of one short engine session, replayed with the
// fault-injecting env: a store and a forget of a memory stored by an earlier
// process. After the crash (the process dying, or the machine losing power)
// the directory reopens, every memory acknowledged before is there with
// identical content, and the memory whose forget was under way is either
// whole or gone: a forget that reached the log takes effect even though it
// was never acknowledged, and then nothing of the memory remains.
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

}  // namespace
}  // namespace zorvadb
