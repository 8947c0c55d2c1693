// HashEmbeddingProvider: deterministic vectors from FNV-1a hashes of a text.
//
// The vectors carry no meaning: equal texts give bit-identical vectors in
// every call, process and run, and different texts give unrelated ones. It
// never fails and needs no network, model file or key, which makes it the
// default provider and the engine's own embedder.
//
// Component i of a text: FNV-1a 64 over the 8 little-endian bytes of i and
// then the text's UTF-8 bytes; the hash h maps to (f32)((double)h / 2^64 *
// 2 - 1), all in f64 until the final rounding. embed() then divides every
// component by the f32 square root of the f32 sum of squares (added from
// the first component to the last) when that sum is above zero.
//
// The hashes are computed by the best kernel this CPU has (AVX-512DQ, else
// AVX2, else portable code, chosen at run time); every kernel gives the same
// bits, so a stored vector never depends on the machine that made it.
//
// Thread safety: immutable after construction.
#pragma once

#include <cstddef>
#include <string>

#include "zorvadb/embedding/provider.h"

namespace zorvadb::embedding {

// The kernels that hash a text's components.
enum class HashKernel { kPortable, kAvx2, kAvx512 };
// True when this CPU can run the kernel (kPortable: always).
bool hash_kernel_available(HashKernel kernel);
// The kernel compute_embedding uses on this CPU.
HashKernel hash_kernel_in_use();

class HashEmbeddingProvider final : public EmbeddingProvider {
 public:
  // model_name is "hash-embedding-{dimensions}d"; 0 is accepted (empty vectors).
  explicit HashEmbeddingProvider(size_t dimensions);

  // Never fails.
  Result<Embedding> embed(std::string_view text) const override;
  // embed of each text in order; never fails.
  Result<std::vector<Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override;
  size_t dimensions() const override { return dimensions_; }
  std::string_view model_name() const override { return model_name_; }

  // The components before normalisation.
  Embedding compute_embedding(std::string_view text) const {
    return compute_embedding_with(hash_kernel_in_use(), text);
  }
  // The same with the given kernel (precondition: hash_kernel_available).
  // Exposed for tests and benchmarks.
  Embedding compute_embedding_with(HashKernel kernel, std::string_view text) const;

 private:
  std::string model_name_;
  size_t dimensions_;
};

}  // namespace zorvadb::embedding
