/*
 * Checks propagation on small hand-built graphs whose nodes are numbered, walking from node 1 and
 * turning the result into a map from number to value. The table covers the edge rules, cycles and
 * non-finite values; the other tests cover printed values, the depth limit and a memory reached
 * twice. Expected numbers are float expressions grouped as in the code under test, because the
 * comparisons are exact and another grouping could round differently.
 */
#include "zorvadb/graph/belief.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "zorvadb/graph/test_util.h"

namespace zorvadb::graph::belief {
namespace {

using testutil::edge;
using testutil::id;

struct E {
  uint64_t s, t;
  EdgeType type;
  float w;
};

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns a graph.
CsrGraph build(std::initializer_list<E> edges) {
  CsrGraph g;
  for (const auto& e : edges) EXPECT_TRUE(g.add_edge(edge(e.s, e.t, e.type, e.w)).has_value());
  return g;
}

// Recovers the node number from the id text: skipping 24 of its 36 characters leaves the last 12
// hex digits. The map sorts by number, so the order of the walk is not checked.
std::map<uint64_t, float> values(const std::vector<std::pair<MemoryId, float>>& r) {
  std::map<uint64_t, float> out;
  for (const auto& [m, v] : r) out[std::stoull(m.to_string().substr(24), nullptr, 16)] = v;
  return out;
}

TEST(Belief, Cases) {
  constexpr EdgeType kCaused = EdgeType::Caused, kContra = EdgeType::Contradicts,
                     kSupports = EdgeType::Supports, kSuper = EdgeType::Supersedes;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the compounding case, memory 2 first drops from 1.0 to 0.65 through 1, then by 0.7 * 0.45 =
  // 0.315 to 0.335 through 3.
  struct Case {
    const char* name;
    CsrGraph graph;
    float c0;
    std::map<uint64_t, float> want;  // compared bit for bit
  } cases[] = {
      {"contradicts", build({{1, 2, kContra, 1.0f}}), 1.0f, {{1, 1.0f}, {2, 1.0f - 0.7f}}},
      {"supports below one lowers", build({{1, 2, kSupports, 1.0f}}), 0.5f,
       {{1, 0.5f}, {2, 0.75f}}},
      {"supports at one keeps one", build({{1, 2, kSupports, 1.0f}}), 1.0f,
       {{1, 1.0f}, {2, 1.0f}}},
      {"supports above one is clamped", build({{1, 2, kSupports, 1.0f}}), 4.0f,
       {{1, 4.0f}, {2, 1.0f}}},
      {"supersedes", build({{1, 2, kSuper, 1.0f}}), 0.5f, {{1, 0.5f}, {2, 0.1f * 0.5f}}},
      {"caused chain is not clamped", build({{1, 2, kCaused, 0.5f}, {2, 3, kCaused, 1.0f}}), 1.0f,
       {{1, 1.0f}, {2, 0.9f * 0.5f}, {3, 0.9f * (0.9f * 0.5f)}}},
      {"caused above one", build({{1, 2, kCaused, 2.0f}}), 1.0f, {{1, 1.0f}, {2, 0.9f * 2.0f}}},
      {"other types are not followed",
       build({{1, 2, EdgeType::Related, 1.0f}, {1, 3, EdgeType::Before, 1.0f},
              {1, 4, EdgeType::Derived, 1.0f}, {1, 5, EdgeType::PartOf, 1.0f}}),
       0.4f, {{1, 0.4f}}},
      {"two contradictions compound",
       build({{1, 2, kContra, 0.5f}, {1, 3, kCaused, 1.0f}, {3, 2, kContra, 0.5f}}), 1.0f,
       {{1, 1.0f}, {2, (1.0f - 0.7f * 0.5f) - 0.7f * (0.9f * 0.5f)}, {3, 0.9f}}},
      {"a cycle replaces the start", build({{1, 2, kCaused, 1.0f}, {2, 1, kCaused, 1.0f}}), 1.0f,
       {{1, 0.9f * 0.9f}, {2, 0.9f}}},
      {"contradiction clamps at zero", build({{1, 2, kContra, 2.0f}}), 1.0f, {{1, 1.0f}, {2, 0.0f}}},
      {"NaN start is left out", build({{1, 2, kCaused, 1.0f}, {1, 3, kSuper, 1.0f}}), nan,
       {{3, 1.0f}}},
      {"infinite result is left out", build({{1, 2, kCaused, 1.0f}}),
       std::numeric_limits<float>::infinity(), {}},
  };
  for (const auto& c : cases) {
    auto got = values(propagate_update_with_config(c.graph, id(1), PropagationConfig{}, c.c0));
    // Equal sizes plus the presence of each wanted key rule out extra memories.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (const auto& [k, v] : c.want) {
      ASSERT_TRUE(got.contains(k)) << c.name << " " << k;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(v))
          << c.name << " " << k << ": " << got[k] << " vs " << v;
    }
  }
}

TEST(Belief, DocumentedValues) {
  // The values callers see, printed in 32-bit arithmetic.
  auto one = [](E e, float c0) {
    // A missing memory 2 would read as 0 here, since operator[] inserts a default value, and so
    // fail the comparison.
    return values(propagate_update_with_config(build({e}), id(1), PropagationConfig{}, c0))[2];
  };
  // 0.7f lies slightly below 0.7, so the difference from 1 lands slightly above 0.3.
  EXPECT_EQ(fmt::format("{:.8g}", one({1, 2, EdgeType::Contradicts, 1.0f}, 1.0f)), "0.30000001");
  EXPECT_EQ(fmt::format("{:.8g}", one({1, 2, EdgeType::Caused, 0.5f}, 1.0f)), "0.44999999");
  EXPECT_EQ(fmt::format("{:.8g}", one({1, 2, EdgeType::Supports, 1.0f}, 0.5f)), "0.75");
  // Halving is exact in binary floating point, so 0.1f * 0.5f is the same float as 0.05f.
  EXPECT_EQ(one({1, 2, EdgeType::Supersedes, 1.0f}, 0.5f), 0.05f);
}

TEST(Belief, DepthLimit) {
  CsrGraph g;
  // Six edges make a chain of seven memories, with memory k at depth k - 1, one deeper than the
  // default limit allows.
  for (uint64_t i = 1; i <= 6; ++i)
    ASSERT_TRUE(g.add_edge(edge(i, i + 1, EdgeType::Caused, 1.0f)).has_value());
  auto got = values(propagate_update_with_config(g, id(1), PropagationConfig{}, 1.0f));
  // Depths 1 to 5 get values; memory 7 sits at depth 6.
  EXPECT_EQ(got.size(), 6u);
  EXPECT_FALSE(got.contains(7));
  EXPECT_TRUE(got.contains(6));
  PropagationConfig shallow;
  // The start is recorded before the depth is tested, so it is still returned at limit 0.
  shallow.max_depth = 0;
  EXPECT_EQ(values(propagate_update_with_config(g, id(1), shallow, 0.5f)),
            (std::map<uint64_t, float>{{1, 0.5f}}));
  EXPECT_TRUE(propagate_update_with_config(g, id(99), PropagationConfig{}, 1.0f).empty());
}

TEST(Belief, ExpandedOnceWithItsFirstValue) {
  // 1 -> 2 (Caused 0.5), 1 -> 3 -> 2 (Contradicts) revisits 2 after it was
  // queued with 0.45; 2 -> 4 uses that first value.
  CsrGraph g;
  // Insertion order matters: outgoing lists delta edges in that order, so 2 is queued through this
  // edge before 3 is expanded.
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Caused, 0.5f)).has_value());
  ASSERT_TRUE(g.add_edge(edge(1, 3, EdgeType::Caused, 1.0f)).has_value());
  ASSERT_TRUE(g.add_edge(edge(3, 2, EdgeType::Contradicts, 1.0f)).has_value());
  ASSERT_TRUE(g.add_edge(edge(2, 4, EdgeType::Caused, 1.0f)).has_value());
  auto got = values(propagate_update_with_config(g, id(1), PropagationConfig{}, 1.0f));
  const float first = 0.9f * (1.0f * 0.5f);
  const float c3 = 0.9f * (1.0f * 1.0f);
  // 0.45 - 0.7 * 0.9 is about -0.18, which the clamp turns into 0.
  float second = first - 0.7f * (c3 * 1.0f);
  second = second < 0.0f ? 0.0f : second;
  EXPECT_EQ(got[2], second);
  // About 0.405, which shows that 4 was computed from 0.45 and not from the final 0 of memory 2.
  EXPECT_EQ(got[4], 0.9f * (first * 1.0f));
}

}  // namespace
}  // namespace zorvadb::graph::belief
