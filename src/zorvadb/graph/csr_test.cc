/*
 * Tests the relation graph through its public interface: duplicate edges, node removal,
 * strengthening, lookups from both ends, the snapshot text and its storage. Edges added through
 * add_edge land in the delta list, so tests that need compressed entries parse a small
 * hand-written snapshot instead. Neighbour lists are reduced to (other end, type, weight) and
 * compared as ordered vectors, which makes result order part of what is checked. Malformed
 * snapshots are made by replacing one fragment of a good text. The layout tests read each such
 * text twice, as it stands and behind a line feed, and demand the same outcome.
 */
#include "zorvadb/graph/csr.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zorvadb/graph/test_util.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::graph {
namespace {

using testutil::edge;
using testutil::id;
using testutil::id_text;

// The weight is passed as text so that it reaches the JSON exactly as spelled, with no float
// formatting in between. Doubled braces are how fmt writes a literal brace.
std::string stored(std::string_view type, std::string_view weight) {
  return fmt::format(R"({{"edge_type":"{}","weight":{},"created_at":7}})", type, weight);
}

// A, B, C at indexes 0, 1, 2 with three compressed edges: A -> B Related 0.5,
// A -> B Supports 0.25 (two entries for one pair) and B -> C Caused 0.75.
std::string compressed_snapshot() {
  const std::string related = stored("Related", "0.5");
  const std::string supports = stored("Supports", "0.25");
  const std::string caused = stored("Caused", "0.75");
  // In csr the offsets 0,2,3,3 give A positions 0 and 1, B position 2 and C an empty row. In csc
  // the offsets 0,0,2,3 give A nothing, B positions 0 and 1 and C position 2. Sorting by source or
  // by target yields the same edge order here, so both sides can share one payload list. A change
  // to one side must be mirrored in the other, or outgoing and incoming will disagree.
  return fmt::format(
      R"({{"id_to_idx":{{"{a}":0,"{b}":1,"{c}":2}},"idx_to_id":["{a}","{b}","{c}"],)"
      R"("csr":{{"row_offsets":[0,2,3,3],"col_indices":[1,1,2],"edge_data":[{r},{s},{k}]}},)"
      R"("csc":{{"row_offsets":[0,0,2,3],"col_indices":[0,0,1],"edge_data":[{r},{s},{k}]}},)"
      R"("delta_edges":[],"removed_edges":[]}})",
      fmt::arg("a", id_text(1)), fmt::arg("b", id_text(2)), fmt::arg("c", id_text(3)),
      fmt::arg("r", related), fmt::arg("s", supports), fmt::arg("k", caused));
}

// `text` with the first `from` replaced by `to`; a `from` that is not there
// fails the test.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match changes, so a fragment that occurs in several places must be made long
  // enough to pick the intended one. A missing fragment is reported, because an unchanged text
  // would otherwise let a case test nothing.
  size_t p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

// gtest's ASSERT macros cannot be used in a function that returns a value, so a snapshot that
// fails to load is recorded with ADD_FAILURE and the caller goes on with an empty graph.
CsrGraph compressed_graph() {
  CsrGraph out;
  auto g = CsrGraph::from_json(compressed_snapshot());
  if (g.has_value())
    out = std::move(*g);
  else
    ADD_FAILURE() << g.error().to_string();
  return out;
}

// (other end, type, weight) of each entry, for compact comparisons.
struct Seen {
  MemoryId other;
  EdgeType type;
  // Compared exactly by the defaulted operator, without tolerance. Expected values must therefore
  // be the very float the graph computes; fractions such as 0.25 and 0.75 have no rounding at all.
  float weight;
  bool operator==(const Seen&) const = default;
};

// Keeps the order and any repeats of the input, so comparing two results also compares how the
// graph orders its neighbours.
std::vector<Seen> seen(const std::vector<Neighbor>& v) {
  std::vector<Seen> out;
  for (const auto& [other, e] : v) out.push_back({other, e.edge_type, e.weight});
  return out;
}

// gtest finds this by argument-dependent lookup when it prints a failed comparison, so it has to
// stay in the namespace of Seen. Dropping the first 24 characters of a hyphenated UUID leaves its
// last group of 12 digits.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.other.to_string().substr(24) << "/" << edge_type_name(s.type) << "/" << s.weight;
}

// What decides is the edge already stored: if it is open-ended and has the same target and type,
// the new edge is dropped, whatever its weight or own end. With an old edge ended at 10 both
// survive, giving weights 0.5 and 0.9 in the order they were added.
TEST(CsrGraph, DuplicateRuleCases) {
  struct Case {
    const char* name;
    std::vector<MemoryEdge> adds;
    std::vector<Seen> want;  // outgoing(A)
  } cases[] = {
      {"open-ended twice keeps the first, weight included",
       {edge(1, 2, EdgeType::Related, 0.5f), edge(1, 2, EdgeType::Related, 0.9f)},
       {{id(2), EdgeType::Related, 0.5f}}},
      {"an ended edge does not block a new one",
       {edge(1, 2, EdgeType::Related, 0.5f, 1, 10), edge(1, 2, EdgeType::Related, 0.9f)},
       {{id(2), EdgeType::Related, 0.5f}, {id(2), EdgeType::Related, 0.9f}}},
      {"the new edge's own end plays no part",
       {edge(1, 2, EdgeType::Related, 0.5f), edge(1, 2, EdgeType::Related, 0.9f, 1, 10)},
       {{id(2), EdgeType::Related, 0.5f}}},
      {"types are distinct",
       {edge(1, 2, EdgeType::Related), edge(1, 2, EdgeType::Supports)},
       {{id(2), EdgeType::Related, 1.0f}, {id(2), EdgeType::Supports, 1.0f}}},
      {"targets are distinct",
       {edge(1, 2, EdgeType::Related), edge(1, 3, EdgeType::Related)},
       {{id(2), EdgeType::Related, 1.0f}, {id(3), EdgeType::Related, 1.0f}}},
  };
  for (const auto& c : cases) {
    CsrGraph g;
    // A duplicate counts as success, so each add must succeed even where the edge is then not
    // stored.
    for (const auto& e : c.adds) ASSERT_TRUE(g.add_edge(e).has_value()) << c.name;
    EXPECT_EQ(seen(g.outgoing(id(1))), c.want) << c.name;
    EXPECT_TRUE(g.contains_node(id(1)) && g.contains_node(id(2))) << c.name;
  }
}

TEST(CsrGraph, SelfLoopIsOutgoingAndIncoming) {
  CsrGraph g;
  // A single stored edge has to be found from both directions, with the node itself as the other
  // end each time.
  ASSERT_TRUE(g.add_edge(edge(1, 1, EdgeType::Derived)).has_value());
  EXPECT_EQ(seen(g.outgoing(id(1))), (std::vector<Seen>{{id(1), EdgeType::Derived, 1.0f}}));
  EXPECT_EQ(seen(g.incoming(id(1))), (std::vector<Seen>{{id(1), EdgeType::Derived, 1.0f}}));
}

TEST(CsrGraph, UnknownIdsAndEndedEdges) {
  CsrGraph g;
  // The validity ends at 2, yet the edge must still be listed: filtering by time is left to the
  // caller of outgoing.
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Related, 1.0f, 1, /*valid_until=*/2)).has_value());
  EXPECT_TRUE(g.outgoing(id(9)).empty());
  EXPECT_TRUE(g.incoming(id(9)).empty());
  EXPECT_FALSE(g.get_idx(id(9)).has_value());
  ASSERT_EQ(g.outgoing(id(1)).size(), 1u);  // not filtered by time
  EXPECT_EQ(g.outgoing(id(1))[0].second.valid_until, std::optional<uint64_t>(2));
}

// A NaN or an infinity has no JSON number form, so letting one in would produce a snapshot that
// cannot be read back.
TEST(CsrGraph, NonFiniteWeightIsRefusedBeforeAnyChange) {
  for (float w : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    CsrGraph g;
    auto r = g.add_edge(edge(1, 2, EdgeType::Related, w));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization);
    // rfind with start position 0 can match only at the very beginning, which makes this a
    // starts-with test. How the weight itself is printed is left open.
    EXPECT_EQ(r.error().to_string().rfind("serialization error: edge weight must be finite: ", 0),
              0u);
    EXPECT_FALSE(g.contains_node(id(1)));
    // Looks at the index table as well as the id map: indexes are not reused on removal, so a
    // refused edge that had already added its endpoints would leave entries behind.
    EXPECT_TRUE(g.idx_to_id().empty());
  }
}

// A, B and C get indexes 0, 1 and 2. Removing B drops the first two delta edges, so A -> C moves
// from position 2 to position 0 in the delta list. The per-node position lists must follow, or the
// lookups below would read the wrong entry.
TEST(CsrGraph, RemoveNodeKeepsIndexesAndDropsEdges) {
  CsrGraph g;
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Related)).has_value());
  ASSERT_TRUE(g.add_edge(edge(2, 3, EdgeType::Related)).has_value());
  ASSERT_TRUE(g.add_edge(edge(1, 3, EdgeType::Caused)).has_value());
  g.remove_node(id(2));
  EXPECT_FALSE(g.contains_node(id(2)));
  EXPECT_EQ(seen(g.outgoing(id(1))), (std::vector<Seen>{{id(3), EdgeType::Caused, 1.0f}}));
  EXPECT_EQ(seen(g.incoming(id(3))), (std::vector<Seen>{{id(1), EdgeType::Caused, 1.0f}}));
  // B comes back as a new node at index 3, not at its old index 1. This keeps anything that still
  // refers to index 1 from attaching itself to the new B.
  EXPECT_EQ(*g.add_node(id(2)), 3u);
  EXPECT_TRUE(g.outgoing(id(2)).empty());
  EXPECT_TRUE(g.incoming(id(2)).empty());
  EXPECT_EQ(seen(g.incoming(id(3))), (std::vector<Seen>{{id(1), EdgeType::Caused, 1.0f}}));
  // The text shows both sides of the rule: id_to_idx names B once, at 3, while idx_to_id still
  // holds B at position 1 and again at position 3. The surviving edge keeps its indexes 0 and 2.
  EXPECT_EQ(*g.to_json(),
            fmt::format(R"({{"id_to_idx":{{"{a}":0,"{c}":2,"{b}":3}},)"
                        R"("idx_to_id":["{a}","{b}","{c}","{b}"],)"
                        R"("csr":{{"row_offsets":[],"col_indices":[],"edge_data":[]}},)"
                        R"("csc":{{"row_offsets":[],"col_indices":[],"edge_data":[]}},)"
                        R"("delta_edges":[{{"source_idx":0,"target_idx":2,"data":)"
                        R"({{"edge_type":"Caused","weight":1.0,"created_at":1}}}}],)"
                        R"("removed_edges":[]}})",
                        fmt::arg("a", id_text(1)), fmt::arg("b", id_text(2)),
                        fmt::arg("c", id_text(3))));
}

TEST(CsrGraph, RemoveUnknownNodeChangesNothing) {
  CsrGraph g;
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Related)).has_value());
  // The serialized text covers all six saved parts, so comparing it before and after catches a
  // change in any of them.
  const std::string before = *g.to_json();
  g.remove_node(id(9));
  EXPECT_EQ(*g.to_json(), before);
}

// Removing B must hide A -> B from the outgoing side and B -> C from the incoming side, although
// the compressed arrays themselves stay as loaded. Both sides consult the same set of (source,
// target) pairs.
TEST(CsrGraph, RemoveNodeTombstonesCompressedEntries) {
  CsrGraph g = compressed_graph();
  g.remove_node(id(2));
  EXPECT_TRUE(g.outgoing(id(1)).empty());
  EXPECT_TRUE(g.incoming(id(3)).empty());
  // csr row of B first, then its csc row.
  EXPECT_EQ(g.removed_edges(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {0, 1}, {0, 1}}));
}

// The new weight is the old one plus delta, capped at 1.0 from above only. So +inf ends at 1.0,
// while -inf stays -inf after the cap, is not finite, and leaves 0.5 in place. Going from 2 to 1
// finds nothing because edges are directed.
TEST(CsrGraph, StrengthenCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float weight;
    uint64_t from, to;
    float delta;
    float want;
  } cases[] = {
      {"plain", 0.5f, 1, 2, 0.02f, 0.52f},
      {"capped at one", 0.99f, 1, 2, 0.02f, 1.0f},
      {"no lower bound", 0.5f, 1, 2, -0.75f, -0.25f},
      {"NaN sum gives one", 0.5f, 1, 2, nan, 1.0f},
      {"infinite sum capped", 0.5f, 1, 2, inf, 1.0f},
      {"non-finite result refused", 0.5f, 1, 2, -inf, 0.5f},
      {"unknown source", 0.5f, 9, 2, 0.02f, 0.5f},
      {"unknown target", 0.5f, 1, 9, 0.02f, 0.5f},
      {"nodes without an edge", 0.5f, 2, 1, 0.02f, 0.5f},
  };
  for (const auto& c : cases) {
    CsrGraph g;
    ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Related, c.weight)).has_value());
    // A second edge of the same pair shows that only the first in result order is raised; this one
    // must stay at 0.25 in every case.
    ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Caused, 0.25f)).has_value());
    g.strengthen_edge(id(c.from), id(c.to), c.delta);
    EXPECT_EQ(seen(g.outgoing(id(1))),
              (std::vector<Seen>{{id(2), EdgeType::Related, c.want},
                                 {id(2), EdgeType::Caused, 0.25f}}))
        << c.name;
    // A delta edge is strengthened in place, so the count must stay at two instead of growing by a
    // replacement.
    EXPECT_EQ(g.delta_edges().size(), 2u) << c.name;
  }
}

TEST(CsrGraph, StrengthenCompressedEdgeKeepsItsSiblings) {
  CsrGraph g = compressed_graph();
  // Added before the strengthening so that the delta list is not empty, which makes the move of
  // the compressed edges visible as a change of order.
  ASSERT_TRUE(g.add_edge(edge(1, 3, EdgeType::Before)).has_value());
  g.strengthen_edge(id(1), id(2), 0.25f);
  // Both compressed edges of the pair move behind the older delta edge; only
  // the first one is strengthened.
  EXPECT_EQ(seen(g.outgoing(id(1))), (std::vector<Seen>{{id(3), EdgeType::Before, 1.0f},
                                                         {id(2), EdgeType::Related, 0.75f},
                                                         {id(2), EdgeType::Supports, 0.25f}}));
  EXPECT_EQ(seen(g.incoming(id(2))), (std::vector<Seen>{{id(1), EdgeType::Related, 0.75f},
                                                        {id(1), EdgeType::Supports, 0.25f}}));
  // One tombstone masks every compressed entry of its pair. That is why the Supports sibling has
  // to move along with Related: left behind, it would vanish from all lookups.
  EXPECT_EQ(g.removed_edges(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
  // A second strengthening changes the delta edge; nothing is tombstoned again.
  g.strengthen_edge(id(1), id(2), 0.25f);
  // Position 1 is the Related edge behind Before; 0.75 + 0.25 reaches the cap of 1.0 exactly.
  EXPECT_EQ(seen(g.outgoing(id(1)))[1], (Seen{id(2), EdgeType::Related, 1.0f}));
  EXPECT_EQ(g.removed_edges().size(), 1u);
  const std::string text = *g.to_json();
  EXPECT_NE(text.find(R"("removed_edges":[[0,1]])"), std::string::npos) << text;
  // The compressed part is written back unchanged.
  EXPECT_NE(text.find(R"("csr":{"row_offsets":[0,2,3,3],"col_indices":[1,1,2],)"),
            std::string::npos);
  auto back = CsrGraph::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // After loading, the old compressed entries are still in the arrays, so this holds only if the
  // tombstone was restored too. Without it A -> B would show up four times.
  EXPECT_EQ(seen(back->outgoing(id(1))), seen(g.outgoing(id(1))));
}

TEST(CsrGraph, CompressedEntriesReadFromBothSides) {
  CsrGraph g = compressed_graph();
  // Outgoing reads csr and incoming reads csc, two separate copies of the same edges, so each
  // needs a check of its own.
  EXPECT_EQ(seen(g.outgoing(id(1))), (std::vector<Seen>{{id(2), EdgeType::Related, 0.5f},
                                                         {id(2), EdgeType::Supports, 0.25f}}));
  EXPECT_EQ(seen(g.incoming(id(3))), (std::vector<Seen>{{id(2), EdgeType::Caused, 0.75f}}));
  // A compressed open-ended edge blocks an equal new one.
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Related, 0.9f)).has_value());
  // An empty delta list proves the new edge was dropped. The duplicate rule must look at
  // compressed entries as well as delta edges, or every reload would allow one more copy.
  EXPECT_TRUE(g.delta_edges().empty());
}

// any_incoming walks the entries incoming lists, compressed then delta,
// tombstoned ones left out, and stops at the first the visitor accepts.
TEST(CsrGraph, AnyIncomingVisitsWhatIncomingLists) {
  CsrGraph g = compressed_graph();
  // Caused is a third type for this pair, so the duplicate rule lets it through and B gets a delta
  // edge behind its two compressed ones.
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Caused, 0.125f)).has_value());
  // The visitor refuses every edge, so the walk runs to its end and must report false; what it
  // collected is the full visiting order.
  auto visited = [&](uint64_t n) {
    std::vector<std::pair<EdgeType, float>> out;
    EXPECT_FALSE(g.any_incoming(id(n), [&](const StoredEdge& e) {
      out.emplace_back(e.edge_type, e.weight);
      return false;
    }));
    return out;
  };
  auto listed = [&](uint64_t n) {
    std::vector<std::pair<EdgeType, float>> out;
    for (const auto& [other, e] : g.incoming(id(n))) out.emplace_back(e.edge_type, e.weight);
    return out;
  };
  EXPECT_EQ(visited(2), (std::vector<std::pair<EdgeType, float>>{{EdgeType::Related, 0.5f},
                                                                 {EdgeType::Supports, 0.25f},
                                                                 {EdgeType::Caused, 0.125f}}));
  EXPECT_EQ(visited(2), listed(2));
  size_t calls = 0;
  EXPECT_TRUE(g.any_incoming(id(2), [&](const StoredEdge& e) {
    ++calls;
    return e.edge_type == EdgeType::Supports;
  }));
  // Related is refused, Supports is accepted, and Caused must not be visited: two calls for three
  // edges.
  EXPECT_EQ(calls, 2u);
  // The visitor would accept anything, so false here means it was not called at all.
  EXPECT_FALSE(g.any_incoming(id(9), [](const StoredEdge&) { return true; }));
  // Removing B tombstones the pair (1,2), C's one incoming entry, so the walk over C must skip it
  // just as the list does.
  g.remove_node(id(2));
  EXPECT_TRUE(visited(3).empty());
  EXPECT_EQ(visited(3), listed(3));
}

// An empty graph writes its row offsets as an empty array, not as a single 0, and the reader has
// to accept that form, since a new graph can be saved before it has any nodes.
TEST(CsrGraph, EmptyGraphText) {
  const std::string empty =
      R"({"id_to_idx":{},"idx_to_id":[],"csr":{"row_offsets":[],"col_indices":[],"edge_data":[]},)"
      R"("csc":{"row_offsets":[],"col_indices":[],"edge_data":[]},"delta_edges":[],"removed_edges":[]})";
  EXPECT_EQ(*CsrGraph().to_json(), empty);
  auto g = CsrGraph::from_json(empty);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->idx_to_id().empty() && g->id_to_idx().empty());
}

TEST(CsrGraph, SnapshotBytesWithOptionalFieldsAndControlCharacters) {
  CsrGraph g;
  // 0.1f is not exactly 0.1, but the text must show 0.1, a short form that reads back as the same
  // float.
  MemoryEdge e = edge(1, 2, EdgeType::PartOf, 0.1f, 5);
  e.valid_from = 3;
  e.valid_until = 4;
  e.label = "line\nbreak\t\"q\"\x01";
  ASSERT_TRUE(g.add_edge(e).has_value());
  const std::string text = *g.to_json();
  EXPECT_EQ(text, fmt::format(R"({{"id_to_idx":{{"{a}":0,"{b}":1}},"idx_to_id":["{a}","{b}"],)"
                              R"("csr":{{"row_offsets":[],"col_indices":[],"edge_data":[]}},)"
                              R"("csc":{{"row_offsets":[],"col_indices":[],"edge_data":[]}},)"
                              R"("delta_edges":[{{"source_idx":0,"target_idx":1,"data":)"
                              R"({{"edge_type":"PartOf","weight":0.1,"created_at":5,)"
                              R"("valid_from":3,"valid_until":4,)"
                              R"("label":"line\nbreak\t\"q\"\u0001"}}}}],"removed_edges":[]}})",
                              fmt::arg("a", id_text(1)), fmt::arg("b", id_text(2))));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = CsrGraph::from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->outgoing(id(1)).at(0).second, StoredEdge::from_edge(e));
  // Writing, reading and writing again must give identical bytes, so repeated saves do not drift.
  EXPECT_EQ(*back->to_json(), text);
}

// Covers texts the JSON reader refuses, texts that parse but are inconsistent, and a few that must
// load. For example, offsets 0,2,1,3 fall at position 2, offset 9 points past 3 entries, and
// 4294967296 is one more than a u32 can hold. Mapping C to index 0 fails because idx_to_id has A
// there.
TEST(CsrGraph, LoadErrors) {
  const std::string good = compressed_snapshot();
  auto replace = [&](std::string_view from, std::string_view to) {
    return replaced(good, from, to);
  };
  const std::string snap = "serialization error: invalid graph snapshot: ";
  struct Case {
    std::string text;
    std::string error;  // prefix of the display text; empty = loads
  } cases[] = {
      {replace(R"(,"removed_edges":[])", ""), "serialization error: missing field `removed_edges`"},
      {replace(R"("removed_edges":[])", R"("removed_edges":[],"extra":{"x":1})"), ""},
      {replace(R"("removed_edges":[])", R"("removed_edges":[],"delta_edges":[])"),
       "serialization error: duplicate field `delta_edges`"},
      {good + " \n", ""},
      {good + "x", "serialization error: trailing characters"},
      {replace(R"("row_offsets":[0,2,3,3])", R"("row_offsets":[0,2,1,3])"),
       snap + "csr row offsets decrease at 2"},
      {replace(R"("row_offsets":[0,2,3,3])", R"("row_offsets":[0,2,3,9])"),
       snap + "csr row offset 9 at 3 exceeds 3 entries"},
      {replace(R"("col_indices":[0,0,1])", R"("col_indices":[0,0])"),
       snap + "csc has 2 column indices but 3 edges"},
      {replace(R"("col_indices":[1,1,2])", R"("col_indices":[1,1,3])"),
       snap + "csr column index 3 at 2 is not a node index"},
      {replace(R"("delta_edges":[])",
               R"("delta_edges":[{"source_idx":0,"target_idx":5,"data":{"edge_type":"Caused","weight":1.0,"created_at":1}}])"),
       snap + "delta edge 0 joins 0 and 5, beyond 3 nodes"},
      {replace(R"("removed_edges":[])", R"("removed_edges":[[0,7]])"),
       snap + "removed edge [0,7] is beyond 3 nodes"},
      {replace(R"("removed_edges":[])", R"("removed_edges":[[0]])"),
       "serialization error: invalid length 1, expected a tuple of size 2"},
      {replace(R"(":2},"idx_to_id")", R"(":0},"idx_to_id")"), snap + "node " + id_text(3)},
      {replace(R"("weight":0.75)", R"("weight":1e39)"),
       "serialization error: invalid value: floating point `1e+39`, expected f32"},
      {replace(R"("col_indices":[1,1,2])", R"("col_indices":[1,1,4294967296])"),
       "serialization error: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = CsrGraph::from_json(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so calling error() here does
      // not touch a successful result.
      EXPECT_TRUE(r.has_value()) << c.text << "\n" << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization);
    // Compared as a prefix, so whatever follows in the message, such as a position in the text, is
    // not pinned down.
    EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
  }
}

// The text read as it stands (the writer's layout, when it is in it) and
// read after a line feed (the general reading) gives the same graph, or the
// same error one line lower.
void expect_read_as_general_reading(const std::string& text) {
  // Adds the text to every failure below; without it a failed comparison would not tell which of
  // the callers' many variants was being read.
  SCOPED_TRACE(text);
  auto compact = CsrGraph::from_json(text);
  auto general = CsrGraph::from_json("\n" + text);
  // The message is built only when exactly one of the two readings failed, and the conditional
  // picks the one that holds an error.
  ASSERT_EQ(compact.has_value(), general.has_value())
      << (compact.has_value() ? general.error() : compact.error()).to_string();
  if (compact.has_value()) {
    EXPECT_EQ(*compact->to_json(), *general->to_json());
    EXPECT_EQ(compact->id_to_idx(), general->id_to_idx());
    // The snapshot's nodes are 1, 2 and 3. Asking for their neighbours also checks the lookup
    // lists and tombstone set that are rebuilt on loading and do not appear in the saved text.
    for (uint64_t n = 1; n <= 3; ++n) {
      EXPECT_EQ(compact->outgoing(id(n)), general->outgoing(id(n)));
      EXPECT_EQ(compact->incoming(id(n)), general->incoming(id(n)));
    }
    return;
  }
  std::string moved = general.error().to_string();
  // The searched phrase is 9 characters long, so the line number starts at at + 9 and runs to the
  // next space; a 2 there becomes 1. Searching from the end avoids a match in text quoted earlier
  // in the message. Messages without a position are compared unchanged.
  const size_t at = moved.rfind(" at line ");
  if (at != std::string::npos) {
    const size_t n = at + 9;
    const size_t end = moved.find(' ', n);
    moved.replace(n, end - n, std::to_string(std::stoul(moved.substr(n, end - n)) - 1));
  }
  EXPECT_EQ(compact.error().to_string(), moved);
}

TEST(CsrGraph, TheWritersLayoutReadsAsAnyOtherLayoutOfTheSameDocument) {
  // The writer's compact layout has a reading of its own; a text that starts
  // with a line feed is the same document in another layout, read the
  // general way. Both must give the same graph, or the same error (its
  // place one line lower).
  const std::string good = compressed_snapshot();
  const std::string a = id_text(1), b = id_text(2), c = id_text(3);
  auto replace = [&](std::string_view from, std::string_view to) {
    return replaced(good, from, to);
  };
  auto upper = [](std::string s) {
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::string map = fmt::format(R"("{}":0,"{}":1,"{}":2)", a, b, c);
  const std::string cases[] = {
      good,
      replace(map, fmt::format(R"("{}":2,"{}":0,"{}":1)", c, a, b)),
      replace(map, fmt::format(R"("{}":2,"{}":0,"{}":1,"{}":2)", a, a, b, c)),  // later wins
      replace(fmt::format(R"(["{}",)", a), fmt::format(R"(["{}",)", upper(a))),
      replace(fmt::format(R"("{}":0)", a), fmt::format(R"("\u00{}":0)", a.substr(0, 1) == "0" ? "30" + a.substr(1) : "3" + a)),
      replace(R"(":1,)", R"(":01,)"),
      replace(R"(":1,)", R"(":4294967296,)"),
      replace(R"(":1,)", R"(":1.0,)"),
      replace(R"(":1,)", R"(":-1,)"),
      replace(fmt::format(R"("{}":0)", a), fmt::format(R"("{}":0)", std::string(36, 'z'))),
      replace(fmt::format(R"("{}"],)", c), R"("not an id"],)"),
      replace(fmt::format(R"({{{}}})", map), "{}"),
      replace(R"("idx_to_id":[)", R"("idx_to_id":[],"x":[)"),
      replace(R"("removed_edges":[])", R"("removed_edges":[],"idx_to_id":[])"),
      replace(R"("removed_edges":[])", R"("removed_edges":[[0,7]])"),
      replace(R"("removed_edges":[])", R"("removed_edges":[[0,)"),
  };
  for (const std::string& text : cases) expect_read_as_general_reading(text);
}

TEST(CsrGraph, DeltaEdgesInTheWritersLayoutReadAsTheGeneralReadingReadsThem) {
  // Inferred edges live in the delta list, which has a reading of its own
  // in the writer's layout; every variant below must load to the same graph
  // as the general reading of the same document, or fail the same way.
  const std::string first =
      R"({"source_idx":0,"target_idx":1,"data":{"edge_type":"Related","weight":0.5,"created_at":7}})";
  const std::string second =
      R"({"source_idx":2,"target_idx":0,"data":{"edge_type":"Supersedes","weight":0.125,)"
      R"("created_at":9,"valid_from":3,"valid_until":4,"label":"caf\u00e9 plain"}})";
  // Gives the snapshot two delta edges: A -> B without optional fields, and C -> A with all three
  // of them.
  const std::string good = replaced(compressed_snapshot(), R"("delta_edges":[])",
                                    R"("delta_edges":[)" + first + "," + second + "]");
  auto replace = [&](std::string_view from, std::string_view to) {
    return replaced(good, from, to);
  };
  // 18446744073709551615 is the largest u64 and the next case is one more; target 3 is the first
  // index beyond the three nodes. Swapped keys, an extra key or a single added space leave the
  // writer's exact layout without changing what the document means. The delta_edges nested inside
  // the unknown key x must not be mistaken for the real list.
  std::vector<std::string> cases = {
      good,
      replaced(good, R"(\u00e9)", "\xc3\xa9"),               // raw UTF-8 in a label
      replace(R"("label":"caf\u00e9 plain")", R"("label":"a\"b")"),
      replace(R"("label":"caf\u00e9 plain")", R"("label":"bad )" "\xff\"") ,
      replace(R"("created_at":7}})", R"("created_at":18446744073709551615}})"),
      replace(R"("created_at":7}})", R"("created_at":18446744073709551616}})"),
      replace(R"("created_at":7}})", R"("created_at":7.0}})"),
      replace(R"("source_idx":0)", R"("source_idx":4294967296)"),
      replace(R"("source_idx":0)", R"("source_idx":00)"),
      replace(R"("target_idx":1)", R"("target_idx":3)"),
      replace(R"("edge_type":"Related")", R"("edge_type":"Nope")"),
      replace(R"("edge_type":"Related")", R"("edge_type":{"Related":null})"),
      replace(R"({"source_idx":0,"target_idx":1,)", R"({"target_idx":1,"source_idx":0,)"),
      replace(R"("created_at":7}})", R"("created_at":7,"extra":1}})"),
      replace(R"(,"created_at":7}})", "}}"),
      replace(R"("weight":0.5,)", R"("weight":0.5,"weight":0.5,)"),
      replace(R"("valid_from":3,"valid_until":4,)", R"("valid_until":4,"valid_from":3,)"),
      replace(R"({"source_idx":0,"target_idx":1,)", R"({ "source_idx":0,"target_idx":1,)"),
      replace(first + ",", first + ", "),
      replace(second + "]", second + ",]"),
      replace(R"("removed_edges":[])", R"("removed_edges":[],"delta_edges":[])"),
      replace(R"("csr":{)", R"("x":{"a":1,"delta_edges":[]},"csr":{)"),
      replaced(compressed_snapshot(), R"("delta_edges":[])", R"("delta_edges":{})"),
  };
  // Weights: integers and magnitudes near the f32 limit are read another
  // way; malformed numbers and strings are refused.
  for (const char* w : {"1", "-0.5", "-0.0", "1e-3", "2E+2", "0.30000001192092896", "3.4028235e38",
                        "3.4028236e38", "1e39", "01.5", "1.", "\"0.5\""}) {
    // 3.4028235e38 rounds to the largest finite float, while 3.4028236e38 lies just past the
    // halfway point to 2^128 and would round to infinity, so the two sit on either side of the
    // limit.
    cases.push_back(replace(R"("weight":0.5)", std::string(R"("weight":)") + w));
  }
  for (const std::string& text : cases) expect_read_as_general_reading(text);
  // The writer's own text of a graph with such edges reads back whole.
  auto g = CsrGraph::from_json(good);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  // C has an empty csr row, so the one edge listed here must come from the delta list.
  ASSERT_EQ(g->outgoing(id(3)).size(), 1u);
  const StoredEdge e = g->outgoing(id(3)).at(0).second;
  EXPECT_EQ(e.edge_type, EdgeType::Supersedes);
  EXPECT_EQ(e.weight, 0.125f);
  // Comparing an optional with a plain value is false when the optional is empty, so these lines
  // check presence and value together.
  EXPECT_EQ(e.valid_from, 3u);
  EXPECT_EQ(e.valid_until, 4u);
  EXPECT_EQ(e.label, "caf\xc3\xa9 plain");
  EXPECT_EQ(*g->to_json(), *CsrGraph::from_json(*g->to_json())->to_json());
}

TEST(CsrGraph, SaveAndLoadThroughEnv) {
  testing::FaultEnv disk;
  ASSERT_TRUE(disk.create_dirs("/g").has_value());
  CsrGraph g;
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Supports, 0.5f)).has_value());
  ASSERT_TRUE(g.save(&disk, "/g/graph.json").has_value());
  // The temporary file must be gone after a successful save, since it is renamed over the target
  // and not copied.
  EXPECT_FALSE(disk.file_exists("/g/graph.json.tmp"));
  EXPECT_EQ(disk.synced_contents("/g/graph.json"), *g.to_json());
  auto back = CsrGraph::load(&disk, "/g/graph.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->to_json(), *g.to_json());

  auto missing = CsrGraph::load(&disk, "/g/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ZorvaError::Kind::Io);

  // A failed sync of the temporary file leaves graph.json as it was.
  CsrGraph bigger = g;
  ASSERT_TRUE(bigger.add_edge(edge(2, 3, EdgeType::Caused)).has_value());
  // Set directly before the save and reset directly after it, ahead of the ASSERT that could leave
  // the test early. The temporary file is synced before the rename, so a failure at that point
  // must leave the target path untouched.
  disk.fail_sync_after(0);
  auto failed = bigger.save(&disk, "/g/graph.json");
  disk.fail_sync_after(-1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ZorvaError::Kind::Io);
  EXPECT_EQ(disk.contents("/g/graph.json"), *g.to_json());
}

TEST(CsrGraph, SavedSnapshotSurvivesPowerLoss) {
  // Only a synced directory keeps the rename; the save must not return
  // before that.
  testing::FaultEnv disk;
  disk.set_strict_directories(true);
  ASSERT_TRUE(disk.create_dirs("/g").has_value());
  // An older, empty graph is saved first, so that a lost rename would bring back a valid but
  // outdated file. The comparison at the end tells the two apart.
  CsrGraph old_graph;
  ASSERT_TRUE(old_graph.save(&disk, "/g/graph.json").has_value());
  CsrGraph g;
  ASSERT_TRUE(g.add_edge(edge(1, 2, EdgeType::Supports, 0.5f)).has_value());
  ASSERT_TRUE(g.save(&disk, "/g/graph.json").has_value());
  // Comes straight after save returns, with no further sync in between, so whatever survives was
  // made durable by save itself.
  disk.power_loss();
  EXPECT_EQ(disk.contents("/g/graph.json"), *g.to_json());
}

}  // namespace
}  // namespace zorvadb::graph
