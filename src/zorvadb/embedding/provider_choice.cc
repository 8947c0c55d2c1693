/*
 * Turns a request into one ready embedding provider, chosen by an exact, case-sensitive comparison
 * of the provider name. make_embedding_provider builds the hash provider itself and passes other
 * known names to a helper for hosted HTTP services, Bedrock or the local model. Each helper
 * reports failure as plain text, and success as a shared pointer to the common interface.
 * Environment variables matter only for Bedrock and are read through the EnvLookup passed in, so a
 * caller can supply its own. Nothing is cached: each successful call makes a provider object anew.
 */
#include "zorvadb/embedding/provider_choice.h"

#include <cstdlib>

#include <fmt/format.h>

#include "zorvadb/embedding/bedrock_provider.h"
#include "zorvadb/embedding/hash_provider.h"
#include "zorvadb/embedding/http_provider.h"
#include "zorvadb/embedding/local/local_provider.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::embedding {

using Provider = std::shared_ptr<EmbeddingProvider>;

namespace {

// Used only for the hash provider; the other providers aren't given a length here.
constexpr size_t kDefaultDimensions = 384;

// One body serves the three HTTP services: config is the service's own factory, called with the
// key and then the model. name appears only in the error text.
Result<Provider, std::string> hosted(std::string_view name, const EmbedderRequest& r,
                                     HttpEmbeddingConfig (*config)(std::string, std::string),
                                     std::string_view default_model) {
  // Must stay ahead of the dereference of api_key below, which is undefined for an empty optional.
  if (!r.api_key.has_value()) return Err(fmt::format("{} provider requires embedding_api_key", name));
  auto provider = HttpEmbeddingProvider::create(
      config(*r.api_key, r.model.value_or(std::string(default_model))));
  if (!provider.has_value()) return Err(provider.error().to_string());
  // create yields the provider by value, so it is moved into shared ownership here.
  return Provider(std::make_shared<HttpEmbeddingProvider>(std::move(*provider)));
}

Result<Provider, std::string> bedrock(const EmbedderRequest& r, const EnvLookup& env) {
  // A variable counts only when set and valid UTF-8 (the empty value too).
  auto region_var = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = env(name);
    // A value that isn't valid UTF-8 counts as unset, so the search moves on to the next variable
    // instead of failing.
    if (v.has_value() && !util::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  // The second variable is read only when the first gives nothing. With AWS_REGION unset and
  // AWS_DEFAULT_REGION at eu-west-1, the region is eu-west-1; with neither, us-east-1.
  std::string region = region_var("AWS_REGION")
                           .or_else([&] { return region_var("AWS_DEFAULT_REGION"); })
                           .value_or("us-east-1");
  // The model name only picks between two configurations and isn't passed on. "v1" anywhere in it
  // selects titan_v1; any other name, or none, selects titan_v2.
  const bool v1 = r.model.has_value() && r.model->find("v1") != std::string::npos;
  auto config = v1 ? BedrockEmbeddingConfig::titan_v1(std::move(region))
                   : BedrockEmbeddingConfig::titan_v2(std::move(region));
  if (!config.has_value()) return Err("bedrock config: " + config.error().to_string());
  auto provider = BedrockEmbeddingProvider::create(std::move(*config));
  if (!provider.has_value()) return Err("bedrock config: " + provider.error().to_string());
  return Provider(std::move(*provider));
}

Result<Provider, std::string> local_model(const EmbedderRequest& r) {
  // With data_dir "/data" the cache is the hidden directory "/data/.<name>-cache", where <name> is
  // kLocalRuntimeName.
  const std::string cache = fmt::format("{}/.{}-cache", r.data_dir, kLocalRuntimeName);
  auto provider = LocalEmbeddingProvider::with_cache_dir(cache);
  if (!provider.has_value()) {
    return Err(fmt::format("{} init failed: {}", kLocalRuntimeName, provider.error().to_string()));
  }
  return Provider(std::move(*provider));
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because the buffer behind getenv may change when the environment is modified
    // later. A variable set to nothing gives an empty string, not nullopt.
    return std::string(v);
  };
}

Result<Provider, std::string> make_embedding_provider(const EmbedderRequest& r,
                                                      const EnvLookup& env) {
  // Handles the missing name first, so the dereference below is valid. This path needs no key,
  // model or environment.
  if (!r.provider.has_value() || *r.provider == "hash") {
    return Provider(std::make_shared<HashEmbeddingProvider>(kDefaultDimensions));
  }
  const std::string& name = *r.provider;
  if (name == "openai") return hosted(name, r, HttpEmbeddingConfig::openai, "text-embedding-3-small");
  if (name == "cohere") return hosted(name, r, HttpEmbeddingConfig::cohere, "embed-english-v3.0");
  if (name == "voyage") return hosted(name, r, HttpEmbeddingConfig::voyage, "voyage-2");
  if (name == "local" || name == kLocalRuntimeName) return local_model(r);
  if (name == "bedrock") return bedrock(r, env);
  // Reached for any unmatched spelling, "OpenAI" included.
  return Err(fmt::format(
      "unknown embedding provider: {}. Use 'openai', '{}', 'bedrock', 'cohere', 'voyage', or "
      "'hash'",
      name, kLocalRuntimeName));
}

}  // namespace zorvadb::embedding
