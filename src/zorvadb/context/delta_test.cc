/*
 * Checks the comparison by itself on a table of id lists, then the tracker's state over successive
 * turns. Current ids must come back in their given order with duplicates, while removed ids come
 * from a hash set and have no fixed order.
 */
#include "zorvadb/context/delta.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace zorvadb::context {
namespace {

// Gives removed ids a fixed order, so that the comparison does not depend on how the set iterates.
std::vector<MemoryId> sorted(std::vector<MemoryId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DeltaTracker, ComputeDeltaCases) {
  const MemoryId a = MemoryId::generate(), b = MemoryId::generate(), c = MemoryId::generate(),
                 d = MemoryId::generate();
  using Ids = std::vector<MemoryId>;
  struct Case {
    const char* name;
    Ids current;
    std::unordered_set<MemoryId> previous;
    Ids added, removed, unchanged;
  } cases[] = {
      {"first turn", {a, b}, {}, {a, b}, {}, {}},
      {"same list", {a, b}, {a, b}, {}, {}, {a, b}},
      {"empty current", {}, {a, b, c}, {}, {a, b, c}, {}},
      {"duplicate new id kept twice", {c, c}, {a}, {c, c}, {a}, {}},
      {"duplicate old id kept twice", {a, d, a}, {a, b}, {d}, {b}, {a, a}},
      {"order of current kept", {d, b, c, a}, {c, a}, {d, b}, {}, {c, a}},
      {"both empty", {}, {}, {}, {}, {}},
  };
  for (const auto& k : cases) {
    ContextDelta got = DeltaTracker::compute_delta(k.current, k.previous);
    // Compared unsorted on purpose: the order of the current list is part of the result.
    EXPECT_EQ(got.added, k.added) << k.name;
    EXPECT_EQ(sorted(got.removed), sorted(k.removed)) << k.name;
    EXPECT_EQ(got.unchanged, k.unchanged) << k.name;
  }
}

TEST(DeltaTracker, UpdateReplacesPreviousAndCountsTurns) {
  const MemoryId a = MemoryId::generate(), b = MemoryId::generate();
  DeltaTracker t;
  EXPECT_TRUE(t.previous_ids().empty());
  EXPECT_EQ(t.turn_count(), 0u);

  const std::vector<MemoryId> turn{a, b, a};
  // The repeated id appears twice in added, but the set stored by update below holds it once.
  ContextDelta first = DeltaTracker::compute_delta(turn, t.previous_ids());
  EXPECT_EQ(first.added, turn);
  EXPECT_TRUE(t.previous_ids().empty());  // computing changes nothing
  t.update(turn);
  EXPECT_EQ(t.previous_ids(), (std::unordered_set<MemoryId>{a, b}));
  EXPECT_EQ(t.turn_count(), 1u);

  ContextDelta second = DeltaTracker::compute_delta(turn, t.previous_ids());
  EXPECT_TRUE(second.added.empty());
  EXPECT_TRUE(second.removed.empty());
  EXPECT_EQ(second.unchanged, turn);

  // An empty turn still counts, and it clears the set instead of keeping the last one.
  t.update({});
  EXPECT_TRUE(t.previous_ids().empty());
  EXPECT_EQ(t.turn_count(), 2u);
}

}  // namespace
}  // namespace zorvadb::context
