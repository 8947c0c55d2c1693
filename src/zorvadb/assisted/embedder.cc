/*
 * Gives the engine its embedder and turns lists of texts into vectors. A provider must match the
 * length of the stored vectors before it goes into the engine, and the same shared pointer then
 * goes back to the caller. Lists are embedded chunk by chunk and the replies joined in order; the
 * stoppable wrapper checks for cancellation before it forwards a request.
 */
#include "zorvadb/assisted/embedder.h"

#include <algorithm>

#include <fmt/format.h>

#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/util/cancel.h"

namespace zorvadb::assisted {

using embedding::EmbeddingProvider;
using embedding::HashEmbeddingProvider;
using Provider = std::shared_ptr<EmbeddingProvider>;

Result<Provider> install_embedders(ZorvaDb& db, Provider chosen,
                                   std::optional<uint64_t> dimension) {
  // chosen may be null when a dimension is given, since it is not read then; without one it is
  // dereferenced just below.
  Provider python_side = dimension.has_value()
                             ? Provider(std::make_shared<HashEmbeddingProvider>(*dimension))
                             : std::move(chosen);
  ZORVA_TRY(db.check_stored_dimension(python_side->dimensions()));
  ZORVA_TRY(db.set_embedder(python_side));
  return python_side;
}

Result<std::vector<embedding::Embedding>> embed_all(const EmbeddingProvider& provider,
                                                    std::span<const std::string> texts) {
  std::vector<embedding::Embedding> out;
  out.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += kEmbedChunk) {
    // The last chunk takes what is left: 250 texts go out as 100, 100 and 50, and an empty list
    // makes no call.
    const size_t n = std::min(kEmbedChunk, texts.size() - start);
    std::vector<std::string_view> chunk(texts.begin() + start, texts.begin() + start + n);
    ZORVA_ASSIGN_OR_RETURN(std::vector<embedding::Embedding> vectors,
                           provider.embed_batch(chunk));
    if (vectors.size() != n) {
      return Err(ZorvaError::Storage(fmt::format(
          "embedding provider returned {} vectors for {} texts", vectors.size(), n)));
    }
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

namespace {
ZorvaError stopped() { return ZorvaError::Storage("interrupted"); }
}  // namespace

Result<embedding::Embedding> StoppableEmbedder::embed(std::string_view text) const {
  if (util::cancel_requested()) return Err(stopped());
  return inner_.embed(text);
}

Result<std::vector<embedding::Embedding>> StoppableEmbedder::embed_batch(
    std::span<const std::string_view> texts) const {
  // One check covers the whole batch. Under embed_all, a stop between two chunks therefore fails
  // the whole call at the next chunk.
  if (util::cancel_requested()) return Err(stopped());
  return inner_.embed_batch(texts);
}

}  // namespace zorvadb::assisted
