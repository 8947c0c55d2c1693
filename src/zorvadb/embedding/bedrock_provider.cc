/*
 * Turns a text into an embedding vector with one signed POST to the Bedrock runtime. A
 * configuration is built from a region and the AWS environment variables, and create checks it
 * again before a provider exists. From then on invoke does the work: it serialises the text,
 * hashes and signs the body, sends it and decodes the reply, while embed_batch merely repeats
 * invoke. The body, timestamp and token that are signed must be the very ones that are sent, which
 * fixes the order of steps inside invoke. Failures are reported as ZorvaError::Storage.
 */
#include "zorvadb/embedding/bedrock_provider.h"

#include <cstdlib>

#include <fmt/format.h>

#include "zorvadb/util/clock.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/sha256.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::embedding {

namespace {

constexpr std::string_view kServiceDomain = "amazonaws.com";

// Copies the value, because the pointer from getenv may be invalidated by a later change to the
// environment. Bytes that are not UTF-8 count as unset, while an empty value is returned as an
// empty string.
std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

Result<BedrockEmbeddingConfig> make_config(std::string region, std::string model_id,
                                           size_t dimensions) {
  // The region is checked before the environment is read, so a bad region is the error reported
  // even when credentials are missing too.
  if (!is_valid_aws_region(region))
    return Err(ZorvaError::Storage("Invalid AWS region: must match [a-z0-9-]+"));
  ZORVA_ASSIGN_OR_RETURN(AwsCredentials creds, AwsCredentials::from_env());
  BedrockEmbeddingConfig c;
  c.region = std::move(region);
  c.model_id = std::move(model_id);
  c.credentials = std::move(creds);
  c.dimensions = dimensions;
  return c;
}

// The key id and the token are copied into request headers, where a CR or LF would end the line
// and begin another header. The secret key is not checked because it never becomes a header value.
Result<> check_credentials(const AwsCredentials& c) {
  if (net::has_header_breaking_char(c.access_key_id))
    return Err(ZorvaError::Storage("AWS_ACCESS_KEY_ID contains CR, LF or NUL"));
  if (c.session_token && net::has_header_breaking_char(*c.session_token))
    return Err(ZorvaError::Storage("AWS_SESSION_TOKEN contains CR, LF or NUL"));
  return {};
}

}  // namespace

bool is_valid_aws_region(std::string_view region) {
  // Without this line an empty region would pass, since the loop would find nothing to reject.
  if (region.empty()) return false;
  // The region becomes part of the host name, so '.', '/' and '#' must stay out:
  // "us-east-1.evil.com" would otherwise lead to another domain.
  for (char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<AwsCredentials> AwsCredentials::from_env() {
  AwsCredentials c;
  auto id = read_env("AWS_ACCESS_KEY_ID");
  if (!id) return Err(ZorvaError::Storage("AWS_ACCESS_KEY_ID not set"));
  auto secret = read_env("AWS_SECRET_ACCESS_KEY");
  if (!secret) return Err(ZorvaError::Storage("AWS_SECRET_ACCESS_KEY not set"));
  c.access_key_id = std::move(*id);
  c.secret_access_key = std::move(*secret);
  c.session_token = read_env("AWS_SESSION_TOKEN");
  ZORVA_TRY(check_credentials(c));
  return c;
}

Result<BedrockEmbeddingConfig> BedrockEmbeddingConfig::titan_v1(std::string region) {
  return make_config(std::move(region), "amazon.titan-embed-text-v1", 1536);
}

Result<BedrockEmbeddingConfig> BedrockEmbeddingConfig::titan_v2(std::string region) {
  return make_config(std::move(region), "amazon.titan-embed-text-v2:0", 1024);
}

Result<std::unique_ptr<BedrockEmbeddingProvider>> BedrockEmbeddingProvider::create(
    BedrockEmbeddingConfig config, Options options) {
  if (!is_valid_aws_region(config.region))
    return Err(ZorvaError::Storage("Invalid AWS region: must match [a-z0-9-]+"));
  ZORVA_TRY(check_credentials(config.credentials));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BedrockEmbeddingProvider>(
      new BedrockEmbeddingProvider(std::move(config), std::move(options)));
}

BedrockEmbeddingProvider::BedrockEmbeddingProvider(BedrockEmbeddingConfig config, Options options)
    : config_(std::move(config)),
      clock_(options.clock ? std::move(options.clock) : std::function<uint64_t()>(util::now_micros)),
      client_(net::make_curl_client()) {
  if (options.endpoint.empty()) {
    scheme_ = "https://";
    host_ = fmt::format("bedrock-runtime.{}.{}", config_.region, kServiceDomain);
  } else {
    const size_t sep = options.endpoint.find("://");
    scheme_ = sep == std::string::npos ? "https://" : options.endpoint.substr(0, sep + 3);
    host_ = sep == std::string::npos ? options.endpoint : options.endpoint.substr(sep + 3);
  }
}

Result<Embedding> BedrockEmbeddingProvider::invoke(std::string_view text) const {
  util::JsonWriter w;
  w.begin_object().key("inputText").string(text).end_object();
  auto body = std::move(w).finish();
  if (!body.ok()) return Err(ZorvaError::Storage(fmt::format("bedrock invoke failed: {}", body.error())));

  // The hash covers the exact bytes that later become the request body, so the body must not
  // change after this step.
  const std::string payload_hash = util::sha256_hex(*body);
  // The clock is read once per call. Two reads could straddle a second or midnight, and the date
  // header would then disagree with the signature.
  const uint64_t now = clock_();
  const std::string date = amz_date(now);

  SigV4Request sreq;
  sreq.method = "POST";
  sreq.canonical_uri = "/model/" + uri_encode(config_.model_id, /*encode_slash=*/true) + "/invoke";
  // Names are in ascending order, as SigV4 canonical headers require; the optional token sorts
  // after x-amz-date and so can be appended last.
  sreq.headers = {{"host", host_}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", date}};
  if (config_.credentials.session_token)
    sreq.headers.emplace_back("x-amz-security-token", *config_.credentials.session_token);
  sreq.payload_hash = payload_hash;
  const SigV4Result sig = sigv4_sign(sreq, SigV4Credentials{config_.credentials.access_key_id,
                                                            config_.credentials.secret_access_key,
                                                            config_.credentials.session_token},
                                     config_.region, "bedrock", now);

  // The date, hash and token repeat the signed values unchanged, or the service would compute a
  // different signature. Content-type and accept are sent but not signed.
  net::HttpRequest req;
  req.method = "POST";
  req.url = scheme_ + host_ + "/model/" + config_.model_id + "/invoke";
  req.headers = {{"content-type", "application/json"},
                 {"accept", "application/json"},
                 {"x-amz-date", date},
                 {"x-amz-content-sha256", payload_hash},
                 {"authorization", sig.authorization}};
  if (config_.credentials.session_token)
    req.headers.emplace_back("x-amz-security-token", *config_.credentials.session_token);
  // Moving the body is possible only now that it has been hashed.
  req.body = std::move(body).value();

  auto resp = client_->send(req);
  if (!resp.ok())
    return Err(ZorvaError::Storage(fmt::format("bedrock invoke failed: {}", resp.error().message)));
  // Statuses outside 400 to 599 go on to the decoder, so an unusable body there is reported as a
  // parse failure.
  if (resp->status >= 400 && resp->status <= 599)
    return Err(ZorvaError::Storage(fmt::format("bedrock invoke failed: http status: {}", resp->status)));

  // The macros inside the lambda return from the lambda, not from invoke, so each decoding error
  // reaches the single check below and gets the same prefix.
  auto vec = util::decode_json<Embedding>(resp->body, [](const util::JsonValue& root)
                                                          -> Result<Embedding, util::JsonError> {
    ZORVA_ASSIGN_OR_RETURN(auto f, util::json::ObjectFields::read(root, "struct TitanResponse", {"embedding"}));
    ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* e, f.require("embedding"));
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* items, util::json::get_array(*e));
    Embedding out;
    out.reserve(items->size());
    for (const auto& x : *items) {
      ZORVA_ASSIGN_OR_RETURN(float v, util::json::get_f32(x));
      out.push_back(v);
    }
    return out;
  });
  if (!vec.ok())
    return Err(ZorvaError::Storage(
        fmt::format("bedrock response parse failed: json: {}", vec.error().to_string())));
  return std::move(vec).value();
}

Result<std::vector<Embedding>> BedrockEmbeddingProvider::embed_batch(
    std::span<const std::string_view> texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) {
    // A failure returns at once and drops the vectors gathered so far, so the caller gets either
    // one vector per text or an error.
    ZORVA_ASSIGN_OR_RETURN(Embedding v, invoke(t));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zorvadb::embedding
