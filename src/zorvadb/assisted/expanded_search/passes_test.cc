/*
 * Checks the parts of the retrieval stage that need no database, embedder or chat model: sorting
 * expansion lines, splitting keywords, scoring categories and spreading activation. Each test
 * feeds small literal inputs to the free functions and compares whole results, so the order of the
 * output is checked along with its content. The memories come from the shared test helpers, and a
 * plain map stands in for the graph.
 */
#include "zorvadb/assisted/expanded_search/passes.h"

#include <gtest/gtest.h>

#include "zorvadb/assisted/test_util.h"

namespace zorvadb::assisted {
namespace {

using testutil::memory;
using testutil::text;

// ---- expansion lines and keywords ---------------------------------------------

TEST(ExpansionLines, Table) {
  const ExpansionLines a = read_expansion_lines("Q", {"PLACE", "paris trips", "hotel stays"});
  EXPECT_EQ(a.sub_queries, (std::vector<std::string>{"Q", "PLACE", "paris trips", "hotel stays"}));
  EXPECT_FALSE(a.is_counting);

  // Letter case is ignored but the length is not: the trailing full stop turns the second line
  // into a sub-query.
  const ExpansionLines b = read_expansion_lines("Q", {"CoUnTiNg", "COUNTING."});
  EXPECT_TRUE(b.is_counting);
  EXPECT_EQ(b.sub_queries, (std::vector<std::string>{"Q", "COUNTING."}));

  // A keyword line with nothing after the colon sets the field to an empty string rather than
  // leaving it unset, and splitting that string yields no keywords.
  const ExpansionLines c = read_expansion_lines("Q", {"COUNTING", "ITEM_KEYWORDS:"});
  EXPECT_EQ(c.item_kw, std::optional<std::string>(""));
  EXPECT_TRUE(keyword_pieces(*c.item_kw, kMaxItemKeywords).empty());
  // The later "KEYWORDS:" line replaces the empty value from "ITEM_KEYWORDS:", because both write
  // item_kw.
  const ExpansionLines d =
      read_expansion_lines("Q", {"ITEM_KEYWORDS:", "KEYWORDS: a, b", "BROAD_KEYWORDS:  x "});
  EXPECT_EQ(d.item_kw, std::optional<std::string>("a, b"));
  EXPECT_EQ(d.broad_kw, std::optional<std::string>("x"));
  EXPECT_EQ(d.sub_queries, (std::vector<std::string>{"Q"}));
}

TEST(ExpansionLines, SubQueriesAreBoundedAndLaterKeywordLinesStillRead) {
  // The keyword lines of an expansion come after its queries.
  std::vector<std::string> lines = {"COUNTING"};
  // With "Q" in front, q0 to q19 fill the 20 places and the other 280 are only counted.
  for (int i = 0; i < 300; ++i) lines.push_back("q" + std::to_string(i));
  lines.push_back("ITEM_KEYWORDS: a, b");
  lines.push_back("BROAD_KEYWORDS: c");
  const ExpansionLines e = read_expansion_lines("Q", lines);
  ASSERT_EQ(e.sub_queries.size(), 1 + kMaxSubQueries);
  EXPECT_EQ(e.sub_queries.front(), "Q");
  EXPECT_EQ(e.sub_queries.back(), "q19");
  EXPECT_EQ(e.sub_queries_passed_over, 280u);
  EXPECT_TRUE(e.is_counting);
  EXPECT_EQ(e.item_kw, std::optional<std::string>("a, b"));
  EXPECT_EQ(e.broad_kw, std::optional<std::string>("c"));
}

TEST(Keywords, PiecesTrimmedEmptyDroppedAndBounded) {
  EXPECT_EQ(keyword_pieces(" a , ,b,, c ", 30), (std::vector<std::string>{"a", "b", "c"}));
  // Mend: a reply of thousands of keywords searches only the first ones.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "k" + std::to_string(i) + ",";
  EXPECT_EQ(keyword_pieces(many, kMaxItemKeywords).size(), 30u);
  EXPECT_EQ(keyword_pieces(many, kMaxGapKeywords).size(), 20u);
  EXPECT_EQ(keyword_pieces(many, kMaxGapKeywords).back(), "k19");
}

TEST(Categorical, CategoriesAndScores) {
  // The broad keyword appears in both forms, the item keyword only without its trailing "s", and
  // the result comes back sorted.
  EXPECT_EQ(categorical_categories(std::string("Running Shoes"), std::string("classes")),
            (std::vector<std::string>{"classe", "running_shoe", "running_shoes"}));
  EXPECT_TRUE(categorical_categories(std::string(" , "), std::nullopt).empty());

  // Written in sorted order on purpose, since categorical_score searches the list by binary
  // search.
  const std::vector<std::string> cats = {"outdoors", "yoga"};
  EXPECT_EQ(categorical_score(memory("e", {"entity_name:Tent"},
                                     {{"category", text("Fitness, Outdoors")}}),
                              cats),
            std::optional<float>(1.0f));
  // A category attribute that holds a number instead of text gives no score.
  EXPECT_EQ(categorical_score(memory("e", {"entity_name:"}, {{"category", AttributeValue{int64_t{5}}}}),
                              cats),
            std::nullopt);
  EXPECT_EQ(categorical_score(memory("f", {"context:yoga"}), cats), std::optional<float>(1.2f));
  EXPECT_EQ(categorical_score(memory("f", {"context:running"}), cats), std::nullopt);
}

// ---- activation -----------------------------------------------------------------

TEST(Activation, KeepsAboveThresholdAndPassesDecayedScores) {
  const MemoryId weak = MemoryId::generate(), strong = MemoryId::generate();
  const MemoryId n1 = MemoryId::generate(), n2 = MemoryId::generate(), far = MemoryId::generate();
  // The link from strong to itself adds nothing, since a node is marked visited before its
  // neighbours are read. n1 is linked from both seeds, but weak is dropped before it can pass a
  // score on.
  std::map<MemoryId, std::vector<MemoryId>> adj = {
      {weak, {n1}}, {strong, {n1, n2, strong}}, {n1, {far}}, {n2, {}}};
  auto hits = spread_activation(HitList{{weak, 0.34f}, {strong, 0.5f}},
                                [&](const MemoryId& id) { return adj[id]; });
  // 0.34 * 0.85 < 0.3: found, not kept; 0.5 keeps its neighbours at 0.425,
  // whose own neighbours (0.36) would need a third round.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (std::pair<MemoryId, float>{strong, 0.5f}));
  // Exact comparison works because the expected value is the same float product the template
  // computes.
  EXPECT_EQ(hits[1], (std::pair<MemoryId, float>{n1, 0.5f * 0.85f}));
  EXPECT_EQ(hits[2], (std::pair<MemoryId, float>{n2, 0.5f * 0.85f}));
  EXPECT_FLOAT_EQ(hits[1].second, 0.425f);
}

}  // namespace
}  // namespace zorvadb::assisted
