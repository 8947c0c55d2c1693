// HttpExtractionProvider: the system's one client of chat-completion
// services. It sends a system prompt and a user text to the configured
// service, retries transient failures and returns the model's reply text.
//
// Wire shapes (compact JSON, keys in ascending byte order, texts unchanged;
// every request a POST to api_url exactly as configured, with Content-Type
// "application/json"):
//
//   OpenAI, Custom  {"messages":[{"content":system,"role":"system"},
//                                {"content":user,"role":"user"}],
//                    "model":m,"response_format":{"type":"json_object"},
//                    "temperature":0}
//                   response_format only in JSON mode;
//                   header Authorization "Bearer {key}" ("Bearer " without one)
//   Anthropic       {"max_tokens":4096,"messages":[{"content":user,"role":"user"}],
//                    "model":m,"system":system,"temperature":0}
//                   headers x-api-key "{key}" (empty without one),
//                   anthropic-version "2023-06-01"
//   Ollama          {"format":"json","messages":[...as OpenAI...],"model":m,
//                    "stream":false}     "format" also outside JSON mode;
//                   no authentication header
//
// Replies: the body is decoded by the charset its Content-Type names (UTF-8
// when none), bytes invalid in it becoming U+FFFD, so every reply text is
// valid UTF-8. A status outside 200..299 is classify_api_error's error (a
// redirect is never followed: a 3xx is a Provider error, so the key never
// travels to another host). A success body must be one JSON value; the
// reply text is
//   OpenAI, Custom  choices[0].message.content, a string, else Parse
//                   "Missing content in OpenAI response"
//   Ollama          message.content, a string, else Parse
//                   "Missing content in Ollama response"
//   Anthropic       the text of the first content block of type "text" with
//                   a string text, else the text of the first block when it
//                   is a string. Missing or blank (white space only): a
//                   warning, then in JSON mode the substitute reply
//                   {"memories": []}, in text mode Parse "Missing content in
//                   Anthropic response" (a gist or an answer must not become
//                   that literal).
//
// Retries: at most 3 attempts, 2 s before the second and 4 s before the
// third. Only a Provider error whose text contains one of "429", "500",
// "502", "503", "529", "timeout", "connection", "overloaded" (case
// sensitive, status or body) is retried; after the third attempt its error
// is returned. Everything else (Authentication, ModelNotFound, Parse, every
// Http failure including refused connections and timeouts) ends the call at
// once.
//
// Stopping: the cancel check installed on the calling thread (util/cancel.h)
// is handed to each request, which it aborts while connecting or waiting
// for the reply, and is asked during the pauses between attempts (in
// slices of at most 100 ms) and before each attempt. Once it says stop the
// call returns Interrupted at once: no further attempt, no retry.
//
// Secrets: no error text, log field or debug line holds the key, or the
// user info or query string of the URL, in any form (SecretRedactor,
// secrets.h; any key length). The host, port and path of the URL are shown,
// so a transport error says which endpoint failed. A Provider error's body
// is in addition cut to 4 KiB on a character boundary. The retry rule reads
// the whole text before that.
//
// Log events, target "zorvadb_extraction::provider", fields as key=value:
//   INFO  "calling LLM extraction API" provider model attempt(1-based)
//   INFO  "LLM extraction complete" response_len
//   WARN  "retrying transient LLM error" attempt(1-based, the failed one) error
//   WARN  "retrying after rate limit" attempt(0-based, the next one) delay_secs
//   ERROR "LLM extraction failed (non-retryable)" error
//   WARN  "No text block found in Anthropic response" model response_preview
//         (the redacted body cut to 300 bytes)
//   WARN  "Anthropic returned empty text content" model
//
// Every operation blocks on the caller's thread. Thread safety: a provider
// may serve calls from several threads at once; it keeps only its settings
// and one HTTP client (120 s per whole request, 30 s to connect) whose
// connections it reuses for its lifetime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/extraction/config.h"
#include "zorvadb/extraction/error.h"
#include "zorvadb/extraction/secrets.h"
#include "zorvadb/net/http_client.h"

namespace zorvadb::extraction {

// The back end the extraction pipeline is written against.
class ExtractionProvider {
 public:
  virtual ~ExtractionProvider() = default;
  // One JSON-mode model call: conversation as the user text.
  virtual ExtractionOr<std::string> extract(std::string_view conversation,
                                            std::string_view system_prompt) const = 0;
};

// The substitute Anthropic reply of JSON mode (16 bytes).
inline constexpr std::string_view kEmptyExtractionReply = "{\"memories\": []}";

// The flat list of a query-expansion reply. The reply, trimmed, with every
// leading "```json" and every trailing "```" removed and trimmed again, must
// be one JSON value. If it is, the list holds, each only when present with
// the right kind: "answer_type" (a string) as it is; the strings of
// "queries" (an array; other elements skipped); "ITEM_KEYWORDS: {}" with
// "item_keywords"; "BROAD_KEYWORDS: {}" with "broad_keywords"; and
// "ITEM_KEYWORDS: {}" with "keywords" when the object has no
// "item_keywords" key at all. A value that is not an object gives an empty
// list. If it does not parse, the list is the reply's own lines (split at
// LF, a final CR dropped, each trimmed), empty ones left out.
std::vector<std::string> expansion_terms_from_reply(std::string_view reply);

// True for the errors the retry loop tries again (see above).
bool is_transient_error(const ExtractionError& error);

class HttpExtractionProvider final : public ExtractionProvider {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Checks, in this order:
  //   1. no key for OpenAI, Anthropic or Custom: Config "API key is required
  //      for this provider" (an empty key passes);
  //   2. Bedrock: Config "bedrock support not compiled in (build with
  //      --features bedrock)", key or not;
  //   3. a key holding CR, LF or NUL: Config "API key contains CR, LF or
  //      NUL" (the key is not echoed; nothing is sent);
  // then builds the HTTP client ("HTTP client error: {}" if that fails).
  static ExtractionOr<HttpExtractionProvider> create(ExtractionConfig config);

  // call_with_retry(conversation, system_prompt).
  ExtractionOr<std::string> extract(std::string_view conversation,
                                    std::string_view system_prompt) const override;

  // JSON mode on: for replies that must be JSON.
  ExtractionOr<std::string> call_with_retry(std::string_view user_text,
                                            std::string_view system_prompt) const;
  // JSON mode off: free-text replies (answers, summaries).
  ExtractionOr<std::string> call_text_with_retry(std::string_view user_text,
                                                 std::string_view system_prompt) const;
  // The retry loop both run.
  ExtractionOr<std::string> call_with_retry_inner(std::string_view user_text,
                                                  std::string_view system_prompt,
                                                  bool json_mode) const;

  // Query expansion: call_with_retry(question, kQueryExpansionPrompt), the
  // reply read by expansion_terms_from_reply. Only the chat call fails it.
  // While ZORVADB_DEBUG is set (any value), a successful call writes
  // "[expand_query] input={:?} parsed={:?}\n" to standard error with the
  // question and the list in their debug forms (secrets redacted).
  ExtractionOr<std::vector<std::string>> expand_query(std::string_view question) const;

  const ExtractionConfig& config() const { return config_; }

  // For tests: the pause before a retry (by default a sleep that ends early
  // when the cancel check says stop), and the whole-request time limit
  // (rebuilds the HTTP client).
  void set_sleep_for_testing(Sleep sleep) { sleep_ = std::move(sleep); }
  void set_timeout_for_testing(std::chrono::milliseconds timeout);

 private:
  // One attempt's failure, with the retry verdict taken on the whole text
  // before it was redacted and cut.
  struct AttemptError {
    ExtractionError error;
    bool transient = false;
  };
  using Attempt = Result<std::string, AttemptError>;

  HttpExtractionProvider(ExtractionConfig config, std::unique_ptr<net::HttpClient> client);

  Attempt call_openai(std::string_view user_text, std::string_view system_prompt,
                      bool json_mode) const;
  Attempt call_anthropic(std::string_view user_text, std::string_view system_prompt,
                         bool json_mode) const;
  Attempt call_ollama(std::string_view user_text, std::string_view system_prompt) const;
  Attempt attempt(std::string_view user_text, std::string_view system_prompt,
                  bool json_mode) const;
  // POSTs body; the decoded success body, or the failure.
  Attempt post(Result<std::string, std::string> body, std::vector<net::Header> headers) const;
  // text with the secrets replaced.
  std::string redact(std::string_view text) const;
  ExtractionError redacted(const ExtractionError& error) const;

  ExtractionConfig config_;
  SecretRedactor redactor_;  // after config_, from which it is built
  std::unique_ptr<net::HttpClient> client_;
  Sleep sleep_;
};

}  // namespace zorvadb::extraction
