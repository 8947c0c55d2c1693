#include "zorvadb/embedding/local/dense.h"

#include <cmath>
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

}  // namespace
}  // namespace zorvadb::embedding::local
