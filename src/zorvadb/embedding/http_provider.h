// HttpEmbeddingProvider: vectors from a hosted embedding service (OpenAI,
// Cohere, Voyage) over HTTPS.
//
// One settings record names the endpoint, key, model, extra headers, vector
// length and the wire format. OpenAI and Voyage speak
//   request {"input": text | [texts], "model": m}
//   reply   {"data": [{"embedding": [f32...]}, ...]}
// Cohere's /v1/embed speaks its own shape:
//   request {"texts": [texts], "model": m, "input_type": "search_document"}
//   reply   {"embeddings": [[f32...], ...]}
// Items are taken in the order they stand (an "index" key is not read). A
// reply must hold exactly one vector per text sent, else it is unreadable,
// so a vector can never shift onto another text.
//
// Each call creates its own HTTP client (60 s overall limit) and makes up to
// 3 attempts with pauses of 1 s and 2 s before the second and third; send
// failures, 4xx/5xx statuses and unreadable replies are all retried, and the
// last attempt's message is the call's error:
//   "HTTP embedding request failed: {client's text}"
//   "Failed to parse embedding response: {reader's text}"
//   "Empty embedding response"   (embed only; a reply without vectors, not retried)
// Every error is ZorvaError::Storage. Nothing is logged.
//
// Thread safety: the provider is immutable; calls share nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "zorvadb/embedding/provider.h"
#include "zorvadb/net/http_client.h"

namespace zorvadb::embedding {

enum class EmbeddingWireFormat {
  kOpenAi,  // {"input","model"} -> {"data":[{"embedding"}]} (OpenAI, Voyage)
  kCohere,  // {"texts","model","input_type"} -> {"embeddings":[[...]]}
};

struct HttpEmbeddingConfig {
  std::string url;      // full endpoint URL
  std::string api_key;  // sent as "Bearer {api_key}"
  std::string model;    // put into every request; the provider's model_name
  // Extra request headers. A "content-type" entry (any letter case) is not
  // sent: the JSON body sets its own.
  std::unordered_map<std::string, std::string> headers;
  size_t dimensions = 0;
  EmbeddingWireFormat wire_format = EmbeddingWireFormat::kOpenAi;

  // https://api.openai.com/v1/embeddings; 3072 dimensions for
  // "text-embedding-3-large", else 1536.
  static HttpEmbeddingConfig openai(std::string api_key, std::string model);
  // https://api.cohere.com/v1/embed; 384 for "embed-english-light-v3.0" and
  // "embed-multilingual-light-v3.0", else 1024.
  static HttpEmbeddingConfig cohere(std::string api_key, std::string model);
  // https://api.voyageai.com/v1/embeddings; 1536 for "voyage-code-2" and
  // "voyage-large-2", else 1024.
  static HttpEmbeddingConfig voyage(std::string api_key, std::string model);
};

class HttpEmbeddingProvider final : public EmbeddingProvider {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Refuses an API key, header name or header value holding CR, LF or NUL
  // (they would forge further headers): "Invalid API key: contains CR, LF or
  // NUL" / "Invalid header `{name}`: contains CR, LF or NUL".
  static Result<HttpEmbeddingProvider> create(HttpEmbeddingConfig config);

  Result<Embedding> embed(std::string_view text) const override;
  Result<std::vector<Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override;
  size_t dimensions() const override { return config_.dimensions; }
  std::string_view model_name() const override { return config_.model; }

  const HttpEmbeddingConfig& config() const { return config_; }

  // For tests: the pause between attempts (std::this_thread::sleep_for by
  // default) and the per-request time limit (60 s by default).
  void set_sleep_for_testing(Sleep sleep) { sleep_ = std::move(sleep); }
  void set_timeout_for_testing(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  explicit HttpEmbeddingProvider(HttpEmbeddingConfig config);
  Result<std::vector<Embedding>> call(std::span<const std::string_view> texts, bool single) const;

  HttpEmbeddingConfig config_;
  Sleep sleep_;
  std::chrono::milliseconds timeout_{60000};
};

}  // namespace zorvadb::embedding
