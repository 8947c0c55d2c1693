// Choosing an embedding provider by name: the constructor arguments of a
// ZorvaDB object (provider name, key, model, data directory) and the
// environment become one provider. Nothing here needs the engine, so any
// layer that opens a data directory can choose the same way.
//
// The texts of the errors are the messages the Python module raises.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvadb/embedding/provider.h"
#include "zorvadb/util/result.h"

namespace zorvadb::embedding {

// The local model's second provider name: the runtime it runs on. It also
// names the model cache folder "{data_dir}/.eigen-cache" and prefixes the
// local model's failure message ("eigen init failed: ...").
inline constexpr std::string_view kLocalRuntimeName = "eigen";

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
Result<std::shared_ptr<EmbeddingProvider>, std::string> make_embedding_provider(
    const EmbedderRequest& request, const EnvLookup& env);

}  // namespace zorvadb::embedding
