// The per-CPU kernels of HnswIndex, private to the index library: the
// distance kernels (portable and AVX2/FMA, one vector or a batch), the 8-bit
// codes of stored vectors with their encoders (portable, AVX2, AVX-512), the
// query's 16-bit code and the codes' integer-dot kernels (portable, AVX2,
// AVX-512BW, AVX-512 VNNI). Each kernel is compiled for its CPU with a
// per-function target and chosen at run time, so one build runs everywhere.
// hnsw_kernels.cc also holds the kernel functions hnsw.h declares.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "zorvadb/index/hnsw.h"

#if defined(__x86_64__) || defined(__i386__)
#define ZORVA_HNSW_X86 1
#endif

namespace zorvadb::index::hnsw_kernels {

inline constexpr float kCosineEpsilon = 1.1920929e-7f;  // 2^-23

// ---------------------------------------------------------------------------
// Distance kernels. Each computes the documented partial sums; the scalar
// and SIMD forms are lane for lane the same operations, hence the same bits.

float dot_scalar(const float* a, const float* b, size_t n);
float l2sq_scalar(const float* a, const float* b, size_t n);

#ifdef ZORVA_HNSW_X86
__attribute__((target("avx2,fma"))) float dot_simd(const float* a, const float* b, size_t n);
__attribute__((target("avx2,fma"))) float l2sq_simd(const float* a, const float* b, size_t n);
// out[k] = the dot (kL2: the squared difference) of q and v[k], each of n
// components, for k < count; any count.
template <bool kL2>
void batch_simd_any(const float* q, const float* const* v, size_t count, size_t n, float* out);
#endif  // ZORVA_HNSW_X86

// Whether the CPU has AVX2 and FMA; use_simd asks it once.
bool detect_simd();
bool use_simd();

inline float dot_sum(const float* a, const float* b, size_t n, bool simd) {
#ifdef ZORVA_HNSW_X86
  if (simd) return dot_simd(a, b, n);
#endif
  (void)simd;
  return dot_scalar(a, b, n);
}

inline float l2sq_sum(const float* a, const float* b, size_t n, bool simd) {
#ifdef ZORVA_HNSW_X86
  if (simd) return l2sq_simd(a, b, n);
#endif
  (void)simd;
  return l2sq_scalar(a, b, n);
}

inline float cosine_from(float dot, float na, float nb) {
  const float d = std::sqrt(na * nb);
  if (d < kCosineEpsilon) return 1.0f;
  return 1.0f - dot / d;
}

inline float distance_impl(DistanceMetric metric, const float* a, size_t la, const float* b,
                           size_t lb, bool simd) {
  const size_t n = std::min(la, lb);
  switch (metric) {
    case DistanceMetric::Euclidean: return std::sqrt(l2sq_sum(a, b, n, simd));
    case DistanceMetric::DotProduct: return -dot_sum(a, b, n, simd);
    case DistanceMetric::Cosine:
    default:
      return cosine_from(dot_sum(a, b, n, simd), dot_sum(a, a, n, simd), dot_sum(b, b, n, simd));
  }
}

// ---------------------------------------------------------------------------
// 8-bit codes. Once its beam is full, a layer search drops every neighbour
// no nearer than its farthest result, and most neighbours are dropped: most
// vectors it reads only tell it that they are too far. So each stored
// vector keeps a code c, |c_i| <= 127, with x ~ scale * c, and the exact
// norm |e| of its rounding error e = x - scale * c; the query is rounded to
// 16 bits (q ~ qscale * d, error f) when a search first needs it. Then, in
// real numbers,
//   x.q = scale * qscale * (c.d) + (x - e).f + e.q
//   |x.q - scale * qscale * (c.d)| <= (|x| + |e|) |f| + |e| |q|,
// with c.d an exact integer, and the f32 kernel's result is within
// (n + 8) 2^-23 |x| |q| of x.q (well over its rounding bound). The bound
// on the kernel's dot goes through the very f32 steps that turn a dot into
// a distance, which are monotonic; a neighbour whose bound is no nearer
// than the farthest result is dropped from its code, under a third of
// the vector's bytes. Every other neighbour gets its distance as before, so
// results, memo contents aside, are the same bits.

inline constexpr size_t kCodeLine = 64;
// A code's bytes, zero padded to whole lines so the kernel reads lines.
inline size_t code_bytes(size_t len) { return (len + kCodeLine - 1) / kCodeLine * kCodeLine; }
// The code and a line for its header, just before the vector in the arena.
inline size_t code_block_bytes(size_t len) { return code_bytes(len) + kCodeLine; }

struct CodeHeader {
  float scale;  // NaN: no code (a component is not finite)
  float err;    // at least |e|
  float norm;   // at least |x|
};
// The bytes an encoder writes: the code and its header.
inline size_t code_fill_bytes(size_t len) { return code_bytes(len) + sizeof(CodeHeader); }

// The nearest f32 at or above v.
inline float round_up(double v) {
  const float f = static_cast<float>(v);
  if (!(static_cast<double>(f) < v)) return f;  // also NaN
  // The next f32 up (f is finite here: v is above it).
  if (f == 0) return std::numeric_limits<float>::denorm_min();
  const uint32_t b = std::bit_cast<uint32_t>(f);
  return std::bit_cast<float>(f > 0 ? b + 1 : b - 1);
}

// The encoder a kernel's CPU runs fastest. All write the same code bytes;
// their error and norm bounds are summed in other orders.
void encode_vector_for(CodeKernel kernel, const float* x, size_t n, char* block);

// A query's 16-bit code. Its integer dot with an 8-bit code must fit 32
// bits in every partial sum: 127 * limit * code_bytes(n) < 2^31.
struct QueryCode {
  std::vector<int16_t> d;  // code_bytes(n) entries, zero padded
  std::vector<float> source;  // the query coded last
  double scale = 0;
  double err = 0;
  double norm = 0;
  double slack = 0;  // the kernel's rounding, relative to |x| |q|
  bool usable = false;

  void encode(const float* q, size_t n) {
    // The searches of one store or turn ask with one query (and an insert
    // with one per layer): it is coded once.
    if (!source.empty() && source.size() == n &&
        std::memcmp(source.data(), q, n * sizeof(float)) == 0) {
      return;
    }
    source.assign(q, q + n);
    usable = false;
    const size_t bytes = code_bytes(n);
    const double limit =
        std::min(32767.0, std::floor(2147483647.0 / (127.0 * static_cast<double>(bytes))));
    // Too coarse to drop anything.
    if (n == 0 || limit < 1024) return;
    double m = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(q[i])) return;
      m = std::max(m, std::fabs(static_cast<double>(q[i])));
    }
    d.assign(bytes, 0);
    scale = m / limit;
    double err2 = 0, norm2 = 0;
    for (size_t i = 0; i < n; ++i) {
      const double qi = q[i];
      const double v = scale > 0 ? std::clamp(std::nearbyint(qi / scale), -limit, limit) : 0.0;
      d[i] = static_cast<int16_t>(v);
      const double e = qi - scale * v;
      err2 += e * e;
      norm2 += qi * qi;
    }
    err = std::sqrt(err2) * (1 + 1e-9);
    norm = std::sqrt(norm2) * (1 + 1e-9);
    slack = static_cast<double>(n + 8) * 0x1p-23;
    usable = true;
  }

  // An upper bound of the f32 kernel's dot of the coded vector and the
  // query, given their codes' integer dot; +inf when there is none.
  float dot_above(const CodeHeader& h, int32_t dot) const {
    if (std::isnan(h.scale)) return std::numeric_limits<float>::infinity();
    const double nx = h.norm, ex = h.err;
    const double centre = static_cast<double>(h.scale) * scale * static_cast<double>(dot);
    const double spread = (nx + ex) * err + ex * norm + slack * nx * norm;
    // The double steps' own rounding, with room to spare.
    return round_up(centre + spread + 1e-9 * (std::fabs(centre) + spread + nx * norm));
  }
};

// out[k] = the integer dot of q with c[k], each of `bytes` components, for
// k < count, by the kernel's instructions (precondition: available).
void code_dots_by(CodeKernel kernel, const int16_t* q, const int8_t* const* c, size_t count,
                  size_t bytes, int32_t* out);

// The lower bound a search compares: the metric's distance from an upper
// bound of the dot. NaN for Euclidean, which the codes do not serve.
inline float distance_from_dot_above(DistanceMetric metric, float dot_above, float x_sq_norm,
                                      float q_sq_norm) {
  switch (metric) {
    case DistanceMetric::DotProduct: return -dot_above;
    case DistanceMetric::Cosine: return cosine_from(dot_above, x_sq_norm, q_sq_norm);
    case DistanceMetric::Euclidean:
    default: return std::numeric_limits<float>::quiet_NaN();
  }
}

}  // namespace zorvadb::index::hnsw_kernels
