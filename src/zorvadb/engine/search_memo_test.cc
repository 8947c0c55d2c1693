#include "zorvadb/engine/search_memo.h"

#include <gtest/gtest.h>

#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb {
namespace {

using testing::TempDir;

TEST(SearchMemo, ServesOnlyTheIdenticalSearchOfTheSameGeneration) {
  SearchMemo memo;
  const std::vector<float> v{0.5f, -1.0f, 2.0f};
  const std::optional<std::vector<std::string>> tags(std::vector<std::string>{"a"});
  const SearchMemo::Key key{v, std::string_view("text"), &tags, false, std::pair<uint64_t, uint64_t>(1, 9),
                            12};
  const SearchMemo::Hits hits{{MemoryId::generate(), 0.75f}, {MemoryId::generate(), 0.5f}};
  memo.keep(key, memo.generation(), hits);
  EXPECT_EQ(memo.find(key, memo.generation()), hits);

  const std::vector<float> other_v{0.5f, -1.0f, 2.5f}, negative_zero{-0.0f, -1.0f, 2.0f};
  const std::optional<std::vector<std::string>> other_tags(std::vector<std::string>{"b"}), none;
  struct Case {
    const char* name;
    SearchMemo::Key key;
  };
  const Case misses[] = {
      {"vector", {other_v, key.query, &tags, false, key.range, 12}},
      {"vector bits", {negative_zero, key.query, &tags, false, key.range, 12}},
      {"no text", {v, std::nullopt, &tags, false, key.range, 12}},
      {"other text", {v, std::string_view("texts"), &tags, false, key.range, 12}},
      {"tags", {v, key.query, &other_tags, false, key.range, 12}},
      {"no tags", {v, key.query, &none, false, key.range, 12}},
      {"tags_or", {v, key.query, &tags, true, key.range, 12}},
      {"range", {v, key.query, &tags, false, std::nullopt, 12}},
      {"fetch", {v, key.query, &tags, false, key.range, 13}},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(memo.find(c.key, memo.generation()).has_value());
  }

  // An index change ends every kept answer, and an answer whose search
  // began before a change is not kept.
  const uint64_t before = memo.generation();
  { SearchMemo::IndexWrite w(memo); }
  EXPECT_FALSE(memo.find(key, memo.generation()).has_value());
  memo.keep(key, before, hits);
  EXPECT_FALSE(memo.find(key, memo.generation()).has_value());
  EXPECT_FALSE(memo.find(key, before).has_value());
}

TEST(SearchMemo, EngineRecallSeesEveryWriteBetweenIdenticalRecalls) {
  TempDir dir;
  CognitiveConfig config = CognitiveConfig::defaults();
  config.paraphrase_dedup = false;
  config.write_inference_on_store = false;
  auto opened = ZorvaDb::open_with_config(dir.path(), config);
  ASSERT_TRUE(opened.has_value());
  ZorvaDb& db = **opened;
  auto vec = [](float x) { return std::vector<float>{1.0f, x, 0.25f, -0.5f}; };
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db.store(MemoryNode::create(AgentId::nil(), MemoryType::Semantic,
                                            fmt::format("memory {}", i), vec(0.1f * i)))
                    .has_value());
  }
  const std::vector<float> query = vec(3.3f);
  auto recall = [&]() {
    auto hits = db.recall_hybrid_scoped_at_mode(query, std::nullopt, 5, 1, RecallFilter{});
    EXPECT_TRUE(hits.has_value());
    return hits.value_or(ScoredIds{});
  };
  const ScoredIds first = recall();
  EXPECT_EQ(recall(), first);

  MemoryNode exact = MemoryNode::create(AgentId::nil(), MemoryType::Semantic, "exact", query);
  const MemoryId id = exact.id;
  ASSERT_TRUE(db.store(exact).has_value());
  ASSERT_FALSE(recall().empty());
  EXPECT_EQ(recall().front().first, id);

  // A rewrite that moves its vector away, then a forget.
  exact.embedding = vec(-50.0f);
  ASSERT_TRUE(db.update_memory(exact).has_value());
  auto moved = recall();
  EXPECT_TRUE(std::none_of(moved.begin(), moved.end(), [&](const auto& h) { return h.first == id; }));
  ASSERT_TRUE(db.modify_memory(id, [&](MemoryNode& n) -> Result<> {
                  n.embedding = query;
                  return {};
                }).has_value());
  EXPECT_EQ(recall().front().first, id);
  ASSERT_TRUE(db.forget(id).has_value());
  EXPECT_EQ(recall(), first);
}

}  // namespace
}  // namespace zorvadb
