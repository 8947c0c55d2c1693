/*
 * Builds extraction errors and gives them their display text. They arise from the named factories,
 * from the converting constructors for HTTP and JSON errors, or from classify_api_error, which
 * picks a factory by HTTP status. All of them store the kind and a bare payload; to_string adds
 * the prefix of the kind when the text is asked for.
 */
#include "zorvadb/extraction/error.h"

#include <fmt/format.h>

namespace zorvadb::extraction {

// The message is stored without its prefix: Provider("x") keeps "x", and to_string gives "provider
// error: x". A caller that passes text already prefixed would see the prefix twice.
ExtractionError ExtractionError::Provider(std::string m) { return {Kind::Provider, std::move(m)}; }
ExtractionError ExtractionError::Authentication(std::string m) {
  return {Kind::Authentication, std::move(m)};
}
ExtractionError ExtractionError::ModelNotFound(std::string m) {
  return {Kind::ModelNotFound, std::move(m)};
}
ExtractionError ExtractionError::Parse(std::string m) { return {Kind::Parse, std::move(m)}; }
ExtractionError ExtractionError::Config(std::string m) { return {Kind::Config, std::move(m)}; }
ExtractionError ExtractionError::Http(std::string m) { return {Kind::Http, std::move(m)}; }
ExtractionError ExtractionError::Embedding(std::string m) {
  return {Kind::Embedding, std::move(m)};
}
// The count is set after construction because the private constructor takes only a kind and a
// text. The message stays empty; with attempts 3 the display text is "rate limit exceeded after 3
// attempts".
ExtractionError ExtractionError::RateLimitExceeded(uint64_t attempts) {
  ExtractionError e(Kind::RateLimitExceeded, {});
  e.attempts_ = attempts;
  return e;
}

ExtractionError ExtractionError::Interrupted() { return {Kind::Interrupted, {}}; }

// An interrupted HTTP call drops its text, so the result equals ExtractionError::Interrupted()
// under the memberwise comparison, wherever the stop happened. Any other HTTP error keeps its full
// text as the payload.
ExtractionError::ExtractionError(const net::HttpError& error)
    : kind_(error.interrupted ? Kind::Interrupted : Kind::Http),
      message_(error.interrupted ? std::string() : error.to_string()) {}

ExtractionError::ExtractionError(const util::JsonError& error)
    : kind_(Kind::Parse), message_(error.to_string()) {}

std::string ExtractionError::to_string() const {
  switch (kind_) {
    case Kind::Provider:
      return "provider error: " + message_;
    case Kind::Authentication:
      return "authentication failed: " + message_;
    case Kind::ModelNotFound:
      return "model not found: " + message_;
    case Kind::Parse:
      return "parse error: " + message_;
    case Kind::Config:
      return "config error: " + message_;
    case Kind::Http:
      return "http error: " + message_;
    case Kind::Embedding:
      return "embedding error: " + message_;
    case Kind::RateLimitExceeded:
      return fmt::format("rate limit exceeded after {} attempts", attempts_);
    case Kind::Interrupted:
      // Uses the HTTP layer's constant, so an interruption reads the same from both layers.
      return std::string(net::kInterruptedMessage);
  }
  // Reached only when the kind holds a value outside the enum; the payload is then shown without a
  // prefix.
  return message_;
}

// Returns views of string literals, which stay valid for the whole run. An unlisted code such as
// 306 or 599 gives an empty view and no placeholder, so each caller picks its own fallback.
std::string_view http_reason_phrase(uint16_t status) {
  // The phrases of the registered codes, as HTTP libraries print them.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Call this only for a failed reply: the status is not checked for success, and 200 would give a
// Provider error reading "returned 200 OK". For 401, 403 and 404 the body is dropped in favour of
// advice on the key or model. Every other status, 429 included, becomes a Provider error that
// carries the body; RateLimitExceeded is never produced here.
ExtractionError classify_api_error(uint16_t status, std::string_view body,
                                   std::string_view provider, std::string_view model) {
  switch (status) {
    case 401:
      // The provider is passed twice because each {} takes the next argument in turn.
      return ExtractionError::Authentication(fmt::format(
          "{} returned 401 Unauthorized. Check your API key (ZORVADB_LLM_API_KEY). "
          "Current provider: {}, model: {}",
          provider, provider, model));
    case 403:
      return ExtractionError::Authentication(fmt::format(
          "{} returned 403 Forbidden. Your API key may lack permissions for model '{}'.",
          provider, model));
    case 404:
      return ExtractionError::ModelNotFound(fmt::format(
          "{} returned 404. Model '{}' may not exist or is not available on your account.",
          provider, model));
    default:
      break;
  }
  std::string_view reason = http_reason_phrase(status);
  // Keeps the message shape for codes without a phrase: 599 from OpenAI with body "x" gives
  // "OpenAI API returned 599 <unknown status code>: x".
  if (reason.empty()) reason = "<unknown status code>";
  // The body goes in whole, since the retry rule searches this text; shortening it could hide the
  // words that rule looks for.
  return ExtractionError::Provider(
      fmt::format("{} API returned {} {}: {}", provider, status, reason, body));
}

}  // namespace zorvadb::extraction
