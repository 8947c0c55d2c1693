#include "zorvadb/embedding/hash_provider.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace zorvadb::embedding {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

inline uint64_t fnv_byte(uint64_t h, uint8_t b) { return (h ^ b) * kFnvPrime; }

}  // namespace

HashEmbeddingProvider::HashEmbeddingProvider(size_t dimensions)
    : model_name_(fmt::format("hash-embedding-{}d", dimensions)), dimensions_(dimensions) {}

Embedding HashEmbeddingProvider::compute_embedding(std::string_view text) const {
  Embedding v(dimensions_);
  // Each dimension's hash is one long chain of dependent multiplies; kLanes
  // dimensions walk the text together so their chains overlap in the CPU.
  constexpr size_t kLanes = 8;
  for (size_t i0 = 0; i0 < dimensions_; i0 += kLanes) {
    const size_t lanes = std::min(kLanes, dimensions_ - i0);
    uint64_t h[kLanes];
    for (size_t j = 0; j < kLanes; ++j) {
      h[j] = kFnvOffsetBasis;
      const uint64_t idx = i0 + j;
      for (int k = 0; k < 8; ++k) h[j] = fnv_byte(h[j], static_cast<uint8_t>(idx >> (8 * k)));
    }
    for (char c : text) {
      for (size_t j = 0; j < kLanes; ++j) h[j] = fnv_byte(h[j], static_cast<uint8_t>(c));
    }
    for (size_t j = 0; j < lanes; ++j) {
      const double unit = static_cast<double>(h[j]) / 18446744073709551616.0;
      v[i0 + j] = static_cast<float>(unit * 2.0 - 1.0);
    }
  }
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
