/*
 * Checks how scored memories fall into the five attention zones. The tests cover the zone titles
 * as exact UTF-8 bytes, the zone chosen for a single memory, the blocks that arrange builds from a
 * mixed list, and the descending score sort. Apart from the title test, they build their input
 * through the scored helper and compare contents, which stand in as labels for the memories.
 */
#include "zorvadb/context/layout.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zorvadb::context {
namespace {

// With the default salience of 1.0 the salience condition for Critical is met, so calls that leave
// out type and salience are zoned by score alone.
ScoredMemory scored(std::string content, float score, MemoryType type = MemoryType::Semantic,
                    float salience = 1.0f) {
  MemoryNode m = MemoryNode::create(AgentId::generate(), type, std::move(content), {});
  m.salience = salience;
  return ScoredMemory{std::move(m), score};
}

TEST(ContextLayout, ZoneTitles) {
  EXPECT_EQ(zone_title(AttentionZone::Warnings),
            "\xE2\x9A\xA0\xEF\xB8\x8F Warnings & Corrections");
  EXPECT_EQ(zone_title(AttentionZone::Critical), "\xF0\x9F\x8E\xAF Critical Context");
  EXPECT_EQ(zone_title(AttentionZone::Primary), "\xF0\x9F\x93\x8B Primary Context");
  EXPECT_EQ(zone_title(AttentionZone::Supporting), "\xF0\x9F\x93\x8E Supporting Context");
  EXPECT_EQ(zone_title(AttentionZone::Summary), "\xF0\x9F\x94\x81 Summary & Reinforcement");
}

// Type is decided before score, so a Correction stays in Warnings even at -5 or NaN. Lower bounds
// are inclusive: 0.8 with salience 0.7 is Critical, 0.5 is Primary and 0.2 is Supporting. Missing
// the salience bound costs one zone: 0.8 with 0.69 is Primary. NaN meets no bound, so a NaN score
// ends in Summary, and an infinite score with NaN salience in Primary.
TEST(ContextLayout, ZoneOfEachThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float score;
    MemoryType type;
    float salience;
    AttentionZone want;
  } cases[] = {
      {0.99f, MemoryType::AntiPattern, 1.0f, AttentionZone::Warnings},
      {-5.0f, MemoryType::Correction, 0.0f, AttentionZone::Warnings},
      {nan, MemoryType::Correction, 1.0f, AttentionZone::Warnings},
      {0.8f, MemoryType::Semantic, 0.7f, AttentionZone::Critical},  // both exactly on
      {0.8f, MemoryType::Semantic, 0.69f, AttentionZone::Primary},
      {0.79f, MemoryType::Semantic, 1.0f, AttentionZone::Primary},
      {0.5f, MemoryType::Episodic, 1.0f, AttentionZone::Primary},
      {0.49f, MemoryType::Reasoning, 1.0f, AttentionZone::Supporting},
      {0.2f, MemoryType::Procedural, 1.0f, AttentionZone::Supporting},
      {0.19f, MemoryType::Semantic, 1.0f, AttentionZone::Summary},
      {-1.0f, MemoryType::Semantic, 1.0f, AttentionZone::Summary},
      {nan, MemoryType::Semantic, 1.0f, AttentionZone::Summary},
      {std::numeric_limits<float>::infinity(), MemoryType::Semantic, nan, AttentionZone::Primary},
  };
  ContextLayout layout;
  for (const auto& c : cases) {
    EXPECT_EQ(layout.zone_of(scored("x", c.score, c.type, c.salience)), c.want)
        << c.score << " " << c.salience;
  }
}

TEST(ContextLayout, ArrangeGivesFiveBlocksSortedWithinZoneAndTokenSums) {
  std::vector<ScoredMemory> in;
  in.push_back(scored("one two", 0.3f));                      // supporting
  in.push_back(scored("avoid this", 0.1f, MemoryType::AntiPattern));
  in.push_back(scored("three four five", 0.45f));             // supporting, higher
  in.push_back(scored("tie first", 0.6f));                    // primary
  in.push_back(scored("tie second", 0.6f));                   // primary, same score
  in.push_back(scored("fix", 0.9f, MemoryType::Correction));
  auto blocks = ContextLayout{}.arrange(std::move(in));
  ASSERT_EQ(blocks.size(), 5u);
  // Zones without memories still get a block, so a block's index matches its position in kZones.
  for (size_t z = 0; z < 5; ++z) EXPECT_EQ(blocks[z].zone, kZones[z]);

  auto contents = [](const ContextBlock& b) {
    std::vector<std::string> out;
    for (const auto& m : b.memories) out.push_back(m.memory.content);
    return out;
  };
  // Warnings are ordered by score too: 0.9 comes before 0.1 although it was added later.
  EXPECT_EQ(contents(blocks[0]), (std::vector<std::string>{"fix", "avoid this"}));
  EXPECT_TRUE(blocks[1].memories.empty());
  EXPECT_EQ(contents(blocks[2]), (std::vector<std::string>{"tie first", "tie second"}));
  EXPECT_EQ(contents(blocks[3]), (std::vector<std::string>{"three four five", "one two"}));
  EXPECT_TRUE(blocks[4].memories.empty());
  // A block's estimate is the sum over its memories. For these texts each estimate is the word
  // count plus one: "fix" gives 2 and "avoid this" gives 3.
  EXPECT_EQ(blocks[0].estimated_tokens, 2u + 3u);
  EXPECT_EQ(blocks[1].estimated_tokens, 0u);
  EXPECT_EQ(blocks[2].estimated_tokens, 3u + 3u);
  EXPECT_EQ(blocks[3].estimated_tokens, 4u + 3u);
}

TEST(ContextLayout, SortIsStableAndPutsNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<ScoredMemory> v;
  const float scores[] = {0.5f, nan, 0.9f, 0.5f, nan, -1.0f, 0.9f};
  // Each content is the input index, so the final order shows where equal scores came from.
  for (size_t i = 0; i < std::size(scores); ++i) v.push_back(scored(std::to_string(i), scores[i]));
  sort_by_score_desc(v);
  std::vector<std::string> order;
  for (const auto& m : v) order.push_back(m.memory.content);
  // The two 0.9 scores (2, 6) lead, then the 0.5 pair (0, 3), then -1.0 (5), and the NaN entries
  // (1, 4) close in input order. NaN needs a rule of its own, because a plain greater-than is no
  // strict weak ordering once NaN occurs.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "6", "0", "3", "5", "1", "4"}));
}

}  // namespace
}  // namespace zorvadb::context
