#include "zorvadb/embedding/local/dense.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zorvadb::embedding::local {

namespace {

constexpr size_t kMaxRows = 12;  // 24 accumulators + 2 panel halves fit the 32 registers

inline __mmask16 lanes(size_t n) {
  return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1);
}

template <int M>
__attribute__((target("avx512f"))) void tile(const float* a, size_t lda, const float* b,
                                             size_t ldb, size_t k, __mmask16 m0, __mmask16 m1,
                                             const float* bias, float* c, size_t ldc,
                                             Epilogue epi) {
  __m512 acc0[M], acc1[M];
  const __m512 init0 = bias != nullptr ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  const __m512 init1 = bias != nullptr ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
#pragma GCC unroll 12
  for (int r = 0; r < M; ++r) {
    acc0[r] = init0;
    acc1[r] = init1;
  }
  for (size_t kk = 0; kk < k; ++kk) {
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, b + kk * ldb);
    const __m512 b1 = _mm512_maskz_loadu_ps(m1, b + kk * ldb + 16);
#pragma GCC unroll 12
    for (int r = 0; r < M; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * lda + kk]);
      acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < M; ++r) {
    float* row = c + r * ldc;
    if (epi == Epilogue::kAdd) {
      acc0[r] = _mm512_add_ps(acc0[r], _mm512_maskz_loadu_ps(m0, row));
      acc1[r] = _mm512_add_ps(acc1[r], _mm512_maskz_loadu_ps(m1, row + 16));
    }
    _mm512_mask_storeu_ps(row, m0, acc0[r]);
    _mm512_mask_storeu_ps(row + 16, m1, acc1[r]);
  }
}

using TileFn = void (*)(const float*, size_t, const float*, size_t, size_t, __mmask16, __mmask16,
                        const float*, float*, size_t, Epilogue);

template <size_t... I>
constexpr auto make_tiles(std::index_sequence<I...>) {
  return std::array<TileFn, sizeof...(I)>{&tile<static_cast<int>(I) + 1>...};
}
constexpr auto kTiles = make_tiles(std::make_index_sequence<kMaxRows>{});

}  // namespace

bool avx512_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

PackedWeights pack_weights(const float* w, size_t out, size_t in) {
  PackedWeights p;
  p.in = in;
  p.out = out;
  p.data.assign(p.panels() * in * kPanel, 0.0f);
  for (size_t o = 0; o < out; ++o) {
    float* dst = p.data.data() + (o / kPanel) * in * kPanel + o % kPanel;
    const float* src = w + o * in;
    for (size_t i = 0; i < in; ++i) dst[i * kPanel] = src[i];
  }
  return p;
}

void gemm_panel(const float* a, size_t lda, size_t rows, const float* b, size_t ldb, size_t k,
                size_t cols, const float* bias, float* c, size_t ldc, Epilogue epi) {
  const __mmask16 m0 = lanes(cols), m1 = lanes(cols > 16 ? cols - 16 : 0);
  for (size_t r = 0; r < rows; r += kMaxRows) {
    const size_t m = std::min(kMaxRows, rows - r);
    kTiles[m - 1](a + r * lda, lda, b, ldb, k, m0, m1, bias, c + r * ldc, ldc, epi);
  }
}

}  // namespace zorvadb::embedding::local
