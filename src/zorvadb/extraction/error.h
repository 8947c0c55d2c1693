// ExtractionError: the error of the LLM extraction pipeline, and the mapping
// of a failed HTTP status of a chat service to one.
//
// The kinds, in this order (the values are the tags), with their display
// texts:
//   Provider(text)              "provider error: {}"
//   Authentication(text)        "authentication failed: {}"
//   ModelNotFound(text)         "model not found: {}"
//   Parse(text)                 "parse error: {}"
//   Config(text)                "config error: {}"
//   Http(text)                  "http error: {}"
//   Embedding(text)             "embedding error: {}"
//   RateLimitExceeded(attempts) "rate limit exceeded after {} attempts"
//   Interrupted                 "interrupted"
// Interrupted is no failure of the service: the caller stopped the call
// (its cancel check, see util/cancel.h). It is never retried and every
// layer hands it straight up, doing none of its later steps.
// An HTTP client error converts to Http carrying the client's text (to
// Interrupted when its cancel check stopped it), a JSON reader error to
// Parse carrying the located reader text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zorvadb/net/http_client.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/result.h"

namespace zorvadb::extraction {

class ExtractionError {
 public:
  enum class Kind : uint8_t {
    Provider = 0,
    Authentication = 1,
    ModelNotFound = 2,
    Parse = 3,
    Config = 4,
    Http = 5,
    Embedding = 6,
    RateLimitExceeded = 7,
    Interrupted = 8,
  };

  static ExtractionError Provider(std::string message);
  static ExtractionError Authentication(std::string message);
  static ExtractionError ModelNotFound(std::string message);
  static ExtractionError Parse(std::string message);
  static ExtractionError Config(std::string message);
  static ExtractionError Http(std::string message);
  static ExtractionError Embedding(std::string message);
  static ExtractionError RateLimitExceeded(uint64_t attempts);
  static ExtractionError Interrupted();

  // Implicit, so ZORVA_TRY on an HTTP or JSON call works in pipeline code.
  ExtractionError(const net::HttpError& error);    // NOLINT(google-explicit-constructor)
  ExtractionError(const util::JsonError& error);   // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  // The text payload (empty for RateLimitExceeded and Interrupted).
  const std::string& message() const { return message_; }
  bool interrupted() const { return kind_ == Kind::Interrupted; }
  // The payload of RateLimitExceeded (0 for the other kinds).
  uint64_t attempts() const { return attempts_; }
  // The display text of the table above.
  std::string to_string() const;

  bool operator==(const ExtractionError&) const = default;

 private:
  ExtractionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  uint64_t attempts_ = 0;
};

// The value of an extraction operation or its error. (ExtractionResult is
// the extraction reply record of schema.h.)
template <class T = void>
using ExtractionOr = Result<T, ExtractionError>;

// The standard reason phrase of an HTTP status ("Too Many Requests"), or an
// empty view when the code has none registered.
std::string_view http_reason_phrase(uint16_t status);

// The error of a chat service's non-success reply. provider is the name the
// client calls itself ("OpenAI", "Anthropic", "Ollama"), model the
// configured model, body the whole reply text (not shortened: the retry rule
// searches it):
//   401  Authentication "{p} returned 401 Unauthorized. Check your API key
//        (ZORVADB_LLM_API_KEY). Current provider: {p}, model: {m}"
//   403  Authentication "{p} returned 403 Forbidden. Your API key may lack
//        permissions for model '{m}'."
//   404  ModelNotFound  "{p} returned 404. Model '{m}' may not exist or is
//        not available on your account."
//   else Provider       "{p} API returned {code} {reason}: {body}", the
//        reason being "<unknown status code>" for an unregistered code.
// Logs nothing.
ExtractionError classify_api_error(uint16_t status, std::string_view body,
                                   std::string_view provider, std::string_view model);

}  // namespace zorvadb::extraction

template <>
struct fmt::formatter<zorvadb::extraction::ExtractionError> : fmt::formatter<std::string_view> {
  auto format(const zorvadb::extraction::ExtractionError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
