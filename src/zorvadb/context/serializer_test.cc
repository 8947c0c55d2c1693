/*
 * Pins the exact output of the two text formats and of the float printing they share. Blocks are
 * built by hand rather than arranged from scores, so the expected bytes depend on the serializers,
 * the zone titles and the type names. The cases cover skipped empty blocks, raw line breaks, tags,
 * and the different endings of the two forms.
 */
#include "zorvadb/context/serializer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zorvadb::context {
namespace {

TEST(FormatFixed, ExactBinaryValueRoundedHalfToEven) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    std::string want;
  } cases[] = {
      {1.0f, "1.00"},
      {0.5f, "0.50"},
      {0.125f, "0.12"},   // exact tie: to even
      {0.375f, "0.38"},   // exact tie: to even
      {-0.125f, "-0.12"},
      {0.625f, "0.62"},
      {0.005f, "0.00"},   // stored just below the tie
      {0.015f, "0.01"},   // likewise
      {0.695f, "0.69"},
      {0.995f, "1.00"},   // stored just above the tie
      {0.7f, "0.70"},
      {0.0f, "0.00"},
      {-0.0f, "-0.00"},
      {-0.001f, "-0.00"},
      {123.456f, "123.46"},
      {1e30f, "1000000015047466219876688855040.00"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, 2), c.want) << c.value;
  // Ties go to even at other precisions as well: 2.5 lies between 2 and 3, and 0.25 between 0.2
  // and 0.3.
  EXPECT_EQ(format_fixed(2.5f, 0), "2");
  EXPECT_EQ(format_fixed(0.25f, 1), "0.2");
}

MemoryNode memory(MemoryType type, float salience, std::string content,
                  std::vector<std::string> tags = {}) {
  MemoryNode m = MemoryNode::create(AgentId::generate(), type, std::move(content), {});
  m.salience = salience;
  m.tags = std::move(tags);
  return m;
}

// Zones 1 and 3 stay empty so that a heading written for them would break the comparison. The last
// number of each entry is the score, which neither format prints; the printed number is the
// salience.
std::vector<ContextBlock> sample_blocks() {
  std::vector<ContextBlock> blocks(kZoneCount);
  // The heading comes from the block's zone field, not from its position, so the field must be set
  // for each block.
  for (size_t z = 0; z < kZoneCount; ++z) blocks[z].zone = kZones[z];
  blocks[0].memories.push_back({memory(MemoryType::AntiPattern, 0.5f, "never force-push"), 0.4f});
  blocks[2].memories.push_back(
      {memory(MemoryType::Semantic, 1.0f, "uses Postgres", {"db", "infra"}), 0.6f});
  blocks[2].memories.push_back(
      {memory(MemoryType::Procedural, 0.125f, "line one\nline two", {"x"}), 0.55f});
  blocks[4].memories.push_back({memory(MemoryType::Episodic, 0.25f, "said hello"), 0.1f});
  return blocks;
}

TEST(ContextSerializer, CompactBytes) {
  // The salience 0.125 prints as 0.12, and the line break inside the content splits its record
  // over two lines. The text ends right after the last content.
  const std::string want =
      "# \xE2\x9A\xA0\xEF\xB8\x8F Warnings & Corrections\n"
      "M|AntiPattern|0.50|never force-push\n"
      "# \xF0\x9F\x93\x8B Primary Context\n"
      "M|Semantic|1.00|uses Postgres|tags:db,infra\n"
      "M|Procedural|0.12|line one\nline two|tags:x\n"
      "# \xF0\x9F\x94\x81 Summary & Reinforcement\n"
      "M|Episodic|0.25|said hello";
  EXPECT_EQ(CompactFormat{}.serialize(sample_blocks()), want);
}

TEST(ContextSerializer, StructuredBytes) {
  // An empty line closes each block; for the last block it shows only as the final newline.
  const std::string want =
      "## \xE2\x9A\xA0\xEF\xB8\x8F Warnings & Corrections\n"
      "- **[AntiPattern]** (salience: 0.50) never force-push\n"
      "\n"
      "## \xF0\x9F\x93\x8B Primary Context\n"
      "- **[Semantic]** (salience: 1.00) uses Postgres [db, infra]\n"
      "- **[Procedural]** (salience: 0.12) line one\nline two [x]\n"
      "\n"
      "## \xF0\x9F\x94\x81 Summary & Reinforcement\n"
      "- **[Episodic]** (salience: 0.25) said hello\n";
  EXPECT_EQ(StructuredFormat{}.serialize(sample_blocks()), want);
}

TEST(ContextSerializer, OneMemoryAndNoMemory) {
  std::vector<ContextBlock> blocks(kZoneCount);
  for (size_t z = 0; z < kZoneCount; ++z) blocks[z].zone = kZones[z];
  // Calls go through the base class, so virtual dispatch and destruction through the base pointer
  // are exercised too.
  const std::unique_ptr<ContextSerializer> compact = std::make_unique<CompactFormat>();
  const std::unique_ptr<ContextSerializer> structured = std::make_unique<StructuredFormat>();
  EXPECT_EQ(compact->serialize(blocks), "");
  EXPECT_EQ(structured->serialize(blocks), "");
  EXPECT_EQ(compact->serialize({}), "");

  // Empty content still gets its record: the compact line ends in the separator, and the
  // structured line keeps the space after the salience.
  blocks[1].memories.push_back({memory(MemoryType::Semantic, 0.7f, ""), 0.9f});
  EXPECT_EQ(compact->serialize(blocks), "# \xF0\x9F\x8E\xAF Critical Context\nM|Semantic|0.70|");
  EXPECT_EQ(structured->serialize(blocks),
            "## \xF0\x9F\x8E\xAF Critical Context\n- **[Semantic]** (salience: 0.70) \n");
}

}  // namespace
}  // namespace zorvadb::context
