/*
 * Checks the whole assembly path from scored memories and edges to counts, zones and exact text.
 * Small helpers build the inputs and flatten the blocks back to contents. The budget tests rely on
 * the word estimate, where one word costs 2 tokens, two cost 3 and six cost 8. The text tests
 * compare complete strings, so a change to a heading, a separator or number formatting shows up
 * here.
 */
#include "zorvadb/context/assembler.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zorvadb::context {
namespace {

ScoredMemory scored(std::string content, float score, MemoryType type = MemoryType::Semantic,
                    float salience = 1.0f) {
  MemoryNode m = MemoryNode::create(AgentId::generate(), type, std::move(content), {});
  m.salience = salience;
  return ScoredMemory{std::move(m), score};
}

// Reads the blocks in zone order, so the result follows the rendered order and not the order in
// which the budget walk accepted the memories.
std::vector<std::string> included_contents(const ContextWindow& w) {
  std::vector<std::string> out;
  for (const auto& b : w.blocks)
    for (const auto& m : b.memories) out.push_back(m.memory.content);
  return out;
}

// Dereferences the parse result unchecked, so both strings must be well-formed ids. Fixed ids make
// the eight-character prefixes in the expected text predictable.
MemoryEdge edge(const char* source, const char* target, EdgeType type, float weight) {
  MemoryEdge e;
  e.source = *MemoryId::from_str(source);
  e.target = *MemoryId::from_str(target);
  e.edge_type = type;
  e.weight = weight;
  return e;
}

// Edges are asked for but none are given, so the text must stay empty without a stray separator,
// while the five blocks are still present in zone order.
TEST(ContextAssembler, EmptyInput) {
  for (auto format : {OutputFormat::Compact, OutputFormat::Structured}) {
    ContextWindow w = ContextAssembler{}.assemble({}, {}, {100, format, true});
    ASSERT_EQ(w.blocks.size(), 5u);
    for (size_t z = 0; z < 5; ++z) {
      EXPECT_EQ(w.blocks[z].zone, kZones[z]);
      EXPECT_TRUE(w.blocks[z].memories.empty());
    }
    EXPECT_EQ(w.text, "");
    EXPECT_EQ(w.total_tokens, 0u);
    EXPECT_EQ(w.memories_considered, 0u);
    EXPECT_EQ(w.memories_included, 0u);
    EXPECT_EQ(w.memories_excluded, 0u);
    EXPECT_EQ(w.edges_included, 0u);
    EXPECT_EQ(w.zones_used, 0u);
  }
}

// Wanted contents are listed in zone order. In the sorting case "high x" at 0.9 lands in Critical
// and "mid y" at exactly 0.5 in Primary; their 3 + 3 tokens use up the budget of 6, leaving
// nothing for "low a b".
TEST(ContextAssembler, BudgetCuts) {
  struct Case {
    const char* name;
    uint64_t budget;
    std::vector<std::pair<std::string, float>> memories;  // content, score
    std::vector<std::string> want;
    uint64_t want_tokens;
  } cases[] = {
      // estimates 8, 6, 2: the second no longer fits, the shorter third does
      {"skip and continue", 10,
       {{"a b c d e f", 0.9f}, {"g h i j", 0.8f}, {"k", 0.7f}}, {"a b c d e f", "k"}, 10},
      {"estimate equal to the remainder is included", 8,
       {{"a b c d e f", 0.9f}, {"g", 0.3f}}, {"a b c d e f"}, 8},
      {"exact fit of all", 10, {{"a b c d e f", 0.9f}, {"g", 0.3f}}, {"a b c d e f", "g"}, 10},
      {"budget 0 keeps empty and blank contents", 0,
       {{"word", 0.9f}, {"", 0.8f}, {" \n ", 0.1f}}, {"", " \n "}, 0},
      // estimates 4, 3, 3 in input order: only the two best scores fit
      {"sorted by score before the budget walk", 6,
       {{"low a b", 0.1f}, {"high x", 0.9f}, {"mid y", 0.5f}}, {"high x", "mid y"}, 6},
      {"nothing fits", 1, {{"two words", 0.9f}, {"one", 0.8f}}, {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<ScoredMemory> in;
    for (const auto& [content, score] : c.memories) in.push_back(scored(content, score));
    // Only the budget is given; the format stays Compact and edges stay off.
    ContextWindow w = ContextAssembler{}.assemble(std::move(in), {}, {c.budget});
    EXPECT_EQ(included_contents(w), c.want) << c.name;
    EXPECT_EQ(w.total_tokens, c.want_tokens) << c.name;
    EXPECT_EQ(w.memories_considered, c.memories.size()) << c.name;
    EXPECT_EQ(w.memories_included, c.want.size()) << c.name;
    EXPECT_EQ(w.memories_excluded, c.memories.size() - c.want.size()) << c.name;
  }
}

TEST(ContextAssembler, NanScoresAreLastInTheBudgetWalk) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN memory goes in first, so a sort that left it in place would let it take the whole
  // budget.
  std::vector<ScoredMemory> in;
  in.push_back(scored("nan first", nan));
  in.push_back(scored("real one", 0.1f));
  // Budget 3 fits one of the two three-token memories: the real score wins.
  ContextWindow w = ContextAssembler{}.assemble(std::move(in), {}, {3});
  EXPECT_EQ(included_contents(w), std::vector<std::string>{"real one"});
  // Block 4 is Summary, where a score of 0.1 belongs because it is below 0.2.
  EXPECT_EQ(w.blocks[4].memories.size(), 1u);
}

TEST(ContextAssembler, ZonesAndTextInBothFormats) {
  // Builds a fresh list for each call, because assemble takes the memories by value and moves them
  // on. The budget of 1000 keeps all five, so both formats render the same set.
  auto input = [] {
    std::vector<ScoredMemory> in;
    in.push_back(scored("tie one", 0.6f));
    in.push_back(scored("rule", 0.99f, MemoryType::AntiPattern, 0.5f));
    in.push_back(scored("tie two", 0.6f));
    in.push_back(scored("key fact", 0.8f, MemoryType::Semantic, 0.7f));
    // 0.125 is exact in binary, so two decimals is a true tie; the expected text has the even
    // digit, 0.12.
    in.push_back(scored("weak", 0.19f, MemoryType::Episodic, 0.125f));
    return in;
  };
  ContextWindow compact = ContextAssembler{}.assemble(input(), {}, {1000, OutputFormat::Compact});
  // "rule" scores highest but its type sends it to Warnings. The two 0.6 scores keep their input
  // order, and "weak" at 0.19 just misses Supporting. That zone is empty and gets no heading.
  EXPECT_EQ(compact.text,
            "# \xE2\x9A\xA0\xEF\xB8\x8F Warnings & Corrections\n"
            "M|AntiPattern|0.50|rule\n"
            "# \xF0\x9F\x8E\xAF Critical Context\n"
            "M|Semantic|0.70|key fact\n"
            "# \xF0\x9F\x93\x8B Primary Context\n"
            "M|Semantic|1.00|tie one\n"
            "M|Semantic|1.00|tie two\n"
            "# \xF0\x9F\x94\x81 Summary & Reinforcement\n"
            "M|Episodic|0.12|weak");
  EXPECT_EQ(compact.zones_used, 4u);
  // One-word contents cost 2 and two-word contents 3, so the sum is 13.
  EXPECT_EQ(compact.total_tokens, 2u + 3u + 3u + 3u + 2u);
  EXPECT_EQ(compact.blocks[3].memories.size(), 0u);

  ContextWindow structured =
      ContextAssembler{}.assemble(input(), {}, {1000, OutputFormat::Structured});
  // Unlike the compact text, this one has a blank line between zones and ends with a line break.
  EXPECT_EQ(structured.text,
            "## \xE2\x9A\xA0\xEF\xB8\x8F Warnings & Corrections\n"
            "- **[AntiPattern]** (salience: 0.50) rule\n"
            "\n"
            "## \xF0\x9F\x8E\xAF Critical Context\n"
            "- **[Semantic]** (salience: 0.70) key fact\n"
            "\n"
            "## \xF0\x9F\x93\x8B Primary Context\n"
            "- **[Semantic]** (salience: 1.00) tie one\n"
            "- **[Semantic]** (salience: 1.00) tie two\n"
            "\n"
            "## \xF0\x9F\x94\x81 Summary & Reinforcement\n"
            "- **[Episodic]** (salience: 0.12) weak\n");
  EXPECT_EQ(included_contents(structured), included_contents(compact));
}

TEST(ContextAssembler, RelationshipsSection) {
  const char* a = "0123abcd-0000-4000-8000-000000000001";
  const char* b = "fedc9876-0000-4000-8000-000000000002";
  auto edges = [&] {
    return std::vector<MemoryEdge>{edge(a, b, EdgeType::PartOf, 0.125f),
                                   edge(b, a, EdgeType::Contradicts, 1.0f)};
  };
  const std::string section =
      "\n## \xF0\x9F\x94\x97 Relationships\n"
      "- 0123abcd --[PartOf w=0.12]--> fedc9876\n"
      "- fedc9876 --[Contradicts w=1.00]--> 0123abcd";

  std::vector<ScoredMemory> one;
  one.push_back(scored("x", 0.9f));
  ContextWindow w = ContextAssembler{}.assemble(std::move(one), edges(),
                                                {10, OutputFormat::Structured, true});
  // Three line breaks meet here: the end of the structured text, the separator and the start of
  // the section. That makes two blank lines before the heading.
  EXPECT_EQ(w.text, "## \xF0\x9F\x8E\xAF Critical Context\n- **[Semantic]** (salience: 1.00) x\n" +
                        std::string("\n") + section);
  EXPECT_EQ(w.edges_included, 2u);

  // With no memories the rendered part is empty, yet the separator is still added, so the text
  // starts with two line breaks. Both edges count although neither endpoint is in the window.
  ContextWindow only = ContextAssembler{}.assemble({}, edges(), {10, OutputFormat::Compact, true});
  EXPECT_EQ(only.text, "\n" + section);
  EXPECT_EQ(only.edges_included, 2u);

  // Edges handed in with the option off are neither rendered nor counted.
  ContextWindow off = ContextAssembler{}.assemble({}, edges(), {10, OutputFormat::Compact, false});
  EXPECT_EQ(off.text, "");
  EXPECT_EQ(off.edges_included, 0u);

  std::vector<ScoredMemory> again;
  again.push_back(scored("x", 0.9f));
  ContextWindow none =
      ContextAssembler{}.assemble(std::move(again), {}, {10, OutputFormat::Compact, true});
  EXPECT_EQ(none.text, "# \xF0\x9F\x8E\xAF Critical Context\nM|Semantic|1.00|x");
  EXPECT_EQ(none.edges_included, 0u);
}

}  // namespace
}  // namespace zorvadb::context
