/*
 * Tests the memo from two sides. Two tests drive keep, find and IndexWrite directly with made-up
 * hits: one holds the generation still and varies the search, the other holds the search still and
 * varies the reach of the change. The third puts real writes between repeated recalls on a
 * database, so an answer kept too long would show up as a wrong list.
 */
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
  // The key borrows v and tags, so both must outlive it; keep copies what they hold into its
  // entry. The fields are set by position, in the order embedding, query, tags, tags_or, range,
  // fetch.
  const SearchMemo::Key key{v, std::string_view("text"), &tags, false, std::pair<uint64_t, uint64_t>(1, 9),
                            12};
  const SearchMemo::Hits hits{{MemoryId::generate(), 0.75f}, {MemoryId::generate(), 0.5f}};
  memo.keep(key, memo.generations(), hits);
  EXPECT_EQ(memo.find(key, memo.generations()), hits);

  const std::vector<float> other_v{0.5f, -1.0f, 2.5f}, negative_zero{-0.0f, -1.0f, 2.0f};
  const std::optional<std::vector<std::string>> other_tags(std::vector<std::string>{"b"}), none;
  struct Case {
    const char* name;
    SearchMemo::Key key;
  };
  // Each row replaces one argument of the kept key and leaves the others equal, so a field that
  // Entry::matches stopped comparing would make its row return the kept hits.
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
      {"excluded tags", {v, key.query, &tags, false, key.range, 12, &tags}},
      // An owner-scoped search answers for that owner only.
      {"agent", {v, key.query, &tags, false, key.range, 12, nullptr, AgentId::generate()}},
      {"user", {v, key.query, &tags, false, key.range, 12, nullptr, std::nullopt, UserId::generate()}},
  };
  // Nothing is written inside this loop, so the generation check passes and each miss has to come
  // from matches.
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(memo.find(c.key, memo.generations()).has_value());
  }

  // An index change ends every kept answer, and an answer whose search
  // began before a change is not kept.
  const SearchMemo::Generations before = memo.generations();
  { SearchMemo::IndexWrite w(memo); }
  // The guard advanced both generations on entry and again on exit, from 0 to 2. The entry itself
  // is still in the deque, because find removes nothing; it is passed over since it carries 0.
  EXPECT_FALSE(memo.find(key, memo.generations()).has_value());
  // Refused before anything is stored: the key has text, so keep compares before.all, which is 0,
  // with the current 2.
  memo.keep(key, before, hits);
  EXPECT_FALSE(memo.find(key, memo.generations()).has_value());
  // The first entry still carries the generations in before and would match here. It stays
  // unserved because find first compares the caller's generations with the current ones.
  EXPECT_FALSE(memo.find(key, before).has_value());
}

TEST(SearchMemo, AChangeThatKeepsVectorAnswersEndsOnlyTheOthers) {
  SearchMemo memo;
  const std::vector<float> v{0.5f, -1.0f, 2.0f};
  const std::optional<std::vector<std::string>> tags(std::vector<std::string>{"a"}), none;
  const SearchMemo::Hits hits{{MemoryId::generate(), 0.75f}};
  struct Case {
    const char* name;
    SearchMemo::Key key;
    bool vector_only;
  };
  // An unset optional behind the tags pointer counts the same as a null pointer, while a set one
  // makes the search depend on the tag index. One tag, text or range is enough to lose vector-only
  // standing.
  const Case cases[] = {
      {"vector only", {v, std::nullopt, nullptr, false, std::nullopt, 12}, true},
      {"vector only, tags unset", {v, std::nullopt, &none, false, std::nullopt, 12}, true},
      {"text", {v, std::string_view("t"), nullptr, false, std::nullopt, 12}, false},
      {"tags", {v, std::nullopt, &tags, false, std::nullopt, 12}, false},
      {"no tag matches", {v, std::nullopt, &none, true, std::pair<uint64_t, uint64_t>(1, 2), 12},
       false},
      // Which memories are excluded is read from the tag index.
      {"excluded tags", {v, std::nullopt, nullptr, false, std::nullopt, 12, &tags}, false},
      {"excluded tags unset", {v, std::nullopt, nullptr, false, std::nullopt, 12, &none}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SearchMemo::vector_only(c.key), c.vector_only);
    // In the first row this entry is kept at all 0, vector 0, and the write below moves the memo
    // to all 2, vector 0. A vector-only search compares 0 with 0 and is served; any other compares
    // 0 with 2 and misses.
    memo.keep(c.key, memo.generations(), hits);
    { SearchMemo::IndexWrite w(memo, SearchMemo::Reach::kNotVectorSearches); }
    EXPECT_EQ(memo.find(c.key, memo.generations()).has_value(), c.vector_only);
    // A search begun before such a change is kept only when vector-only.
    const SearchMemo::Generations before = memo.generations();
    { SearchMemo::IndexWrite w(memo, SearchMemo::Reach::kNotVectorSearches); }
    // By now before.all is two behind, so keep returns early for rows that depend on it. For
    // vector-only rows before.vector is still current and the answer is accepted.
    memo.keep(c.key, before, hits);
    EXPECT_EQ(memo.find(c.key, memo.generations()).has_value(), c.vector_only);
    // A change of any reach ends them all.
    { SearchMemo::IndexWrite w(memo); }
    // The rows share one memo. This write advances the vector generation too, which makes all
    // entries stale, so the next row's first keep erases them and no row can be answered from an
    // earlier one.
    EXPECT_FALSE(memo.find(c.key, memo.generations()).has_value());
  }
}

TEST(SearchMemo, EngineRecallSeesEveryWriteBetweenIdenticalRecalls) {
  TempDir dir;
  CognitiveConfig config = CognitiveConfig::defaults();
  config.paraphrase_dedup = false;
  config.write_inference_on_store = false;
  // Scores are then the fused search's alone, salience term included.
  config.decay_in_recall = false;
  auto opened = ZorvaDb::open_with_config(dir.path(), config);
  ASSERT_TRUE(opened.has_value());
  ZorvaDb& db = **opened;
  auto vec = [](float x) { return std::vector<float>{1.0f, x, 0.25f, -0.5f}; };
  // The second component runs from 0.0 to 1.9, below the query's 3.3, so no stored vector equals
  // the query until the memory named exact is added.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db.store(MemoryNode::create(AgentId::nil(), MemoryType::Semantic,
                                            fmt::format("memory {}", i), vec(0.1f * i)))
                    .has_value());
  }
  const std::vector<float> query = vec(3.3f);
  // Passes the same arguments each time, so a repeated call is an identical search. A failed
  // recall is reported and gives an empty list.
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
  // front() below needs a list that is not empty.
  ASSERT_FALSE(recall().empty());
  EXPECT_EQ(recall().front().first, id);

  // A rewrite that moves its vector away, then a forget.
  exact.embedding = vec(-50.0f);
  // The new vector points away from the query: their dot product is about -164, while those of the
  // twenty others are positive.
  ASSERT_TRUE(db.update_memory(exact).has_value());
  auto moved = recall();
  EXPECT_TRUE(std::none_of(moved.begin(), moved.end(), [&](const auto& h) { return h.first == id; }));
  // Puts the query's vector back through modify_memory, so both ways of rewriting a record are
  // followed by a recall.
  ASSERT_TRUE(db.modify_memory(id, [&](MemoryNode& n) -> Result<> {
                  n.embedding = query;
                  return {};
                }).has_value());
  EXPECT_EQ(recall().front().first, id);
  // Rewrites that keep the vector: of the salience, which a vector-only
  // recall scores by, and of the content, which a recall by text reads.
  auto text_recall = [&]() {
    auto hits = db.recall_hybrid_scoped_at_mode(query, "zebra", 30, 1, RecallFilter{});
    EXPECT_TRUE(hits.has_value());
    return hits.value_or(ScoredIds{});
  };
  const ScoredIds before_salience = recall();
  ASSERT_TRUE(db.modify_memory(id, [](MemoryNode& n) -> Result<> {
                  n.salience = 0.05f;
                  return {};
                }).has_value());
  const ScoredIds lowered = recall();
  ASSERT_FALSE(lowered.empty());
  EXPECT_NE(lowered, before_salience);
  EXPECT_EQ(recall(), lowered);
  // Taken before the content changes, this gives the score to beat and runs the very search that
  // is repeated afterwards, so a stale answer would leave the score unchanged.
  const ScoredIds text_recall_before_content = text_recall();
  ASSERT_TRUE(db.modify_memory(id, [](MemoryNode& n) -> Result<> {
                  n.content = "zebra";
                  return {};
                }).has_value());
  EXPECT_EQ(recall(), lowered);  // the same answer, served or not
  // The text now matches: the memory's score gains the text rank's term.
  auto score_of = [&](const ScoredIds& hits) {
    auto it = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.first == id; });
    // A memory that is not listed gets -1.0 rather than a read through end().
    return it == hits.end() ? -1.0f : it->second;
  };
  const ScoredIds zebra = text_recall();
  EXPECT_GT(score_of(zebra), score_of(text_recall_before_content));
  ASSERT_TRUE(db.forget(id).has_value());
  // The twenty original memories are left, so ids and scores must both equal the first answer.
  EXPECT_EQ(recall(), first);
}

}  // namespace
}  // namespace zorvadb
