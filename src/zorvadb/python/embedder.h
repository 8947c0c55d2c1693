// The embedding side of a ZorvaDB object: choosing the provider by name,
// giving the engine its embedder, and embedding lists of texts.
//
// One embedding space per data directory: without an explicit dimension the
// chosen provider itself is installed in the engine (shared ownership; every
// provider is safe for concurrent calls), so the vectors the engine computes
// (turn context, ZQL text search, enrichment screens) and those the Python
// layer computes (stores and searches) come from the same function. With a
// dimension both sides use one hash provider of that length.
//
// No Python here: the texts of the errors are the RuntimeError messages the
// module raises, so this part is tested in C++.
#pragma once

#include <cstdint>
#include <functional>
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

namespace zorvadb::python {

// The local model's second provider name: the runtime it runs on. It also
// names the model cache folder "{data_dir}/.eigen-cache" and prefixes the
// local model's failure message ("eigen init failed: ...").
inline constexpr std::string_view kLocalRuntimeName = "eigen";

// The most texts handed to one embed_batch call.
inline constexpr size_t kEmbedChunk = 100;

struct EmbedderRequest {
  std::optional<std::string> provider;  // None or "hash" is the default
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::string data_dir;  // as given; the local model's cache lives inside it
};

// Reads one environment variable; nullopt when it is not set. The module
// passes getenv; tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// Builds the provider named in the request (names compared exactly):
//   None, "hash"                HashEmbeddingProvider(384)
//   "openai", "cohere", "voyage" HttpEmbeddingProvider; the key is required
//                               ("openai provider requires embedding_api_key"),
//                               the model defaults to text-embedding-3-small,
//                               embed-english-v3.0, voyage-2
//   "local", "eigen"            LocalEmbeddingProvider in {data_dir}/.eigen-cache;
//                               "eigen init failed: {error}"
//   "bedrock"                   Titan v1 when the model contains "v1", else v2;
//                               region AWS_REGION, AWS_DEFAULT_REGION or
//                               us-east-1; "bedrock config: {error}"
//   anything else               "unknown embedding provider: {name}. Use
//                               'openai', 'eigen', 'bedrock', 'cohere', 'voyage', or 'hash'"
// The error is the message text. Nothing is written to data_dir except by
// the local model's download into its cache folder.
Result<std::shared_ptr<embedding::EmbeddingProvider>, std::string> make_embedding_provider(
    const EmbedderRequest& request, const EnvLookup& env);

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

}  // namespace zorvadb::python
