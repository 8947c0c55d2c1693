/*
 * Tests grouping and merging on small hand-made memories. The grouping cases pick embeddings by
 * angle, so the expected cosines are known, and compare groups as sets of input positions rather
 * than random ids. The merge cases leave embeddings empty when only text or confidence matters,
 * and vary the embeddings alone when the mean is tested.
 */
#include "zorvadb/consolidation/consolidation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "zorvadb/core/text.h"

namespace zorvadb::consolidation {
namespace {

// Shared by every memory that memory() builds, so owners differ only where a case changes them.
const AgentId kAgent = AgentId::generate();

MemoryNode memory(std::vector<float> embedding, std::string content = "m") {
  return MemoryNode::create(kAgent, MemoryType::Episodic, std::move(content),
                            std::move(embedding));
}

// The cosine of two such vectors is the cosine of the angle between them, so a case can choose a
// similarity in degrees. acos(-1) is pi.
std::vector<float> at_angle(double degrees) {
  const double r = degrees * std::acos(-1.0) / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// The groups as sets of input positions, in a fixed order for comparison.
std::set<std::vector<size_t>> groups_of(const std::vector<ConsolidationCandidate>& found,
                                        const std::vector<MemoryNode>& input) {
  // A set, because the order of groups is not promised. The inner vectors keep the candidate's own
  // order, so misplaced members still fail the comparison.
  std::set<std::vector<size_t>> out;
  for (const auto& c : found) {
    std::vector<size_t> positions;
    for (const auto& id : c.memory_ids) {
      auto it = std::find_if(input.begin(), input.end(),
                             [&](const MemoryNode& m) { return m.id == id; });
      // An id that is not in the input gives the position input.size(), which no expected group
      // contains.
      positions.push_back(static_cast<size_t>(it - input.begin()));
    }
    out.insert(positions);
  }
  return out;
}

TEST(FindCandidates, Grouping) {
  using Groups = std::set<std::vector<size_t>>;
  const UserId other_user = UserId::generate();
  struct Case {
    const char* name;
    std::vector<MemoryNode> memories;
    uint64_t min_size;
    float threshold;
    Groups want;
  };
  std::vector<Case> cases;
  cases.push_back({"equal embeddings join", {memory({1, 0}), memory({1, 0})}, 2, 0.85f, {{0, 1}}});
  {
    std::vector<MemoryNode> ms{memory({1, 0}), memory({1, 0})};
    // The embeddings are equal, so only the owner check can keep the two apart.
    ms[1].user_id = other_user;
    cases.push_back({"different user stays apart", ms, 2, 0.85f, {}});
  }
  {
    std::vector<MemoryNode> ms{memory({1, 0}), memory({1, 0})};
    ms[1].agent_id = AgentId::generate();
    cases.push_back({"different agent stays apart", ms, 2, 0.85f, {}});
  }
  // The threshold comparison is strict, so a pair without a usable cosine must not score above 0.
  cases.push_back({"different lengths never join at threshold 0",
                   {memory({1, 0}), memory({1, 0, 0})}, 2, 0.0f, {}});
  cases.push_back({"empty embeddings never join at threshold 0", {memory({}), memory({})}, 2,
                   0.0f, {}});
  // The same kind of pair does score above -0.5. Only the threshold keeps such memories apart, not
  // a separate length check.
  cases.push_back({"below 0, anything of one owner joins", {memory({1, 0}), memory({})}, 2,
                   -0.5f, {{0, 1}}});
  // Minimum size 1 lists the unjoined memories as singles, which tells "not joined" from "dropped
  // for size".
  cases.push_back({"NaN threshold joins nothing", {memory({1, 0}), memory({1, 0})}, 1,
                   std::numeric_limits<float>::quiet_NaN(), {{0}, {1}}});
  // About 0.7071. It is computed with the function the engine uses, so the threshold equals the
  // cosine to the last bit.
  const float pair_cosine = cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 1});
  cases.push_back({"threshold equal to the cosine does not join",
                   {memory({1, 0}), memory({1, 1})}, 2, pair_cosine, {}});
  // nextafter gives the closest float below the cosine, the smallest change that must turn the
  // result around.
  cases.push_back({"just below the cosine joins", {memory({1, 0}), memory({1, 1})}, 2,
                   std::nextafter(pair_cosine, 0.0f), {{0, 1}}});
  // 20 degrees apart: cos 0.94 > 0.85; 40 degrees: cos 0.77.
  cases.push_back({"chain a-b, b-c forms one group",
                   {memory(at_angle(0)), memory(at_angle(40)), memory(at_angle(20))}, 2, 0.85f,
                   {{0, 1, 2}}});
  // Memories 0 and 2 are almost parallel (cosine about 0.99995) and 1 is nearly at a right angle
  // to both, so a group may skip positions in the input.
  cases.push_back({"min size 1 keeps singletons",
                   {memory({1, 0}), memory({0, 1}), memory({1, 0.01f})}, 1, 0.85f,
                   {{0, 2}, {1}}});
  // The same three memories: the pair and the single are both smaller than 3, so nothing is left.
  cases.push_back({"min size 3 drops pairs",
                   {memory({1, 0}), memory({0, 1}), memory({1, 0.01f})}, 3, 0.85f, {}});
  // 0~3, 1~2, 2~3: joins arrive out of input order, members still sorted.
  cases.push_back({"members in input order",
                   {memory(at_angle(0)), memory(at_angle(90)), memory(at_angle(60)),
                    memory(at_angle(30)), memory(at_angle(200))},
                   2, 0.8f, {{0, 1, 2, 3}}});
  // With no input there is no group, even at minimum size 1.
  cases.push_back({"no memories", {}, 1, 0.85f, {}});
  for (const auto& c : cases) {
    auto found = ConsolidationEngine{}.find_candidates(c.memories, c.min_size, c.threshold);
    EXPECT_EQ(groups_of(found, c.memories), c.want) << c.name;
    for (const auto& cand : found) {
      // Ids carry no input order themselves, so the comparator looks up each one's position.
      EXPECT_TRUE(std::is_sorted(cand.memory_ids.begin(), cand.memory_ids.end(),
                                 [&](const MemoryId& x, const MemoryId& y) {
                                   auto pos = [&](const MemoryId& id) {
                                     return std::find_if(c.memories.begin(), c.memories.end(),
                                                         [&](const MemoryNode& m) {
                                                           return m.id == id;
                                                         }) -
                                            c.memories.begin();
                                   };
                                   return pos(x) < pos(y);
                                 }))
          << c.name;
    }
  }
}

TEST(FindCandidates, SummaryAndAverageSimilarity) {
  // Six words with leading, doubled and tab separators: the summary must drop "zeta" and put
  // single blanks between the rest.
  std::vector<MemoryNode> chain{memory(at_angle(0), "  Alpha  beta\tgamma delta epsilon zeta"),
                                memory(at_angle(20), "second"), memory(at_angle(40), "third")};
  auto found = ConsolidationEngine{}.find_candidates(chain, 2, 0.85f);
  // Stops here on a wrong count, since found[0] is read next.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].summary, "Alpha beta gamma delta epsilon");
  const float ab = cosine_similarity(chain[0].embedding, chain[1].embedding);
  const float ac = cosine_similarity(chain[0].embedding, chain[2].embedding);
  const float bc = cosine_similarity(chain[1].embedding, chain[2].embedding);
  EXPECT_LT(ac, 0.85f);  // the a-c pair is in the mean though it never joined
  // Two pairs at 20 degrees and one at 40 give (0.940 + 0.766 + 0.940) / 3, about 0.882.
  EXPECT_FLOAT_EQ(found[0].avg_similarity, (ab + ac + bc) / 3.0f);

  std::vector<MemoryNode> single{memory({1, 0}, "three short words")};
  found = ConsolidationEngine{}.find_candidates(single, 1, 0.85f);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].summary, "three short words");
  EXPECT_EQ(found[0].avg_similarity, 1.0f);
  EXPECT_EQ(found[0].memory_ids, std::vector<MemoryId>{single[0].id});
}

TEST(Consolidate, Merge) {
  const ConsolidationEngine engine;

  ConsolidatedMemory none = engine.consolidate({});
  // Compares every field with a default-built record, so an empty input must leave all of them
  // untouched.
  EXPECT_EQ(none, ConsolidatedMemory{});
  EXPECT_EQ(none.memory_type, MemoryType::Semantic);

  // The second memory differs from the first sentence only in case and the full stop, so it adds
  // its id but no text. The joiner goes between sentences, so the result has no full stop at its
  // end.
  std::vector<MemoryNode> tabs{memory({}, "Use tabs. Prefer tabs."), memory({}, "use tabs")};
  ConsolidatedMemory merged = engine.consolidate(tabs);
  EXPECT_EQ(merged.content, "use tabs. prefer tabs");
  EXPECT_EQ(merged.source_ids, (std::vector<MemoryId>{tabs[0].id, tabs[1].id}));
  EXPECT_TRUE(merged.embedding.empty());
  EXPECT_EQ(merged.memory_type, MemoryType::Semantic);

  // In the first row the empty piece between the dots vanishes, "B" repeats "b", and the no-break
  // space before "c" is trimmed. In the second, U+0130 lower-cases to "i" plus a combining dot, so
  // that word differs from plain "istanbul" and both stay.
  struct Case {
    std::vector<std::string> contents;
    std::string want;
  } texts[] = {
      {{" a..b. ", "B.\u00A0c"}, "a. b. c"},
      {{"\u0130stanbul. \u212A", "istanbul"}, "i\u0307stanbul. k. istanbul"},
      {{"\u039F\u0394\u039F\u03A3 here"}, "\u03BF\u03B4\u03BF\u03C2 here"},  // final sigma
      {{"...", " "}, ""},
      {{"\xC3 X. y", "Y"}, "\xEF\xBF\xBD x. y"},  // a stray byte becomes U+FFFD
  };
  for (const auto& c : texts) {
    std::vector<MemoryNode> ms;
    for (const auto& t : c.contents) ms.push_back(memory({}, t));
    EXPECT_EQ(engine.consolidate(ms).content, c.want);
  }
}

TEST(Consolidate, EmbeddingAndConfidence) {
  const ConsolidationEngine engine;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // First row: the sum (4, 4) gives the mean (2, 2), and unit length makes each part about 0.7071.
  // Third row: the sum (2, 0) is divided by 3 and still normalizes to (1, 0).
  struct Case {
    const char* name;
    std::vector<std::vector<float>> embeddings;
    std::vector<float> want;
  } cases[] = {
      {"mean, then unit length", {{3, 0}, {1, 4}}, {1 / std::sqrt(2.0f), 1 / std::sqrt(2.0f)}},
      {"first empty gives empty", {{}, {1, 0}}, {}},
      {"other lengths skipped", {{2, 0}, {9, 9, 9}, {0, 0}}, {1, 0}},
      {"zero sum stays zero", {{1, -1}, {-1, 1}}, {0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<MemoryNode> ms;
    for (const auto& e : c.embeddings) ms.push_back(memory(e));
    auto got = engine.consolidate(ms).embedding;
    // The lengths must agree before the loop indexes both vectors.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.name;
  }

  // NaN comes first in one row and later in others, so a maximum seeded with the first value would
  // fail. The last two rows show that the result has a floor of 0 but no cap at 1.
  struct Conf {
    std::vector<float> confidences;
    float want;
  } confs[] = {
      {{0.3f, nan, 0.9f, 0.5f}, 0.9f},
      {{nan, 0.2f}, 0.2f},
      {{-1.0f, nan}, 0.0f},
      {{1.5f}, 1.5f},
  };
  for (const auto& c : confs) {
    std::vector<MemoryNode> ms;
    for (float f : c.confidences) {
      ms.push_back(memory({}));
      ms.back().confidence = f;
    }
    EXPECT_EQ(engine.consolidate(ms).confidence, c.want);
  }
}

}  // namespace
}  // namespace zorvadb::consolidation
