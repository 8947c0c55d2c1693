#include "zorvadb/engine/engine_util.h"

#include <gtest/gtest.h>

#include "zorvadb/engine/test_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {
namespace {

using engine_util::fit_content_to_record;
using engine_util::kRecordHeadroom;
using testing::TempDir;

constexpr size_t kTarget = storage::kMaxRecordJson - kRecordHeadroom;

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

size_t json_size(const MemoryNode& node) { return memory_to_json(node).value().size(); }

TEST(FitContentToRecord, CutsOnACharacterBoundaryToTheLongestPrefixThatFits) {
  struct Case {
    const char* name;
    std::string unit;  // one character, repeated past the limit
    size_t count;
  } cases[] = {
      {"ascii", "a", 70'000},
      {"two-byte characters", "\xC3\xA9", 40'000},
      {"four-byte characters", "\xF0\x9F\x98\x80", 20'000},
      {"quotes, escaped to two bytes", "\"", 40'000},
      {"control bytes, escaped to six", "\x01", 20'000},
  };
  TempDir tmp;
  auto db = ZorvaDb::open_with_config(tmp.path(), engine_test::literal_config());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = repeat(c.unit, c.count);
    MemoryNode node = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, original,
                                         std::vector<float>(384, 0.125f));
    node.tags = {"synthesis:true", "ephemeral:true"};
    ASSERT_GT(json_size(node), storage::kMaxRecordJson);

    EXPECT_EQ(fit_content_to_record(node), std::optional<size_t>(original.size()));
    EXPECT_TRUE(util::is_valid_utf8(node.content));
    EXPECT_EQ(node.content.size() % c.unit.size(), 0u);
    EXPECT_TRUE(original.starts_with(node.content));
    EXPECT_LE(json_size(node), kTarget);
    // The longest such prefix: one character more would not fit.
    MemoryNode longer = node;
    longer.content += c.unit;
    EXPECT_GT(json_size(longer), kTarget);
    // What is left passes the store's own checks.
    EXPECT_TRUE((*db)->store(node).has_value());
  }
}

TEST(FitContentToRecord, LeavesWhatItCannotHelpAlone) {
  // Small enough already.
  MemoryNode small = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, "short", {});
  EXPECT_EQ(fit_content_to_record(small), std::nullopt);
  EXPECT_EQ(small.content, "short");

  // The tags alone are over the limit: no cut of the content makes it fit,
  // and the content stays whole for store to refuse the record.
  MemoryNode tagged = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                         repeat("a", 1000), {});
  for (int i = 0; i < 3000; ++i) tagged.tags.push_back("topic:" + repeat("t", 20) + std::to_string(i));
  EXPECT_EQ(fit_content_to_record(tagged), std::nullopt);
  EXPECT_EQ(tagged.content.size(), 1000u);

  // A record storage refuses for another reason is not touched either.
  MemoryNode bad = MemoryNode::create(AgentId::generate(), MemoryType::Semantic,
                                      repeat("a", 70'000), {});
  bad.salience = std::numeric_limits<float>::infinity();
  EXPECT_EQ(fit_content_to_record(bad), std::nullopt);
  EXPECT_EQ(bad.content.size(), 70'000u);
}

}  // namespace
}  // namespace zorvadb
