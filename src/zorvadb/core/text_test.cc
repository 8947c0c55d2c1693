/*
 * Checks UTF-8-safe truncation and the two cosine functions, the single-pair one and its batch
 * form. The single-pair function is first pinned by small hand-made vectors. The batch form is
 * then compared with it, so the scalar result serves as the reference.
 */
#include "zorvadb/core/text.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb {
namespace {

TEST(Text, TruncateOnCharBoundary) {
  // With a limit of 4 the cut would fall inside the second character, so the result backs up to 3
  // bytes. A limit of 2 cannot hold even the first character and gives an empty view.
  const std::string two = "\xe2\x82\xac\xe2\x82\xac";  // two 3-byte characters
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {two, 4, "\xe2\x82\xac"}, {two, 3, "\xe2\x82\xac"}, {two, 2, ""}, {two, 0, ""},
      {two, 6, two},            {two, 100, two},          {"abcdef", 3, "abc"},
      {"", 0, ""},              {"a\xc3\xa9", 2, "a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::truncate_on_char_boundary(c.text, c.max), c.want) << c.max;
}

TEST(Text, CosineSimilarity) {
  std::vector<float> a{1, 0, 0}, b{0, 1, 0}, c{2, 0, 0}, z{0, 0, 0}, shorter{1, 0};
  EXPECT_FLOAT_EQ(cosine_similarity(a, c), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(a, b), 0.0f);
  // Zero-length, mismatched and empty inputs return a literal 0, so these checks compare exactly
  // instead of within a tolerance.
  EXPECT_EQ(cosine_similarity(a, z), 0.0f);
  EXPECT_EQ(cosine_similarity(a, shorter), 0.0f);
  EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
  std::vector<float> d{1, 1, 0};
  EXPECT_FLOAT_EQ(cosine_similarity(a, d), 1.0f / std::sqrt(2.0f));
}

// The batch gives the scalar function's floats to the bit, for every count
// around the lane width, lengths that end inside a block or fill it, and
// vectors of another length, empty, zero, huge or NaN among the rest.
TEST(Text, CosineSimilaritiesAreTheScalarOnesToTheBit) {
  // The fixed seed repeats the same vectors on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto random = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = normal(rng);
    return v;
  };
  for (const size_t dim : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{384}, size_t{385}}) {
    const std::vector<float> query = random(dim);
    for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{17},
                               size_t{60}}) {
      std::vector<std::vector<float>> pool;
      for (size_t i = 0; i < count; ++i) {
        std::vector<float> v = random(dim);
        // 11 shares no factor with the lane width 8, so a special case moves through the positions
        // of a block: case 3 hits indexes 3, 14 and 25, which are 3, 6 and 1 modulo 8.
        switch (i % 11) {
          case 3: v = random(dim + 1); break;
          case 5: v.clear(); break;
          case 6: std::fill(v.begin(), v.end(), 0.0f); break;
          // The square of 3e38 exceeds the float range, so the sums overflow to infinity.
          case 7: v[0] = 3e38f; break;
          case 9: v[dim / 2] = std::numeric_limits<float>::quiet_NaN(); break;
          default: break;
        }
        pool.push_back(std::move(v));
      }
      std::vector<std::span<const float>> spans(pool.begin(), pool.end());
      // No cosine is near -2, so a slot the batch leaves unwritten shows up as a mismatch.
      std::vector<float> got(count, -2.0f);
      cosine_similarities(query, spans, got);
      for (size_t i = 0; i < count; ++i) {
        const float want = cosine_similarity(pool[i], query);
        // Bits are compared because NaN never equals itself as a float, and because 0 and -0 would
        // pass as equal.
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want))
            << "dim " << dim << " count " << count << " at " << i;
      }
    }
  }
  // An empty query: every cosine is 0.
  const std::vector<float> some{1, 2};
  const std::span<const float> one[] = {some};
  float out[1] = {-2.0f};
  cosine_similarities({}, one, out);
  EXPECT_EQ(out[0], 0.0f);
}

}  // namespace
}  // namespace zorvadb
