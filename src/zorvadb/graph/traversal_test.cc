/*
 * Checks bfs and extract_subgraph on small hand-built graphs. A table of cases runs both functions
 * from the same start and depth, so the node list of the subgraph is compared with the one
 * expected from the walk. A separate test compares a whole edge, because the table looks only at
 * edge ends.
 */
#include "zorvadb/graph/traversal.h"

#include <gtest/gtest.h>

#include "zorvadb/graph/test_util.h"

namespace zorvadb::graph::traversal {
namespace {

using testutil::edge;
using testutil::id;

using Reached = std::vector<std::pair<MemoryId, size_t>>;

struct Pair {
  uint64_t s, t;
};

// An edge that add_edge refuses fails the test here, but the graph is still returned and the case
// runs on.
CsrGraph build(std::initializer_list<Pair> edges) {
  CsrGraph g;
  for (const auto& p : edges) EXPECT_TRUE(g.add_edge(edge(p.s, p.t, EdgeType::Related)).has_value());
  return g;
}

// Undoes testutil::id: the text before the last 12 hex digits is 24 characters long, so substr(24)
// leaves the digits to parse in base 16.
std::vector<std::pair<uint64_t, uint64_t>> ends(const std::vector<MemoryEdge>& edges) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto num = [](const MemoryId& m) { return std::stoull(m.to_string().substr(24), nullptr, 16); };
  for (const auto& e : edges) out.emplace_back(num(e.source), num(e.target));
  return out;
}

TEST(Traversal, Cases) {
  struct Case {
    const char* name;
    CsrGraph graph;
    uint64_t start;
    size_t depth;
    Reached reached;
    std::vector<std::pair<uint64_t, uint64_t>> edges;
  } cases[] = {
      {"depth 0 keeps only the start and its self-loop", build({{1, 1}, {1, 2}}), 1, 0,
       {{id(1), 0}}, {{1, 1}}},
      {"a cycle lists each memory once and both edges", build({{1, 2}, {2, 1}}), 1, 2,
       {{id(1), 0}, {id(2), 1}}, {{1, 2}, {2, 1}}},
      {"a diamond reaches the far end once", build({{1, 2}, {1, 3}, {2, 4}, {3, 4}}), 1, 5,
       {{id(1), 0}, {id(2), 1}, {id(3), 1}, {id(4), 2}}, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}},
      {"edges leaving the deepest memories are listed", build({{1, 2}, {2, 3}, {3, 2}}), 1, 1,
       {{id(1), 0}, {id(2), 1}}, {{1, 2}}},
      {"depth limits the walk", build({{1, 2}, {2, 3}, {3, 4}}), 1, 2,
       {{id(1), 0}, {id(2), 1}, {id(3), 2}}, {{1, 2}, {2, 3}}},
      {"incoming edges are not followed", build({{2, 1}}), 1, 3, {{id(1), 0}}, {}},
      {"unknown start", build({{1, 2}}), 9, 3, {}, {}},
  };
  // Lists are compared in order, so a change in visiting or edge order fails too.
  for (const auto& c : cases) {
    EXPECT_EQ(bfs(c.graph, id(c.start), c.depth), c.reached) << c.name;
    Subgraph sub = extract_subgraph(c.graph, id(c.start), c.depth);
    std::vector<MemoryId> nodes;
    for (const auto& [m, d] : c.reached) nodes.push_back(m);
    EXPECT_EQ(sub.nodes, nodes) << c.name;
    EXPECT_EQ(ends(sub.edges), c.edges) << c.name;
  }
}

TEST(Traversal, SubgraphEdgesCarryTheWholePayload) {
  CsrGraph g;
  // Non-default values in the weight, times and label make a field dropped by to_edge show up in
  // the comparison.
  MemoryEdge e = edge(1, 2, EdgeType::Supersedes, 0.25f, 3, /*valid_until=*/4);
  e.valid_from = 2;
  e.label = "ended";
  ASSERT_TRUE(g.add_edge(e).has_value());
  Subgraph sub = extract_subgraph(g, id(1), 1);
  EXPECT_EQ(sub.nodes, (std::vector<MemoryId>{id(1), id(2)}));
  EXPECT_EQ(sub.edges, (std::vector<MemoryEdge>{e}));  // an ended edge is followed
}

}  // namespace
}  // namespace zorvadb::graph::traversal
