// Real crashes through the engine: a child process stores, batch-stores,
// relates, forgets and closes/reopens a database in a loop, reporting each
// step before it starts and each acknowledgement after it returns over a
// pipe, and is killed with SIGKILL at a random moment. The parent reopens
// the directory and checks that every acknowledged memory is stored and
// found by text, tag and vector search, every acknowledged edge between two
// live memories is in the graph, and no forgotten memory is stored or in
// any index. The step in flight may or may not have happened.
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/kill_harness.h"

namespace zorvadb {
namespace {

std::vector<float> vector_for(const std::string& token) {
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(token)));
  std::vector<float> v(8);
  for (auto& x : v) x = static_cast<float>(rng() % 1000) / 1000.0f + 0.001f;
  return v;
}

MemoryNode node_for(const std::string& token) {
  MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Episodic,
                                    "memory about " + token, vector_for(token));
  n.tags = {"tag" + token};
  return n;
}

CognitiveConfig config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  // Inference would add edges and end validity on its own; the model here
  // tracks only what the child asked for.
  c.write_inference_on_store = false;
  c.paraphrase_dedup = false;
  return c;
}

[[noreturn]] void child_loop(const std::string& dir, int fd, uint64_t seed) {
  using testing::report_line;
  auto opened = ZorvaDb::open_with_config(dir, config());
  if (!opened.has_value()) {
    report_line(fd, "E " + opened.error().to_string());
    _exit(2);
  }
  std::unique_ptr<ZorvaDb> db = std::move(*opened);
  std::vector<MemoryId> live = db->memory_ids();
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0;; ++i) {
    // The whole seed: two rounds whose seeds met modulo 100000 once gave
    // two live memories one token, and each search found the other.
    const std::string token = fmt::format("t{}x{}", seed, i);
    const uint64_t pick = rng() % 100;
    if (pick < 40 || live.size() < 2) {
      MemoryNode n = node_for(token);
      report_line(fd, fmt::format("B S {} {}", n.id.to_string(), token));
      if (!db->store(n).has_value()) _exit(4);
      live.push_back(n.id);
    } else if (pick < 50) {
      std::vector<MemoryNode> batch;
      std::string line = "B S";
      // Now and then one large enough to be linked on several threads.
      const int count = rng() % 4 == 0 ? 300 : 3;
      for (int k = 0; k < count; ++k) {
        batch.push_back(node_for(fmt::format("{}b{}", token, k)));
        line += fmt::format(" {} {}b{}", batch.back().id.to_string(), token, k);
      }
      report_line(fd, line);
      if (!db->store_batch(batch).has_value()) _exit(4);
      for (const auto& n : batch) live.push_back(n.id);
    } else if (pick < 75) {
      const MemoryId& a = live[rng() % live.size()];
      const MemoryId& b = live[rng() % live.size()];
      MemoryEdge e;
      e.source = a;
      e.target = b;
      e.edge_type = EdgeType::Supports;
      e.weight = 0.5f;
      report_line(fd, fmt::format("B R {} {}", a.to_string(), b.to_string()));
      if (!db->relate(e).has_value()) _exit(4);
    } else if (pick < 96) {
      const size_t k = rng() % live.size();
      report_line(fd, fmt::format("B F {}", live[k].to_string()));
      if (!db->forget(live[k]).has_value()) _exit(4);
      live.erase(live.begin() + static_cast<long>(k));
    } else {
      report_line(fd, "B C");
      if (!db->close().has_value()) _exit(4);
      db.reset();
      auto again = ZorvaDb::open_with_config(dir, config());
      if (!again.has_value()) _exit(5);
      db = std::move(*again);
    }
    report_line(fd, "A");
  }
}

// The parent's knowledge: what acknowledged steps left in the database.
struct Model {
  std::map<MemoryId, std::string> live;  // id -> token
  std::set<MemoryId> forgotten;
  std::set<std::pair<MemoryId, MemoryId>> edges;

  void apply(const std::vector<std::string>& step) {
    const std::string& kind = step[0];
    if (kind == "S") {
      for (size_t i = 1; i + 1 < step.size(); i += 2) live[*MemoryId::from_str(step[i])] = step[i + 1];
    } else if (kind == "R") {
      edges.emplace(*MemoryId::from_str(step[1]), *MemoryId::from_str(step[2]));
    } else if (kind == "F") {
      const MemoryId id = *MemoryId::from_str(step[1]);
      live.erase(id);
      forgotten.insert(id);
    }
  }
};

TEST(EngineKillTest, SigkillLosesNothingAcknowledgedAndResurrectsNothingForgotten) {
#ifdef ZORVA_SANITIZED
  const int rounds = 6;
#else
  const int rounds = 16;
#endif
  testing::TempDir tmp;
  const std::string dir = tmp.file("db");
  std::mt19937_64 rng(std::random_device{}());
  Model m;
  size_t acks = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const uint64_t seed = rng();
    const size_t want = 1 + rng() % 30;
    auto killed = testing::run_until_killed([&](int fd) { child_loop(dir, fd, seed); }, want,
                                            rng() % 5000);
    ASSERT_TRUE(killed.has_value()) << killed.error();
    for (const auto& step : killed->acknowledged) m.apply(step);
    acks += killed->acknowledged.size();

    auto opened = ZorvaDb::open_with_config(dir, config());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    ZorvaDb& db = **opened;
    // Settle the step in flight by what the directory shows.
    if (const auto& p = killed->in_flight; !p.empty()) {
      if (p[0] == "S") {
        for (size_t i = 1; i + 1 < p.size(); i += 2) {
          const MemoryId id = *MemoryId::from_str(p[i]);
          if (db.get_memory(id).has_value()) m.live[id] = p[i + 1];
        }
      } else if (p[0] == "R") {
        const MemoryId a = *MemoryId::from_str(p[1]), b = *MemoryId::from_str(p[2]);
        for (const auto& [t, e] : db.graph().read_graph()->outgoing(a)) {
          if (t == b) m.edges.emplace(a, b);
        }
      } else if (p[0] == "F") {
        const MemoryId id = *MemoryId::from_str(p[1]);
        if (!db.get_memory(id).has_value()) {
          m.live.erase(id);
          m.forgotten.insert(id);
        }
      }
    }
    const auto& im = db.index_manager();
    EXPECT_EQ(db.memory_count(), m.live.size());
    for (const auto& [id, token] : m.live) {
      auto n = db.get_memory(id);
      ASSERT_TRUE(n.has_value()) << token;
      EXPECT_EQ(n->content, "memory about " + token);
      auto text = im.hybrid_search_with_query_mode({}, token, std::nullopt, false, std::nullopt, 3);
      EXPECT_TRUE(!text.empty() && text[0].first == id) << "text search " << token;
      auto tag = im.candidate_search(std::vector<std::string>{"tag" + token}, false, std::nullopt, 3);
      EXPECT_TRUE(tag.size() == 1 && tag[0].first == id) << "tag search " << token;
      auto vec = db.recall_similar_filtered(vector_for(token), 1,
                                            std::vector<std::string>{"tag" + token}, std::nullopt);
      EXPECT_TRUE(vec->size() == 1 && (*vec)[0].first == id) << "vector search " << token;
      EXPECT_TRUE(im.contains_vector(id)) << token;
    }
    for (const MemoryId& id : m.forgotten) {
      EXPECT_FALSE(db.get_memory(id).has_value());
      EXPECT_FALSE(im.contains_vector(id) || im.contains_text(id) || im.contains_tags(id) ||
                   im.contains_time(id) || im.contains_salience(id))
          << "forgotten " << id.to_string();
      EXPECT_FALSE(db.graph().read_graph()->contains_node(id));
    }
    for (const auto& [a, b] : m.edges) {
      if (!m.live.contains(a) || !m.live.contains(b)) continue;
      bool found = false;
      for (const auto& [t, e] : db.graph().read_graph()->outgoing(a)) found = found || t == b;
      EXPECT_TRUE(found) << a.to_string() << " -> " << b.to_string();
    }
    if (round % 3 == 0) {
      ASSERT_TRUE(db.close().has_value());
    }
    opened->reset();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(acks, static_cast<size_t>(rounds));
}

}  // namespace
}  // namespace zorvadb
