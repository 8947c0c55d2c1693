/*
 * Checks the identifier types: they do not convert into each other, their text form round-trips
 * through the parser, and fresh ones are unique and sort like their text.
 */
#include "zorvadb/core/types.h"

#include <set>
#include <type_traits>
#include <unordered_set>

#include <gtest/gtest.h>

namespace zorvadb {
namespace {

static_assert(!std::is_convertible_v<MemoryId, AgentId>, "identifier types are distinct");
static_assert(!std::is_convertible_v<UserId, SpaceId>, "identifier types are distinct");

TEST(Ids, TextFormAndParsing) {
  auto id = MemoryId::from_str("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // One digit short.
  EXPECT_FALSE(MemoryId::from_str("67e55044-10b1-426f-9247-bb680e5fe0c").has_value());
  // The length is right here, but the last character is not a hex digit.
  EXPECT_FALSE(MemoryId::from_str("67e55044-10b1-426f-9247-bb680e5fe0cx").has_value());
  EXPECT_EQ(UserId().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(SpaceId().is_nil());
  EXPECT_EQ(AgentId::nil().debug_string(), "AgentId(00000000-0000-0000-0000-000000000000)");
}

TEST(Ids, FreshIdsAreDistinctAndHashable) {
  // The unordered set needs the std::hash specialisation and the ordered set the comparison
  // operator, so both get exercised.
  std::unordered_set<MemoryId> ids;
  std::set<MemoryId> ordered;
  for (int i = 0; i < 64; ++i) {
    MemoryId id = MemoryId::generate();
    ids.insert(id);
    ordered.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
  // The empty string sorts before any identifier text, so the first comparison holds without a
  // special case.
  std::string prev;
  for (const auto& id : ordered) {
    EXPECT_LT(prev, id.to_string());  // byte order is text order
    prev = id.to_string();
  }
}

}  // namespace
}  // namespace zorvadb
