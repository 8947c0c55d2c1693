#include "zorvadb/embedding/local/dense.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::embedding::local {
namespace {

// Y = X W^T + bias (then + Y for kAdd, GELU for kGelu) through packed weights, panel by
// panel, against a double-precision product; ragged shapes exercise the row
// tiles' tails, the partial last panel and strided operands, and cells
// outside the product must keep their value.
TEST(Dense, PackedProductMatchesReference) {
  if (!avx512_available()) GTEST_SKIP() << "no AVX-512";
  struct Case {
    size_t rows, in, out, ld_pad;
    bool bias;
    Epilogue epi;
  } cases[] = {
      {1, 1, 1, 0, false, Epilogue::kStore},   {1, 384, 1152, 0, true, Epilogue::kStore},
      {12, 7, 32, 3, true, Epilogue::kAdd},    {13, 33, 17, 1, true, Epilogue::kStore},
      {25, 64, 48, 5, false, Epilogue::kAdd},  {35, 1536, 384, 0, true, Epilogue::kAdd},
      {5, 16, 65, 2, true, Epilogue::kStore},  {14, 384, 1536, 0, true, Epilogue::kGelu},
      {3, 9, 20, 4, false, Epilogue::kGelu},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.in << " * " << c.in << "x" << c.out);
    const size_t lda = c.in + c.ld_pad, ldc = c.out + c.ld_pad;
    std::vector<float> x(c.rows * lda), w(c.out * c.in), b(c.out), y(c.rows * ldc);
    for (auto* v : {&x, &w, &b, &y})
      for (float& f : *v) f = u(rng);
    const std::vector<float> before = y;
    const PackedWeights p = pack_weights(w.data(), c.out, c.in);
    ASSERT_EQ(p.panels(), (c.out + kPanel - 1) / kPanel);
    for (size_t q = 0; q < p.panels(); ++q)
      gemm_panel(x.data(), lda, c.rows, p.panel(q), kPanel, c.in, std::min(kPanel, c.out - q * kPanel),
                 c.bias ? b.data() + q * kPanel : nullptr, y.data() + q * kPanel, ldc, c.epi);
    for (size_t r = 0; r < c.rows; ++r) {
      for (size_t o = 0; o < ldc; ++o) {
        const float got = y[r * ldc + o];
        if (o >= c.out) {
          EXPECT_EQ(got, before[r * ldc + o]) << r << "," << o;
          continue;
        }
        double want = c.bias ? b[o] : 0.0, mag = std::fabs(want);
        for (size_t i = 0; i < c.in; ++i) {
          want += static_cast<double>(x[r * lda + i]) * w[o * c.in + i];
          mag += std::fabs(static_cast<double>(x[r * lda + i]) * w[o * c.in + i]);
        }
        if (c.epi == Epilogue::kAdd) want += before[r * ldc + o];
        if (c.epi == Epilogue::kGelu) want = 0.5 * want * (1.0 + std::erf(want / std::sqrt(2.0)));
        EXPECT_NEAR(got, want, 1e-6 * (mag + 1.0)) << r << "," << o;
      }
    }
  }
}

// Softmax rows against a double-precision one: ragged lengths, masked keys
// (leading, trailing, scattered) exactly 0, cells past the row untouched.
TEST(Dense, SoftmaxRowsMatchReference) {
  if (!avx512_available()) GTEST_SKIP() << "no AVX-512";
  struct Case {
    std::vector<uint32_t> mask;
    float scale;
  } cases[] = {
      {{1}, 0.5f},
      {{0, 0, 1, 1, 1}, 0.17677669f},
      {std::vector<uint32_t>(16, 1), 1.0f},
      {{1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 0.125f},
      {std::vector<uint32_t>(40, 1), 3.0f},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-30.0f, 30.0f);
  for (const auto& c : cases) {
    const size_t l = c.mask.size(), ld = l + 3, rows = 3;
    SCOPED_TRACE(l);
    std::vector<float> s(rows * ld);
    for (float& f : s) f = u(rng);
    const std::vector<float> before = s;
    softmax_rows(s.data(), rows, ld, l, c.mask.data(), c.scale);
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
  }
}

}  // namespace
}  // namespace zorvadb::embedding::local
