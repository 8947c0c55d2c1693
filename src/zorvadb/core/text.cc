/*
 * Cuts UTF-8 text to a byte limit and scores vectors by cosine similarity, singly or in batches.
 * The batch function gathers vectors of the query's length into groups of eight for an AVX2 pass
 * and sends the rest, or everything on a processor without AVX2, through the scalar function. Both
 * routes add up the products in element order and finish with the same formula, so the choice of
 * route is not meant to change a score.
 */
#include "zorvadb/core/text.h"

#include <cmath>

#include <immintrin.h>

namespace zorvadb::text {

// Steps back from the limit until the byte after the cut is not a UTF-8 continuation byte
// (10xxxxxx). With "café", five bytes, and a limit of 4, text[4] is a continuation, so the cut
// moves to 3 and gives "caf". The result views the caller's buffer, which must outlive it.
std::string_view truncate_on_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Reading text[max_bytes] is in range because the text is longer than the limit. A limit of 0
  // skips the loop and yields an empty view.
  for (size_t i = max_bytes; i >= 1; --i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return text.substr(0, i);
  }
  return text.substr(0, 0);
}

}  // namespace zorvadb::text

namespace zorvadb {

// Empty or unequal inputs and vectors of zero length score 0 instead of dividing by zero, so a 0
// does not prove that two vectors are orthogonal.
float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float denom = std::sqrt(na) * std::sqrt(nb);
  if (denom == 0.0f) return 0.0f;
  return dot / denom;
}

namespace {

// The query's sum of squares, in the scalar function's order.
float sum_of_squares(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

// Must stay in step with the end of cosine_similarity, or the two routes would score the same
// vector differently.
float cosine_from(float dot, float na, float nb) {
  const float denom = std::sqrt(na) * std::sqrt(nb);
  if (denom == 0.0f) return 0.0f;
  return dot / denom;
}

// Eight vectors of length n against the query: lane j sums vector j's
// products one element after another, as the scalar loop does, with a
// separate multiply and add (no fused step: the build never contracts).
__attribute__((target("avx2"), always_inline)) inline void cosine_step(__m256& dot, __m256& na,
                                                                       __m256 x, float qi) {
  dot = _mm256_add_ps(dot, _mm256_mul_ps(x, _mm256_set1_ps(qi)));
  na = _mm256_add_ps(na, _mm256_mul_ps(x, x));
}

// Each of the eight pointers in v must have n readable floats, and out needs room for eight
// results. The query's norm nb is passed in because it is the same for every lane and pass.
__attribute__((target("avx2"))) void cosine_eight(const float* q, const float* const* v,
                                                  size_t n, float nb, float* out) {
  __m256 dot = _mm256_setzero_ps(), na = _mm256_setzero_ps();
#define step(x, qi) cosine_step(dot, na, (x), (qi))
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // An 8 x 8 block turned so that column k holds element i + k of each.
    const __m256 r0 = _mm256_loadu_ps(v[0] + i), r1 = _mm256_loadu_ps(v[1] + i),
                 r2 = _mm256_loadu_ps(v[2] + i), r3 = _mm256_loadu_ps(v[3] + i),
                 r4 = _mm256_loadu_ps(v[4] + i), r5 = _mm256_loadu_ps(v[5] + i),
                 r6 = _mm256_loadu_ps(v[6] + i), r7 = _mm256_loadu_ps(v[7] + i);
    // Interleaves neighbouring rows: with rows a and b, t0 holds a0 b0 a1 b1 and, in the upper
    // half, a4 b4 a5 b5.
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1),
                 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3),
                 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
                 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    // Joins pairs into fours: u0 holds element 0 of the first four vectors below and element 4
    // above, and u4 the same for the last four.
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
                 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
                 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)),
                 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0)),
                 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2)),
                 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0)),
                 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // Selector 0x20 joins the lower halves, giving elements 0 to 3, and 0x31 the upper halves,
    // giving 4 to 7. The steps must run in this order to keep the scalar summation order.
    step(_mm256_permute2f128_ps(u0, u4, 0x20), q[i + 0]);
    step(_mm256_permute2f128_ps(u1, u5, 0x20), q[i + 1]);
    step(_mm256_permute2f128_ps(u2, u6, 0x20), q[i + 2]);
    step(_mm256_permute2f128_ps(u3, u7, 0x20), q[i + 3]);
    step(_mm256_permute2f128_ps(u0, u4, 0x31), q[i + 4]);
    step(_mm256_permute2f128_ps(u1, u5, 0x31), q[i + 5]);
    step(_mm256_permute2f128_ps(u2, u6, 0x31), q[i + 6]);
    step(_mm256_permute2f128_ps(u3, u7, 0x31), q[i + 7]);
  }
  // Handles the last n % 8 elements one at a time, still across all eight vectors.
  for (; i < n; ++i) {
    step(_mm256_setr_ps(v[0][i], v[1][i], v[2][i], v[3][i], v[4][i], v[5][i], v[6][i], v[7][i]),
         q[i]);
  }
#undef step
  alignas(32) float dots[8], norms[8];
  _mm256_store_ps(dots, dot);
  _mm256_store_ps(norms, na);
  for (size_t j = 0; j < 8; ++j) out[j] = cosine_from(dots[j], norms[j], nb);
}

}  // namespace

// out needs a slot for every vector, and out[i] belongs to vectors[i] even though scalar results
// are stored before those of a waiting group.
void cosine_similarities(std::span<const float> query,
                         std::span<const std::span<const float>> vectors, std::span<float> out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const float* lanes[8];
  size_t at[8];
  size_t filled = 0;
  const float nb = sum_of_squares(query);
  for (size_t i = 0; i < vectors.size(); ++i) {
    const std::span<const float> v = vectors[i];
    if (!avx2 || query.empty() || v.size() != query.size()) {
      out[i] = cosine_similarity(v, query);
      continue;
    }
    lanes[filled] = v.data();
    // Remembers the original position, since vectors of another length in between make the lanes
    // non-consecutive.
    at[filled++] = i;
    if (filled < 8) continue;
    float got[8];
    cosine_eight(query.data(), lanes, query.size(), nb, got);
    for (size_t j = 0; j < 8; ++j) out[at[j]] = got[j];
    filled = 0;
  }
  // With ten matching vectors, one full pass has run and two are left; the six spare lanes need
  // readable data, and their results are dropped.
  if (filled == 0) return;
  // The last few share a pass, the free lanes repeating the first.
  for (size_t j = filled; j < 8; ++j) lanes[j] = lanes[0];
  float got[8];
  cosine_eight(query.data(), lanes, query.size(), nb, got);
  for (size_t j = 0; j < filled; ++j) out[at[j]] = got[j];
}

}  // namespace zorvadb
