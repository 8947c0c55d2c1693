/*
 * Turns a system prompt and a user text into one model reply over HTTP, and a query-expansion
 * reply into a flat list of terms. create checks the settings before a provider exists; after that
 * both calling modes meet in call_with_retry_inner, which loops over attempt. attempt picks the
 * call_ method for the configured service, which writes the request JSON, sends it through post
 * and looks the reply text up in the parsed tree. post alone talks to the client, and it is the
 * one place that can mark a failure as transient, which is what the loop acts on. Calls share the
 * settings, the redactor and the client.
 */
#include "zorvadb/extraction/provider.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/core/text.h"
#include "zorvadb/extraction/prompts.h"
#include "zorvadb/util/cancel.h"
#include "zorvadb/util/debug_form.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::extraction {

namespace {

constexpr std::string_view kTarget = "zorvadb_extraction::provider";
// Counts the first call too, so 3 means two retries. It must stay at least 1, because
// call_with_retry_inner dereferences last_error after the loop.
constexpr int kAttempts = 3;
// Applies to each attempt, not to the whole call: three attempts that each run to the limit plus
// the 2 s and 4 s pauses make 3 * 120 + 6 = 366 s.
constexpr std::chrono::seconds kRequestTimeout{120};
constexpr std::chrono::seconds kConnectTimeout{30};
// The most of an error reply's body an error text carries.
constexpr size_t kMaxErrorBody = 4096;
constexpr size_t kAnthropicPreviewBytes = 300;
constexpr std::string_view kBedrockMessage =
    "bedrock support not compiled in (build with --features bedrock)";

// Matched as plain substrings by is_transient_error, so a new entry widens the retry to every
// Provider error whose text contains it anywhere.
constexpr std::string_view kTransientMarks[] = {
    "429", "500", "502", "503", "529", "timeout", "connection", "overloaded",
};

using util::JsonKind;
using util::JsonValue;

// The value of key in an object (the last one when a key repeats, as a
// generic JSON map keeps it), or nullptr.
const JsonValue* member(const JsonValue* v, std::string_view key) {
  // Null and non-object input give nullptr rather than an error, so lookups can be nested and the
  // result tested once at the end.
  if (v == nullptr || v->kind != JsonKind::kObject) return nullptr;
  const JsonValue* found = nullptr;
  // No early exit on a match: the scan has to reach the end for the last of several equal keys to
  // win.
  for (const util::JsonMember& m : v->members)
    if (m.key == key) found = &m.value;
  return found;
}

// Like member, passes null through; an index past the end, such as 0 in an empty array, also gives
// nullptr. The pointer refers into the tree and is valid only as long as the tree is.
const JsonValue* element(const JsonValue* v, size_t i) {
  if (v == nullptr || v->kind != JsonKind::kArray || i >= v->items.size()) return nullptr;
  return &v->items[i];
}

const std::string* as_string(const JsonValue* v) {
  return v != nullptr && v->kind == JsonKind::kString ? &v->s : nullptr;
}

// The charset parameter of a Content-Type value ("" when none).
std::string_view charset_of(std::string_view content_type) {
  size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    // The increment steps over the ';', so the next find starts behind it. For `text/plain;
    // charset="utf-8"` the parameter is ` charset="utf-8"`, then loses its leading space, and the
    // value loses its quotes to give `utf-8`.
    std::string_view param = content_type.substr(++pos);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    // The size test comes first because a view has no terminator for strncasecmp to stop at. Being
    // strictly greater than 8, it also passes over a bare "charset=" with no value.
    if (param.size() > 8 && ::strncasecmp(param.data(), "charset=", 8) == 0) {
      std::string_view value = param.substr(8);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return {};
}

// Names compare without regard to case, as HTTP requires, and a later header of the same name
// replaces an earlier one. The result points into r, so r must outlive it.
std::string_view last_header(const net::HttpResponse& r, std::string_view name) {
  std::string_view value;
  for (const auto& [n, v] : r.headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) value = v;
  return value;
}

// Rebuilds the error with the same kind and a new text; the kind must survive because callers
// branch on it. RateLimitExceeded and Interrupted come back unchanged, so a cancelled request is
// still recognised as interrupted after redaction.
ExtractionError with_message(const ExtractionError& e, std::string message) {
  switch (e.kind()) {
    case ExtractionError::Kind::Provider: return ExtractionError::Provider(std::move(message));
    case ExtractionError::Kind::Authentication:
      return ExtractionError::Authentication(std::move(message));
    case ExtractionError::Kind::ModelNotFound:
      return ExtractionError::ModelNotFound(std::move(message));
    case ExtractionError::Kind::Parse: return ExtractionError::Parse(std::move(message));
    case ExtractionError::Kind::Config: return ExtractionError::Config(std::move(message));
    case ExtractionError::Kind::Http: return ExtractionError::Http(std::move(message));
    case ExtractionError::Kind::Embedding: return ExtractionError::Embedding(std::move(message));
    case ExtractionError::Kind::RateLimitExceeded:
    case ExtractionError::Kind::Interrupted: return e;
  }
  return e;
}

// ZORVADB_DEBUG counts as set when present with a UTF-8 value, the empty
// one included.
bool debug_lines_enabled() {
  const char* v = std::getenv("ZORVADB_DEBUG");
  return v != nullptr && util::is_valid_utf8(v);
}

// Adds the "messages" member to an object the caller has already opened, and leaves that object
// open for further keys. call_anthropic doesn't use it, since there the system prompt is a
// top-level key and not a message.
void write_messages(util::JsonWriter& w, std::string_view system_prompt,
                    std::string_view user_text) {
  w.key("messages").begin_array();
  w.begin_object().key("content").string(system_prompt).key("role").string("system").end_object();
  w.begin_object().key("content").string(user_text).key("role").string("user").end_object();
  w.end_array();
}

}  // namespace

std::vector<std::string> expansion_terms_from_reply(std::string_view reply) {
  std::string_view clean = cognitive::trim_white_space(reply);
  while (clean.starts_with("```json")) clean.remove_prefix(7);
  while (clean.ends_with("```")) clean.remove_suffix(3);
  clean = cognitive::trim_white_space(clean);

  std::vector<std::string> out;
  auto tree = util::parse_json(clean);
  if (!tree.ok()) {
    // Falls back to the untouched reply, not to clean. For "a\r\n\n b" the list is "a", "b": the
    // CR is dropped, the empty line skipped and the space trimmed.
    std::string_view rest = reply;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // Without another LF the rest becomes empty, which ends the loop after this last line; nl +
      // 1 on npos would wrap to 0 and start over.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = cognitive::trim_white_space(line);
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  // The lookups below point into tree, so the strings are copied into out before tree goes away.
  const JsonValue* root = &*tree;
  if (const std::string* t = as_string(member(root, "answer_type"))) out.push_back(*t);
  if (const JsonValue* q = member(root, "queries"); q != nullptr && q->kind == JsonKind::kArray)
    for (const JsonValue& item : q->items)
      if (item.kind == JsonKind::kString) out.push_back(item.s);
  if (const std::string* k = as_string(member(root, "item_keywords")))
    out.push_back(fmt::format("ITEM_KEYWORDS: {}", *k));
  if (const std::string* k = as_string(member(root, "broad_keywords")))
    out.push_back(fmt::format("BROAD_KEYWORDS: {}", *k));
  // Tests whether "item_keywords" is there, not whether it is a string: with {"item_keywords":
  // null, "keywords": "x"} neither gives a term.
  if (const std::string* k = as_string(member(root, "keywords"));
      k != nullptr && member(root, "item_keywords") == nullptr)
    out.push_back(fmt::format("ITEM_KEYWORDS: {}", *k));
  return out;
}

bool is_transient_error(const ExtractionError& error) {
  // The kind is checked before the text, so an Http error that mentions "timeout" or "connection"
  // is still final.
  if (error.kind() != ExtractionError::Kind::Provider) return false;
  for (std::string_view mark : kTransientMarks)
    if (error.message().find(mark) != std::string::npos) return true;
  return false;
}

ExtractionOr<HttpExtractionProvider> HttpExtractionProvider::create(ExtractionConfig config) {
  // Bedrock is left out here so that a config without a key gets the Bedrock message below instead
  // of a complaint about the key.
  const bool needs_key =
      config.provider != LlmProvider::Ollama && config.provider != LlmProvider::Bedrock;
  if (needs_key && !config.api_key)
    return Err(ExtractionError::Config("API key is required for this provider"));
  if (config.provider == LlmProvider::Bedrock)
    return Err(ExtractionError::Config(std::string(kBedrockMessage)));
  // The key is placed in a header value, where a line break would end the header and start another
  // one.
  if (config.api_key && net::has_header_breaking_char(*config.api_key))
    return Err(ExtractionError::Config("API key contains CR, LF or NUL"));
  net::HttpClientOptions options;
  options.timeout = kRequestTimeout;
  options.connect_timeout = kConnectTimeout;
  options.follow_redirects = false;  // a redirect would carry the key to another host
  std::unique_ptr<net::HttpClient> client = net::make_curl_client(options);
  if (!client) return Err(ExtractionError::Config("HTTP client error: no client"));
  return HttpExtractionProvider(std::move(config), std::move(client));
}

// Members are initialised in the order the class declares them, so redactor_ must read config_,
// already filled, and not the parameter that was moved from. The default sleep looks the cancel
// check up at each pause, so it uses the one of the thread making the call. Its result can be
// dropped because the retry loop asks again right after the pause.
HttpExtractionProvider::HttpExtractionProvider(ExtractionConfig config,
                                               std::unique_ptr<net::HttpClient> client)
    : config_(std::move(config)),
      redactor_(config_),
      client_(std::move(client)),
      sleep_([](std::chrono::milliseconds d) {
        (void)util::sleep_unless_cancelled(d, util::current_cancel_check());
      }) {}

void HttpExtractionProvider::set_timeout_for_testing(std::chrono::milliseconds timeout) {
  net::HttpClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = kConnectTimeout;
  client_ = net::make_curl_client(options);
}

ExtractionOr<std::string> HttpExtractionProvider::extract(std::string_view conversation,
                                                          std::string_view system_prompt) const {
  return call_with_retry(conversation, system_prompt);
}

ExtractionOr<std::string> HttpExtractionProvider::call_with_retry(
    std::string_view user_text, std::string_view system_prompt) const {
  return call_with_retry_inner(user_text, system_prompt, /*json_mode=*/true);
}

ExtractionOr<std::string> HttpExtractionProvider::call_text_with_retry(
    std::string_view user_text, std::string_view system_prompt) const {
  return call_with_retry_inner(user_text, system_prompt, /*json_mode=*/false);
}

ExtractionOr<std::string> HttpExtractionProvider::call_with_retry_inner(
    std::string_view user_text, std::string_view system_prompt, bool json_mode) const {
  std::optional<ExtractionError> last_error;
  for (int n = 0; n < kAttempts; ++n) {
    // Pausing at the top of a round, not after a failure, means the last failed attempt returns
    // without a wait.
    if (n > 0) {
      // Doubles per retry: n = 1 gives 2 s and n = 2 gives 4 s. One more attempt would add a pause
      // of 8 s.
      const int delay_secs = 1 << n;
      ZORVA_LOG(WARN, kTarget, "retrying after rate limit attempt={} delay_secs={}", n,
                delay_secs);
      sleep_(std::chrono::seconds(delay_secs));
    }
    // Also after the pause, which ends early when the caller stops the call.
    if (util::cancel_requested()) {
      ZORVA_LOG(INFO, kTarget, "LLM extraction interrupted attempt={}", n + 1);
      return Err(ExtractionError::Interrupted());
    }
    ZORVA_LOG(INFO, kTarget, "calling LLM extraction API provider={} model={} attempt={}",
              llm_provider_debug_name(config_.provider), config_.model, n + 1);
    Attempt r = attempt(user_text, system_prompt, json_mode);
    if (r.ok()) {
      ZORVA_LOG(INFO, kTarget, "LLM extraction complete response_len={}", r->size());
      return std::move(r).value();
    }
    AttemptError failure = std::move(r).error();
    // Must come before the transient test: an interruption is not transient either, and would
    // otherwise be logged as a failed extraction at ERROR level.
    if (failure.error.interrupted()) {
      ZORVA_LOG(INFO, kTarget, "LLM extraction interrupted attempt={}", n + 1);
      return Err(std::move(failure.error));
    }
    if (!failure.transient) {
      ZORVA_LOG(ERROR, kTarget, "LLM extraction failed (non-retryable) error={}",
                failure.error.to_string());
      return Err(std::move(failure.error));
    }
    ZORVA_LOG(WARN, kTarget, "retrying transient LLM error attempt={} error={}", n + 1,
              failure.error.to_string());
    last_error = std::move(failure.error);
  }
  // Reached only when every attempt failed with a transient error, so last_error is set and holds
  // the latest one.
  return Err(std::move(*last_error));
}

ExtractionOr<std::vector<std::string>> HttpExtractionProvider::expand_query(
    std::string_view question) const {
  // A failed chat call returns here. Past this line nothing fails: a reply that isn't JSON still
  // yields its lines.
  ZORVA_ASSIGN_OR_RETURN(std::string reply, call_with_retry(question, kQueryExpansionPrompt));
  std::vector<std::string> terms = expansion_terms_from_reply(reply);
  if (debug_lines_enabled())
    fmt::print(stderr, "{}",
               redact(fmt::format("[expand_query] input={} parsed={}\n",
                                  util::debug_form(question), util::debug_form(terms))));
  return terms;
}

// Runs a single request with no retry. The error after the switch answers for Bedrock, which
// create already turns away, and is marked final so that the loop doesn't repeat it.
HttpExtractionProvider::Attempt HttpExtractionProvider::attempt(std::string_view user_text,
                                                                std::string_view system_prompt,
                                                                bool json_mode) const {
  switch (config_.provider) {
    case LlmProvider::OpenAI:
    case LlmProvider::Custom:
      return call_openai(user_text, system_prompt, json_mode);
    case LlmProvider::Anthropic:
      return call_anthropic(user_text, system_prompt, json_mode);
    case LlmProvider::Ollama:
      return call_ollama(user_text, system_prompt);
    case LlmProvider::Bedrock:
      break;
  }
  return Err(AttemptError{ExtractionError::Config(std::string(kBedrockMessage)), false});
}

HttpExtractionProvider::Attempt HttpExtractionProvider::call_openai(
    std::string_view user_text, std::string_view system_prompt, bool json_mode) const {
  util::JsonWriter w;
  w.begin_object();
  write_messages(w, system_prompt, user_text);
  // The calls follow the ascending key order of the wire shape, so a new key has to be inserted at
  // its sorted place.
  w.key("model").string(config_.model);
  if (json_mode) w.key("response_format").begin_object().key("type").string("json_object").end_object();
  w.key("temperature").u64(0);
  w.end_object();
  std::vector<net::Header> headers;
  headers.emplace_back("Authorization", "Bearer " + config_.api_key.value_or(""));
  // finish may fail; its result is handed to post as it is, which reports that failure. A failed
  // post returns from here with its retry verdict intact.
  ZORVA_ASSIGN_OR_RETURN(std::string body, post(std::move(w).finish(), std::move(headers)));

  auto root = util::parse_json(body);
  if (!root.ok())
    return Err(AttemptError{redacted(ExtractionError(root.error())), false});
  // Any missing step makes the whole chain null: {"choices":[]} has no element 0, so "message" and
  // "content" are null as well and the Parse error below follows.
  const std::string* text =
      as_string(member(member(element(member(&*root, "choices"), 0), "message"), "content"));
  if (text == nullptr)
    return Err(AttemptError{ExtractionError::Parse("Missing content in OpenAI response"), false});
  return *text;
}

HttpExtractionProvider::Attempt HttpExtractionProvider::call_anthropic(
    std::string_view user_text, std::string_view system_prompt, bool json_mode) const {
  util::JsonWriter w;
  w.begin_object();
  w.key("max_tokens").u64(4096);
  w.key("messages").begin_array();
  w.begin_object().key("content").string(user_text).key("role").string("user").end_object();
  w.end_array();
  w.key("model").string(config_.model);
  w.key("system").string(system_prompt);
  w.key("temperature").u64(0);
  w.end_object();
  std::vector<net::Header> headers;
  headers.emplace_back("x-api-key", config_.api_key.value_or(""));
  headers.emplace_back("anthropic-version", "2023-06-01");
  ZORVA_ASSIGN_OR_RETURN(std::string body, post(std::move(w).finish(), std::move(headers)));

  auto root = util::parse_json(body);
  if (!root.ok())
    return Err(AttemptError{redacted(ExtractionError(root.error())), false});
  const JsonValue* content = member(&*root, "content");
  const std::string* text = nullptr;
  if (content != nullptr && content->kind == JsonKind::kArray) {
    // Blocks of other types may come first: in [{"type":"thinking"},{"type":"text","text":"hi"}]
    // the second one supplies the reply. A "text" block whose text is not a string is skipped too.
    for (const JsonValue& block : content->items) {
      const std::string* type = as_string(member(&block, "type"));
      const std::string* t = as_string(member(&block, "text"));
      if (type != nullptr && *type == "text" && t != nullptr) {
        text = t;
        break;
      }
    }
    // Covers a first block with no usable type, such as [{"text":"hi"}]. An empty array leaves
    // text null.
    if (text == nullptr) text = as_string(member(element(content, 0), "text"));
  }
  if (text == nullptr) {
    // Redacted before it is cut: cutting first could split a secret and leave a piece the redactor
    // no longer matches.
    ZORVA_LOG(WARN, kTarget, "No text block found in Anthropic response model={} response_preview={}",
              config_.model, text::truncate_on_char_boundary(redact(body), kAnthropicPreviewBytes));
  } else if (cognitive::trim_white_space(*text).empty()) {
    ZORVA_LOG(WARN, kTarget, "Anthropic returned empty text content model={}", config_.model);
  } else {
    return *text;
  }
  // Only a JSON-mode caller can take the empty extraction for "nothing";
  // a free-text caller would store the literal as an answer or a summary.
  if (json_mode) return std::string(kEmptyExtractionReply);
  return Err(AttemptError{ExtractionError::Parse("Missing content in Anthropic response"), false});
}

HttpExtractionProvider::Attempt HttpExtractionProvider::call_ollama(
    std::string_view user_text, std::string_view system_prompt) const {
  util::JsonWriter w;
  w.begin_object();
  w.key("format").string("json");
  write_messages(w, system_prompt, user_text);
  w.key("model").string(config_.model);
  // Asks for the reply in one piece; a streamed one would arrive as a series of JSON objects,
  // while the parse below expects a single value.
  w.key("stream").boolean(false);
  w.end_object();
  ZORVA_ASSIGN_OR_RETURN(std::string body, post(std::move(w).finish(), {}));

  auto root = util::parse_json(body);
  if (!root.ok())
    return Err(AttemptError{redacted(ExtractionError(root.error())), false});
  const std::string* text = as_string(member(member(&*root, "message"), "content"));
  if (text == nullptr)
    return Err(AttemptError{ExtractionError::Parse("Missing content in Ollama response"), false});
  return *text;
}

HttpExtractionProvider::Attempt HttpExtractionProvider::post(
    Result<std::string, std::string> body, std::vector<net::Header> headers) const {
  // Taking the writer's result instead of a string lets this check serve all three callers.
  // Nothing has been sent yet, and a retry would write the same body, so the failure is final.
  if (!body.ok())
    return Err(AttemptError{
        ExtractionError::Http(fmt::format("request body could not be written: {}", body.error())),
        false});
  net::HttpRequest request;
  request.method = "POST";
  request.url = config_.api_url;
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.body = std::move(body).value();
  // Looked up for each request on the calling thread, so concurrent calls on one provider each
  // obey their own check.
  if (const util::CancelCheck* cancel = util::current_cancel_check()) request.cancel = *cancel;

  auto reply = client_->send(request);
  if (!reply.ok()) return Err(AttemptError{redacted(ExtractionError(reply.error())), false});
  // Decoding precedes the status test because error bodies need it too: the cut on a character
  // boundary further down works on UTF-8 text.
  std::string text =
      util::decode_to_utf8(reply->body, charset_of(last_header(*reply, "content-type")));
  if (reply->status >= 200 && reply->status <= 299) return text;

  const auto status = static_cast<uint16_t>(reply->status);
  const std::string_view name = llm_provider_message_name(config_.provider);
  ExtractionError error = classify_api_error(status, text, name, config_.model);
  // The verdict is taken before the text is redacted and shortened. A body with "overloaded" at
  // byte 5000 is retried, although the error returned carries only the first 4096 bytes.
  const bool transient = is_transient_error(error);
  // Provider errors are built a second time from the redacted, shortened body; errors of other
  // kinds stay as first classified.
  if (error.kind() == ExtractionError::Kind::Provider) {
    const std::string clean = redact(text);
    error = classify_api_error(status, text::truncate_on_char_boundary(clean, kMaxErrorBody), name,
                               config_.model);
  }
  return Err(AttemptError{std::move(error), transient});
}

std::string HttpExtractionProvider::redact(std::string_view text) const {
  return redactor_.redact(text);
}

// Changes the text only; the kind stays, so the retry loop treats the error as it would the
// original.
ExtractionError HttpExtractionProvider::redacted(const ExtractionError& error) const {
  return with_message(error, redact(error.message()));
}

}  // namespace zorvadb::extraction
