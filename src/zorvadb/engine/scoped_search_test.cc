// Owner-scoped recall and filtered ZQL searches keep to their subset inside
// the index search, so they return the best of that subset, and ranking
// puts relevance before age.
#include <algorithm>
#include <random>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "zorvadb/core/text.h"
#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/query/zql.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

using testing::TempDir;

constexpr size_t kDim = 16;
constexpr uint64_t kDayUs = 86'400'000'000ULL;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(kDim);
  for (float& x : v) x = n(rng);
  return v;
}

CognitiveConfig quiet_config() {
  CognitiveConfig c = CognitiveConfig::defaults();
  c.paraphrase_dedup = false;
  c.standing_rule_dedup = false;
  c.write_inference_on_store = false;
  return c;
}

std::unique_ptr<ZorvaDb> open_db(const std::string& dir, CognitiveConfig config = quiet_config()) {
  auto db = ZorvaDb::open_with_config(dir, std::move(config));
  EXPECT_TRUE(db.has_value()) << (db.has_value() ? "" : db.error().to_string());
  return db.has_value() ? std::move(*db) : nullptr;
}

MemoryNode memory_of(const AgentId& agent, std::string content, std::vector<float> v,
                     uint64_t created_at) {
  MemoryNode n = MemoryNode::create(agent, MemoryType::Semantic, std::move(content), std::move(v));
  n.created_at = n.accessed_at = created_at;
  return n;
}

// The k memories of `pool` nearest to q by cosine, as a set.
std::set<MemoryId> exact_top(const std::vector<MemoryNode>& pool, std::span<const float> q,
                             size_t k) {
  std::vector<std::pair<float, MemoryId>> scored;
  for (const MemoryNode& m : pool) scored.emplace_back(-cosine_similarity(m.embedding, q), m.id);
  std::sort(scored.begin(), scored.end());
  std::set<MemoryId> out;
  for (size_t i = 0; i < std::min(k, scored.size()); ++i) out.insert(scored[i].second);
  return out;
}

std::set<MemoryId> ids_of(const ScoredIds& hits) {
  std::set<MemoryId> out;
  for (const auto& [id, s] : hits) out.insert(id);
  return out;
}

// 40 owners sharing a store; every other owner's memories lie nearer the
// queries than the asking owner's, so a search of the whole store keeps
// none of its own.
class ManyOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    now_ = MemoryNode::create(AgentId(), MemoryType::Semantic, "", {}).created_at;
    query_ = random_vector(rng);
    for (size_t a = 0; a < 40; ++a) agents_.push_back(AgentId::generate());
    db_ = open_db(tmp_.path());
    std::vector<MemoryNode> batch;
    for (size_t a = 0; a < agents_.size(); ++a) {
      for (size_t i = 0; i < 30; ++i) {
        std::vector<float> v = random_vector(rng);
        // The first agent's memories are noise; the others' lean to the query.
        if (a != 0) {
          for (size_t d = 0; d < kDim; ++d) v[d] = query_[d] + 0.3f * v[d];
        }
        MemoryNode m = memory_of(agents_[a], "agent " + std::to_string(a) + " note " +
                                                 std::to_string(i), std::move(v), now_);
        if (a == 0) mine_.push_back(m);
        batch.push_back(std::move(m));
      }
    }
    for (auto& m : batch) ASSERT_TRUE(db_->store(m).has_value());
  }

  RecallFilter scope(const AgentId& agent) const {
    RecallFilter f;
    f.agent_id = agent;
    return f;
  }

  TempDir tmp_;
  std::unique_ptr<ZorvaDb> db_;
  std::vector<AgentId> agents_;
  std::vector<MemoryNode> mine_;
  std::vector<float> query_;
  uint64_t now_ = 0;
};

TEST_F(ManyOwners, OwnerScopedRecallReturnsTheOwnersBestAcrossWritesAndReopen) {
  auto recall = [&](const ZorvaDb& db) {
    auto hits = db.recall_hybrid_scoped_at_mode(query_, std::nullopt, 5, now_, scope(agents_[0]));
    EXPECT_TRUE(hits.has_value());
    return hits.value_or(ScoredIds{});
  };
  EXPECT_EQ(ids_of(recall(*db_)), exact_top(mine_, query_, 5));

  // A memory of no owner is everyone's; one moved to the agent is found
  // under it at once.
  MemoryNode shared = memory_of(AgentId(), "shared", query_, now_);
  ASSERT_TRUE(db_->store(shared).has_value());
  MemoryNode moved = *db_->get_memory(db_->memory_ids().front());
  std::vector<float> near = query_;
  near[0] += 0.01f;
  moved.embedding = near;
  moved.agent_id = agents_[0];
  moved.content = "moved to agent 0";
  ASSERT_TRUE(db_->store(moved).has_value());
  std::set<MemoryId> got = ids_of(recall(*db_));
  EXPECT_TRUE(got.contains(shared.id));
  EXPECT_TRUE(got.contains(moved.id));
  ASSERT_TRUE(db_->forget(shared.id).has_value());
  EXPECT_FALSE(ids_of(recall(*db_)).contains(shared.id));

  // A reopen fills the owner index from the records: the same answer, with
  // and without the field file of the close.
  const ScoredIds before = recall(*db_);
  ASSERT_TRUE(db_->close().has_value());
  db_ = open_db(tmp_.path());
  EXPECT_EQ(recall(*db_), before);
  ASSERT_TRUE(db_->close().has_value());
  std::filesystem::remove(std::filesystem::path(tmp_.path()) / "fields.bin");
  db_ = open_db(tmp_.path());
  EXPECT_EQ(recall(*db_), before);
}

// A scoped search made while a store is between its indexing and its owner
// entry is answered without the new memory; the owner entry must end that
// answer in the search memo, or the next identical search misses it.
TEST_F(ManyOwners, AnOwnerScopedAnswerKeptMidStoreIsNotServedAfterIt) {
  MemoryNode fresh = memory_of(agents_[0], "fresh", query_, now_);
  auto search = [&] {
    auto hits = db_->recall_hybrid_scoped_at_mode(query_, std::nullopt, 3, now_, scope(agents_[0]));
    EXPECT_TRUE(hits.has_value());
    return ids_of(hits.value_or(ScoredIds{}));
  };
  db_->set_after_indexing_for_testing([&](const MemoryId& id) {
    if (id == fresh.id) {
      EXPECT_FALSE(search().contains(fresh.id));
    }
  });
  ASSERT_TRUE(db_->store(fresh).has_value());
  db_->set_after_indexing_for_testing(nullptr);
  EXPECT_TRUE(search().contains(fresh.id));
}

TEST_F(ManyOwners, FilteredNearReturnsTheLimitWhenThatManyMatch) {
  std::string vec = "[";
  for (size_t d = 0; d < kDim; ++d) vec += (d ? ", " : "") + fmt::format("{}", query_[d]);
  vec += "]";
  auto run = [&](const std::string& q) {
    auto plan = query::Zql::parse(q);
    EXPECT_TRUE(plan.has_value()) << q;
    auto r = db_->execute_plan(*plan);
    EXPECT_TRUE(r.has_value()) << q;
    std::set<MemoryId> out;
    for (const auto& sm : r.value_or(std::vector<context::ScoredMemory>{})) out.insert(sm.memory.id);
    return out;
  };
  const std::string agent = agents_[0].to_string();
  EXPECT_EQ(run("RECALL NEAR " + vec + " WHERE agent = " + agent + " LIMIT 10"),
            exact_top(mine_, query_, 10));
  EXPECT_EQ(run("RECALL NEAR " + vec + " WHERE agent IN [" + agent + "] LIMIT 7"),
            exact_top(mine_, query_, 7));
  // Filters no index answers are judged on loaded memories, asking for
  // more until enough pass.
  std::set<MemoryId> by_content = run("RECALL NEAR " + vec + " WHERE content = \"agent 0 \" LIMIT 10");
  EXPECT_EQ(by_content.size(), 10u);
  for (const MemoryId& id : by_content) {
    EXPECT_EQ(db_->get_memory(id)->agent_id, agents_[0]);
  }
  EXPECT_EQ(run("RECALL NEAR " + vec + " WHERE (agent = " + agent +
                " AND type = semantic) OR tag = none LIMIT 4").size(),
            4u);
  EXPECT_EQ(run("RECALL NEAR " + vec + " WHERE agent = " + AgentId::generate().to_string()),
            std::set<MemoryId>{});
}

TEST(ZqlLimits, EveryPlanKindKeepsItsLimit) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  EXPECT_TRUE(
      db->set_embedder(std::make_shared<embedding::HashEmbeddingProvider>(kDim)).has_value());
  std::mt19937 rng(3);
  std::vector<float> q = random_vector(rng);
  const AgentId agent = AgentId::generate();
  for (size_t i = 0; i < 40; ++i) {
    MemoryNode m = memory_of(agent, fmt::format("note {}", i), random_vector(rng), 1000 + i);
    m.tags = {"t"};
    ASSERT_TRUE(db->store(m).has_value());
  }
  std::string vec = "[";
  for (size_t d = 0; d < kDim; ++d) vec += (d ? ", " : "") + fmt::format("{}", q[d]);
  vec += "]";
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {
      {"RECALL NEAR " + vec + " LIMIT 5", 5},
      {"RECALL NEAR " + vec + " WHERE tag = t LIMIT 5", 5},
      {"RECALL WHERE tag = t LIMIT 5", 5},
      {"RECALL LIMIT 5", 5},
      {"RECALL WHERE tag = t OR tag = u LIMIT 5", 5},
      {"RECALL WHERE created > 1010 LIMIT 5", 5},
      {"RECALL WHERE created > 1010 ORDER BY created DESC LIMIT 5", 5},
      {"RECALL WHERE accessed > 0 LIMIT 3", 3},
      {"RECALL WHERE created > 1010", 20},  // the default limit
      {"RECALL WHERE created > 1035", 5},  // > counts as >= on the time index
  };
  for (const auto& c : cases) {
    auto plan = query::Zql::parse(c.query);
    ASSERT_TRUE(plan.has_value()) << c.query;
    auto r = db->execute_plan(*plan);
    ASSERT_TRUE(r.has_value()) << c.query;
    EXPECT_EQ(r->size(), c.want) << c.query;
  }
  auto ordered = db->execute_plan(*query::Zql::parse("RECALL WHERE created > 1010 ORDER BY created DESC LIMIT 2"));
  ASSERT_EQ(ordered->size(), 2u);
  EXPECT_EQ((*ordered)[0].memory.created_at, 1039u);
  EXPECT_EQ((*ordered)[1].memory.created_at, 1038u);

  // A vector of the wrong length is refused as a search with it is.
  auto wrong = db->recall("RECALL NEAR [0.1, 0.2]");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(),
            fmt::format("embedding dimension mismatch: got 2, expected {}", kDim));
}

// One clearly relevant memory, sixty days old, among fresh memories that
// are not about the question.
TEST(RelevanceFirst, AFreshIrrelevantMemoryNeverOutranksAClearlyRelevantOldOne) {
  TempDir tmp;
  auto db = open_db(tmp.path());
  std::mt19937 rng(11);
  const AgentId agent = AgentId::generate();
  const uint64_t now = MemoryNode::create(agent, MemoryType::Semantic, "", {}).created_at;
  std::vector<float> q = random_vector(rng);
  std::vector<float> relevant_v = q;
  relevant_v[1] += 0.05f;
  MemoryNode relevant = memory_of(agent, "the relevant one", relevant_v, now - 60 * kDayUs);
  ASSERT_TRUE(db->store(relevant).has_value());
  for (size_t i = 0; i < 30; ++i) {
    // Orthogonal-ish to q: cosine far below the relevant memory's.
    std::vector<float> v = random_vector(rng);
    ASSERT_TRUE(db->store(memory_of(agent, fmt::format("fresh {}", i), v, now)).has_value());
  }
  RecallFilter owner;
  owner.agent_id = agent;
  for (size_t k : {1, 5, 10}) {
    auto hits = db->recall_hybrid_scoped_at_mode(q, std::nullopt, k, now, owner);
    ASSERT_TRUE(hits.has_value());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().first, relevant.id) << "k=" << k;
    auto all = db->recall_similar(q, k);
    EXPECT_EQ(all->front().first, relevant.id) << "k=" << k;
  }
  std::string vec = "[";
  for (size_t d = 0; d < kDim; ++d) vec += (d ? ", " : "") + fmt::format("{}", q[d]);
  vec += "]";
  auto zql = db->execute_plan(*query::Zql::parse("RECALL NEAR " + vec + " LIMIT 10"));
  ASSERT_TRUE(zql.has_value());
  ASSERT_FALSE(zql->empty());
  EXPECT_EQ(zql->front().memory.id, relevant.id);
  // Among near-equals, the fresher one ranks first.
  std::vector<float> twin_v = q;
  twin_v[1] += 0.05f;
  twin_v[2] += 0.001f;
  MemoryNode twin = memory_of(agent, "the fresh twin", twin_v, now);
  ASSERT_TRUE(db->store(twin).has_value());
  auto tied = db->recall_hybrid_scoped_at_mode(q, std::nullopt, 5, now, owner);
  ASSERT_GE(tied->size(), 2u);
  EXPECT_EQ((*tied)[0].first, twin.id);
  EXPECT_EQ((*tied)[1].first, relevant.id);
}

TEST(RelevanceFirst, AnOldExactParaphraseIsStillDeduplicated) {
  TempDir tmp;
  CognitiveConfig config = quiet_config();
  config.paraphrase_dedup = true;
  auto db = open_db(tmp.path(), config);
  std::mt19937 rng(5);
  const AgentId agent = AgentId::generate();
  const uint64_t now = MemoryNode::create(agent, MemoryType::Semantic, "", {}).created_at;
  std::vector<float> v = random_vector(rng);
  MemoryNode old = memory_of(agent, "Bob lives in Paris", v, now - 90 * kDayUs);
  ASSERT_TRUE(db->store(old).has_value());
  // Fresh memories of the same owner near it, none a paraphrase of it.
  for (size_t i = 0; i < 40; ++i) {
    std::vector<float> near = random_vector(rng);
    for (size_t d = 0; d < kDim; ++d) near[d] = v[d] + 0.4f * near[d];
    ASSERT_TRUE(
        db->store(memory_of(agent, fmt::format("Carol note {} about travel", i), near, now))
            .has_value());
  }
  MemoryNode again = memory_of(agent, "bob lives in paris.", v, now);
  auto outcome = db->store_reporting(again);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->written);
  EXPECT_EQ(outcome->id, old.id);
}

}  // namespace
}  // namespace zorvadb
