// EmbeddingProvider: the one interface that turns texts into fixed-length
// vectors of 32-bit floats.
//
// Implementations: HashEmbeddingProvider (deterministic, no I/O; the
// default), HttpEmbeddingProvider (OpenAI, Cohere, Voyage), the Bedrock
// Titan client and the local sentence-embedding model.
//
// Contract shared by every implementation:
//   - every operation takes the provider read-only, so one provider may be
//     called from several threads at once without outside locking;
//   - embed_batch returns exactly one vector per text, in input order, or
//     fails as a whole;
//   - every failure is ZorvaError::Storage carrying the provider's own
//     message;
//   - dimensions() is the length the provider announces; nothing checks the
//     returned vectors against it (the engine's store does).
//
// A provider is owned by one owner (std::unique_ptr); borrowers hold a
// reference for the length of a call.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/util/result.h"

namespace zorvadb::embedding {

using Embedding = std::vector<float>;

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;

  // The vector of one UTF-8 text.
  virtual Result<Embedding> embed(std::string_view text) const = 0;
  // One vector per text, in input order.
  virtual Result<std::vector<Embedding>> embed_batch(
      std::span<const std::string_view> texts) const = 0;
  // The vector length the provider announces.
  virtual size_t dimensions() const = 0;
  // The provider's model name; valid as long as the provider.
  virtual std::string_view model_name() const = 0;
};

}  // namespace zorvadb::embedding
