#include "zorvadb/engine/mmr.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::mmr {
namespace {

using Emb = std::optional<std::vector<float>>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MmrSelect, Table) {
  const Emb x = std::vector<float>{1, 0};
  const Emb y = std::vector<float>{0, 1};
  const Emb neg_x = std::vector<float>{-1, 0};
  const Emb none = std::nullopt;
  struct Case {
    const char* name;
    std::vector<float> relevance;
    std::vector<Emb> embeddings;
    size_t k;
    float lambda;
    std::vector<size_t> want;
  } cases[] = {
      // Normalised relevance 1, 0.8, 0: A (0.5), then C (0 beats -0.1), then B.
      {"worked example", {1.0f, 0.9f, 0.5f}, {x, x, y}, 3, 0.5f, {0, 2, 1}},
      {"lambda 1 is relevance order", {0.2f, 0.9f, 0.5f}, {x, x, x}, 3, 1.0f, {1, 2, 0}},
      {"lambda above 1 clamps to 1", {0.2f, 0.9f, 0.5f}, {x, x, x}, 2, 7.0f, {1, 2}},
      {"lambda 0 takes the first, then the least redundant", {0.1f, 0.9f, 0.5f}, {x, x, y}, 3,
       0.0f, {0, 2, 1}},
      {"lambda below 0 clamps to 0", {0.1f, 0.9f, 0.5f}, {x, x, y}, 2, -3.0f, {0, 2}},
      {"k 0", {1.0f, 0.5f}, {x, y}, 0, 0.5f, {}},
      {"k beyond n", {1.0f, 0.5f}, {x, y}, 10, 0.5f, {0, 1}},
      {"empty", {}, {}, 3, 0.5f, {}},
      // All relevance equal: every normalised value is 1; ties go to the
      // earliest position; the x-duplicate is penalised.
      {"equal relevance", {0.3f, 0.3f, 0.3f}, {x, x, y}, 3, 0.5f, {0, 2, 1}},
      // A NaN relevance is never chosen; the selection stops early.
      {"NaN never chosen", {kNaN, 1.0f, 0.5f}, {none, none, none}, 3, 0.5f, {1, 2}},
      // Negative cosine is not below 0 redundancy: neg_x ties with y's 0 and
      // the earlier position wins.
      {"negative similarity counts as 0", {1.0f, 0.5f, 0.5f}, {x, neg_x, y}, 3, 0.5f, {0, 1, 2}},
      // A chosen candidate without embedding does not make others redundant.
      {"chosen without embedding", {1.0f, 0.9f, 0.0f}, {none, x, x}, 2, 0.5f, {0, 1}},
      // Missing trailing embeddings mean no embedding.
      {"short embedding span", {1.0f, 0.9f, 0.5f}, {x}, 3, 0.5f, {0, 1, 2}},
      // Different lengths have cosine 0.
      {"length mismatch", {1.0f, 0.9f}, {x, std::vector<float>{1, 0, 0}}, 2, 0.5f, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mmr_select(c.relevance, c.embeddings, c.k, c.lambda), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorvadb::mmr
