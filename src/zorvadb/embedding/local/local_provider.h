// LocalEmbeddingProvider: sentence embeddings computed on this machine with
// a small BERT encoder (by default sentence-transformers/all-MiniLM-L6-v2),
// fetched once from the model hub into a cache folder.
//
// load fetches config.json, tokenizer.json and model.safetensors (files
// already cached are not fetched again), reads the configuration, loads the
// tokenizer and maps the weights. encode tokenises a batch with special
// tokens (the definition's truncation and padding apply), pads on the right
// with 0 to the longest, runs one forward pass and, per text, takes the mean
// of the last layer's token vectors over the attended tokens (count floored
// at 1e-9) and divides it by its Euclidean length (floored at 1e-12), all in
// f32 in that order.
//
// Errors are ZorvaError::Storage with the step's text ("Failed to download
// tokenizer.json: {}", "Tokenization failed: {}", "Model forward pass
// failed: {}", ...); a failed download also names the cache folder where the
// files can be put by hand (and, for the default model, the PyPI package
// that ships them). Files in the cache may be symlinks. Logs INFO "Loading local embedding model" and "Local
// embedding model loaded" (target zorvadb_embedding::local_provider).
//
// Thread safety: immutable after load; encode may run on several threads.
// Its pass uses as many threads as OpenBLAS is set to (openblas_get_num_threads):
// with the AVX-512 kernels threads of its own, started and joined within
// the call; elsewhere OpenBLAS's process-wide worker pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zorvadb/embedding/local/bert.h"
#include "zorvadb/embedding/local/hub.h"
#include "zorvadb/embedding/local/tokenizer.h"
#include "zorvadb/embedding/provider.h"

namespace zorvadb::embedding {

class LocalEmbeddingProvider final : public EmbeddingProvider {
 public:
  static constexpr std::string_view kDefaultModel = "sentence-transformers/all-MiniLM-L6-v2";

  // load(kDefaultModel, cache_dir).
  static Result<std::unique_ptr<LocalEmbeddingProvider>> with_cache_dir(
      const std::string& cache_dir, local::HubOptions hub = {});
  // Without a cache folder the hub client's default location is used.
  static Result<std::unique_ptr<LocalEmbeddingProvider>> load(
      std::string model_id, std::optional<std::string> cache_dir, local::HubOptions hub = {});

  // One unit vector of dimensions() floats per text, in order, from one
  // batch; an empty list returns at once.
  Result<std::vector<Embedding>> encode(std::span<const std::string_view> texts) const;

  Result<Embedding> embed(std::string_view text) const override;
  Result<std::vector<Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override {
    return encode(texts);
  }
  size_t dimensions() const override { return dimensions_; }
  std::string_view model_name() const override { return model_name_; }

 private:
  LocalEmbeddingProvider(local::BertModel model, local::Tokenizer tokenizer, std::string model_name,
                         size_t dimensions)
      : model_(std::move(model)),
        tokenizer_(std::move(tokenizer)),
        model_name_(std::move(model_name)),
        dimensions_(dimensions) {}

  local::BertModel model_;
  local::Tokenizer tokenizer_;
  std::string model_name_;
  size_t dimensions_;
};

}  // namespace zorvadb::embedding
