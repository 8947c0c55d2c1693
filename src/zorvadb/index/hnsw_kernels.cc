// The per-CPU kernels of HnswIndex (see hnsw_kernels.h): distances, the
// vectors' 8-bit codes and the codes' integer dots, each with the CPU check
// that chooses it at run time.
#include "zorvadb/index/hnsw_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#ifdef ZORVA_HNSW_X86
#include <immintrin.h>
#endif

namespace zorvadb::index {

namespace hnsw_kernels {

// ---------------------------------------------------------------------------
// Distance kernels.

namespace {
inline float combine4(const float s[4]) { return (s[0] + s[1]) + (s[2] + s[3]); }
}  // namespace

float dot_scalar(const float* a, const float* b, size_t n) {
  float s[4] = {0, 0, 0, 0};
  const size_t n4 = n & ~size_t{3};
  for (size_t i = 0; i < n4; i += 4) {
    for (size_t k = 0; k < 4; ++k) s[k] = std::fmaf(a[i + k], b[i + k], s[k]);
  }
  float r = combine4(s);
  for (size_t i = n4; i < n; ++i) {
    const float p = a[i] * b[i];
    r = r + p;
  }
  return r;
}

float l2sq_scalar(const float* a, const float* b, size_t n) {
  float s[4] = {0, 0, 0, 0};
  const size_t n4 = n & ~size_t{3};
  for (size_t i = 0; i < n4; i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      const float d = a[i + k] - b[i + k];
      s[k] = std::fmaf(d, d, s[k]);
    }
  }
  float r = combine4(s);
  for (size_t i = n4; i < n; ++i) {
    const float d = a[i] - b[i];
    const float p = d * d;
    r = r + p;
  }
  return r;
}

#ifdef ZORVA_HNSW_X86

__attribute__((target("avx2,fma"))) float dot_simd(const float* a, const float* b, size_t n) {
  __m128 acc = _mm_setzero_ps();
  const size_t n4 = n & ~size_t{3};
  for (size_t i = 0; i < n4; i += 4) acc = _mm_fmadd_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i), acc);
  float s[4];
  _mm_storeu_ps(s, acc);
  float r = combine4(s);
  for (size_t i = n4; i < n; ++i) {
    const float p = a[i] * b[i];
    r = r + p;
  }
  return r;
}

__attribute__((target("avx2,fma"))) float l2sq_simd(const float* a, const float* b, size_t n) {
  __m128 acc = _mm_setzero_ps();
  const size_t n4 = n & ~size_t{3};
  for (size_t i = 0; i < n4; i += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    acc = _mm_fmadd_ps(d, d, acc);
  }
  float s[4];
  _mm_storeu_ps(s, acc);
  float r = combine4(s);
  for (size_t i = n4; i < n; ++i) {
    const float d = a[i] - b[i];
    const float p = d * d;
    r = r + p;
  }
  return r;
}

namespace {

// P pairs of vectors against one query: each 256-bit accumulator holds the
// four partial sums of two vectors side by side, so every lane still sees
// exactly the scalar sequence of fused multiply-adds.
//
// The loops over p are unrolled so that the accumulators and pointers live
// in registers; kept as arrays in memory, every FMA would wait on a store
// and a reload and the chains would run at half speed.
template <int P, bool kL2>
__attribute__((target("avx2,fma"))) void batch_simd(const float* q, const float* const* v,
                                                    size_t n, float* out) {
  __m256 acc[P];
  const float* lo[P];
  const float* hi[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) {
    acc[p] = _mm256_setzero_ps();
    lo[p] = v[2 * p];
    hi[p] = v[2 * p + 1];
  }
  const size_t n4 = n & ~size_t{3};
  for (size_t i = 0; i < n4; i += 4) {
    const __m256 qq = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i));
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      const __m256 vv = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo[p] + i)),
                                             _mm_loadu_ps(hi[p] + i), 1);
      if constexpr (kL2) {
        const __m256 d = _mm256_sub_ps(vv, qq);
        acc[p] = _mm256_fmadd_ps(d, d, acc[p]);
      } else {
        acc[p] = _mm256_fmadd_ps(vv, qq, acc[p]);
      }
    }
  }
  for (int p = 0; p < P; ++p) {
    float s[8];
    _mm256_storeu_ps(s, acc[p]);
    for (int h = 0; h < 2; ++h) {
      const float* vec = v[2 * p + h];
      float r = combine4(s + 4 * h);
      for (size_t i = n4; i < n; ++i) {
        if constexpr (kL2) {
          const float d = vec[i] - q[i];
          const float prod = d * d;
          r = r + prod;
        } else {
          const float prod = vec[i] * q[i];
          r = r + prod;
        }
      }
      out[2 * p + h] = r;
    }
  }
}

}  // namespace

template <bool kL2>
void batch_simd_any(const float* q, const float* const* v, size_t count, size_t n, float* out) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) batch_simd<8, kL2>(q, v + i, n, out + i);
  const size_t left = count - i;
  if (left == 0) return;
  // Pad to whole pairs with the last vector; the padded result is dropped.
  const float* pv[16];
  float po[16];
  for (size_t k = 0; k < 16; ++k) pv[k] = v[i + std::min(k, left - 1)];
  switch ((left + 1) / 2) {
    case 1: batch_simd<1, kL2>(q, pv, n, po); break;
    case 2: batch_simd<2, kL2>(q, pv, n, po); break;
    case 3: batch_simd<3, kL2>(q, pv, n, po); break;
    case 4: batch_simd<4, kL2>(q, pv, n, po); break;
    case 5: batch_simd<5, kL2>(q, pv, n, po); break;
    case 6: batch_simd<6, kL2>(q, pv, n, po); break;
    case 7: batch_simd<7, kL2>(q, pv, n, po); break;
    default: batch_simd<8, kL2>(q, pv, n, po); break;
  }
  for (size_t k = 0; k < left; ++k) out[i + k] = po[k];
}

#endif  // ZORVA_HNSW_X86

bool detect_simd() {
#ifdef ZORVA_HNSW_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool use_simd() {
  static const bool kUse = detect_simd();
  return kUse;
}

// ---------------------------------------------------------------------------
// 8-bit codes: the encoders and the integer-dot kernels.

namespace {

// A scale so small that its inverse overflows codes everything as 0.
inline float inverse_of(float scale) {
  return scale > 0 && std::isfinite(1.0f / scale) ? 1.0f / scale : 0.0f;
}

// Codes x[from, n) into c, adding their squared errors and squares.
void encode_components(const float* x, size_t from, size_t n, float scale, int8_t* c,
                       double* err2, double* norm2) {
  const float inv = inverse_of(scale);
  for (size_t i = from; i < n; ++i) {
    // Any integer will do: the error is measured from the code taken.
    const float r = std::nearbyint(x[i] * inv);
    const int v = static_cast<int>(std::clamp(r, -127.0f, 127.0f));
    c[i] = static_cast<int8_t>(v);
    // Exact in double: a 24-bit times an 8-bit significand.
    const double e = static_cast<double>(x[i]) - static_cast<double>(scale) * v;
    *err2 += e * e;
    *norm2 += static_cast<double>(x[i]) * x[i];
  }
}

// Writes the header of a code with the given scale and sums (a NaN scale:
// no code).
void finish_code(char* block, size_t n, float scale, double err2, double norm2) {
  CodeHeader h{scale, 0, 0};
  if (!std::isnan(scale)) {
    h.err = round_up(std::sqrt(err2) * (1 + 1e-9));
    h.norm = round_up(std::sqrt(norm2) * (1 + 1e-9));
  }
  std::memcpy(block + code_bytes(n), &h, sizeof h);
}

// Folds x[from, n) into a vector encoder's running largest |x| and its
// finiteness.
inline void max_abs_tail(const float* x, size_t from, size_t n, float* mx, bool* ok) {
  for (size_t i = from; i < n; ++i) {
    *ok = *ok && std::isfinite(x[i]);
    *mx = std::max(*mx, std::fabs(x[i]));
  }
}

// Fills a code block of code_block_bytes(n) bytes for x[0..n).
void encode_vector_scalar(const float* x, size_t n, char* block) {
  std::memset(block, 0, code_fill_bytes(n));
  float m = 0;
  bool finite = true;
  for (size_t i = 0; i < n; ++i) {
    finite = finite && std::isfinite(x[i]);
    m = std::max(m, std::fabs(x[i]));
  }
  if (!finite) return finish_code(block, n, std::numeric_limits<float>::quiet_NaN(), 0, 0);
  const float scale = m / 127.0f;
  double err2 = 0, norm2 = 0;
  encode_components(x, 0, n, scale, reinterpret_cast<int8_t*>(block), &err2, &norm2);
  finish_code(block, n, scale, err2, norm2);
}

#ifdef ZORVA_HNSW_X86
__attribute__((target("avx512f"))) inline __m256 high_half(__m512 v) {
  return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// encode_vector_scalar's code, 16 components at a time; the error and norm
// are summed in another order (they are bounds either way). An insert
// encodes its vector, and the first searches after an open those they
// read, so this is a visible part of both.
__attribute__((target("avx512f"))) void encode_vector_avx512(const float* x, size_t n,
                                                             char* block) {
  std::memset(block, 0, code_fill_bytes(n));
  int8_t* c = reinterpret_cast<int8_t*>(block);
  const size_t n16 = n & ~size_t{15};
  const __m512 most = _mm512_set1_ps(std::numeric_limits<float>::max());
  __m512 m = _mm512_setzero_ps();
  __mmask16 finite = 0xFFFF;
  for (size_t i = 0; i < n16; i += 16) {
    const __m512 a = _mm512_abs_ps(_mm512_loadu_ps(x + i));
    finite &= _mm512_cmp_ps_mask(a, most, _CMP_LE_OQ);  // false for NaN and inf
    m = _mm512_max_ps(m, a);
  }
  float mx = _mm512_reduce_max_ps(m);
  bool ok = finite == 0xFFFF;
  max_abs_tail(x, n16, n, &mx, &ok);
  if (!ok) return finish_code(block, n, std::numeric_limits<float>::quiet_NaN(), 0, 0);
  const float scale = mx / 127.0f;
  const __m512 vinv = _mm512_set1_ps(inverse_of(scale));
  const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
  const __m512d vscale = _mm512_set1_pd(scale);
  __m512d err2 = _mm512_setzero_pd(), norm2 = _mm512_setzero_pd();
  for (size_t i = 0; i < n16; i += 16) {
    const __m512 a = _mm512_loadu_ps(x + i);
    // |x * inv| is at most 127 and a little: no overflow, no NaN.
    const __m512 r = _mm512_min_ps(
        hi, _mm512_max_ps(lo, _mm512_roundscale_ps(_mm512_mul_ps(a, vinv),
                                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i),
                     _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(r)));
    for (int half = 0; half < 2; ++half) {
      const __m256 ah = half == 0 ? _mm512_castps512_ps256(a) : high_half(a);
      const __m256 rh = half == 0 ? _mm512_castps512_ps256(r) : high_half(r);
      const __m512d ad = _mm512_cvtps_pd(ah);
      const __m512d e = _mm512_fnmadd_pd(vscale, _mm512_cvtps_pd(rh), ad);
      err2 = _mm512_fmadd_pd(e, e, err2);
      norm2 = _mm512_fmadd_pd(ad, ad, norm2);
    }
  }
  double e2 = _mm512_reduce_add_pd(err2), q2 = _mm512_reduce_add_pd(norm2);
  encode_components(x, n16, n, scale, c, &e2, &q2);
  finish_code(block, n, scale, e2, q2);
}

__attribute__((target("avx2,fma"))) inline float max_of(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
}

__attribute__((target("avx2,fma"))) inline double sum_of(__m256d v) {
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// The same, 8 components at a time, for CPUs with AVX2 but not AVX-512.
__attribute__((target("avx2,fma"))) void encode_vector_avx2(const float* x, size_t n,
                                                            char* block) {
  std::memset(block, 0, code_fill_bytes(n));
  int8_t* c = reinterpret_cast<int8_t*>(block);
  const size_t n8 = n & ~size_t{7};
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 most = _mm256_set1_ps(std::numeric_limits<float>::max());
  __m256 m = _mm256_setzero_ps();
  int finite = 0xFF;
  for (size_t i = 0; i < n8; i += 8) {
    const __m256 a = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i));
    finite &= _mm256_movemask_ps(_mm256_cmp_ps(a, most, _CMP_LE_OQ));  // false for NaN and inf
    m = _mm256_max_ps(m, a);
  }
  float mx = max_of(m);
  bool ok = finite == 0xFF;
  max_abs_tail(x, n8, n, &mx, &ok);
  if (!ok) return finish_code(block, n, std::numeric_limits<float>::quiet_NaN(), 0, 0);
  const float scale = mx / 127.0f;
  const __m256 vinv = _mm256_set1_ps(inverse_of(scale));
  const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
  const __m256d vscale = _mm256_set1_pd(scale);
  __m256d err2 = _mm256_setzero_pd(), norm2 = _mm256_setzero_pd();
  for (size_t i = 0; i < n8; i += 8) {
    const __m256 a = _mm256_loadu_ps(x + i);
    // |x * inv| is at most 127 and a little: no overflow, no NaN.
    const __m256 r = _mm256_min_ps(
        hi, _mm256_max_ps(lo, _mm256_round_ps(_mm256_mul_ps(a, vinv),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    const __m256i v = _mm256_cvtps_epi32(r);
    const __m128i v16 = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c + i), _mm_packs_epi16(v16, v16));
    for (int half = 0; half < 2; ++half) {
      const __m128 ah = half == 0 ? _mm256_castps256_ps128(a) : _mm256_extractf128_ps(a, 1);
      const __m128 rh = half == 0 ? _mm256_castps256_ps128(r) : _mm256_extractf128_ps(r, 1);
      const __m256d ad = _mm256_cvtps_pd(ah);
      const __m256d e = _mm256_fnmadd_pd(vscale, _mm256_cvtps_pd(rh), ad);
      err2 = _mm256_fmadd_pd(e, e, err2);
      norm2 = _mm256_fmadd_pd(ad, ad, norm2);
    }
  }
  double e2 = sum_of(err2), q2 = sum_of(norm2);
  encode_components(x, n8, n, scale, c, &e2, &q2);
  finish_code(block, n, scale, e2, q2);
}
#endif

}  // namespace

void encode_vector_for(CodeKernel kernel, const float* x, size_t n, char* block) {
  switch (kernel) {
#ifdef ZORVA_HNSW_X86
    case CodeKernel::kAvx512Vnni:
    case CodeKernel::kAvx512Bw: encode_vector_avx512(x, n, block); return;
    case CodeKernel::kAvx2: encode_vector_avx2(x, n, block); return;
#endif
    default: encode_vector_scalar(x, n, block);
  }
}

namespace {

int32_t code_dot_scalar(const int16_t* q, const int8_t* c, size_t bytes) {
  int32_t s = 0;
  for (size_t i = 0; i < bytes; ++i) s += static_cast<int32_t>(q[i]) * c[i];
  return s;
}

#ifdef ZORVA_HNSW_X86
__attribute__((target("avx512f,avx512bw"))) inline __m512i widen_codes(const int8_t* p) {
  return _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Four codes at a time, so that four dependent chains overlap. STEP(a, x,
// y) adds the 32 pair products of x and y into a's 32-bit sums: VNNI's
// fused vpdpwssd, or vpmaddwd and an add where the CPU lacks it. The sums
// are exact integers (see QueryCode), so every kernel gives the same dots.
// A macro, as the two bodies need their own target options to inline
// their steps.
#define ZORVA_HNSW_CODE_DOTS_AVX512(STEP)                                          \
  size_t k = 0;                                                                  \
  for (; k + 4 <= count; k += 4) {                                               \
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;              \
    const int8_t *c0 = c[k], *c1 = c[k + 1], *c2 = c[k + 2], *c3 = c[k + 3];     \
    for (size_t i = 0; i < bytes; i += 32) {                                     \
      const __m512i qq = _mm512_loadu_si512(q + i);                              \
      a0 = STEP(a0, widen_codes(c0 + i), qq);                                    \
      a1 = STEP(a1, widen_codes(c1 + i), qq);                                    \
      a2 = STEP(a2, widen_codes(c2 + i), qq);                                    \
      a3 = STEP(a3, widen_codes(c3 + i), qq);                                    \
    }                                                                            \
    out[k] = _mm512_reduce_add_epi32(a0);                                        \
    out[k + 1] = _mm512_reduce_add_epi32(a1);                                    \
    out[k + 2] = _mm512_reduce_add_epi32(a2);                                    \
    out[k + 3] = _mm512_reduce_add_epi32(a3);                                    \
  }                                                                              \
  for (; k < count; ++k) {                                                       \
    __m512i a = _mm512_setzero_si512();                                          \
    for (size_t i = 0; i < bytes; i += 32) {                                     \
      a = STEP(a, widen_codes(c[k] + i), _mm512_loadu_si512(q + i));             \
    }                                                                            \
    out[k] = _mm512_reduce_add_epi32(a);                                         \
  }

#define ZORVA_HNSW_VNNI_STEP(a, x, y) _mm512_dpwssd_epi32(a, x, y)
#define ZORVA_HNSW_BW_STEP(a, x, y) _mm512_add_epi32(a, _mm512_madd_epi16(x, y))

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void code_dots_vnni(
    const int16_t* q, const int8_t* const* c, size_t count, size_t bytes, int32_t* out) {
  ZORVA_HNSW_CODE_DOTS_AVX512(ZORVA_HNSW_VNNI_STEP)
}

__attribute__((target("avx512f,avx512bw"))) void code_dots_avx512bw(
    const int16_t* q, const int8_t* const* c, size_t count, size_t bytes, int32_t* out) {
  ZORVA_HNSW_CODE_DOTS_AVX512(ZORVA_HNSW_BW_STEP)
}

__attribute__((target("avx2"))) inline __m256i widen_codes16(const int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline int32_t sum_of(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1)));
}

// 16 pairs a step, for CPUs with AVX2 but not AVX-512.
__attribute__((target("avx2"))) void code_dots_avx2(const int16_t* q, const int8_t* const* c,
                                                    size_t count, size_t bytes, int32_t* out) {
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const int8_t *c0 = c[k], *c1 = c[k + 1], *c2 = c[k + 2], *c3 = c[k + 3];
    for (size_t i = 0; i < bytes; i += 16) {
      const __m256i qq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(widen_codes16(c0 + i), qq));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(widen_codes16(c1 + i), qq));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(widen_codes16(c2 + i), qq));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(widen_codes16(c3 + i), qq));
    }
    out[k] = sum_of(a0);
    out[k + 1] = sum_of(a1);
    out[k + 2] = sum_of(a2);
    out[k + 3] = sum_of(a3);
  }
  for (; k < count; ++k) {
    __m256i a = _mm256_setzero_si256();
    for (size_t i = 0; i < bytes; i += 16) {
      const __m256i qq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
      a = _mm256_add_epi32(a, _mm256_madd_epi16(widen_codes16(c[k] + i), qq));
    }
    out[k] = sum_of(a);
  }
}

#undef ZORVA_HNSW_BW_STEP
#undef ZORVA_HNSW_VNNI_STEP
#undef ZORVA_HNSW_CODE_DOTS_AVX512
#endif

}  // namespace

void code_dots_by(CodeKernel kernel, const int16_t* q, const int8_t* const* c, size_t count,
                  size_t bytes, int32_t* out) {
  switch (kernel) {
#ifdef ZORVA_HNSW_X86
    case CodeKernel::kAvx512Vnni: code_dots_vnni(q, c, count, bytes, out); return;
    case CodeKernel::kAvx512Bw: code_dots_avx512bw(q, c, count, bytes, out); return;
    case CodeKernel::kAvx2: code_dots_avx2(q, c, count, bytes, out); return;
#endif
    default:
      for (size_t k = 0; k < count; ++k) out[k] = code_dot_scalar(q, c[k], bytes);
  }
}


#ifdef ZORVA_HNSW_X86
template void batch_simd_any<false>(const float* q, const float* const* v, size_t count, size_t n,
                                    float* out);
template void batch_simd_any<true>(const float* q, const float* const* v, size_t count, size_t n,
                                   float* out);
#endif

}  // namespace hnsw_kernels

using namespace hnsw_kernels;

// ---------------------------------------------------------------------------
// The kernel functions of hnsw.h.

bool simd_kernel_available() { return detect_simd(); }

float distance(DistanceMetric metric, std::span<const float> a, std::span<const float> b,
               KernelPath path) {
  const bool simd = path == KernelPath::kAuto ? use_simd() : path == KernelPath::kSimd;
  return distance_impl(metric, a.data(), a.size(), b.data(), b.size(), simd);
}

float distance_lower_bound(DistanceMetric metric, std::span<const float> a,
                           std::span<const float> q, CodeKernel kernel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  if (a.size() != q.size() || a.empty() || metric == DistanceMetric::Euclidean) return nan;
  std::vector<char> block(code_block_bytes(a.size()));
  encode_vector_for(kernel, a.data(), a.size(), block.data());
  QueryCode qc;
  qc.encode(q.data(), q.size());
  if (!qc.usable) return nan;
  CodeHeader h;
  std::memcpy(&h, block.data() + code_bytes(a.size()), sizeof h);
  const int8_t* c = reinterpret_cast<const int8_t*>(block.data());
  int32_t dot;
  code_dots_by(kernel, qc.d.data(), &c, 1, code_bytes(a.size()), &dot);
  const bool simd = use_simd();
  return distance_from_dot_above(metric, qc.dot_above(h, dot),
                                 dot_sum(a.data(), a.data(), a.size(), simd),
                                 dot_sum(q.data(), q.data(), q.size(), simd));
}

bool code_kernel_available(CodeKernel kernel) {
  switch (kernel) {
    case CodeKernel::kPortable: return true;
#ifdef ZORVA_HNSW_X86
    case CodeKernel::kAvx512Bw:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case CodeKernel::kAvx512Vnni:
      return code_kernel_available(CodeKernel::kAvx512Bw) && __builtin_cpu_supports("avx512vnni");
    case CodeKernel::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    default: return false;
  }
}

// Searches use the codes only where their integer dots are cheap; without
// vector instructions, reading the vector costs less than the scalar loop.
CodeKernel code_kernel_in_use() {
  static const CodeKernel kBest = [] {
    for (const CodeKernel k :
         {CodeKernel::kAvx512Vnni, CodeKernel::kAvx512Bw, CodeKernel::kAvx2}) {
      if (code_kernel_available(k)) return k;
    }
    return CodeKernel::kPortable;
  }();
  return kBest;
}

void code_dots_with(CodeKernel kernel, std::span<const int16_t> q,
                    std::span<const int8_t* const> codes, std::span<int32_t> out) {
  code_dots_by(kernel, q.data(), codes.data(), std::min(codes.size(), out.size()), q.size(),
               out.data());
}

}  // namespace zorvadb::index
