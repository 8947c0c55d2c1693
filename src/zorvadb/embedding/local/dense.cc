#include "zorvadb/embedding/local/dense.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace zorvadb::embedding::local {

// GCC's min/max/roundscale intrinsics pass an undefined merge source it then
// warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

constexpr size_t kMaxRows = 12;  // 24 accumulators + 2 panel halves fit the 32 registers

inline __mmask16 lanes(size_t n) {
  return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1);
}

__attribute__((target("avx512f"))) inline __m512 madd(__m512 u, __m512 v, float w) {
  return _mm512_add_ps(_mm512_mul_ps(u, v), _mm512_set1_ps(w));
}

// 0.5 x (1 + erf(x / sqrt 2)) with Eigen's float erf (a 13/8-degree
// rational function on [-4, 4]), operation for operation and unfused as the
// portable build evaluates it, so both give the same bits.
__attribute__((target("avx512f"))) inline __m512 gelu(__m512 a) {
  const __m512 x = _mm512_max_ps(_mm512_min_ps(_mm512_mul_ps(a, _mm512_set1_ps(0.70710678118654752f)),
                                               _mm512_set1_ps(4.0f)),
                                 _mm512_set1_ps(-4.0f));
  const __m512 x2 = _mm512_mul_ps(x, x);
  __m512 p = madd(x2, _mm512_set1_ps(-2.72614225801306e-10f), 2.77068142495902e-08f);
  p = madd(x2, p, -2.10102402082508e-06f);
  p = madd(x2, p, -5.69250639462346e-05f);
  p = madd(x2, p, -7.34990630326855e-04f);
  p = madd(x2, p, -2.95459980854025e-03f);
  p = madd(x2, p, -1.60960333262415e-02f);
  p = _mm512_mul_ps(x, p);
  __m512 q = madd(x2, _mm512_set1_ps(-1.45660718464996e-05f), -2.13374055278905e-04f);
  q = madd(x2, q, -1.68282697438203e-03f);
  q = madd(x2, q, -7.37332916720468e-03f);
  q = madd(x2, q, -1.42647390514189e-02f);
  const __m512 erf = _mm512_div_ps(p, q);
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), a),
                       _mm512_add_ps(_mm512_set1_ps(1.0f), erf));
}

// e^x for x <= 0 (scores minus their maximum): Cephes' range reduction
// and degree-5 polynomial, within about 1 ulp of expf; underflows to 0.
__attribute__((target("avx512f"))) inline __m512 exp_nonpositive(__m512 x) {
  x = _mm512_max_ps(x, _mm512_set1_ps(-88.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 y = _mm512_set1_ps(1.9875691500e-4f);
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.3981999507e-3f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(8.3334519073e-3f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(4.1665795894e-2f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.6666665459e-1f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.0000001201e-1f));
  y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(y, n);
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
    } else if (epi == Epilogue::kGelu) {
      acc0[r] = gelu(acc0[r]);
      acc1[r] = gelu(acc1[r]);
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
  // Tiles of about equal height: 30 rows as 10 + 10 + 10 rather than
  // 12 + 12 + 6, which keeps the last tile's registers busy.
  const size_t tiles = (rows + kMaxRows - 1) / kMaxRows;
  for (size_t t = 0, r = 0; t < tiles; ++t) {
    const size_t m = (rows - r) / (tiles - t) + ((rows - r) % (tiles - t) != 0 ? 1 : 0);
    kTiles[m - 1](a + r * lda, lda, b, ldb, k, m0, m1, bias, c + r * ldc, ldc, epi);
    r += m;
  }
}

__attribute__((target("avx512f"))) void softmax_rows(float* s, size_t rows, size_t ld, size_t l,
                                                     const uint32_t* mask, float scale) {
  const __m512 vscale = _mm512_set1_ps(scale);
  for (size_t i = 0; i < rows; ++i) {
    float* row = s + i * ld;
    __m512 mx = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (size_t j = 0; j < l; j += 16) {
      const __mmask16 in = lanes(l - j);
      const __mmask16 on = _mm512_mask_test_epi32_mask(in, _mm512_maskz_loadu_epi32(in, mask + j),
                                                       _mm512_set1_epi32(-1));
      const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(in, row + j), vscale);
      _mm512_mask_storeu_ps(row + j, in, v);
      mx = _mm512_mask_max_ps(mx, on, mx, v);
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 sum = _mm512_setzero_ps();
    for (size_t j = 0; j < l; j += 16) {
      const __mmask16 in = lanes(l - j);
      const __mmask16 on = _mm512_mask_test_epi32_mask(in, _mm512_maskz_loadu_epi32(in, mask + j),
                                                       _mm512_set1_epi32(-1));
      const __m512 e = _mm512_maskz_mov_ps(on, exp_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(in, row + j), top)));
      _mm512_mask_storeu_ps(row + j, in, e);
      sum = _mm512_add_ps(sum, e);
    }
    const __m512 total = _mm512_set1_ps(_mm512_reduce_add_ps(sum));
    for (size_t j = 0; j < l; j += 16) {
      const __mmask16 in = lanes(l - j);
      _mm512_mask_storeu_ps(row + j, in, _mm512_div_ps(_mm512_maskz_loadu_ps(in, row + j), total));
    }
  }
}

#pragma GCC diagnostic pop

}  // namespace zorvadb::embedding::local
