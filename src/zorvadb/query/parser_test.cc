/*
 * Feeds query text through the lexer and the parser and checks the outcome in full: accepted
 * queries by their debug text, rejected ones by their exact error message. Three of the tests walk
 * a table of cases through parse_text, so a new query form can be covered by adding a row. The
 * others check what printed text cannot show, such as the exact stored floats, or call expect and
 * flatten_pure_and directly. The tests share only two UUID strings and a few string helpers, so
 * they do not depend on the order they run in.
 */
#include "zorvadb/query/parser.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace zorvadb::query {
namespace {

// Both UUIDs are 36 characters long, and the positions in the expected errors count on that. In
// "FORGET " + U + " garbage" the UUID fills bytes 7 to 42, so the stray word starts at 44. One
// case also spells U in upper case without hyphens and expects the same UUID back.
const std::string U = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Must differ from U, so that a RELATE statement with source and target swapped prints a different
// text.
const std::string V = "00000000-0000-0000-0000-000000000002";

// Runs tokenizing and parsing as one step. An error from either stage comes back in the same
// Result, so the failure table states only the message and not the stage that raised it.
Result<Statement> parse_text(const std::string& text) {
  auto tokens = lexer::tokenize(text);
  // Has to come before the next step, which dereferences tokens and needs a token list to be
  // there.
  if (!tokens.has_value()) return Err(std::move(tokens).error());
  // The token list is handed over to the parser, so tokens must not be read after this.
  Parser parser(std::move(*tokens));
  return parser.parse();
}

// Builds the expected debug text of a RECALL statement. Arguments are pasted in as they stand, so
// the caller writes the Some(...) wrapper itself: recall("Some(3)", "[]") gives Recall { limit:
// Some(3), filters: [], condition: None, near: None, order_by: None }.
std::string recall(const std::string& limit, const std::string& filters,
                   const std::string& condition = "None", const std::string& near = "None",
                   const std::string& order_by = "None") {
  // Field names, order and spacing must match what debug_string prints for a statement, because
  // the tests compare whole strings.
  return "Recall { limit: " + limit + ", filters: " + filters + ", condition: " + condition +
         ", near: " + near + ", order_by: " + order_by + " }";
}

// Pins the tree shape as well as the values. AND binds tighter than OR, so a OR b AND NOT c
// becomes Or[a, And[b, Not(c)]]. Grouping is not symmetric: (a OR b) OR c prints as one Or with
// three children, while a OR (b OR c) keeps the inner Or. In each of these cases a WHERE clause
// ends up either in the filter list or in the condition tree, and the other one stays empty.
TEST(Parser, Statements) {
  // Expected for a bare RECALL, which must come out the same with or without the word memories and
  // with or without the closing semicolon.
  const std::string none = recall("None", "[]");
  struct Case {
    // Keywords, field names, memory types and edge types appear in upper, lower and mixed case,
    // and the spelling must not change the resulting statement.
    std::string text;
    // The complete debug text, not a fragment. Numbers appear in printed form, so a NEAR value too
    // small for a float is expected as 0 and not as an error.
    std::string statement;
  } cases[] = {
      {"RECALL", none},
      {"recall Memories", none},
      // WHERE: pure conjunctions become filters, anything else a tree.
      {"RECALL memories WHERE tag = work AND salience > 0.5",
       recall("None", R"([Tag Eq String("work"), Salience Gt Float(0.5)])")},
      {"RECALL memories WHERE tag = work OR tag = home",
       recall("None", "[]", R"(Some(Or[Filter(Tag Eq String("work")), Filter(Tag Eq String("home"))]))")},
      {"RECALL memories WHERE NOT tag = x",
       recall("None", "[]", R"(Some(Not(Filter(Tag Eq String("x")))))")},
      {"RECALL memories WHERE NOT NOT tag = x",
       recall("None", "[]", R"(Some(Not(Not(Filter(Tag Eq String("x"))))))")},
      {"RECALL memories WHERE (tag = a AND tag = b) AND tag = c",
       recall("None", R"([Tag Eq String("a"), Tag Eq String("b"), Tag Eq String("c")])")},
      {"RECALL memories WHERE tag = a AND (tag = b AND tag = c)",
       recall("None", R"([Tag Eq String("a"), Tag Eq String("b"), Tag Eq String("c")])")},
      {"RECALL WHERE ((tag = a))", recall("None", R"([Tag Eq String("a")])")},
      {"RECALL WHERE tag = a OR tag = b OR tag = c",
       recall("None", "[]", R"(Some(Or[Filter(Tag Eq String("a")), Filter(Tag Eq String("b")), Filter(Tag Eq String("c"))]))")},
      {"RECALL WHERE (tag = a OR tag = b) OR tag = c",
       recall("None", "[]", R"(Some(Or[Filter(Tag Eq String("a")), Filter(Tag Eq String("b")), Filter(Tag Eq String("c"))]))")},
      {"RECALL WHERE tag = a OR (tag = b OR tag = c)",
       recall("None", "[]", R"(Some(Or[Filter(Tag Eq String("a")), Or[Filter(Tag Eq String("b")), Filter(Tag Eq String("c"))]]))")},
      {"RECALL WHERE tag = a or tag = b and not tag = c",
       recall("None", "[]", R"(Some(Or[Filter(Tag Eq String("a")), And[Filter(Tag Eq String("b")), Not(Filter(Tag Eq String("c")))]]))")},
      {"RECALL WHERE tag = a AND (tag = b OR tag = c)",
       recall("None", "[]", R"(Some(And[Filter(Tag Eq String("a")), Or[Filter(Tag Eq String("b")), Filter(Tag Eq String("c"))]]))")},
      // LIMIT keeps the value written.
      {"RECALL LIMIT 0", recall("Some(0)", "[]")},
      {"RECALL LIMIT 18446744073709551615", recall("Some(18446744073709551615)", "[]")},
      {"RECALL LIMIT 007", recall("Some(7)", "[]")},
      // AS OF: appended to the filters, or And-ed onto the tree.
      {"RECALL AS OF -5", recall("None", "[AsOf Eq Integer(-5)]")},
      {"RECALL AS OF 9223372036854775807", recall("None", "[AsOf Eq Integer(9223372036854775807)]")},
      {"RECALL AS OF -9223372036854775808",
       recall("None", "[AsOf Eq Integer(-9223372036854775808)]")},
      {"RECALL WHERE tag = a as of 100",
       recall("None", R"([Tag Eq String("a"), AsOf Eq Integer(100)])")},
      {"RECALL WHERE tag = a OR tag = b AS OF 100",
       recall("None", "[]", R"(Some(And[Or[Filter(Tag Eq String("a")), Filter(Tag Eq String("b"))], Filter(AsOf Eq Integer(100))]))")},
      {"RECALL WHERE tag = a AND NOT tag = b AS OF 1",
       recall("None", "[]", R"(Some(And[And[Filter(Tag Eq String("a")), Not(Filter(Tag Eq String("b")))], Filter(AsOf Eq Integer(1))]))")},
      // ORDER [BY] field [ASC|DESC].
      {"RECALL ORDER BY salience DESC", recall("None", "[]", "None", "None", "Some(Salience Desc)")},
      {"RECALL order created", recall("None", "[]", "None", "None", "Some(Created Asc)")},
      {"RECALL ORDER BY CONTENT asc LIMIT 3",
       recall("Some(3)", "[]", "None", "None", "Some(Content Asc)")},
      // NEAR.
      {"RECALL NEAR [0.1, -2, 3.5]", recall("None", "[]", "None", "Some([0.1, -2, 3.5])")},
      {"RECALL NEAR [ ]", recall("None", "[]", "None", "Some([])")},
      {"RECALL NEAR [0.00000000000000000000000000000000000000000000000000001]",
       recall("None", "[]", "None", "Some([0])")},
      {"RECALL MEMORIES NEAR [1] WHERE tag = x ORDER BY salience DESC LIMIT 7 AS OF 12",
       recall("Some(7)", R"([Tag Eq String("x"), AsOf Eq Integer(12)])", "None", "Some([1])",
              "Some(Salience Desc)")},
      // Values.
      {"RECALL WHERE content = \"" + U + "\"", recall("None", "[Content Eq Uuid(" + U + ")]")},
      {"RECALL WHERE content = \"{" + U + "}\"", recall("None", "[Content Eq Uuid(" + U + ")]")},
      {"RECALL WHERE agent = " + U, recall("None", "[Agent Eq Uuid(" + U + ")]")},
      {R"(RECALL WHERE content = "a\"b c")", recall("None", R"([Content Eq String("a\"b c")])")},
      {R"(RECALL WHERE content = "")", recall("None", R"([Content Eq String("")])")},
      {"RECALL WHERE tag = TRUE AND tag = False AND tag = truth",
       recall("None", R"([Tag Eq Boolean(true), Tag Eq Boolean(false), Tag Eq String("truth")])")},
      {"RECALL WHERE confidence = 42 AND space != -7 AND salience >= 0.75",
       recall("None", "[Confidence Eq Integer(42), Space Neq Integer(-7), Salience Gte Float(0.75)]")},
      {"RECALL WHERE created < 5 AND accessed <= 6 AND Content ~> coffee AND tag CONTAINS wor",
       recall("None", R"([Created Lt Integer(5), Accessed Lte Integer(6), Content SimilarTo String("coffee"), Tag Contains String("wor")])")},
      {"RECALL WHERE content = [1, 2.5]", recall("None", "[Content Eq Vector([1, 2.5])]")},
      {"RECALL WHERE tag IN [work, home]",
       recall("None", R"([Tag In List([String("work"), String("home")])])")},
      {"RECALL WHERE tag IN []", recall("None", "[Tag In List([])]")},
      {"RECALL WHERE tag IN [[1], 2, \"x\"]",
       recall("None", R"([Tag In List([Vector([1]), Integer(2), String("x")])])")},
      {"RECALL WHERE type = Anti_Pattern AND type = \"antipattern\"",
       recall("None", "[Type Eq MemoryType(AntiPattern), Type Eq MemoryType(AntiPattern)]")},
      {"RECALL WHERE type IN [episodic, \"SEMANTIC\", Procedural, reasoning, correction]",
       recall("None", "[Type In List([MemoryType(Episodic), MemoryType(Semantic), "
                      "MemoryType(Procedural), MemoryType(Reasoning), MemoryType(Correction)])]")},
      {"RECALL WHERE type != correction", recall("None", "[Type Neq MemoryType(Correction)]")},
      // RELATE.
      {"RELATE " + U + " -> " + V + " AS supports WITH strength = 0.8",
       "Relate { source: " + U + ", target: " + V + ", edge_type: Supports, weight: Some(0.8) }"},
      {"relate " + U + " -> " + V + " as caused",
       "Relate { source: " + U + ", target: " + V + ", edge_type: Caused, weight: None }"},
      {"RELATE \"" + U + "\" -> \"urn:uuid:" + V + "\" AS \"Part_Of\" WITH w = -1",
       "Relate { source: " + U + ", target: " + V + ", edge_type: PartOf, weight: Some(-1) }"},
      {"RELATE " + U + " -> " + V + " AS partof",
       "Relate { source: " + U + ", target: " + V + ", edge_type: PartOf, weight: None }"},
      {"RELATE " + U + " -> " + V + " AS Before",
       "Relate { source: " + U + ", target: " + V + ", edge_type: Before, weight: None }"},
      {"RELATE " + U + " -> " + V + " AS related",
       "Relate { source: " + U + ", target: " + V + ", edge_type: Related, weight: None }"},
      {"RELATE " + U + " -> " + V + " AS CONTRADICTS",
       "Relate { source: " + U + ", target: " + V + ", edge_type: Contradicts, weight: None }"},
      {"RELATE " + U + " -> " + V + " AS supersedes",
       "Relate { source: " + U + ", target: " + V + ", edge_type: Supersedes, weight: None }"},
      {"RELATE " + U + " -> " + V + " AS derived",
       "Relate { source: " + U + ", target: " + V + ", edge_type: Derived, weight: None }"},
      // FORGET, CONSOLIDATE, TRAVERSE.
      {"FORGET " + U, "Forget { id: " + U + " }"},
      {"forget \"" + std::string("67E5504410B1426F9247BB680E5FE0C8") + "\"", "Forget { id: " + U + " }"},
      {"CONSOLIDATE", "Consolidate { filters: [] }"},
      {"CONSOLIDATE WHERE tag = a AND salience < 0.2",
       R"(Consolidate { filters: [Tag Eq String("a"), Salience Lt Float(0.2)] })"},
      {"TRAVERSE " + U + " DEPTH 2", "Traverse { start: " + U + ", depth: 2, edge_types: None }"},
      {"TRAVERSE " + U + " DEPTH 2 WHERE EDGE_TYPE = part_of",
       "Traverse { start: " + U + ", depth: 2, edge_types: Some([PartOf]) }"},
      {"TRAVERSE " + U + " depth 3 where edge_type = \"part_of\"",
       "Traverse { start: " + U + ", depth: 3, edge_types: Some([PartOf]) }"},
      // One semicolon may close a statement.
      {"RECALL;", none},
      {"RECALL memories WHERE tag = a LIMIT 2 ;", recall("Some(2)", R"([Tag Eq String("a")])")},
      {"FORGET " + U + ";", "Forget { id: " + U + " }"},
      {"TRAVERSE " + U + " DEPTH 2 ;", "Traverse { start: " + U + ", depth: 2, edge_types: None }"},
  };
  // The query text is streamed into each assertion, because all rows share the same assertion
  // lines and a failure would not show which row caused it.
  for (const Case& c : cases) {
    auto statement = parse_text(c.text);
    // A fatal assertion is needed here: it leaves the test before *statement is read without a
    // value. The streamed error is evaluated only when the assertion fails, which is the one time
    // an error exists.
    ASSERT_TRUE(statement.has_value()) << c.text << ": " << statement.error().to_string();
    EXPECT_EQ(debug_string(*statement), c.statement) << c.text;
  }
}

// Covers the three places where numbers are stored: NEAR elements and edge weights as float,
// filter values as double.
TEST(Parser, ExactNumbers) {
  // The printed forms round; the stored values must be the nearest floats.
  auto s = parse_text("RECALL NEAR [0.1, -0.30000001, 16777217] WHERE salience > 0.1");
  ASSERT_TRUE(s.has_value());
  // std::get throws if the parser produced another kind of statement, so this line also checks the
  // kind.
  const auto& r = std::get<RecallStatement>(*s);
  ASSERT_TRUE(r.near.has_value());
  // The comparison is exact, element by element. 16777217 is 2^24 + 1, which a float cannot hold;
  // it lies halfway between 16777216 and 16777218, and the tie goes to the even neighbour,
  // 16777216.
  EXPECT_EQ(*r.near, (std::vector<float>{0.1f, -0.30000001f, 16777216.0f}));
  // The literal has no f suffix because filter values are doubles. A value that had passed through
  // float would be about 0.100000001 and would not compare equal.
  EXPECT_EQ(std::get<double>(r.filters[0].value.data), 0.1);
  auto w = parse_text("RELATE " + U + " -> " + V + " AS related WITH w = 0.3");
  ASSERT_TRUE(w.has_value());
  // The weight is optional, and an empty optional never equals a number, so this checks both that
  // a weight was stored and that it is the float nearest to 0.3.
  EXPECT_EQ(std::get<RelateStatement>(*w).weight, 0.3f);
  auto neg = parse_text("RECALL NEAR [-0.0]");
  ASSERT_TRUE(neg.has_value());
  // Checks the sign bit because -0.0 == 0.0 is true, so an equality check would pass even if the
  // minus sign had been lost.
  EXPECT_TRUE(std::signbit((*std::get<RecallStatement>(*neg).near)[0]));
}

// Positions are byte offsets counted from 0, and the end of input is reported at the length of the
// text: "RECALL AS" is 9 bytes long, so the missing OF is reported at 9. Numeric bounds are tested
// one step beyond the largest accepted value. LIMIT 18446744073709551615 parses in the Statements
// test, and 18446744073709551616, which is 2^64, fails here. AS OF does the same around
// 9223372036854775807.
TEST(Parser, Failures) {
  // Offsets in the cases below add to this length. In relate + " AS 5" the text " AS " takes bytes
  // 83 to 86, so the 5 is reported at 87. Changing the prefix shifts the position in each case
  // built on it.
  const std::string relate = "RELATE " + U + " -> " + V;  // 83 bytes
  // Used like the prefix above: " DEPTH 2 LIMIT 3" puts LIMIT 9 bytes after the prefix, at 45 + 9
  // = 54.
  const std::string traverse = "TRAVERSE " + U;            // 45 bytes
  // About 4.4e39, beyond the largest float of about 3.4e38, so it must be refused instead of
  // stored as infinity. The 39-digit NEAR case marks the exact edge: it lies halfway between the
  // largest float and 2^128, and rounding to nearest would turn it into infinity.
  const std::string big = std::string(40, '4');
  struct Case {
    std::string text;
    // Written without the "query error: " prefix, which the loop below adds. An empty '' in a
    // message means that the input ended where a token was needed.
    std::string error;
  } cases[] = {
      {"", "expected statement keyword, found Eof at position 0"},
      {"WHERE tag = x", "expected statement keyword, found Where at position 0"},
      {"  hello", "expected statement keyword, found Identifier at position 2"},
      {"; RECALL", "expected statement keyword, found Semicolon at position 0"},
      // Counts and times.
      {"RECALL LIMIT -1", "invalid limit value: -1"},
      {"RECALL LIMIT 2.5", "invalid limit value: 2.5"},
      {"RECALL LIMIT", "invalid limit value: "},
      {"RECALL LIMIT five", "invalid limit value: five"},
      {"RECALL LIMIT \"5\"", "invalid limit value: \"5\""},
      {"RECALL LIMIT 18446744073709551616", "invalid limit value: 18446744073709551616"},
      {"RECALL AS 5", "expected Of, found IntegerLit ('5') at position 10"},
      {"RECALL AS", "expected Of, found Eof ('') at position 9"},
      {"RECALL AS OF", "invalid AS OF timestamp: "},
      {"RECALL AS OF 1.5", "invalid AS OF timestamp: 1.5"},
      {"RECALL AS OF 9223372036854775808", "invalid AS OF timestamp: 9223372036854775808"},
      {"RECALL AS OF now", "invalid AS OF timestamp: now"},
      // Filters.
      {"RECALL WHERE", "expected field name, found '' at position 12"},
      {"RECALL WHERE foo = 1", "expected field name, found 'foo' at position 13"},
      {"RECALL WHERE AsOf = 1", "expected field name, found 'AsOf' at position 13"},
      {"RECALL WHERE tag = a AND", "expected field name, found '' at position 24"},
      {"RECALL WHERE tag work", "expected operator, found 'work' at position 17"},
      {"RECALL WHERE tag", "expected operator, found '' at position 16"},
      {"RECALL WHERE tag = from", "expected value, found 'from' at position 19"},
      {"RECALL WHERE tag = WITHIN", "expected value, found 'WITHIN' at position 19"},
      {"RECALL WHERE tag = (", "expected value, found '(' at position 19"},
      {"RECALL WHERE tag =", "expected value, found '' at position 18"},
      {"RECALL WHERE tag = 99999999999999999999", "invalid integer: 99999999999999999999"},
      {"RECALL WHERE salience > " + std::string(400, '1') + ".5",
       "invalid float: " + std::string(400, '1') + ".5"},
      {"RECALL WHERE type = 3", "expected memory type, found '3' at position 20"},
      {"RECALL WHERE type = [1]", "expected memory type, found '[' at position 20"},
      {"RECALL WHERE type = dream", "unknown memory type: dream"},
      {"RECALL WHERE type = \"Dream\"", "unknown memory type: Dream"},
      {"RECALL WHERE type IN [episodic, 4]", "expected memory type, found '4' at position 32"},
      {"RECALL WHERE tag IN work", "expected LBracket, found Identifier ('work') at position 20"},
      {"RECALL WHERE tag IN [a b]", "expected RBracket, found Identifier ('b') at position 23"},
      {"RECALL WHERE tag IN [a,", "expected value, found '' at position 23"},
      {"RECALL WHERE tag IN [a,]", "expected value, found ']' at position 23"},
      {"RECALL WHERE (tag = a", "expected RParen, found Eof ('') at position 21"},
      {"RECALL WHERE (tag = a]", "expected RParen, found RBracket (']') at position 21"},
      {"RECALL WHERE NOT", "expected field name, found '' at position 16"},
      {"RECALL ORDER BY", "expected field name, found '' at position 15"},
      {"RECALL ORDER BY BY", "expected field name, found 'BY' at position 16"},
      // Vectors: finite decimal numbers only.
      {"RECALL NEAR [1, 2,]", "invalid float in vector: ]"},
      {"RECALL NEAR [1 2]", "expected RBracket, found IntegerLit ('2') at position 15"},
      {"RECALL NEAR [1,", "invalid float in vector: "},
      {"RECALL NEAR 1", "expected LBracket, found IntegerLit ('1') at position 12"},
      {"RECALL NEAR [nan]", "invalid float in vector: nan"},
      {"RECALL NEAR [NaN]", "invalid float in vector: NaN"},
      {"RECALL NEAR [1, inf]", "invalid float in vector: inf"},
      {"RECALL NEAR [infinity]", "invalid float in vector: infinity"},
      {"RECALL NEAR [Infinity]", "invalid float in vector: Infinity"},
      {"RECALL NEAR [" + big + "]", "invalid float in vector: " + big},
      {"RECALL NEAR [340282356779733661637539395458142568448]",
       "invalid float in vector: 340282356779733661637539395458142568448"},
      {"RECALL NEAR [\"1\"]", "invalid float in vector: \"1\""},
      {"RECALL NEAR [1e5]", "expected RBracket, found Identifier ('e5') at position 14"},
      // UUIDs.
      {"RELATE x -> " + V, "expected UUID, found 'x' at position 7"},
      {"RELATE \"not-a-uuid\" -> " + V, "invalid UUID in string: \"not-a-uuid\""},
      {"RELATE " + U + " " + V, "expected Arrow, found UuidLit ('" + V + "') at position 44"},
      {"RELATE " + U + " -> 5", "expected UUID, found '5' at position 47"},
      {"FORGET", "expected UUID, found '' at position 6"},
      {"FORGET 42", "expected UUID, found '42' at position 7"},
      {"FORGET \"\"", "invalid UUID in string: \"\""},
      // RELATE.
      {relate, "expected As, found Eof ('') at position 83"},
      {relate + " supports", "expected As, found Identifier ('supports') at position 84"},
      {relate + " AS friend", "unknown edge type: friend"},
      {relate + " AS \"Friend\"", "unknown edge type: Friend"},
      {relate + " AS 5", "expected edge type, found '5' at position 87"},
      {relate + " AS", "expected edge type, found '' at position 86"},
      {relate + " AS related WITH 0.5", "expected Identifier, found FloatLit ('0.5') at position 100"},
      {relate + " AS related WITH tag = 0.5", "expected Identifier, found Tag ('tag') at position 100"},
      {relate + " AS related WITH w 0.5", "expected Eq, found FloatLit ('0.5') at position 102"},
      {relate + " AS related WITH w =", "invalid weight value: "},
      {relate + " AS related WITH w = heavy", "invalid weight value: heavy"},
      {relate + " AS related WITH w = nan", "invalid weight value: nan"},
      {relate + " AS related WITH w = inf", "invalid weight value: inf"},
      {relate + " AS related WITH w = infinity", "invalid weight value: infinity"},
      {relate + " AS related WITH w = " + big, "invalid weight value: " + big},
      // TRAVERSE.
      {traverse, "expected Depth, found Eof ('') at position 45"},
      {traverse + " 2", "expected Depth, found IntegerLit ('2') at position 46"},
      {traverse + " DEPTH -2", "invalid depth value: -2"},
      {traverse + " DEPTH deep", "invalid depth value: deep"},
      {traverse + " DEPTH", "invalid depth value: "},
      {traverse + " DEPTH 2 WHERE tag = x", "expected EdgeType, found Tag ('tag') at position 60"},
      {traverse + " DEPTH 2 WHERE EDGE_TYPE part_of",
       "expected Eq, found Identifier ('part_of') at position 70"},
      {traverse + " DEPTH 2 WHERE EDGE_TYPE = owns", "unknown edge type: owns"},
      // Nothing may follow a statement but one semicolon: a clause out of
      // order, an unknown word or a second statement would otherwise be
      // dropped and the query answered without it.
      {"RECALL memories LIMIT 5 WHERE tag = work",
       "expected Eof, found Where ('WHERE') at position 24"},
      {"RECALL memories ABOUT coffee", "expected Eof, found Identifier ('ABOUT') at position 16"},
      {"RECALL memories WHERE tag = home; DROP",
       "expected Eof, found Identifier ('DROP') at position 34"},
      {"RECALL;;", "expected Eof, found Semicolon (';') at position 7"},
      {"RECALL LIMIT 5 LIMIT x", "expected Eof, found Limit ('LIMIT') at position 15"},
      {"RECALL AS OF 5 LIMIT 3", "expected Eof, found Limit ('LIMIT') at position 15"},
      {"RECALL WHERE tag = a tag = b", "expected Eof, found Tag ('tag') at position 21"},
      {"RECALL ORDER BY salience DESC ASC", "expected Eof, found Asc ('ASC') at position 30"},
      {"RECALL NEAR [1] NEAR [2]", "expected Eof, found Near ('NEAR') at position 16"},
      {"FORGET " + U + " garbage ; ( ]",
       "expected Eof, found Identifier ('garbage') at position 44"},
      {relate + " AS related WITH w = 0.5 x",
       "expected Eof, found Identifier ('x') at position 108"},
      {traverse + " DEPTH 2 LIMIT 3", "expected Eof, found Limit ('LIMIT') at position 54"},
      {"CONSOLIDATE WHERE tag = a OR tag = b", "expected Eof, found Or ('OR') at position 26"},
      // CONSOLIDATE takes filters joined by AND only.
      {"CONSOLIDATE WHERE NOT tag = x", "expected field name, found 'NOT' at position 18"},
      {"CONSOLIDATE WHERE (tag = x)", "expected field name, found '(' at position 18"},
      {"CONSOLIDATE WHERE", "expected field name, found '' at position 17"},
  };
  for (const Case& c : cases) {
    auto statement = parse_text(c.text);
    // Fatal, because the next lines call error(), which needs a failed result. If the query parses
    // after all, the message shows the statement it gave; that dereference runs only when a value
    // exists.
    ASSERT_FALSE(statement.has_value()) << c.text << " gave " << debug_string(*statement);
    // The kind is checked apart from the text, since code that handles errors may branch on the
    // kind and not on the message.
    EXPECT_EQ(statement.error().kind(), ZorvaError::Kind::Query) << c.text;
    EXPECT_EQ(statement.error().to_string(), "query error: " + c.error) << c.text;
  }
}

// Joins n copies of s, and gives an empty string for n = 0.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// At most 128 levels may be open at once, and the error names the token that opens level 129.
// "RECALL WHERE " takes 13 bytes and each "NOT " takes 4, so the 129th NOT starts at 13 + 128 * 4
// = 525. "NOT (" opens two levels in 5 bytes, so 64 repeats fill the limit and the next NOT, at 13
// + 64 * 5 = 333, is refused.
TEST(Parser, NestingIsBounded) {
  struct Case {
    // The cases with 200000 levels expect the same positions, 141 and 525, as those with 129. The
    // parser must stop at the first excess level and not descend further, which could exhaust the
    // call stack.
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"RECALL WHERE " + repeat("NOT ", 128) + "tag = x", ""},
      {"RECALL WHERE " + repeat("NOT ", 129) + "tag = x",
       "query nested too deeply at position " + std::to_string(13 + 128 * 4)},
      {"RECALL WHERE " + repeat("(", 128) + "tag = x" + repeat(")", 128), ""},
      {"RECALL WHERE " + repeat("(", 129) + "tag = x" + repeat(")", 129),
       "query nested too deeply at position " + std::to_string(13 + 128)},
      // NOT and parentheses count together.
      {"RECALL WHERE " + repeat("NOT (", 64) + "tag = x" + repeat(")", 64), ""},
      {"RECALL WHERE " + repeat("NOT (", 65) + "tag = x" + repeat(")", 65),
       "query nested too deeply at position " + std::to_string(13 + 64 * 5)},
      // Siblings do not add up: only open levels count.
      {"RECALL WHERE " + repeat("(tag = x) AND ", 500) + "tag = y", ""},
      {"RECALL WHERE " + repeat("(", 100) + "tag = x" + repeat(")", 100) + " OR " +
           repeat("(", 100) + "tag = y" + repeat(")", 100),
       ""},
      // A hostile depth fails at the first level too many.
      {"RECALL WHERE " + repeat("(", 200000), "query nested too deeply at position 141"},
      {"RECALL WHERE " + repeat("NOT ", 200000), "query nested too deeply at position 525"},
  };
  for (const Case& c : cases) {
    auto statement = parse_text(c.text);
    // An empty error string marks a query that must parse. No real message can be mistaken for it,
    // as the expected errors in this table all have text.
    if (c.error.empty()) {
      EXPECT_TRUE(statement.has_value()) << statement.error().to_string();
    } else {
      // Fatal for the same reason as in the Failures test: error() below needs a failed result.
      ASSERT_FALSE(statement.has_value());
      EXPECT_EQ(statement.error().to_string(), "query error: " + c.error);
    }
  }
  // The deepest accepted query keeps every level.
  auto deep = parse_text("RECALL WHERE " + repeat("NOT ", 128) + "tag = x");
  // The code below dereferences deep and then its condition. A NOT cannot be expressed in the
  // plain filter list, so this query must have produced a condition tree.
  ASSERT_TRUE(deep.has_value());
  // Points into the tree owned by deep, which therefore has to stay alive and unchanged during the
  // walk.
  const Condition* c = &*std::get<RecallStatement>(*deep).condition;
  size_t nots = 0;
  // Follows the single child of each Not and stops at the first node of another kind.
  while (c->kind() == Condition::Kind::Not) {
    ++nots;
    c = &c->children()[0];
  }
  // One Not node for each NOT written, so neighbouring pairs were not cancelled out and no level
  // was lost.
  EXPECT_EQ(nots, 128u);
  // The walk has to end on the tag filter itself, with no extra node wrapped around it.
  EXPECT_EQ(c->kind(), Condition::Kind::Filter);
}

// Calls expect directly, without parse, to pin how it moves through the tokens. A match returns
// the token and steps forward; at the end of input there is nothing to step to, so Eof can be
// asked for again and again.
TEST(Parser, ExpectAndEndOfInput) {
  auto tokens = lexer::tokenize("FORGET");
  ASSERT_TRUE(tokens.has_value());
  Parser parser(std::move(*tokens));
  auto forget = parser.expect(TokenKind::Forget);
  ASSERT_TRUE(forget.has_value());
  // The returned token carries the source text, which error messages quote.
  EXPECT_EQ(forget->text, "FORGET");
  // Past the end the current token stays Eof.
  for (int i = 0; i < 3; ++i) {
    auto eof = parser.expect(TokenKind::Eof);
    ASSERT_TRUE(eof.has_value());
    // "FORGET" is 6 bytes long, so the end of input sits at offset 6 and must stay there on each
    // repeat.
    EXPECT_EQ(eof->position, 6u);
  }
  // A mismatch at the end must report the Eof token as what was found, with empty text and the
  // same position as above.
  auto wrong = parser.expect(TokenKind::Comma);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "query error: expected Comma, found Eof ('') at position 6");
}

// Works on trees built by hand, so nested And nodes can be tested whether or not the parser would
// produce them. The result is a filter list when the tree holds nothing but And nodes and filters,
// and no value otherwise.
TEST(Parser, FlattenPureAnd) {
  // Makes a one-filter condition, so that the trees below differ only in their shape and tag
  // names.
  const auto leaf = [](const char* tag) {
    return Condition::of_filter(Filter{FilterField::Tag, FilterOp::Eq, Value::of_string(tag)});
  };
  std::vector<Condition> inner;
  inner.push_back(leaf("b"));
  inner.push_back(leaf("c"));
  std::vector<Condition> outer;
  // The tree is And[a, And[b, c], d]. Placing d after the nested group shows that the group is
  // expanded where it stands and not moved to the end.
  outer.push_back(leaf("a"));
  outer.push_back(Condition::all_of(std::move(inner)));
  outer.push_back(leaf("d"));
  const Condition pure = Condition::all_of(std::move(outer));
  auto filters = parser::flatten_pure_and(pure);
  ASSERT_TRUE(filters.has_value());
  // Compares the text of the whole list, so the left-to-right order is checked along with the
  // contents.
  EXPECT_EQ(debug_string(*filters),
            R"([Tag Eq String("a"), Tag Eq String("b"), Tag Eq String("c"), Tag Eq String("d")])");

  std::vector<Condition> with_not;
  with_not.push_back(leaf("a"));
  // Hides the Not one level down, giving And[a, And[b, Not(c)]]. A check of the top level alone
  // would miss it.
  std::vector<Condition> deeper;
  deeper.push_back(leaf("b"));
  deeper.push_back(Condition::negation(leaf("c")));
  with_not.push_back(Condition::all_of(std::move(deeper)));
  // One Not anywhere rules out the whole tree. Returning just a and b would drop a condition and
  // match too much.
  EXPECT_FALSE(parser::flatten_pure_and(Condition::all_of(std::move(with_not))).has_value());
  // An Or cannot be written as a filter list either, because the filters in a list must all hold.
  std::vector<Condition> either;
  either.push_back(leaf("a"));
  either.push_back(leaf("b"));
  EXPECT_FALSE(parser::flatten_pure_and(Condition::any_of(std::move(either))).has_value());
  // A lone filter counts as a conjunction of one, so it yields a list with a single entry.
  EXPECT_EQ(parser::flatten_pure_and(leaf("x"))->size(), 1u);
}

}  // namespace
}  // namespace zorvadb::query
