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

bool has_avx512dq() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return yes;
}
#endif

}  // namespace

HashEmbeddingProvider::HashEmbeddingProvider(size_t dimensions)
    : model_name_(fmt::format("hash-embedding-{}d", dimensions)), dimensions_(dimensions) {}

Embedding HashEmbeddingProvider::compute_embedding(std::string_view text) const {
  Embedding v(dimensions_);
  size_t done = 0;
#if defined(__x86_64__)
  if (has_avx512dq()) {
    const size_t blocks = dimensions_ / kBlock;
    hash_blocks_avx512(text, blocks, v.data());
    done = blocks * kBlock;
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
