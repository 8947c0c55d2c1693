/*
 * Feeds short texts to FactExtractor as semantic memories and compares the facts with expected
 * triples, in order. The first table covers sentence splitting, trimming, letter case and
 * sentences that yield nothing. The next two tests aim at byte offsets: letters whose lower-case
 * form has another length, and bytes that are not valid UTF-8. The last one checks the fields that
 * the triples leave out.
 */
#include "zorvadb/consolidation/extraction.h"

#include <tuple>

#include <gtest/gtest.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::consolidation {
namespace {

using Triple = std::tuple<std::string, std::string, std::string>;

// Flattens facts to tuples so that one EXPECT_EQ compares a whole result; order and duplicates are
// kept, so both are part of what the tests demand.
std::vector<Triple> triples(const std::vector<ExtractedFact>& facts) {
  std::vector<Triple> out;
  for (const auto& f : facts) out.emplace_back(f.subject, f.predicate, f.object);
  return out;
}

// A fact needs text on both sides, so "is good" and "Tom is" give none. "X is Y is Z" is cut at
// the first "is" and the rest stays in the object. Different patterns in one sentence each give a
// fact cut from the whole sentence, as the Bob case shows.
TEST(FactExtractor, Patterns) {
  struct Case {
    std::string content;
    std::vector<Triple> want;
  } cases[] = {
      {"The API uses GraphQL. We switched to Postgres",
       {{"The API", "uses", "GraphQL"}, {"We", "switched_to", "Postgres"}}},
      {"The service Is Fast", {{"The service", "is", "Fast"}}},
      {"is good", {}},
      {"Tom is", {}},
      {"X is Y is Z", {{"X", "is", "Y is Z"}}},
      {"Bob is sure he prefers tea",
       {{"Bob", "is", "sure he prefers tea"}, {"Bob is sure he", "prefers", "tea"}}},
      {"The team DECIDED ON Rust. Alice PREFERS  vim  .",
       {{"The team", "decided_on", "Rust"}, {"Alice", "prefers", "vim"}}},
      {"We switched to", {}},
      {"Nothing here. Or here.", {}},
      {"", {}},
      {"\u3000Tom is tall\u00A0.", {{"Tom", "is", "tall"}}},
      {"Tom\u3000is\u3000tall", {}},  // the patterns need ASCII blanks
      {"thisis a test", {}},
  };
  for (const auto& c : cases) {
    MemoryNode m = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, c.content, {});
    EXPECT_EQ(triples(FactExtractor{}.extract_facts(m)), c.want) << c.content;
  }
}

// An offset found in the lower-cased text does not fit the original here. Three U+0130 take 6
// bytes but 9 once lowered, so cutting the original at 9 would lose the predicate and part of the
// object.
TEST(FactExtractor, CutsOnOriginalCharactersWhenLowerCasingChangesLengths) {
  struct Case {
    std::string content;
    std::vector<Triple> want;
  } cases[] = {
      // U+0130 lowers to "i" + U+0307: three bytes for two.
      {"\u0130\u0130\u0130 is ok", {{"\u0130\u0130\u0130", "is", "ok"}}},
      {"\u0130stanbul uses \u0130zmir", {{"\u0130stanbul", "uses", "\u0130zmir"}}},
      // U+212A KELVIN SIGN lowers to ASCII "k": one byte for three.
      {"\u212A\u212A uses X", {{"\u212A\u212A", "uses", "X"}}},
      {"\u212Aelvin prefers \u212A", {{"\u212Aelvin", "prefers", "\u212A"}}},
      // Both in one sentence, and a pattern written with capitals.
      {"\u0130\u212A\u0130 SWITCHED TO \u212A\u0130\u212A",
       {{"\u0130\u212A\u0130", "switched_to", "\u212A\u0130\u212A"}}},
      // Final sigma and other length-keeping letters keep their case.
      {"\u039F\u0394\u039F\u03A3 Is \u00C9T\u00C9", {{"\u039F\u0394\u039F\u03A3", "is", "\u00C9T\u00C9"}}},
      // "İs" lowers to "i̇s", which is not the word "is".
      {"A \u0130s B", {}},
  };
  for (const auto& c : cases) {
    MemoryNode m = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, c.content, {});
    auto facts = FactExtractor{}.extract_facts(m);
    EXPECT_EQ(triples(facts), c.want) << c.content;
    for (const auto& f : facts) {
      // A cut inside a multi-byte character would leave a broken sequence at one end.
      EXPECT_TRUE(util::is_valid_utf8(f.subject));
      EXPECT_TRUE(util::is_valid_utf8(f.object));
    }
  }
}

TEST(FactExtractor, InvalidUtf8NeverCutsOutOfRange) {
  MemoryNode m = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                    "\xC3 is \xE2\x82. \xFF uses \x80", {});
  EXPECT_EQ(triples(FactExtractor{}.extract_facts(m)),
            (std::vector<Triple>{{"\xC3", "is", "\xE2\x82"}, {"\xFF", "uses", "\x80"}}));
}

TEST(FactExtractor, SourceAndConfidenceCopied) {
  MemoryNode m = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                    "Ann uses Go. Ann is here", {});
  // Set after creation so that the facts must carry this memory's value; exact float equality
  // holds because a copy involves no rounding.
  m.confidence = 0.42f;
  auto facts = FactExtractor{}.extract_facts(m);
  // Stops here on a wrong count, since the loop below would pass on an empty list.
  ASSERT_EQ(facts.size(), 2u);
  for (const auto& f : facts) {
    EXPECT_EQ(f.source_memory, m.id);
    EXPECT_EQ(f.confidence, 0.42f);
  }
}

}  // namespace
}  // namespace zorvadb::consolidation
