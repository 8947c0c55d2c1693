// Threads store, recall, relate, forget and read-modify-write at once, as
// the host does while the enrichment run has released the interpreter lock.
// Checks afterwards: no increment of a shared counter memory is lost, every
// stored memory is intact and searchable, every forgotten one is gone from
// storage, indexes and graph. A deadlock would hang the test.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

// The same seed gives the same vector. Components run from 0.001 to 1.0, so none is zero and the
// vector always has a direction; it is not scaled to length 1.
std::vector<float> unit(uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<float> v(8);
  for (auto& x : v) x = static_cast<float>(rng() % 1000) / 1000.0f + 0.001f;
  return v;
}

TEST(EngineConcurrencyTest, MixedWorkloadLosesNoUpdateAndKeepsIndexesTrue) {
#ifdef ZORVA_SANITIZED
  const int per_thread = 40;
#else
  const int per_thread = 150;
#endif
  testing::TempDir tmp;
  CognitiveConfig config = CognitiveConfig::defaults();
  config.paraphrase_dedup = false;  // every stored memory must stay
  auto opened = ZorvaDb::open_with_config(tmp.file("db"), config);
  ASSERT_TRUE(opened.has_value());
  ZorvaDb& db = **opened;

  constexpr int kCounters = 3;
  // Filled before the threads start and only read afterwards, so it needs no lock.
  std::vector<MemoryId> counters;
  for (int i = 0; i < kCounters; ++i) {
    MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, "0", {});
    counters.push_back(n.id);
    ASSERT_TRUE(db.store(n).has_value());
  }

  // Guards kept, forgotten and pool. It is held for the vector work only, not across an engine
  // call, so that the engine calls themselves can overlap.
  std::mutex mu;
  std::vector<MemoryId> kept, forgotten;
  std::vector<MemoryId> pool;  // candidates for relate
  std::atomic<int> failures{0};

  auto storer = [&](int t, bool forgetter) {
    std::mt19937_64 rng(t);
    for (int i = 0; i < per_thread; ++i) {
      // Embedding seeds differ for every item, as i stays below 100000: thread 2, item 7 uses
      // 200007.
      MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Episodic,
                                        fmt::format("thread {} item w{}x{}", t, t, i),
                                        unit(t * 100000 + i));
      n.tags = {fmt::format("t{}", t)};
      if (!db.store(n).has_value()) ++failures;
      {
        std::lock_guard l(mu);
        // Published once store has returned and not taken out again, so relater can pick an id
        // that is being forgotten or already gone.
        pool.push_back(n.id);
      }
      if (forgetter && rng() % 2 == 0) {
        if (!db.forget(n.id).has_value()) ++failures;
        std::lock_guard l(mu);
        forgotten.push_back(n.id);
      } else {
        std::lock_guard l(mu);
        kept.push_back(n.id);
      }
    }
  };
  auto modifier = [&](int t) {
    for (int i = 0; i < per_thread; ++i) {
      // Threads 4, 5 and 6 start at counters 1, 2 and 0 and step round all three, so every counter
      // is changed by every modifier.
      const MemoryId& id = counters[(t + i) % kCounters];
      auto r = db.modify_memory(id, [](MemoryNode& n) -> Result<> {
        // The new value depends on the old one: if two threads both read 7 and both wrote 8, the
        // total would end one short.
        n.content = std::to_string(std::stoi(n.content) + 1);
        return {};
      });
      if (!r.has_value()) ++failures;
    }
  };
  auto recaller = [&](int t) {
    for (int i = 0; i < per_thread; ++i) {
      if (!db.recall_similar(unit(t + i), 5).has_value()) ++failures;
      if (!db.recall("RECALL WHERE tag = t1 LIMIT 5").has_value()) ++failures;
    }
  };
  auto relater = [&](int t) {
    std::mt19937_64 rng(t);
    for (int i = 0; i < per_thread; ++i) {
      MemoryId a, b;
      {
        std::lock_guard l(mu);
        if (pool.size() < 2) continue;
        // Ids are copied out under the lock, since a push_back in a storer may move the vector's
        // storage.
        a = pool[rng() % pool.size()];
        b = pool[rng() % pool.size()];
      }
      MemoryEdge e;
      e.source = a;
      e.target = b;
      e.edge_type = EdgeType::Related;
      e.weight = 0.5f;
      auto r = db.relate(e);  // NotFound when an end was just forgotten
      if (!r.has_value() && r.error().kind() != ZorvaError::Kind::NotFound) ++failures;
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(storer, 1, false);
  threads.emplace_back(storer, 2, true);
  threads.emplace_back(storer, 3, true);
  threads.emplace_back(modifier, 4);
  threads.emplace_back(modifier, 5);
  threads.emplace_back(modifier, 6);
  threads.emplace_back(recaller, 7);
  threads.emplace_back(relater, 8);
  // After the joins no other thread touches the vectors, so the checks below read them without mu.
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  int total = 0;
  for (const auto& id : counters) total += std::stoi(db.get_memory(id)->content);
  // Three modifiers add per_thread each: 450 in all when per_thread is 150.
  EXPECT_EQ(total, 3 * per_thread);

  const auto& im = db.index_manager();
  for (const auto& id : kept) {
    auto n = db.get_memory(id);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->id, id);
    EXPECT_TRUE(im.contains_vector(id) && im.contains_text(id) && im.contains_tags(id) &&
                im.contains_time(id) && im.contains_salience(id));
  }
  for (const auto& id : forgotten) {
    EXPECT_FALSE(db.get_memory(id).has_value());
    // A single index still holding the id is enough to fail.
    EXPECT_FALSE(im.contains_vector(id) || im.contains_text(id) || im.contains_tags(id) ||
                 im.contains_time(id) || im.contains_salience(id));
    // A relate racing with the forget must neither keep the node nor bring it back.
    EXPECT_FALSE(db.graph().read_graph()->contains_node(id));
  }
  EXPECT_EQ(db.memory_count(), kept.size() + kCounters);
  ASSERT_TRUE(db.close().has_value());
}

}  // namespace
}  // namespace zorvadb
