#include "zorvadb/embedding/hash_provider.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorvadb::embedding {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

inline uint64_t fnv_byte(uint64_t h, uint8_t b) { return (h ^ b) * kFnvPrime; }

// The hash of dimension idx starts from FNV over idx's eight little-endian bytes.
inline uint64_t dimension_seed(uint64_t idx) {
  uint64_t h = kFnvOffsetBasis;
  for (int k = 0; k < 8; ++k) h = fnv_byte(h, static_cast<uint8_t>(idx >> (8 * k)));
  return h;
}

inline float to_unit(uint64_t h) {
  const double unit = static_cast<double>(h) / 18446744073709551616.0;
  return static_cast<float>(unit * 2.0 - 1.0);
}

// Each dimension's hash is one long chain of dependent multiplies; kLanes
// dimensions walk the text together so their chains overlap in the CPU.
void hash_dimensions_scalar(std::string_view text, size_t from, size_t to, float* v) {
  constexpr size_t kLanes = 8;
  for (size_t i0 = from; i0 < to; i0 += kLanes) {
    const size_t lanes = std::min(kLanes, to - i0);
    uint64_t h[kLanes];
    for (size_t j = 0; j < kLanes; ++j) h[j] = dimension_seed(i0 + j);
    for (char c : text) {
      for (size_t j = 0; j < kLanes; ++j) h[j] = fnv_byte(h[j], static_cast<uint8_t>(c));
    }
    for (size_t j = 0; j < lanes; ++j) v[i0 + j] = to_unit(h[j]);
  }
}

#if defined(__x86_64__)
// 64-bit lane multiplies need AVX-512DQ: 16 registers of 8 hashes walk the
// text together, 128 dimensions per pass. Same arithmetic, same bits.
constexpr size_t kRegs = 16;
constexpr size_t kBlock = kRegs * 8;

__attribute__((target("avx512f,avx512dq"))) void hash_blocks_avx512(std::string_view text,
                                                                     size_t blocks, float* v) {
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  alignas(64) uint64_t lanes[kBlock];
  for (size_t b = 0; b < blocks; ++b) {
    const size_t i0 = b * kBlock;
    for (size_t j = 0; j < kBlock; ++j) lanes[j] = dimension_seed(i0 + j);
    __m512i h[kRegs];
    for (size_t r = 0; r < kRegs; ++r) h[r] = _mm512_load_si512(lanes + r * 8);
    for (char c : text) {
      const __m512i byte = _mm512_set1_epi64(static_cast<uint8_t>(c));
      for (size_t r = 0; r < kRegs; ++r) h[r] = _mm512_mullo_epi64(_mm512_xor_si512(h[r], byte), prime);
    }
    for (size_t r = 0; r < kRegs; ++r) _mm512_store_si512(lanes + r * 8, h[r]);
    for (size_t j = 0; j < kBlock; ++j) v[i0 + j] = to_unit(lanes[j]);
  }
}

// AVX2 has no 64-bit lane multiply. The prime is 2^40 + 0x1b3, so modulo
// 2^64 h * prime = lo(h) * 0x1b3 + (hi(h) * 0x1b3 << 32) + (h << 40), with
// lo and hi the 32-bit halves: a 32x32->64 multiply, a 32-bit multiply of
// the upper halves alone, a shift and two adds, exact integer arithmetic
// like the scalar product. kAvx2Regs registers of 4 hashes walk the text
// together, enough to cover the multiplies' latency.
constexpr size_t kAvx2Regs = 8;
constexpr size_t kAvx2Block = kAvx2Regs * 4;

__attribute__((target("avx2"))) inline __m256i fnv_avx2(__m256i h, __m256i byte) {
  const __m256i low_prime = _mm256_set1_epi64x(static_cast<long long>(kFnvPrime & 0xffffffffu));
  h = _mm256_xor_si256(h, byte);
  const __m256i lo = _mm256_mul_epu32(h, low_prime);
  // 32-bit lanes: the lower half of each hash times 0, the upper times 0x1b3.
  const __m256i hi = _mm256_mullo_epi32(h, _mm256_slli_epi64(low_prime, 32));
  return _mm256_add_epi64(_mm256_add_epi64(lo, hi), _mm256_slli_epi64(h, 40));
}

// to_unit of four hashes. The f64 value of h is hi * 2^32 + lo, both exact
// (each half placed in the mantissa of 2^52), added with one rounding: the
// correctly rounded conversion the scalar cast makes. Scaling by 2^-64 and
// by 2 is exact; the subtraction and the narrowing round as in to_unit.
__attribute__((target("avx2"))) inline __m128 to_unit_avx2(__m256i h) {
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);  // 2^52
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d hi = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(h, 32), magic)), two52);
  const __m256d lo = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(h, _mm256_set1_epi64x(0xffffffffLL)), magic)),
      two52);
  const __m256d d = _mm256_add_pd(_mm256_mul_pd(hi, _mm256_set1_pd(4294967296.0)), lo);
  const __m256d unit = _mm256_mul_pd(d, _mm256_set1_pd(1.0 / 18446744073709551616.0));
  return _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(unit, _mm256_set1_pd(2.0)), _mm256_set1_pd(1.0)));
}

__attribute__((target("avx2"))) void hash_blocks_avx2(std::string_view text, size_t blocks,
                                                      float* v) {
  for (size_t b = 0; b < blocks; ++b) {
    const size_t i0 = b * kAvx2Block;
    __m256i h[kAvx2Regs];
    for (size_t r = 0; r < kAvx2Regs; ++r) {
      const long long i = static_cast<long long>(i0 + r * 4);
      const __m256i idx = _mm256_setr_epi64x(i, i + 1, i + 2, i + 3);
      h[r] = _mm256_set1_epi64x(static_cast<long long>(kFnvOffsetBasis));
      for (int k = 0; k < 8; ++k) {
        const __m256i byte = _mm256_and_si256(_mm256_srl_epi64(idx, _mm_cvtsi32_si128(8 * k)),
                                              _mm256_set1_epi64x(0xff));
        h[r] = fnv_avx2(h[r], byte);
      }
    }
    for (char c : text) {
      const __m256i byte = _mm256_set1_epi64x(static_cast<uint8_t>(c));
#pragma GCC unroll 16
      for (size_t r = 0; r < kAvx2Regs; ++r) h[r] = fnv_avx2(h[r], byte);
    }
    for (size_t r = 0; r < kAvx2Regs; ++r) _mm_storeu_ps(v + i0 + r * 4, to_unit_avx2(h[r]));
  }
}
#endif

}  // namespace

bool hash_kernel_available(HashKernel kernel) {
  switch (kernel) {
    case HashKernel::kPortable: return true;
#if defined(__x86_64__)
    case HashKernel::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case HashKernel::kAvx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#endif
    default: return false;
  }
}

HashKernel hash_kernel_in_use() {
  static const HashKernel kBest = [] {
    for (const HashKernel k : {HashKernel::kAvx512, HashKernel::kAvx2})
      if (hash_kernel_available(k)) return k;
    return HashKernel::kPortable;
  }();
  return kBest;
}

HashEmbeddingProvider::HashEmbeddingProvider(size_t dimensions)
    : model_name_(fmt::format("hash-embedding-{}d", dimensions)), dimensions_(dimensions) {}

Embedding HashEmbeddingProvider::compute_embedding_with(HashKernel kernel,
                                                        std::string_view text) const {
  Embedding v(dimensions_);
  size_t done = 0;
#if defined(__x86_64__)
  // Whole blocks on the vector kernel, the remaining dimensions on the
  // portable one: a component depends only on its index and the text.
  if (kernel == HashKernel::kAvx512) {
    const size_t blocks = dimensions_ / kBlock;
    hash_blocks_avx512(text, blocks, v.data());
    done = blocks * kBlock;
  } else if (kernel == HashKernel::kAvx2) {
    const size_t blocks = dimensions_ / kAvx2Block;
    hash_blocks_avx2(text, blocks, v.data());
    done = blocks * kAvx2Block;
  }
#endif
  hash_dimensions_scalar(text, done, dimensions_, v.data());
  return v;
}

Result<Embedding> HashEmbeddingProvider::embed(std::string_view text) const {
  Embedding v = compute_embedding(text);
  float s = 0.0f;
  for (float x : v) {
    const float sq = x * x;
    s = s + sq;
  }
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (float& x : v) x = x / norm;
  }
  return v;
}

Result<std::vector<Embedding>> HashEmbeddingProvider::embed_batch(
    std::span<const std::string_view> texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) {
    ZORVA_ASSIGN_OR_RETURN(Embedding v, embed(t));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zorvadb::embedding
