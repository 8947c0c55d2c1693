// BedrockEmbeddingProvider: vectors from Amazon Titan text-embedding models
// through the Bedrock runtime's InvokeModel, each request signed with AWS
// Signature Version 4 (sigv4.h) for the service "bedrock".
//
// Wire format of one call (one per text):
//   POST https://bedrock-runtime.{region}.amazonaws.com/model/{model id}/invoke
//   body    {"inputText": text}
//   headers content-type, accept (application/json), x-amz-date,
//           x-amz-content-sha256, authorization, x-amz-security-token (only
//           with a session token)
//   reply   {"embedding": [f32...]}, other keys ignored, at most 10 MiB
// The canonical URI escapes the model id ("v2:0" -> "v2%3A0"); the request
// line carries it unescaped. Signed headers: host, x-amz-content-sha256,
// x-amz-date and, with a token, x-amz-security-token.
//
// No retry and no time limit. Errors (ZorvaError::Storage):
//   "AWS_ACCESS_KEY_ID not set", "AWS_SECRET_ACCESS_KEY not set",
//   "bedrock invoke failed: {client's text}",
//   "bedrock response parse failed: {reader's text}".
// The secret key only feeds the signing-key derivation: never sent or shown.
//
// Thread safety: immutable after creation; calls share the provider's HTTP
// client and its connection pool, which is safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zorvadb/embedding/provider.h"
#include "zorvadb/embedding/sigv4.h"
#include "zorvadb/net/http_client.h"

namespace zorvadb::embedding {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;  // never sent, logged or shown
  std::optional<std::string> session_token;

  // AWS_ACCESS_KEY_ID (read first) and AWS_SECRET_ACCESS_KEY are required;
  // a missing or non-UTF-8 value is "… not set". AWS_SESSION_TOKEN is
  // optional. An empty value counts as set. A key id or token holding CR,
  // LF or NUL is refused ("AWS_ACCESS_KEY_ID contains CR, LF or NUL").
  static Result<AwsCredentials> from_env();
};

struct BedrockEmbeddingConfig {
  std::string region;
  std::string model_id;  // also the provider's model_name
  AwsCredentials credentials;
  size_t dimensions = 0;

  // "amazon.titan-embed-text-v1", 1536 dimensions. The region must match
  // [a-z0-9-]+ ("Invalid AWS region: must match [a-z0-9-]+"); credentials
  // come from AwsCredentials::from_env.
  static Result<BedrockEmbeddingConfig> titan_v1(std::string region);
  // "amazon.titan-embed-text-v2:0", 1024 dimensions.
  static Result<BedrockEmbeddingConfig> titan_v2(std::string region);
};

// True when region is non-empty and only a-z, 0-9 and '-'.
bool is_valid_aws_region(std::string_view region);

class BedrockEmbeddingProvider final : public EmbeddingProvider {
 public:
  struct Options {
    // Scheme and authority used instead of https://bedrock-runtime.{region}.
    // amazonaws.com (a private endpoint, or a local server in tests). The
    // signed host is the authority given here.
    std::string endpoint;
    // Microseconds since the epoch (util::now_micros by default).
    std::function<uint64_t()> clock;
  };

  // Checks the region and the header-bound credentials again (the record's
  // fields are public) and creates the HTTP client.
  static Result<std::unique_ptr<BedrockEmbeddingProvider>> create(BedrockEmbeddingConfig config,
                                                                  Options options = {});

  // One signed InvokeModel call; the vector is returned whatever its length.
  Result<Embedding> invoke(std::string_view text) const;

  Result<Embedding> embed(std::string_view text) const override { return invoke(text); }
  // invoke per text, in order; the first failure ends the batch.
  Result<std::vector<Embedding>> embed_batch(
      std::span<const std::string_view> texts) const override;
  size_t dimensions() const override { return config_.dimensions; }
  std::string_view model_name() const override { return config_.model_id; }

 private:
  BedrockEmbeddingProvider(BedrockEmbeddingConfig config, Options options);

  BedrockEmbeddingConfig config_;
  std::string scheme_;  // "https://" unless overridden
  std::string host_;
  std::function<uint64_t()> clock_;
  std::unique_ptr<net::HttpClient> client_;
};

}  // namespace zorvadb::embedding
