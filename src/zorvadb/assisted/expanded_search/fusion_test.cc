/*
 * Checks the pure helpers of fusion.h without a database or chat service: the score arithmetic
 * first, then the parsing of model replies. Floats are mostly compared for exact equality, so the
 * expected expressions follow the same order of additions and the same widths as the code.
 */
#include "zorvadb/assisted/expanded_search/fusion.h"

#include <gtest/gtest.h>

namespace zorvadb::assisted {
namespace {

// ---- fusion and boosts ----------------------------------------------------------

TEST(Fusion, WeightsRanksAndBoostsToTheBit) {
  const MemoryId a = MemoryId::generate(), b = MemoryId::generate();
  std::vector<HitList> lists(kHitListCount);
  // The hit scores 0.9 and 0.1 must leave no trace in the result; only the positions do.
  lists[kExpansionHits] = {{a, 0.9f}, {b, 0.1f}};
  lists[kRecencyHits] = {{a, 1.0f}};
  lists[kBroadHits] = {{b, 1.0f}, {b, 1.0f}};  // once per occurrence
  const RankedList r = fuse_hit_lists(lists);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, a.to_string());
  EXPECT_EQ(r[0].second, 1.0f / 60.0f + 2.0f / 60.0f);
  EXPECT_NEAR(r[0].second, 0.05f, 1e-7);
  // Second place in the expansion list plus both places in the broad list: 0.0164 + 0.0067 +
  // 0.0066 = 0.0296, which keeps b behind a at 0.05.
  EXPECT_EQ(r[1].second, 1.0f / 61.0f + 0.4f / 60.0f + 0.4f / 61.0f);

  const uint64_t now = 1'700'000'000'000'000;
  EXPECT_EQ(ku_boosted(0.0f, now, now), static_cast<float>(0.1));
  EXPECT_EQ(ku_boosted(0.0f, now / 2, now), static_cast<float>(0.05));
  // A creation time past now is held at the full boost of 0.1 instead of doubling it.
  EXPECT_EQ(ku_boosted(0.5f, now * 2, now), static_cast<float>(0.5 + 0.1));
  EXPECT_EQ(ku_boosted(0.5f, now, 0), 0.5f);
  const uint64_t day = 86'400'000'000;
  EXPECT_EQ(proximity_boosted(0.0f, now, now), static_cast<float>(0.04));
  // Five days off makes the exponent -(25 / 25) = -1. The next check puts the memory after the
  // target, where an unguarded unsigned subtraction would wrap.
  EXPECT_EQ(proximity_boosted(0.0f, now - 5 * day, now), static_cast<float>(0.04 * std::exp(-1.0)));
  EXPECT_EQ(proximity_boosted(0.0f, now + 5 * day, now), static_cast<float>(0.04 * std::exp(-1.0)));
}

// The rows cover both sides of the 120 floor, and a k of 0, which stays 0 for a plain question.
TEST(Fusion, PoolSizes) {
  EXPECT_EQ(pool_size(false, false, 0), 0u);
  EXPECT_EQ(pool_size(true, false, 10), 120u);
  EXPECT_EQ(pool_size(false, true, 10), 120u);
  EXPECT_EQ(pool_size(true, false, 200), 200u);
  EXPECT_EQ(pool_size(false, false, 10), 10u);
}

// ---- replies --------------------------------------------------------------------

TEST(Replies, RerankScores) {
  // Three scores for four memories: the missing one is padded with 0 while reply_count still says
  // 3.
  auto a = parse_rerank_scores("Scores: [7, 0, 3]", 4);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->scores, (std::vector<double>{7, 0, 3, 0}));
  EXPECT_EQ(a->reply_count, 3u);
  auto b = parse_rerank_scores("[1, 2, 3, 4, 5]", 4);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->scores, (std::vector<double>{1, 2, 3, 4}));
  auto c = parse_rerank_scores(" [0.5, 1.0] ", 2);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scores, (std::vector<double>{0.5, 1.0}));  // only the second reaches 1
  EXPECT_FALSE(parse_rerank_scores("1] then [", 1).has_value());  // "]" before "["
  EXPECT_FALSE(parse_rerank_scores("no scores", 1).has_value());
  EXPECT_FALSE(parse_rerank_scores("[\"x\"]", 1).has_value());
}

TEST(Replies, Gap) {
  auto empty = parse_gap_reply(R"({"found": ["a"], "gap_keywords": ""})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has_keywords_text);
  EXPECT_TRUE(empty->keywords.empty());
  // A list in place of the comma-separated string is not an error, but it counts as having no
  // keywords text.
  auto array = parse_gap_reply(R"({"gap_keywords": ["necklace"]})");
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->has_keywords_text);
  auto fenced = parse_gap_reply("```json\n{\"found\": [\"ring\"], \"gap_keywords\": \"a, b\"}\n```");
  ASSERT_TRUE(fenced.has_value());
  EXPECT_EQ(fenced->keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fenced->found, R"(["ring"])");
  // The error carries the cleaned reply, with its outer spaces gone, because gap_analysis prints
  // it in its debug line.
  auto bad = parse_gap_reply("  not json ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "not json");
}

}  // namespace
}  // namespace zorvadb::assisted
