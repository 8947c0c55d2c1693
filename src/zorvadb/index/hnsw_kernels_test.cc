// The distance kernels and the code kernels, each against the documented
// arithmetic and against one another (every kernel this CPU has).
#include "zorvadb/index/hnsw.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvadb/index/hnsw_test_util.h"

namespace zorvadb::index {
namespace {

using hnsw_test::bits;
using hnsw_test::code_kernels_here;
using hnsw_test::random_vector;

// The documented arithmetic, written out plainly: four fused partial sums,
// (s0+s1)+(s2+s3), then the tail with separate multiply and add.
float reference_sum(const float* a, const float* b, size_t n, bool squared_difference) {
  float s[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      if (squared_difference) {
        float d = a[i + k] - b[i + k];
        s[k] = std::fmaf(d, d, s[k]);
      } else {
        s[k] = std::fmaf(a[i + k], b[i + k], s[k]);
      }
    }
  }
  float r = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) {
    float p;
    if (squared_difference) {
      float d = a[i] - b[i];
      p = d * d;
    } else {
      p = a[i] * b[i];
    }
    r = r + p;
  }
  return r;
}

float reference_distance(DistanceMetric m, std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  switch (m) {
    case DistanceMetric::Euclidean: return std::sqrt(reference_sum(a.data(), b.data(), n, true));
    case DistanceMetric::DotProduct: return -reference_sum(a.data(), b.data(), n, false);
    case DistanceMetric::Cosine: {
      float dot = reference_sum(a.data(), b.data(), n, false);
      float na = reference_sum(a.data(), a.data(), n, false);
      float nb = reference_sum(b.data(), b.data(), n, false);
      float d = std::sqrt(na * nb);
      return d < 1.1920929e-7f ? 1.0f : 1.0f - dot / d;
    }
  }
  return 0;
}

constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                       DistanceMetric::DotProduct};

TEST(HnswDistance, BothPathsComputeTheDocumentedSumsBitForBit) {
  std::mt19937_64 rng(7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {383, 384, 385, 1536});
  for (size_t n : lengths) {
    for (int trial = 0; trial < 8; ++trial) {
      // Mixed magnitudes make rounding differences between orders visible.
      auto a = random_vector(rng, n, -1000, 1000);
      auto b = random_vector(rng, n + static_cast<size_t>(trial % 3), -1e-3f, 1e-3f);
      for (size_t i = 0; i < a.size(); i += 5) a[i] *= 1e-6f;
      for (DistanceMetric m : kMetrics) {
        const float want = reference_distance(m, a, b);
        EXPECT_EQ(bits(distance(m, a, b, KernelPath::kScalar)), bits(want)) << n;
        EXPECT_EQ(bits(distance(m, a, b)), bits(want)) << n;
        if (simd_kernel_available()) {
          EXPECT_EQ(bits(distance(m, a, b, KernelPath::kSimd)), bits(want)) << n;
          EXPECT_EQ(bits(distance(m, b, a, KernelPath::kSimd)), bits(want)) << n;
        }
      }
    }
  }
}

TEST(HnswDistance, FusingIsWhereDocumentedOnly) {
  // 1 + 2^-24 squared: the fused form keeps the 2^-23 term that a separate
  // multiply rounds away. In the first four components it must be kept; in
  // the tail it must be dropped.
  const float x = 1.0f + 0x1p-23f;
  std::vector<float> head = {x, 0, 0, 0};
  std::vector<float> tail = {0, 0, 0, 0, x};
  auto fused = std::fmaf(x, x, 0.0f);
  EXPECT_EQ(distance(DistanceMetric::DotProduct, head, head, KernelPath::kScalar), -fused);
  const float sep = x * x;
  EXPECT_EQ(distance(DistanceMetric::DotProduct, tail, tail, KernelPath::kScalar), -(0.0f + sep));
  if (simd_kernel_available()) {
    EXPECT_EQ(distance(DistanceMetric::DotProduct, head, head, KernelPath::kSimd), -fused);
    EXPECT_EQ(distance(DistanceMetric::DotProduct, tail, tail, KernelPath::kSimd), -(0.0f + sep));
  }
}

TEST(HnswDistance, MetricEdgeCases) {
  const std::vector<float> zero(8, 0.0f);
  const std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> w = v;
  for (float& x : w) x *= 0.5f;
  EXPECT_EQ(distance(DistanceMetric::Cosine, zero, v), 1.0f);
  EXPECT_EQ(distance(DistanceMetric::Cosine, v, zero), 1.0f);
  EXPECT_EQ(distance(DistanceMetric::Cosine, std::span<const float>{}, v), 1.0f);
  EXPECT_NEAR(distance(DistanceMetric::Cosine, v, v), 0.0f, 1e-6);
  EXPECT_NEAR(distance(DistanceMetric::Cosine, v, w), 0.0f, 1e-6);
  EXPECT_LT(distance(DistanceMetric::DotProduct, v, w), 0.0f);
  EXPECT_EQ(distance(DistanceMetric::Euclidean, v, v), 0.0f);
  EXPECT_EQ(distance(DistanceMetric::Euclidean, std::vector<float>{0, 0}, std::vector<float>{3, 4}),
            5.0f);
  // Only the common prefix takes part.
  EXPECT_EQ(distance(DistanceMetric::Euclidean, std::vector<float>{3, 4},
                     std::vector<float>{0, 0, 100}),
            5.0f);
}

TEST(HnswDistance, CodeBoundNeverExceedsTheDistance) {
  // Pairs chosen to strain the bound: a spike that takes the whole code
  // range, equal components, magnitudes near both ends of f32, subnormals,
  // a vector against itself and its negation, and a zero vector.
  std::mt19937_64 rng(17);
  std::normal_distribution<float> g(0, 1);
  auto gaussian = [&](size_t n, float scale) {
    std::vector<float> v(n);
    for (float& x : v) x = scale * g(rng);
    return v;
  };
  struct Pair {
    const char* what;
    std::vector<float> a, q;
  };
  std::vector<Pair> pairs;
  for (size_t n : {1, 3, 21, 64, 384, 1000}) {
    pairs.push_back({"gaussian", gaussian(n, 1), gaussian(n, 1)});
    auto spike = gaussian(n, 1e-3f);
    spike[n / 2] = 50;
    pairs.push_back({"spike", spike, gaussian(n, 1)});
    pairs.push_back({"spike query", gaussian(n, 1), spike});
    pairs.push_back({"equal", std::vector<float>(n, 0.25f), std::vector<float>(n, 0.25f)});
    pairs.push_back({"huge", gaussian(n, 1e37f), gaussian(n, 1e37f)});
    pairs.push_back({"tiny", gaussian(n, 1e-30f), gaussian(n, 1)});
    pairs.push_back({"subnormal", gaussian(n, 1e-42f), gaussian(n, 1e-42f)});
    const auto v = gaussian(n, 1);
    auto minus = v;
    for (float& x : minus) x = -x;
    pairs.push_back({"itself", v, v});
    pairs.push_back({"negated", v, minus});
    pairs.push_back({"zero", std::vector<float>(n, 0.0f), v});
  }
  for (int i = 0; i < 2000; ++i) {
    // Near pairs, whose distances lie close to the bound's slack.
    auto a = gaussian(384, 1);
    auto q = a;
    for (float& x : q) x += 0.01f * g(rng);
    pairs.push_back({"near", a, q});
  }
  // Each kernel this CPU has, with its own encoder.
  const std::vector<CodeKernel> kernels = code_kernels_here();
  for (const Pair& p : pairs) {
    SCOPED_TRACE(fmt::format("{} at {}", p.what, p.a.size()));
    for (const DistanceMetric m : {DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
      const float d = distance(m, p.a, p.q);
      for (const CodeKernel kernel : kernels) {
        const float below = distance_lower_bound(m, p.a, p.q, kernel);
        // A NaN distance (an overflowed dot) ranks last, so a search drops
        // it whatever the bound says.
        if (!std::isnan(below) && !std::isnan(d))
          EXPECT_LE(below, d) << static_cast<int>(m) << " " << static_cast<int>(kernel);
      }
    }
    EXPECT_TRUE(std::isnan(distance_lower_bound(DistanceMetric::Euclidean, p.a, p.q)));
  }
  // No bound for vectors that are not finite.
  std::vector<float> inf(8, 1.0f), nan(8, 1.0f);
  inf[3] = std::numeric_limits<float>::infinity();
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> ones(8, 1.0f);
  for (const auto& [a, q] : {std::pair{inf, ones}, {ones, inf}, {nan, ones}, {ones, nan}}) {
    const float below = distance_lower_bound(DistanceMetric::Cosine, a, q);
    EXPECT_TRUE(std::isnan(below) || below == -std::numeric_limits<float>::infinity()) << below;
  }
  // And a bound that drops nothing would be correct and useless: on
  // embedding-like vectors it lies close under the distance.
  for (int i = 0; i < 200; ++i) {
    const auto a = gaussian(384, 1), q = gaussian(384, 1);
    const float d = distance(DistanceMetric::Cosine, a, q);
    for (const CodeKernel kernel : kernels) {
      EXPECT_GT(distance_lower_bound(DistanceMetric::Cosine, a, q, kernel), d - 0.05f);
    }
  }
}

TEST(HnswDistance, EveryCodeKernelGivesThePortableDots) {
  // The kernels' sums are exact, so each must give the portable loop's
  // integers: at the ends of both code ranges (where a wrong widening or a
  // saturating add shows), for every count (the four-at-a-time loop and its
  // tail) and for codes of one to sixteen lines.
  std::mt19937_64 rng(5);
  for (const size_t bytes : {64, 128, 384, 448, 1024}) {
    // The query code's range for this length, as QueryCode chooses it.
    const int16_t limit = static_cast<int16_t>(
        std::min(32767.0, std::floor(2147483647.0 / (127.0 * static_cast<double>(bytes)))));
    std::vector<std::vector<int16_t>> queries = {std::vector<int16_t>(bytes, limit),
                                                 std::vector<int16_t>(bytes, -limit),
                                                 std::vector<int16_t>(bytes)};
    std::uniform_int_distribution<int> qd(-limit, limit), cd(-127, 127);
    for (int16_t& x : queries.back()) x = static_cast<int16_t>(qd(rng));
    std::vector<std::vector<int8_t>> codes = {std::vector<int8_t>(bytes, 127),
                                              std::vector<int8_t>(bytes, -127)};
    for (int i = 0; i < 7; ++i) {
      auto& c = codes.emplace_back(bytes);
      for (int8_t& x : c) x = static_cast<int8_t>(cd(rng));
    }
    std::vector<const int8_t*> ptrs;
    for (const auto& c : codes) ptrs.push_back(c.data());
    for (const auto& q : queries) {
      for (size_t count = 1; count <= ptrs.size(); ++count) {
        std::vector<int32_t> want(count), got(count);
        code_dots_with(CodeKernel::kPortable, q, std::span(ptrs).first(count), want);
        for (const CodeKernel kernel : code_kernels_here()) {
          std::fill(got.begin(), got.end(), 0);
          code_dots_with(kernel, q, std::span(ptrs).first(count), got);
          EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel) << ", " << bytes
                               << " bytes, count " << count;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvadb::index
