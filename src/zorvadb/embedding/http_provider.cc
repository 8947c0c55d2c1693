/*
 * Turns texts into vectors by posting JSON to an embedding service and reading the reply. The
 * presets fill a config, create() checks it, and embed() and embed_batch() both go through call(),
 * which builds the body once and then sends it in a retry loop. The wire format picks both the
 * request shape and the reader, read_openai or read_cohere, so the two choices must stay in step.
 * Readers report JsonError, which call() turns into text for the final ZorvaError.
 */
#include "zorvadb/embedding/http_provider.h"

#include <strings.h>

#include <thread>

#include <fmt/format.h>

#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb::embedding {

namespace {

// Counts all sends, the first included, so a call pauses at most twice.
constexpr int kAttempts = 3;

// The dimension count is only what the provider reports; call() does not put it into the request.
HttpEmbeddingConfig make_config(std::string url, std::string api_key, std::string model,
                                size_t dimensions, EmbeddingWireFormat format) {
  HttpEmbeddingConfig c;
  c.url = std::move(url);
  c.api_key = std::move(api_key);
  c.model = std::move(model);
  c.headers.emplace("Content-Type", "application/json");
  c.dimensions = dimensions;
  c.wire_format = format;
  return c;
}

// The length test comes first so that longer names such as "Content-Type-Extra" do not match on
// their first 12 characters.
bool is_content_type(const std::string& name) {
  return name.size() == 12 && ::strncasecmp(name.data(), "content-type", 12) == 0;
}

using util::JsonError;
using util::JsonValue;

// The first element that is not a readable number fails the whole vector; an empty array gives an
// empty vector.
Result<Embedding, JsonError> read_vector(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(const std::vector<JsonValue>* items, util::json::get_array(v));
  Embedding out;
  out.reserve(items->size());
  for (const JsonValue& x : *items) {
    ZORVA_ASSIGN_OR_RETURN(float f, util::json::get_f32(x));
    out.push_back(f);
  }
  return out;
}

// {"data": [{"embedding": [...]}, ...]}
Result<std::vector<Embedding>, JsonError> read_openai(const JsonValue& root) {
  // Keys other than the one asked for, such as "usage", do not fail the read, but a missing "data"
  // does.
  ZORVA_ASSIGN_OR_RETURN(auto fields,
                         util::json::ObjectFields::read(root, "struct EmbeddingResponse", {"data"}));
  ZORVA_ASSIGN_OR_RETURN(const JsonValue* data, fields.require("data"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<JsonValue>* items, util::json::get_array(*data));
  std::vector<Embedding> out;
  out.reserve(items->size());
  // One bad item fails the whole reply, so the caller gets no partial list.
  for (const JsonValue& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(auto f,
                           util::json::ObjectFields::read(item, "struct EmbeddingData", {"embedding"}));
    ZORVA_ASSIGN_OR_RETURN(const JsonValue* e, f.require("embedding"));
    ZORVA_ASSIGN_OR_RETURN(Embedding v, read_vector(*e));
    out.push_back(std::move(v));
  }
  return out;
}

// {"embeddings": [[...], ...]}
Result<std::vector<Embedding>, JsonError> read_cohere(const JsonValue& root) {
  ZORVA_ASSIGN_OR_RETURN(
      auto fields, util::json::ObjectFields::read(root, "struct CohereResponse", {"embeddings"}));
  ZORVA_ASSIGN_OR_RETURN(const JsonValue* data, fields.require("embeddings"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<JsonValue>* items, util::json::get_array(*data));
  std::vector<Embedding> out;
  out.reserve(items->size());
  // Each item is itself the number array, with no object around it as in the OpenAI shape.
  for (const JsonValue& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(Embedding v, read_vector(item));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

HttpEmbeddingConfig HttpEmbeddingConfig::openai(std::string api_key, std::string model) {
  // The model must be compared before it is moved into make_config. The match is exact and
  // case-sensitive, so "Text-Embedding-3-Large" gets 1536.
  const size_t dims = model == "text-embedding-3-large" ? 3072 : 1536;
  return make_config("https://api.openai.com/v1/embeddings", std::move(api_key), std::move(model),
                     dims, EmbeddingWireFormat::kOpenAi);
}

HttpEmbeddingConfig HttpEmbeddingConfig::cohere(std::string api_key, std::string model) {
  const size_t dims =
      model == "embed-english-light-v3.0" || model == "embed-multilingual-light-v3.0" ? 384 : 1024;
  return make_config("https://api.cohere.com/v1/embed", std::move(api_key), std::move(model), dims,
                     EmbeddingWireFormat::kCohere);
}

HttpEmbeddingConfig HttpEmbeddingConfig::voyage(std::string api_key, std::string model) {
  const size_t dims = model == "voyage-code-2" || model == "voyage-large-2" ? 1536 : 1024;
  return make_config("https://api.voyageai.com/v1/embeddings", std::move(api_key),
                     std::move(model), dims, EmbeddingWireFormat::kOpenAi);
}

// The constructor is private and the config cannot be changed afterwards, so call() builds its
// headers without repeating these checks.
Result<HttpEmbeddingProvider> HttpEmbeddingProvider::create(HttpEmbeddingConfig config) {
  if (net::has_header_breaking_char(config.api_key))
    return Err(ZorvaError::Storage("Invalid API key: contains CR, LF or NUL"));
  for (const auto& [name, value] : config.headers) {
    // A name that itself holds such a character is shown as "?", which keeps line breaks and NUL
    // out of the error message.
    if (net::has_header_breaking_char(name) || net::has_header_breaking_char(value))
      return Err(ZorvaError::Storage(
          fmt::format("Invalid header `{}`: contains CR, LF or NUL",
                      net::has_header_breaking_char(name) ? std::string("?") : name)));
  }
  return HttpEmbeddingProvider(std::move(config));
}

HttpEmbeddingProvider::HttpEmbeddingProvider(HttpEmbeddingConfig config)
    : config_(std::move(config)),
      sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

Result<Embedding> HttpEmbeddingProvider::embed(std::string_view text) const {
  // front() below relies on call(): with single set it returns an error for an empty reply and
  // otherwise exactly one vector.
  const std::string_view one[] = {text};
  ZORVA_ASSIGN_OR_RETURN(std::vector<Embedding> v, call(one, /*single=*/true));
  return std::move(v.front());
}

// An empty span still sends a request, and a reply without vectors then counts as a success.
Result<std::vector<Embedding>> HttpEmbeddingProvider::embed_batch(
    std::span<const std::string_view> texts) const {
  return call(texts, /*single=*/false);
}

// Shared path of both public methods. single changes two things: the OpenAI shape sends a bare
// string instead of an array, and an empty reply fails at once. It requires at least one text when
// set.
Result<std::vector<Embedding>> HttpEmbeddingProvider::call(std::span<const std::string_view> texts,
                                                           bool single) const {
  util::JsonWriter w;
  w.begin_object();
  if (config_.wire_format == EmbeddingWireFormat::kCohere) {
    w.key("texts").begin_array();
    for (std::string_view t : texts) w.string(t);
    w.end_array();
    w.key("model").string(config_.model);
    w.key("input_type").string("search_document");
  } else {
    w.key("input");
    if (single) {
      w.string(texts.front());
    } else {
      w.begin_array();
      for (std::string_view t : texts) w.string(t);
      w.end_array();
    }
    w.key("model").string(config_.model);
  }
  w.end_object();
  // The body is finished once and reused by each attempt. A writer error returns here, before
  // anything is sent, since a retry would build the same body.
  auto body = std::move(w).finish();
  if (!body.ok())
    return Err(ZorvaError::Storage(fmt::format("HTTP embedding request failed: {}", body.error())));

  std::vector<net::Header> headers;
  headers.emplace_back("Authorization", "Bearer " + config_.api_key);
  for (const auto& [name, value] : config_.headers)
    if (!is_content_type(name)) headers.emplace_back(name, value);

  // The limit applies to each request, so with 60 s a call can take about 183 s: three timeouts
  // plus pauses of 1 s and 2 s.
  net::HttpClientOptions opts;
  opts.timeout = timeout_;
  const std::unique_ptr<net::HttpClient> client = net::make_curl_client(opts);

  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The shift doubles the pause: 500 << 1 is 1000 ms before the second attempt, 500 << 2 is 2000
    // ms before the third.
    if (attempt > 0) sleep_(std::chrono::milliseconds(500 << attempt));
    auto reply = net::post_json(*client, config_.url, headers, *body);
    if (!reply.ok()) {
      last_error = fmt::format("HTTP embedding request failed: {}", reply.error().message);
      continue;
    }
    auto tree = util::parse_json(*reply);
    // A syntax error is wrapped in the readers' result type, so both kinds of failure share the
    // handling below.
    Result<std::vector<Embedding>, JsonError> vectors =
        !tree.ok() ? Result<std::vector<Embedding>, JsonError>(Err(tree.error()))
        : config_.wire_format == EmbeddingWireFormat::kCohere ? read_cohere(*tree)
                                                               : read_openai(*tree);
    if (!vectors.ok()) {
      JsonError e = std::move(vectors).error();
      // locate needs the reply text to work out the line and column, so it must run before
      // to_string.
      e.locate(*reply);
      last_error = fmt::format("Failed to parse embedding response: json: {}", e.to_string());
      continue;
    }
    // Must stand before the count check, where 0 against 1 would be retried under another message.
    // A batch that gets no vectors for its texts does take that retry path.
    if (single && vectors->empty()) return Err(ZorvaError::Storage("Empty embedding response"));
    if (vectors->size() != texts.size()) {
      last_error = fmt::format("Failed to parse embedding response: expected {} embeddings, got {}",
                               texts.size(), vectors->size());
      continue;
    }
    return std::move(vectors).value();
  }
  // Reached only when each attempt ended in continue, so last_error holds the message of the last
  // one.
  return Err(ZorvaError::Storage(std::move(last_error)));
}

}  // namespace zorvadb::embedding
