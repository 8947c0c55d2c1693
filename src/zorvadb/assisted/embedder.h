// The embedding side of a ZorvaDB object once its provider is chosen
// (embedding/provider_choice.h): giving the engine its embedder, and
// embedding lists of texts.
//
// One embedding space per data directory: without an explicit dimension the
// chosen provider itself is installed in the engine (shared ownership; every
// provider is safe for concurrent calls), so the vectors the engine computes
// (turn context, ZQL text search, enrichment screens) and those the Python
// layer computes (stores and searches) come from the same function. With a
// dimension both sides use one hash provider of that length.
//
// The texts of the errors are the RuntimeError messages the module raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/embedding/provider.h"
#include "zorvadb/util/result.h"

namespace zorvadb {
class ZorvaDb;
}

namespace zorvadb::assisted {

// The most texts handed to one embed_batch call.
inline constexpr size_t kEmbedChunk = 100;

// Installs the engine's embedder and returns the Python side's: the chosen
// provider on both sides when dimension is absent, else one
// HashEmbeddingProvider(dimension) on both sides (the chosen one is
// dropped). Fails, installing nothing, when the directory's stored vectors
// have another length than that provider's (ZorvaDb::check_stored_dimension).
// Needs exclusive use of the engine.
Result<std::shared_ptr<embedding::EmbeddingProvider>> install_embedders(
    ZorvaDb& db, std::shared_ptr<embedding::EmbeddingProvider> chosen,
    std::optional<uint64_t> dimension);

// One vector per text, in order, from embed_batch calls of at most
// kEmbedChunk texts. A provider that returns another number of vectors than
// it was given texts fails the whole call (Storage "embedding provider
// returned {} vectors for {} texts"), so no vector can land on the wrong
// text.
Result<std::vector<embedding::Embedding>> embed_all(const embedding::EmbeddingProvider& provider,
                                                    std::span<const std::string> texts);

// The embedder of a call that Ctrl-C can stop: every text is refused once
// the calling thread's cancel check says stop. The expanded search goes on
// without a failed request's reply (a failed answer check keeps the
// unchecked answer, which it then stores), so refusing to embed is what
// keeps anything from being stored after the interrupt.
class StoppableEmbedder final : public embedding::EmbeddingProvider {
 public:
  explicit StoppableEmbedder(const embedding::EmbeddingProvider& inner) : inner_(inner) {}

  Result<embedding::Embedding> embed(std::string_view text) const override;
  Result<std::vector<embedding::Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override;
  size_t dimensions() const override { return inner_.dimensions(); }
  std::string_view model_name() const override { return inner_.model_name(); }

 private:
  const embedding::EmbeddingProvider& inner_;
};

}  // namespace zorvadb::assisted
