/*
 * Checks planning from query text instead of hand-built statements: a text is tokenized, parsed
 * and planned, and the debug string of the plan is compared with an expected one. Three builders
 * assemble the expected strings of the recall plans, so a row states only what varies. The
 * comparison is textual, so field order, spacing and number formatting in debug_string count as
 * part of the result. Separate tests cover the planner's error for ~> and a plan that outlives its
 * statement.
 */
#include "zorvadb/query/planner.h"

#include <string>

#include <gtest/gtest.h>

#include "zorvadb/query/parser.h"

namespace zorvadb::query {
namespace {

// Even in quotes this text becomes a Uuid value, not a String, so the row comparing a tag with it
// expects a filter and an empty tag list.
const std::string U = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string V = "00000000-0000-0000-0000-000000000002";
// The largest uint64_t: the end of a TemporalRange with no upper bound, and the greatest LIMIT
// tried here.
const std::string kMax = "18446744073709551615";

// Returns the first failure of the three stages. The statement is a local that ends with this
// call, so every plan compared below has already outlived it.
Result<QueryPlan> plan_text(const std::string& text) {
  auto tokens = lexer::tokenize(text);
  if (!tokens.has_value()) return Err(std::move(tokens).error());
  Parser parser(std::move(*tokens));
  auto statement = parser.parse();
  if (!statement.has_value()) return Err(std::move(statement).error());
  return planner::plan(*statement);
}

// Expected TagScan; tags, filters and condition are passed in debug form, brackets included. The
// rows show what moves into tags: only `tag =` with a String value in a plain conjunction, in
// query order with duplicates kept, so `tag = a AND tag = a` lists "a" twice. Other operators and
// value types stay in filters. Once OR or NOT appears, the whole tree goes to condition and both
// lists are empty.
std::string tag_scan(const std::string& limit, const std::string& tags, const std::string& filters,
                     const std::string& condition = "None", const std::string& order = "None") {
  // The limit is wrapped in Some because TagScan holds an optional that the planner sets even when
  // the query has no LIMIT.
  return "TagScan { limit: Some(" + limit + "), tags: " + tags + ", filters: " + filters +
         ", condition: " + condition + ", order_by: " + order + " }";
}

// Expected TemporalRange; order comes before limit, as in the struct. Bounds leave the filter
// list, while a tag equality stays in it. A later bound replaces an earlier one: `<= 3` and then
// `< 9` ends at 9. Negative bounds become 0, and a bound that is not an integer, such as 1.5, sets
// nothing, so that range stays 0 to the maximum.
std::string temporal(const std::string& filters, const std::string& start, const std::string& end,
                     const std::string& order = "None", const std::string& limit = "20") {
  return "TemporalRange { filters: " + filters + ", start: " + start + ", end: " + end +
         ", order_by: " + order + ", limit: " + limit + " }";
}

// Expected VectorSearch. An empty vector with a ~> filter means the text is still to be embedded;
// the filter itself stays in the list. Unlike the other builders, condition and limit have no
// default, so each row spells them out.
std::string vector_search(const std::string& vector, const std::string& filters,
                          const std::string& condition, const std::string& limit,
                          const std::string& order = "None") {
  return "VectorSearch { vector: " + vector + ", filters: " + filters + ", condition: " +
         condition + ", limit: " + limit + ", order_by: " + order + " }";
}

// The rows also fix which kind wins when several fit. NEAR, even with an empty list, gives a
// VectorSearch, and so does ~> in a plain conjunction, where `created > 5` remains a filter. Next
// comes a range on creation or access time, and a TagScan takes the rest, including `created =
// 100` and any OR or NOT tree without NEAR.
TEST(Planner, Plans) {
  struct Case {
    std::string text;
    std::string plan;
  } cases[] = {
      // Scans.
      {"RECALL memories", tag_scan("20", "[]", "[]")},
      {"RECALL memories WHERE tag = work AND tag = urgent LIMIT 5",
       tag_scan("5", R"(["work", "urgent"])", "[]")},
      {"RECALL WHERE tag = a AND tag = a", tag_scan("20", R"(["a", "a"])", "[]")},
      {"RECALL memories WHERE tag != work", tag_scan("20", "[]", R"([Tag Neq String("work")])")},
      {"RECALL memories WHERE tag IN [work, home]",
       tag_scan("20", "[]", R"([Tag In List([String("work"), String("home")])])")},
      {"RECALL memories WHERE tag = work AS OF 100",
       tag_scan("20", "[]", R"([Tag Eq String("work"), AsOf Eq Integer(100)])")},
      {"RECALL AS OF 100", tag_scan("20", "[]", "[AsOf Eq Integer(100)]")},
      {"RECALL WHERE tag = 5", tag_scan("20", "[]", "[Tag Eq Integer(5)]")},
      {"RECALL WHERE tag = \"" + U + "\"", tag_scan("20", "[]", "[Tag Eq Uuid(" + U + ")]")},
      {"RECALL WHERE tag = a AND salience > 0.5",
       tag_scan("20", "[]", R"([Tag Eq String("a"), Salience Gt Float(0.5)])")},
      {"RECALL WHERE created = 100", tag_scan("20", "[]", "[Created Eq Integer(100)]")},
      {"RECALL WHERE tag = a OR tag = b LIMIT 2",
       tag_scan("2", "[]", "[]", R"(Some(Or[Filter(Tag Eq String("a")), Filter(Tag Eq String("b"))]))")},
      {"RECALL WHERE NOT created > 5",
       tag_scan("20", "[]", "[]", "Some(Not(Filter(Created Gt Integer(5))))")},
      {"RECALL WHERE content ~> coffee OR tag = x",
       tag_scan("20", "[]", "[]", R"(Some(Or[Filter(Content SimilarTo String("coffee")), Filter(Tag Eq String("x"))]))")},
      {"RECALL WHERE content ~> 5 OR tag = x",
       tag_scan("20", "[]", "[]", R"(Some(Or[Filter(Content SimilarTo Integer(5)), Filter(Tag Eq String("x"))]))")},
      // LIMIT keeps the value written.
      {"RECALL LIMIT 1000000", tag_scan("1000000", "[]", "[]")},
      {"RECALL LIMIT 0", tag_scan("0", "[]", "[]")},
      {"RECALL LIMIT " + kMax, tag_scan(kMax, "[]", "[]")},
      // Creation-time ranges.
      {"RECALL memories WHERE created >= 100 AND created < 200 AND tag = work",
       temporal(R"([Tag Eq String("work")])", "100", "200")},
      {"RECALL memories WHERE created > 200 AND created < 100", temporal("[]", "200", "100")},
      {"RECALL memories WHERE created > 1.5", temporal("[]", "0", kMax)},
      {"RECALL WHERE created > 100", temporal("[]", "100", kMax)},
      {"RECALL WHERE ACCESSED < 5", temporal("[]", "0", "5")},
      {"RECALL WHERE accessed >= 7 AND created <= 9", temporal("[]", "7", "9")},
      {"RECALL WHERE created > 1 AND created > 7 AND created <= 3 AND created < 9",
       temporal("[]", "7", "9")},
      {"RECALL WHERE created > \"x\" AND salience > 0.5 AND created < 4",
       temporal("[Salience Gt Float(0.5)]", "0", "4")},
      {"RECALL WHERE created > 100 AND created < 200 LIMIT 3",
       temporal("[]", "100", "200", "None", "3")},
      {"RECALL WHERE tag = a AND created > 5 AS OF 9",
       temporal(R"([Tag Eq String("a"), AsOf Eq Integer(9)])", "5", kMax)},
      {"RECALL WHERE created > -5", temporal("[]", "0", kMax)},
      {"RECALL WHERE created < -1", temporal("[]", "0", "0")},
      {"RECALL WHERE created > 9223372036854775807",
       temporal("[]", "9223372036854775807", kMax)},
      // Vector searches.
      {"RECALL memories WHERE content ~> coffee LIMIT 3",
       vector_search("[]", R"([Content SimilarTo String("coffee")])", "None", "3")},
      {"RECALL WHERE tag = x AND content ~> coffee AND content ~> 5",
       vector_search("[]", R"([Tag Eq String("x"), Content SimilarTo String("coffee"), Content SimilarTo Integer(5)])", "None", "20")},
      {"RECALL WHERE content ~> coffee AND created > 5",
       vector_search("[]", R"([Content SimilarTo String("coffee"), Created Gt Integer(5)])", "None", "20")},
      {"RECALL NEAR [0.1, 0.2] WHERE content ~> 5",
       vector_search("[0.1, 0.2]", "[Content SimilarTo Integer(5)]", "None", "20")},
      {"RECALL NEAR [1] WHERE tag = a OR tag = b LIMIT 4",
       vector_search("[1]", "[]", R"(Some(Or[Filter(Tag Eq String("a")), Filter(Tag Eq String("b"))]))", "4")},
      {"RECALL NEAR [] WHERE tag = a", vector_search("[]", R"([Tag Eq String("a")])", "None", "20")},
      {"RECALL NEAR [1] LIMIT " + kMax, vector_search("[1]", "[]", "None", kMax)},
      // The ordering is carried into each recall plan.
      {"RECALL NEAR [1] ORDER BY salience DESC",
       vector_search("[1]", "[]", "None", "20", "Some(Salience Desc)")},
      {"RECALL WHERE content ~> tea ORDER BY created",
       vector_search("[]", R"([Content SimilarTo String("tea")])", "None", "20", "Some(Created Asc)")},
      {"RECALL ORDER BY salience DESC", tag_scan("20", "[]", "[]", "None", "Some(Salience Desc)")},
      {"RECALL WHERE tag = a ORDER BY salience DESC",
       tag_scan("20", R"(["a"])", "[]", "None", "Some(Salience Desc)")},
      {"RECALL WHERE NOT tag = a ORDER BY salience DESC",
       tag_scan("20", "[]", "[]", R"(Some(Not(Filter(Tag Eq String("a")))))", "Some(Salience Desc)")},
      {"RECALL WHERE created > 1 ORDER BY salience DESC",
       temporal("[]", "1", kMax, "Some(Salience Desc)")},
      // Edges, deletion, consolidation, traversal.
      {"RELATE " + U + " -> " + V + " AS supports",
       "CreateEdge { source: " + U + ", target: " + V + ", weight: 1, edge_type: Supports }"},
      {"RELATE " + U + " -> " + V + " AS part_of WITH w = 0.25",
       "CreateEdge { source: " + U + ", target: " + V + ", weight: 0.25, edge_type: PartOf }"},
      {"FORGET " + U, "DeleteMemory { id: " + U + " }"},
      {"CONSOLIDATE", "ConsolidateMemories { filters: [] }"},
      {"CONSOLIDATE WHERE tag = a AND salience < 0.2",
       R"(ConsolidateMemories { filters: [Tag Eq String("a"), Salience Lt Float(0.2)] })"},
      {"TRAVERSE " + U + " DEPTH 2", "GraphTraversal { start: " + U + ", depth: 2, edge_types: [] }"},
      {"TRAVERSE " + U + " DEPTH 0 WHERE EDGE_TYPE = part_of",
       "GraphTraversal { start: " + U + ", depth: 0, edge_types: [PartOf] }"},
  };
  for (const Case& c : cases) {
    auto plan = plan_text(c.text);
    // A failed stage ends the test at this row. The message is built only on failure, so error()
    // is not read from a successful result.
    ASSERT_TRUE(plan.has_value()) << c.text << ": " << plan.error().to_string();
    // A mismatch does not stop the loop, so one run reports every row that differs.
    EXPECT_EQ(debug_string(*plan), c.plan) << c.text;
  }
}

// None of these queries has NEAR or OR, so the value after the first ~> must be text. The quoted
// UUID fails because it is read as a Uuid, and the word after `type` is not taken as text either.
// With NEAR or under OR the same `~> 5` is accepted, as the rows of the previous test show.
TEST(Planner, SimilarToNeedsText) {
  const char* cases[] = {
      "RECALL WHERE content ~> 5",
      "RECALL WHERE content ~> 1.5",
      "RECALL WHERE content ~> [1, 2]",
      "RECALL WHERE content ~> true",
      "RECALL WHERE content ~> \"67e55044-10b1-426f-9247-bb680e5fe0c8\"",
      "RECALL WHERE content ~> 5 AND content ~> coffee",  // only the first is looked at
      "RECALL WHERE tag = a AND type ~> episodic",
      "RECALL WHERE content ~> 5 AS OF 3",
  };
  for (const char* text : cases) {
    auto plan = plan_text(text);
    ASSERT_FALSE(plan.has_value()) << text << " gave " << debug_string(*plan);
    EXPECT_EQ(plan.error().kind(), ZorvaError::Kind::Query);
    // Compares the whole text, including the "query error: " prefix that to_string() puts before
    // the message.
    EXPECT_EQ(plan.error().to_string(),
              "query error: ~> operator requires a text value on the right-hand side")
        << text;
  }
}

TEST(Planner, PlansOwnTheirCopies) {
  // The statement goes away after planning; the plan must not refer to it.
  Result<QueryPlan> plan = Err(ZorvaError::Query("unset"));
  {
    // OR and NOT make the plan carry a nested condition tree, so strings at two depths must
    // survive the end of the block.
    auto tokens = lexer::tokenize("RECALL WHERE tag = a OR NOT content = \"long text here\"");
    ASSERT_TRUE(tokens.has_value());
    Parser parser(std::move(*tokens));
    auto statement = parser.parse();
    ASSERT_TRUE(statement.has_value());
    plan = planner::plan(*statement);
  }
  ASSERT_TRUE(plan.has_value());
  // std::get throws if the plan is of another kind, which fails the test before the fields are
  // read.
  const auto& scan = std::get<TagScan>(*plan);
  ASSERT_TRUE(scan.condition.has_value());
  EXPECT_EQ(debug_string(*scan.condition),
            R"(Or[Filter(Tag Eq String("a")), Not(Filter(Content Eq String("long text here")))])");
  // The index is the position in the QueryPlan variant. The generator in the ZQL tests relies on
  // the same numbers, so reordering the alternatives breaks both places.
  EXPECT_EQ(plan->index(), 1u);
  EXPECT_EQ(plan_kind_name(*plan), "TagScan");
  EXPECT_EQ(plan_kind_name(QueryPlan(PointLookup{})), "PointLookup");
  // Pins the last alternative at 7, so a kind inserted before it is noticed.
  EXPECT_EQ(QueryPlan(ConsolidateMemories{}).index(), 7u);
}

}  // namespace
}  // namespace zorvadb::query
