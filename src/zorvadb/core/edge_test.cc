/*
 * Checks the JSON form of edges in both directions: the exact text of a minimal edge, round trips
 * with optional fields and with every edge type, the reader's error messages, and the refusal of a
 * weight that JSON cannot hold. The tests that write start from one fixed edge and change only the
 * fields they are about.
 */
#include "zorvadb/core/edge.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zorvadb {
namespace {

// The optional fields stay empty, so this edge produces the shortest form.
MemoryEdge edge() {
  MemoryEdge e;
  e.source = *MemoryId::from_str("00000000-0000-4000-8000-00000000000a");
  e.target = *MemoryId::from_str("00000000-0000-4000-8000-00000000000b");
  e.edge_type = EdgeType::PartOf;
  e.weight = 1.0f;
  e.created_at = 42;
  return e;
}

TEST(EdgeJson, MinimalEdgeHasExactlyFiveKeys) {
  EXPECT_EQ(*edge_to_json(edge()),
            R"({"source":"00000000-0000-4000-8000-00000000000a",)"
            R"("target":"00000000-0000-4000-8000-00000000000b","edge_type":"PartOf",)"
            R"("weight":1.0,"created_at":42})");
}

TEST(EdgeJson, OptionalFieldsRoundTrip) {
  MemoryEdge e = edge();
  e.valid_from = 1;
  e.valid_until = 2;
  // An empty label is a present value and must come back as such, not as an absent label.
  e.label = "";
  std::string json = *edge_to_json(e);
  EXPECT_NE(json.find(R"("created_at":42,"valid_from":1,"valid_until":2,"label":"")"),
            std::string::npos);
  EXPECT_EQ(*edge_from_json(json), e);
  // Takes each type from value to name and back, so every entry of the name table is used in both
  // directions.
  for (size_t t = 0; t < std::size(kEdgeTypeNames); ++t) {
    MemoryEdge x = edge();
    x.edge_type = static_cast<EdgeType>(t);
    EXPECT_EQ(edge_from_json(*edge_to_json(x))->edge_type, x.edge_type);
  }
}

TEST(EdgeJson, Reader) {
  const std::string base =
      R"({"source":"00000000-0000-4000-8000-00000000000a","target":"00000000-0000-4000-8000-00000000000b",)";
  // A null valid_until reads as absent, and the unknown key "x" is ignored.
  auto ok = edge_from_json(base + R"("edge_type":"Caused","weight":0.5,"created_at":1,"valid_until":null,"x":[]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_FALSE(ok->valid_until.has_value());

  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {base + R"("edge_type":"Caused","weight":0.5})", "missing field `created_at`"},
      {base + R"("edge_type":"caused","weight":0.5,"created_at":1})",
       "unknown variant `caused`, expected one of `Caused`, `Before`, `Related`, `Contradicts`, "
       "`Supports`, `Supersedes`, `Derived`, `PartOf`"},
      {base + R"("edge_type":"Caused","weight":null,"created_at":1})",
       "invalid type: null, expected f32"},
      {"\"edge\"", "invalid type: string \"edge\", expected struct MemoryEdge"},
  };
  for (const auto& c : cases) {
    auto r = edge_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.error;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // text that follows the message is not compared.
    EXPECT_EQ(r.error().to_string().rfind("serialization error: " + c.error, 0), 0u)
        << r.error().to_string();
  }
}

TEST(EdgeJson, NonFiniteWeightIsRefused) {
  MemoryEdge e = edge();
  // JSON has no number for NaN, so the writer must fail and name the field.
  e.weight = NAN;
  EXPECT_EQ(edge_to_json(e).error().to_string(),
            "serialization error: non-finite float in field `weight`");
}

}  // namespace
}  // namespace zorvadb
