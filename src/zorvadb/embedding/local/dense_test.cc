#include "zorvadb/embedding/local/dense.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <unsupported/Eigen/SpecialFunctions>
#include <gtest/gtest.h>

#include "zorvadb/embedding/test_cpu_flags.h"

namespace zorvadb::embedding::local {
namespace {

std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

// The vector kernels this CPU runs.
std::vector<DenseKernel> vector_kernels() {
  std::vector<DenseKernel> out;
  for (const DenseKernel k : {DenseKernel::kAvx2, DenseKernel::kAvx512})
    if (dense_kernel_available(k)) out.push_back(k);
  return out;
}

TEST(Dense, UsesTheWidestKernelTheCpuHas) {
  const std::set<std::string> flags = testutil::cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  const bool avx2 = flags.contains("avx2") && flags.contains("fma");
  const DenseKernel want = flags.contains("avx512f") ? DenseKernel::kAvx512
                           : avx2                    ? DenseKernel::kAvx2
                                                     : DenseKernel::kPortable;
  EXPECT_EQ(static_cast<int>(dense_kernel_in_use()), static_cast<int>(want));
  EXPECT_EQ(dense_kernel_available(DenseKernel::kAvx2), avx2);
  EXPECT_TRUE(dense_kernel_available(DenseKernel::kPortable));
}

// Y = X W^T + bias (then + Y for kAdd, GELU for kGelu) through packed
// weights, panel by panel: the portable kernel against a double-precision
// product (and, for GELU, bit for bit against Eigen's erf as the portable
// pass applies it), and every vector kernel this CPU has against the
// portable one bit for bit. Ragged shapes exercise the row tiles' tails, the
// partial last panel and its partial 8-column groups, and strided operands;
// cells outside the product must keep their value.
TEST(Dense, PackedProductMatchesReference) {
  struct Case {
    size_t rows, in, out, ld_pad;
    bool bias;
    Epilogue epi;
  } cases[] = {
      {1, 1, 1, 0, false, Epilogue::kStore},   {1, 384, 1152, 0, true, Epilogue::kStore},
      {12, 7, 32, 3, true, Epilogue::kAdd},    {13, 33, 17, 1, true, Epilogue::kStore},
      {25, 64, 48, 5, false, Epilogue::kAdd},  {35, 1536, 384, 0, true, Epilogue::kAdd},
      {5, 16, 65, 2, true, Epilogue::kStore},  {14, 384, 1536, 0, true, Epilogue::kGelu},
      {3, 9, 20, 4, false, Epilogue::kGelu},   {7, 5, 8, 1, true, Epilogue::kStore},
      {6, 11, 24, 0, true, Epilogue::kAdd},    {19, 3, 41, 2, true, Epilogue::kGelu},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.in << " * " << c.in << "x" << c.out
                                      << " epilogue " << static_cast<int>(c.epi));
    const size_t lda = c.in + c.ld_pad, ldc = c.out + c.ld_pad;
    std::vector<float> x(c.rows * lda), w(c.out * c.in), b(c.out), y0(c.rows * ldc);
    for (auto* v : {&x, &w, &b, &y0})
      for (float& f : *v) f = u(rng);
    const PackedWeights p = pack_weights(w.data(), c.out, c.in);
    ASSERT_EQ(p.panels(), (c.out + kPanel - 1) / kPanel);
    auto product = [&](DenseKernel kernel, Epilogue epi) {
      std::vector<float> y = y0;
      for (size_t q = 0; q < p.panels(); ++q)
        gemm_panel(kernel, x.data(), lda, c.rows, p.panel(q), kPanel, c.in,
                   std::min(kPanel, c.out - q * kPanel), c.bias ? b.data() + q * kPanel : nullptr,
                   y.data() + q * kPanel, ldc, epi);
      return y;
    };
    const std::vector<float> want = product(DenseKernel::kPortable, c.epi);
    for (size_t r = 0; r < c.rows; ++r) {
      for (size_t o = 0; o < ldc; ++o) {
        const float got = want[r * ldc + o];
        if (o >= c.out) {
          EXPECT_EQ(got, y0[r * ldc + o]) << r << "," << o;
          continue;
        }
        double exact = c.bias ? b[o] : 0.0, mag = std::fabs(exact);
        for (size_t i = 0; i < c.in; ++i) {
          exact += static_cast<double>(x[r * lda + i]) * w[o * c.in + i];
          mag += std::fabs(static_cast<double>(x[r * lda + i]) * w[o * c.in + i]);
        }
        if (c.epi == Epilogue::kAdd) exact += y0[r * ldc + o];
        if (c.epi == Epilogue::kGelu) exact = 0.5 * exact * (1.0 + std::erf(exact / std::sqrt(2.0)));
        EXPECT_NEAR(got, exact, 1e-6 * (mag + 1.0)) << r << "," << o;
      }
    }
    if (c.epi == Epilogue::kGelu) {
      std::vector<float> eigen = product(DenseKernel::kPortable, Epilogue::kStore);
      for (size_t r = 0; r < c.rows; ++r) {
        Eigen::Map<Eigen::ArrayXf> a(eigen.data() + r * ldc, static_cast<Eigen::Index>(c.out));
        a = 0.5f * a * (1.0f + (a * 0.70710678118654752f).erf());
      }
      EXPECT_EQ(bits(want), bits(eigen));
    }
    for (const DenseKernel k : vector_kernels())
      EXPECT_EQ(bits(product(k, c.epi)), bits(want)) << "kernel " << static_cast<int>(k);
  }
}

// Softmax rows: the portable kernel against a double-precision softmax,
// every vector kernel against the portable one bit for bit. Ragged
// lengths on both sides of the 8- and 16-lane groups, masked keys
// (leading, trailing, scattered) exactly 0, scores spread far enough that
// some exponentials are subnormal, cells past the row untouched.
TEST(Dense, SoftmaxRowsMatchReference) {
  struct Case {
    std::vector<uint32_t> mask;
    float scale;
  } cases[] = {
      {{1}, 0.5f},
      {{0, 0, 1, 1, 1}, 0.17677669f},
      {std::vector<uint32_t>(8, 1), 2.0f},
      {std::vector<uint32_t>(16, 1), 1.0f},
      {{1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 0.125f},
      {std::vector<uint32_t>(40, 1), 3.0f},
      {std::vector<uint32_t>(9, 1), 5.0f},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-30.0f, 30.0f);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (size_t l : {23, 33, 77}) {  // longer rows with every fourth key masked
    Case c{std::vector<uint32_t>(l, 1), 0.17677669f};
    for (size_t j = 3; j < l; j += 4) c.mask[j] = 0;
    all.push_back(c);
  }
  for (const auto& c : all) {
    const size_t l = c.mask.size(), ld = l + 3, rows = 3;
    SCOPED_TRACE(l);
    std::vector<float> before(rows * ld);
    for (float& f : before) f = u(rng);
    auto softmax = [&](DenseKernel kernel) {
      std::vector<float> s = before;
      softmax_rows(kernel, s.data(), rows, ld, l, c.mask.data(), c.scale);
      return s;
    };
    const std::vector<float> s = softmax(DenseKernel::kPortable);
    for (size_t i = 0; i < rows; ++i) {
      double mx = -1e300, sum = 0;
      for (size_t j = 0; j < l; ++j)
        if (c.mask[j]) mx = std::max(mx, static_cast<double>(before[i * ld + j] * c.scale));
      for (size_t j = 0; j < l; ++j)
        if (c.mask[j]) sum += std::exp(before[i * ld + j] * c.scale - mx);
      for (size_t j = 0; j < ld; ++j) {
        const float got = s[i * ld + j];
        if (j >= l) EXPECT_EQ(got, before[i * ld + j]);
        else if (!c.mask[j]) EXPECT_EQ(got, 0.0f);
        else EXPECT_NEAR(got, std::exp(before[i * ld + j] * c.scale - mx) / sum, 1e-6) << i << "," << j;
      }
    }
    for (const DenseKernel k : vector_kernels())
      EXPECT_EQ(bits(softmax(k)), bits(s)) << "kernel " << static_cast<int>(k);
  }
}

}  // namespace
}  // namespace zorvadb::embedding::local
