/*
 * Runs blocks of matrix products and attention softmax in one of three forms (AVX-512, AVX2 with
 * FMA, plain scalar code), picked per call by a DenseKernel value. The public gemm_panel and
 * softmax_rows only dispatch. The vector products cut their rows into tiles and take from a table
 * a function compiled for that tile height, with lane masks for columns that do not fill a
 * register. The forms share constants, operation order, fused and unfused steps and reduction
 * tree, so an arithmetic change in one must be repeated in the others or their results stop
 * matching bit for bit.
 */
#include "zorvadb/embedding/local/dense.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace zorvadb::embedding::local {

// GCC's min/max/roundscale intrinsics pass an undefined merge source it then
// warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Also the length of kTiles, which holds one compiled tile per height from 1 to this value; the
// unroll counts in tile are written to match it.
constexpr size_t kMaxRows = 12;  // 24 accumulators + 2 panel halves fit the 32 registers

// Rows split into tiles of about equal height, at most max_rows each: 30
// rows as 10 + 10 + 10 rather than 12 + 12 + 6, which keeps the last tile's
// registers busy. f(first row, rows) per tile.
template <class F>
void for_each_tile(size_t rows, size_t max_rows, F&& f) {
  // Rounded up, so zero rows give zero tiles and f is not called.
  const size_t tiles = (rows + max_rows - 1) / max_rows;
  for (size_t t = 0, r = 0; t < tiles; ++t) {
    // The rows still left, divided by the tiles still left and rounded up. 13 rows with max_rows
    // 12 make 2 tiles: 6 + 1 = 7 rows, then 6. The result stays within 1..max_rows, which the
    // callers rely on when they index a table with m - 1.
    const size_t m = (rows - r) / (tiles - t) + ((rows - r) % (tiles - t) != 0 ? 1 : 0);
    f(r, m);
    r += m;
  }
}

// Mask with the low n lanes set: 5 gives 0x1f, 0 gives an empty mask. The test for 16 and above is
// needed because callers pass the whole remaining length, and shifting a 32-bit value by 32 or
// more is undefined.
inline __mmask16 lanes(size_t n) {
  return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1);
}

// Rounds twice, after the multiply and after the add. Turning this into a fused step, by hand or
// by letting the compiler contract it, would change the low bits of gelu.
__attribute__((target("avx512f"))) inline __m512 madd(__m512 u, __m512 v, float w) {
  return _mm512_add_ps(_mm512_mul_ps(u, v), _mm512_set1_ps(w));
}

// 0.5 x (1 + erf(x / sqrt 2)) with Eigen's float erf (a 13/8-degree
// rational function on [-4, 4]), operation for operation and unfused as the
// portable build evaluates it, so both give the same bits.
__attribute__((target("avx512f"))) inline __m512 gelu(__m512 a) {
  // Beyond 4 in magnitude erf is practically 1 or -1, so the argument is held there, where the
  // rational function is valid. Only the argument of erf is clamped; the last step multiplies by
  // the original a, so large inputs still come out at about a and a NaN still comes out as NaN.
  const __m512 x = _mm512_max_ps(_mm512_min_ps(_mm512_mul_ps(a, _mm512_set1_ps(0.70710678118654752f)),
                                               _mm512_set1_ps(4.0f)),
                                 _mm512_set1_ps(-4.0f));
  // Both polynomials are evaluated in x squared, highest power first; the extra factor x on p
  // makes the quotient odd, as erf is. Near 0 the quotient is x * 0.01609603 / 0.01426474, about
  // 1.1284 x, which is the slope 2 / sqrt(pi) of erf.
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
  // The grouping (0.5 * a) * (1 + erf) is part of the contract: another order of the same factors
  // may round differently from gelu8 and gelu1.
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), a),
                       _mm512_add_ps(_mm512_set1_ps(1.0f), erf));
}

// e^x for x <= 0 (scores minus their maximum): Cephes' range reduction
// and degree-5 polynomial, within about 1 ulp of expf; underflows to 0.
__attribute__((target("avx512f"))) inline __m512 exp_nonpositive(__m512 x) {
  // Keeps n at -127 or above, since -88 * 1.4427 is about -126.96. A score further below the
  // maximum, even minus infinity, is treated as -88 and gives about 6e-39, a subnormal float.
  x = _mm512_max_ps(x, _mm512_set1_ps(-88.0f));
  // Splits x into n * ln 2 + r with n the nearest integer, so that r stays within about 0.35 of 0.
  // For x = -1, n is -1 and r is -0.3069; e^r is 0.7358, and halving it gives 0.3679.
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts, 0.693359375 and -0.000212194440, which sum to it more closely
  // than one float can. A single constant would leave an error in r that grows with n.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 y = _mm512_set1_ps(1.9875691500e-4f);
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.3981999507e-3f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(8.3334519073e-3f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(4.1665795894e-2f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(1.6666665459e-1f));
  y = _mm512_fmadd_ps(y, r, _mm512_set1_ps(5.0000001201e-1f));
  // The last step adds the leading terms 1 + r to r * r times the polynomial so far.
  // exp_nonpositive8 and exp_nonpositive1 group it the same way.
  y = _mm512_fmadd_ps(y, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(y, n);
}

// Multiplies M rows of A by up to 32 columns of B. m0 covers columns 0 to 15 and m1 columns 16 to
// 31. M is a compile-time value so that the row loops unroll and each row's two accumulators can
// stay in registers throughout the loop over k.
template <int M>
__attribute__((target("avx512f"))) void tile(const float* a, size_t lda, const float* b,
                                             size_t ldb, size_t k, __mmask16 m0, __mmask16 m1,
                                             const float* bias, float* c, size_t ldc,
                                             Epilogue epi) {
  __m512 acc0[M], acc1[M];
  const __m512 init0 = bias != nullptr ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  // With 16 columns or fewer m1 is empty and bias + 16 may lie past the end of the array. A masked
  // load neither reads nor faults on lanes that are off, so this must not become a plain load.
  const __m512 init1 = bias != nullptr ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
#pragma GCC unroll 12
  for (int r = 0; r < M; ++r) {
    acc0[r] = init0;
    acc1[r] = init1;
  }
  // Each step loads one row of B once and uses it for the M rows of A. The sum has to run over k
  // in this order, one fused step at a time: splitting it into partial sums would change the
  // rounding.
  for (size_t kk = 0; kk < k; ++kk) {
    // The masks keep the load inside the first cols floats, so B need not be padded to 32 columns.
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
    // For kAdd the old contents of C are read here, after the product is finished and just before
    // they are overwritten, so C must hold the residual on entry.
    if (epi == Epilogue::kAdd) {
      acc0[r] = _mm512_add_ps(acc0[r], _mm512_maskz_loadu_ps(m0, row));
      acc1[r] = _mm512_add_ps(acc1[r], _mm512_maskz_loadu_ps(m1, row + 16));
    } else if (epi == Epilogue::kGelu) {
      acc0[r] = gelu(acc0[r]);
      acc1[r] = gelu(acc1[r]);
    }
    // The masked stores leave C untouched past cols. Full stores would overwrite whatever follows
    // in the row, such as the columns of a neighbouring panel that another thread may be writing.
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

void gemm_panel_avx512(const float* a, size_t lda, size_t rows, const float* b, size_t ldb,
                       size_t k, size_t cols, const float* bias, float* c, size_t ldc,
                       Epilogue epi) {
  // The test on cols avoids unsigned wrap-around: with 10 columns, cols - 16 would be a huge
  // number and switch on all 16 upper lanes. With 20 columns m0 is 0xffff and m1 is 0x000f.
  const __mmask16 m0 = lanes(cols), m1 = lanes(cols > 16 ? cols - 16 : 0);
  for_each_tile(rows, kMaxRows, [&](size_t r, size_t m) {
    kTiles[m - 1](a + r * lda, lda, b, ldb, k, m0, m1, bias, c + r * ldc, ldc, epi);
  });
}

// Works on each row in place in three passes: scale and find the maximum, exponentiate and sum,
// divide. Subtracting the maximum makes the largest exponential 1, so the sum cannot overflow or
// vanish. With no attended key the maximum would stay at minus infinity and the sum at 0, and the
// division would yield NaN; hence the precondition of one unmasked key.
__attribute__((target("avx512f"))) void softmax_rows_avx512(float* s, size_t rows, size_t ld,
                                                            size_t l, const uint32_t* mask,
                                                            float scale) {
  const __m512 vscale = _mm512_set1_ps(scale);
  for (size_t i = 0; i < rows; ++i) {
    float* row = s + i * ld;
    __m512 mx = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (size_t j = 0; j < l; j += 16) {
      const __mmask16 in = lanes(l - j);
      // A lane is on when it lies inside the row and its mask value has any bit set. Testing under
      // `in` keeps the lanes past l off.
      const __mmask16 on = _mm512_mask_test_epi32_mask(in, _mm512_maskz_loadu_epi32(in, mask + j),
                                                       _mm512_set1_epi32(-1));
      const __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(in, row + j), vscale);
      _mm512_mask_storeu_ps(row + j, in, v);
      // Lanes that are off keep their previous maximum. Masked scores are scaled and stored too,
      // but must not raise the maximum, or the attended keys would all shrink towards 0.
      mx = _mm512_mask_max_ps(mx, on, mx, v);
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 sum = _mm512_setzero_ps();
    for (size_t j = 0; j < l; j += 16) {
      const __mmask16 in = lanes(l - j);
      const __mmask16 on = _mm512_mask_test_epi32_mask(in, _mm512_maskz_loadu_epi32(in, mask + j),
                                                       _mm512_set1_epi32(-1));
      // A masked key may score above the maximum, which puts it outside the range exp_nonpositive
      // is meant for. Its result is replaced by 0 before it reaches the row or the sum.
      const __m512 e = _mm512_maskz_mov_ps(on, exp_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(in, row + j), top)));
      _mm512_mask_storeu_ps(row + j, in, e);
      sum = _mm512_add_ps(sum, e);
    }
    const __m512 total = _mm512_set1_ps(_mm512_reduce_add_ps(sum));
    // A true division per element. Multiplying by 1 / total would round twice and no longer match
    // the other kernels.
    for (size_t j = 0; j < l; j += 16) {
      const __mmask16 in = lanes(l - j);
      _mm512_mask_storeu_ps(row + j, in, _mm512_div_ps(_mm512_maskz_loadu_ps(in, row + j), total));
    }
  }
}

// ---------------------------------------------------------------------------
// AVX2 with FMA: the same arithmetic, operation for operation, in 8-lane
// registers. A panel is worked as two halves of 16 columns; a tile is up to
// kAvx2MaxRows rows of one half: 12 accumulators, 2 rows of B and the
// broadcast A value in the 16 registers.

constexpr size_t kAvx2MaxRows = 6;

// Lanes [0, n) of 8 set; n may exceed 8.
__attribute__((target("avx2"))) inline __m256i lanes8(size_t n) {
  // Compares each lane index with n, so n = 3 turns on lanes 0, 1 and 2. The AVX2 masked loads and
  // stores look at the top bit of each lane, which the all-ones result sets. Capping n at 8 first
  // keeps the cast to int in range.
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<size_t>(n, 8))), idx);
}

// Multiply and add rounded separately, as in madd, although FMA is available here.
__attribute__((target("avx2,fma"))) inline __m256 madd8(__m256 u, __m256 v, float w) {
  return _mm256_add_ps(_mm256_mul_ps(u, v), _mm256_set1_ps(w));
}

// gelu above, 8 lanes.
__attribute__((target("avx2,fma"))) inline __m256 gelu8(__m256 a) {
  const __m256 x = _mm256_max_ps(_mm256_min_ps(_mm256_mul_ps(a, _mm256_set1_ps(0.70710678118654752f)),
                                               _mm256_set1_ps(4.0f)),
                                 _mm256_set1_ps(-4.0f));
  const __m256 x2 = _mm256_mul_ps(x, x);
  __m256 p = madd8(x2, _mm256_set1_ps(-2.72614225801306e-10f), 2.77068142495902e-08f);
  p = madd8(x2, p, -2.10102402082508e-06f);
  p = madd8(x2, p, -5.69250639462346e-05f);
  p = madd8(x2, p, -7.34990630326855e-04f);
  p = madd8(x2, p, -2.95459980854025e-03f);
  p = madd8(x2, p, -1.60960333262415e-02f);
  p = _mm256_mul_ps(x, p);
  __m256 q = madd8(x2, _mm256_set1_ps(-1.45660718464996e-05f), -2.13374055278905e-04f);
  q = madd8(x2, q, -1.68282697438203e-03f);
  q = madd8(x2, q, -7.37332916720468e-03f);
  q = madd8(x2, q, -1.42647390514189e-02f);
  const __m256 erf = _mm256_div_ps(p, q);
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), a),
                       _mm256_add_ps(_mm256_set1_ps(1.0f), erf));
}

// exp_nonpositive above, 8 lanes. scalef(y, n), y * 2^n rounded once, is
// two multiplies by powers of two built in the exponent field: the first
// (by 2^(n >> 1)) is exact for n >= -127, which the clamp at -88 ensures,
// so only the second rounds, into the subnormal range when it must.
// Lanes with n > 0 come only from masked keys, whose results are dropped.
__attribute__((target("avx2,fma"))) inline __m256 exp_nonpositive8(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-88.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i ni = _mm256_cvtps_epi32(n);
  // Halves the exponent, rounding down: n = -127 becomes -64 and -63, whose exponent fields are 63
  // and 64. Building 2^-127 in one go would give field 0, which encodes zero, and the result would
  // be lost.
  const __m256i n1 = _mm256_srai_epi32(ni, 1), n2 = _mm256_sub_epi32(ni, n1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 p1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
  const __m256 p2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(y, p1), p2);
}

// Columns [8g, 8g + 8) of a tile row: the last group of a partial tile
// (kMasked) under the mask of its `last` columns, every other one plain.
template <bool kMasked>
__attribute__((target("avx2"))) inline __m256 load8(const float* p, bool last, __m256i mask) {
  // kMasked is a template parameter so that tiles of whole groups compile to plain loads with no
  // test. When it is set, only the last group needs the mask, as the groups before it are full.
  if (kMasked && last) return _mm256_maskload_ps(p, mask);
  return _mm256_loadu_ps(p);
}
template <bool kMasked>
__attribute__((target("avx2"))) inline void store8(float* p, bool last, __m256i mask, __m256 v) {
  if (kMasked && last) _mm256_maskstore_ps(p, mask, v);
  else _mm256_storeu_ps(p, v);
}

// One tile of M rows by G groups of 8 columns (G = 2: a whole half; G = 1:
// its first 8). kMasked: only the first `last` columns of the last group
// are read and written.
template <int M, int G, bool kMasked>
__attribute__((target("avx2,fma"))) void tile8(const float* a, size_t lda, const float* b,
                                               size_t ldb, size_t k, size_t last,
                                               const float* bias, float* c, size_t ldc,
                                               Epilogue epi) {
  // For a full last group `last` is 8 and the mask goes unused.
  const __m256i mask = lanes8(last);
  __m256 acc[M][G];
#pragma GCC unroll 2
  for (int g = 0; g < G; ++g) {
    const __m256 init = bias != nullptr ? load8<kMasked>(bias + 8 * g, g == G - 1, mask)
                                        : _mm256_setzero_ps();
#pragma GCC unroll 6
    for (int r = 0; r < M; ++r) acc[r][g] = init;
  }
  // Same chain as in tile: one row of B per step, spread over G registers, then one fused
  // multiply-add per accumulator.
  for (size_t kk = 0; kk < k; ++kk) {
    __m256 bv[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) bv[g] = load8<kMasked>(b + kk * ldb + 8 * g, g == G - 1, mask);
#pragma GCC unroll 6
    for (int r = 0; r < M; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + kk);
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) acc[r][g] = _mm256_fmadd_ps(av, bv[g], acc[r][g]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < M; ++r) {
    float* row = c + r * ldc;
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      if (epi == Epilogue::kAdd)
        acc[r][g] = _mm256_add_ps(acc[r][g], load8<kMasked>(row + 8 * g, g == G - 1, mask));
      else if (epi == Epilogue::kGelu)
        acc[r][g] = gelu8(acc[r][g]);
      // As in tile, columns past `last` in the final group are left as they were in C.
      store8<kMasked>(row + 8 * g, g == G - 1, mask, acc[r][g]);
    }
  }
}

using Tile8Fn = void (*)(const float*, size_t, const float*, size_t, size_t, size_t, const float*,
                         float*, size_t, Epilogue);

template <int G, bool kMasked, size_t... I>
constexpr auto make_tiles8(std::index_sequence<I...>) {
  return std::array<Tile8Fn, sizeof...(I)>{&tile8<static_cast<int>(I) + 1, G, kMasked>...};
}
// Indexed [G - 1][kMasked][M - 1].
constexpr std::array<std::array<std::array<Tile8Fn, kAvx2MaxRows>, 2>, 2> kTiles8 = {{
    {{make_tiles8<1, false>(std::make_index_sequence<kAvx2MaxRows>{}),
      make_tiles8<1, true>(std::make_index_sequence<kAvx2MaxRows>{})}},
    {{make_tiles8<2, false>(std::make_index_sequence<kAvx2MaxRows>{}),
      make_tiles8<2, true>(std::make_index_sequence<kAvx2MaxRows>{})}},
}};

void gemm_panel_avx2(const float* a, size_t lda, size_t rows, const float* b, size_t ldb,
                     size_t k, size_t cols, const float* bias, float* c, size_t ldc,
                     Epilogue epi) {
  // Takes the panel 16 columns at a time. With cols = 27 the first half has 16 columns (2 groups,
  // last = 8, unmasked tiles); the second has 11, so 2 groups with last = 3 and masked tiles. With
  // cols = 20 the second half has 4 columns and uses the one-group tiles.
  for (size_t h = 0; h * 16 < cols; ++h) {
    const size_t n = std::min<size_t>(16, cols - h * 16);
    const size_t groups = (n + 7) / 8, last = n - 8 * (groups - 1);
    const auto& fns = kTiles8[groups - 1][last != 8 ? 1 : 0];
    // A null bias must stay null for the second half too: tile8 tests the pointer, and an offset
    // added to null would pass that test and be read.
    const float* hb = bias != nullptr ? bias + h * 16 : nullptr;
    for_each_tile(rows, kAvx2MaxRows, [&](size_t r, size_t m) {
      fns[m - 1](a + r * lda, lda, b + h * 16, ldb, k, last, hb, c + r * ldc + h * 16, ldc, epi);
    });
  }
}

// The 16-lane reductions of _mm512_reduce_max_ps and _mm512_reduce_add_ps,
// operand for operand, over lanes [0, 8) in lo and [8, 16) in hi.
__attribute__((target("avx2"))) inline float reduce_max16(__m256 lo, __m256 hi) {
  // Folds 16 lanes to 8, 4, 2 and 1, each time pairing a lane with the one half the width away.
  // The operands keep their places because a vector max returns its second operand when the two
  // compare equal or one is NaN.
  const __m256 t3 = _mm256_max_ps(hi, lo);
  const __m128 t6 = _mm_max_ps(_mm256_extractf128_ps(t3, 1), _mm256_castps256_ps128(t3));
  const __m128 t8 = _mm_max_ps(t6, _mm_shuffle_ps(t6, t6, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128 t10 = _mm_max_ps(t8, _mm_shuffle_ps(t8, t8, _MM_SHUFFLE(0, 1, 0, 1)));
  return _mm_cvtss_f32(t10);
}

// Float addition is not associative, so the shape of this tree decides the last bits of the
// softmax total. It has to stay in step with reduce16.
__attribute__((target("avx2"))) inline float reduce_add16(__m256 lo, __m256 hi) {
  const __m256 t3 = _mm256_add_ps(hi, lo);
  const __m128 t6 = _mm_add_ps(_mm256_extractf128_ps(t3, 1), _mm256_castps256_ps128(t3));
  const __m128 t8 = _mm_add_ps(t6, _mm_shuffle_ps(t6, t6, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtss_f32(t8) + _mm_cvtss_f32(_mm_shuffle_ps(t8, t8, _MM_SHUFFLE(1, 1, 1, 1)));
}

// Lanes [j, j + 8) of a row of l keys: the ones inside it, and those of
// them whose key is attended.
__attribute__((target("avx2"))) inline void lanes_at(const uint32_t* mask, size_t l, size_t j,
                                                     __m256i* in, __m256i* on) {
  *in = lanes8(j < l ? l - j : 0);
  // The masked load stays inside the l mask values. When a row ends in the first 8 lanes of a
  // 16-lane step, as with l = 5 and j = 8, `in` is empty and nothing is read.
  const __m256i m = _mm256_maskload_epi32(reinterpret_cast<const int*>(mask + j), *in);
  *on = _mm256_andnot_si256(_mm256_cmpeq_epi32(m, _mm256_setzero_si256()), *in);
}

// The same three passes as softmax_rows_avx512, with two 8-lane registers standing for one of 16:
// index 0 holds lanes 0 to 7, index 1 lanes 8 to 15. Key 17 thus lands in lane 1 of register 0,
// and key 26 in lane 2 of register 1.
__attribute__((target("avx2,fma"))) void softmax_rows_avx2(float* s, size_t rows, size_t ld,
                                                           size_t l, const uint32_t* mask,
                                                           float scale) {
  const __m256 vscale = _mm256_set1_ps(scale);
  for (size_t i = 0; i < rows; ++i) {
    float* row = s + i * ld;
    __m256 mx[2] = {_mm256_set1_ps(-std::numeric_limits<float>::infinity()),
                    _mm256_set1_ps(-std::numeric_limits<float>::infinity())};
    for (size_t j = 0; j < l; j += 16) {
      for (size_t g = 0; g < 2; ++g) {
        __m256i in, on;
        lanes_at(mask, l, j + 8 * g, &in, &on);
        const __m256 v = _mm256_mul_ps(_mm256_maskload_ps(row + j + 8 * g, in), vscale);
        _mm256_maskstore_ps(row + j + 8 * g, in, v);
        // Takes the new maximum only in attended lanes; elsewhere the blend keeps the old value.
        mx[g] = _mm256_blendv_ps(mx[g], _mm256_max_ps(mx[g], v), _mm256_castsi256_ps(on));
      }
    }
    const __m256 top = _mm256_set1_ps(reduce_max16(mx[0], mx[1]));
    __m256 sum[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    for (size_t j = 0; j < l; j += 16) {
      for (size_t g = 0; g < 2; ++g) {
        __m256i in, on;
        lanes_at(mask, l, j + 8 * g, &in, &on);
        const __m256 x = _mm256_sub_ps(_mm256_maskload_ps(row + j + 8 * g, in), top);
        // Clearing the bits of lanes that are off turns them into 0, whatever the exponential gave
        // for a masked key.
        const __m256 e = _mm256_and_ps(exp_nonpositive8(x), _mm256_castsi256_ps(on));
        _mm256_maskstore_ps(row + j + 8 * g, in, e);
        sum[g] = _mm256_add_ps(sum[g], e);
      }
    }
    const __m256 total = _mm256_set1_ps(reduce_add16(sum[0], sum[1]));
    // This pass can step by 8 because each quotient stands alone; the two passes above step by 16
    // to keep each key in its lane.
    for (size_t j = 0; j < l; j += 8) {
      const __m256i in = lanes8(l - j);
      _mm256_maskstore_ps(row + j, in, _mm256_div_ps(_mm256_maskload_ps(row + j, in), total));
    }
  }
}

// ---------------------------------------------------------------------------
// Portable: the arithmetic the vector kernels are held to, one lane at a
// time in the same order. The compiler fuses nothing (-ffp-contract=off);
// the fused steps are std::fma calls.

// min and max as the vector instructions define them: the second operand
// unless the first compares below (above).
inline float vmin(float a, float b) { return a < b ? a : b; }
inline float vmax(float a, float b) { return a > b ? a : b; }

// One lane of gelu. The sums are written as plain multiply and add because the vector forms round
// twice there; std::fma would break the match.
float gelu1(float a) {
  const float x = vmax(vmin(a * 0.70710678118654752f, 4.0f), -4.0f);
  const float x2 = x * x;
  float p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
  p = x2 * p + -2.10102402082508e-06f;
  p = x2 * p + -5.69250639462346e-05f;
  p = x2 * p + -7.34990630326855e-04f;
  p = x2 * p + -2.95459980854025e-03f;
  p = x2 * p + -1.60960333262415e-02f;
  p = x * p;
  float q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
  q = x2 * q + -1.68282697438203e-03f;
  q = x2 * q + -7.37332916720468e-03f;
  q = x2 * q + -1.42647390514189e-02f;
  return (0.5f * a) * (1.0f + p / q);
}

float exp_nonpositive1(float x) {
  x = vmax(x, -88.0f);
  // Rounds to the nearest integer, ties to even, in the default rounding mode, which is the
  // rounding the vector forms ask for explicitly.
  const float n = std::nearbyint(x * 1.44269504088896341f);
  float r = std::fma(-n, 0.693359375f, x);
  r = std::fma(-n, -2.12194440e-4f, r);
  float y = 1.9875691500e-4f;
  y = std::fma(y, r, 1.3981999507e-3f);
  y = std::fma(y, r, 8.3334519073e-3f);
  y = std::fma(y, r, 4.1665795894e-2f);
  y = std::fma(y, r, 1.6666665459e-1f);
  y = std::fma(y, r, 5.0000001201e-1f);
  y = std::fma(y, r * r, r + 1.0f);
  // Scales by 2^n with a single rounding even when the result is subnormal, the effect that scalef
  // has and that exp_nonpositive8 gets from two multiplies.
  return std::ldexp(y, static_cast<int>(n));
}

// Computes each element on its own, as bias plus one fused step per k. The tiles do the same per
// lane, which is why their split into rows and columns cannot show in the result.
void gemm_panel_portable(const float* a, size_t lda, size_t rows, const float* b, size_t ldb,
                         size_t k, size_t cols, const float* bias, float* c, size_t ldc,
                         Epilogue epi) {
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < cols; ++j) {
      float acc = bias != nullptr ? bias[j] : 0.0f;
      for (size_t kk = 0; kk < k; ++kk) acc = std::fma(a[i * lda + kk], b[kk * ldb + j], acc);
      float& out = c[i * ldc + j];
      out = epi == Epilogue::kAdd ? acc + out : epi == Epilogue::kGelu ? gelu1(acc) : acc;
    }
  }
}

// A 16-lane reduction in the tree of reduce_max16 / reduce_add16.
template <class Op>
float reduce16(const float (&v)[16], Op op) {
  // v[8 + i] comes first and v[i] second, the operand order of the vector version. t3 and t6 are
  // the 8-lane and 4-lane stages, and the return line does the last two.
  float t3[8], t6[4];
  for (int i = 0; i < 8; ++i) t3[i] = op(v[8 + i], v[i]);
  for (int i = 0; i < 4; ++i) t6[i] = op(t3[4 + i], t3[i]);
  return op(op(t6[0], t6[2]), op(t6[1], t6[3]));
}

// Scalar form of the three softmax passes. It keeps 16 maxima and sums, although one of each would
// do for the mathematics, since a single running sum would round differently from the vector
// kernels.
void softmax_rows_portable(float* s, size_t rows, size_t ld, size_t l, const uint32_t* mask,
                           float scale) {
  for (size_t i = 0; i < rows; ++i) {
    float* row = s + i * ld;
    float mx[16], sum[16];
    std::fill_n(mx, 16, -std::numeric_limits<float>::infinity());
    std::fill_n(sum, 16, 0.0f);
    for (size_t j = 0; j < l; ++j) {
      row[j] = row[j] * scale;
      if (mask[j] != 0) mx[j % 16] = vmax(mx[j % 16], row[j]);
    }
    const float top = reduce16(mx, vmax);
    for (size_t j = 0; j < l; ++j) {
      row[j] = mask[j] != 0 ? exp_nonpositive1(row[j] - top) : 0.0f;
      // A masked key adds 0 to its lane, as in the vector loops.
      sum[j % 16] = sum[j % 16] + row[j];
    }
    const float total = reduce16(sum, [](float x, float y) { return x + y; });
    for (size_t j = 0; j < l; ++j) row[j] = row[j] / total;
  }
}

}  // namespace

bool dense_kernel_available(DenseKernel kernel) {
  // Fills in the CPU feature data that the checks below read, which matters if this runs before
  // static constructors have. Calling it again is harmless.
  __builtin_cpu_init();
  switch (kernel) {
    case DenseKernel::kPortable: return true;
    // FMA is a feature bit of its own, and the AVX2 tiles and exponential are compiled to use it,
    // so both must be present.
    case DenseKernel::kAvx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case DenseKernel::kAvx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

DenseKernel dense_kernel_in_use() {
  // Decided once, on the first call, and then cached; C++ makes this initialisation thread-safe.
  // The order of the list is the order of preference.
  static const DenseKernel kBest = [] {
    for (const DenseKernel k : {DenseKernel::kAvx512, DenseKernel::kAvx2})
      if (dense_kernel_available(k)) return k;
    return DenseKernel::kPortable;
  }();
  return kBest;
}

// Transposes w into panels: output o goes to column o % 32 of panel o / 32, with one row per
// input. With o = 40 and input 3 the weight lands in panel 1, row 3, column 8. A panel can then
// serve as B in gemm_panel with ldb = kPanel and k = in.
PackedWeights pack_weights(const float* w, size_t out, size_t in) {
  PackedWeights p;
  p.in = in;
  p.out = out;
  // panels() reads `out`, so the sizes must be set before this line. The zero fill is what pads
  // the last panel, as the loops below write only the real columns: with out = 40 the second panel
  // has 8 of them and 24 zeros.
  p.data.assign(p.panels() * in * kPanel, 0.0f);
  // Panel rows are written in order, reading kPanel rows of w side by side.
  for (size_t q = 0; q < p.panels(); ++q) {
    const size_t o0 = q * kPanel, n = std::min(kPanel, out - o0);
    float* dst = p.data.data() + q * in * kPanel;
    for (size_t i = 0; i < in; ++i)
      for (size_t j = 0; j < n; ++j) dst[i * kPanel + j] = w[(o0 + j) * in + i];
  }
  return p;
}

void gemm_panel(DenseKernel kernel, const float* a, size_t lda, size_t rows, const float* b,
                size_t ldb, size_t k, size_t cols, const float* bias, float* c, size_t ldc,
                Epilogue epi) {
  // Nothing here checks the CPU: a kernel it lacks would stop the process on an illegal
  // instruction. The caller tests availability beforehand.
  switch (kernel) {
    case DenseKernel::kAvx512: return gemm_panel_avx512(a, lda, rows, b, ldb, k, cols, bias, c, ldc, epi);
    case DenseKernel::kAvx2: return gemm_panel_avx2(a, lda, rows, b, ldb, k, cols, bias, c, ldc, epi);
    case DenseKernel::kPortable: return gemm_panel_portable(a, lda, rows, b, ldb, k, cols, bias, c, ldc, epi);
  }
}

void softmax_rows(DenseKernel kernel, float* s, size_t rows, size_t ld, size_t l,
                  const uint32_t* mask, float scale) {
  // Same rule as in gemm_panel: the kernel must already be known to run on this CPU.
  switch (kernel) {
    case DenseKernel::kAvx512: return softmax_rows_avx512(s, rows, ld, l, mask, scale);
    case DenseKernel::kAvx2: return softmax_rows_avx2(s, rows, ld, l, mask, scale);
    case DenseKernel::kPortable: return softmax_rows_portable(s, rows, ld, l, mask, scale);
  }
}

#pragma GCC diagnostic pop

}  // namespace zorvadb::embedding::local
