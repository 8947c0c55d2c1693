/*
 * Pins the kinds, numeric tags and exact texts that users of the extraction errors see. The first
 * two tests build errors through the named factories and by implicit conversion from the HTTP and
 * JSON error types. The others feed a status, a body and two names to classify_api_error and
 * compare the resulting text in full. Expected strings are mostly written out as literals, so a
 * change of wording fails here. The tests share no state and can run in any order.
 */
#include "zorvadb/extraction/error.h"

#include <gtest/gtest.h>

#include "zorvadb/extraction/config.h"

namespace zorvadb::extraction {
namespace {

using Kind = ExtractionError::Kind;

TEST(ExtractionError, DisplayTextsAndTags) {
  // One row for each tag from 0 to 8, so a new kind needs a row of its own here.
  struct Case {
    ExtractionError error;
    Kind kind;
    int tag;
    const char* text;
  } cases[] = {
      {ExtractionError::Provider("p"), Kind::Provider, 0, "provider error: p"},
      {ExtractionError::Authentication("a"), Kind::Authentication, 1, "authentication failed: a"},
      {ExtractionError::ModelNotFound("m"), Kind::ModelNotFound, 2, "model not found: m"},
      {ExtractionError::Parse("x"), Kind::Parse, 3, "parse error: x"},
      {ExtractionError::Config("API key is required for this provider"), Kind::Config, 4,
       "config error: API key is required for this provider"},
      {ExtractionError::Http("timed out"), Kind::Http, 5, "http error: timed out"},
      {ExtractionError::Embedding("e"), Kind::Embedding, 6, "embedding error: e"},
      {ExtractionError::RateLimitExceeded(3), Kind::RateLimitExceeded, 7,
       "rate limit exceeded after 3 attempts"},
      {ExtractionError::Interrupted(), Kind::Interrupted, 8, "interrupted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // Checks the number behind the enumerator as well: reordering the enum would still pass the
    // line above but fail this one.
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.tag);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  EXPECT_EQ(ExtractionError::RateLimitExceeded(3).attempts(), 3u);
}

TEST(ExtractionError, ConversionsKeepTheSourceText) {
  net::HttpError http{"http status: 503", 503};
  // This form of initialisation compiles only while the conversion is implicit.
  ExtractionError from_http = http;
  EXPECT_EQ(from_http.kind(), Kind::Http);
  // The kind's prefix goes before the source text, which is kept as it is: "http error: " plus
  // "http status: 503".
  EXPECT_EQ(from_http.to_string(), "http error: http status: 503");
  // A request its cancel check stopped is no transport failure.
  ExtractionError stopped = net::HttpError{"interrupted", std::nullopt, true};
  // Equality with the factory's value shows that the conversion picks the Interrupted kind and
  // does not wrap the text as "http error: interrupted".
  EXPECT_EQ(stopped, ExtractionError::Interrupted());
  EXPECT_TRUE(stopped.interrupted());

  util::JsonError json{"expected value", 0, 1, 1};
  ExtractionError from_json = json;
  EXPECT_EQ(from_json.kind(), Kind::Parse);
  // The expected text is built from json.to_string(), so the test holds whatever wording the JSON
  // error uses for its position.
  EXPECT_EQ(from_json.to_string(), "parse error: " + json.to_string());
}

TEST(ClassifyApiError, StatusTable) {
  struct Case {
    uint16_t status;
    const char* provider;
    const char* model;
    const char* body;
    Kind kind;
    const char* display;
  } cases[] = {
      {401, "Anthropic", "claude-haiku-4-5", "", Kind::Authentication,
       "authentication failed: Anthropic returned 401 Unauthorized. Check your API key "
       "(ZORVADB_LLM_API_KEY). Current provider: Anthropic, model: claude-haiku-4-5"},
      {403, "OpenAI", "gpt-4o", "nope", Kind::Authentication,
       "authentication failed: OpenAI returned 403 Forbidden. Your API key may lack "
       "permissions for model 'gpt-4o'."},
      {404, "Ollama", "llama3", "", Kind::ModelNotFound,
       "model not found: Ollama returned 404. Model 'llama3' may not exist or is not "
       "available on your account."},
      {500, "OpenAI", "m", "oops", Kind::Provider,
       "provider error: OpenAI API returned 500 Internal Server Error: oops"},
      {599, "OpenAI", "m", "oops", Kind::Provider,
       "provider error: OpenAI API returned 599 <unknown status code>: oops"},
      // Payment and rate limits are not authentication failures.
      {402, "OpenAI", "m", "pay", Kind::Provider,
       "provider error: OpenAI API returned 402 Payment Required: pay"},
      {429, "OpenAI", "m", "slow down", Kind::Provider,
       "provider error: OpenAI API returned 429 Too Many Requests: slow down"},
      {503, "Anthropic", "m", "", Kind::Provider,
       "provider error: Anthropic API returned 503 Service Unavailable: "},
      {504, "OpenAI", "m", "x", Kind::Provider,
       "provider error: OpenAI API returned 504 Gateway Timeout: x"},
  };
  for (const auto& c : cases) {
    // The body is the second argument here but the last input column of the table; both are text,
    // so a swap would still compile.
    ExtractionError e = classify_api_error(c.status, c.body, c.provider, c.model);
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.to_string(), c.display) << c.status;
  }
}

TEST(ClassifyApiError, BodyIsKeptWhole) {
  std::string body(100000, 'b');
  // The marker sits after 100000 filler bytes, so cutting the body at any length below 100010
  // would lose it and fail the comparison.
  body += "overloaded";
  ExtractionError e = classify_api_error(529, body, "Anthropic", "m");
  EXPECT_EQ(e.message(), "Anthropic API returned 529 <unknown status code>: " + body);
}

TEST(ClassifyApiError, CustomProviderCallsItselfOpenAI) {
  ExtractionError e = classify_api_error(
      401, "", llm_provider_message_name(LlmProvider::Custom), "local-model");
  // message() leaves out the "authentication failed: " prefix that to_string() puts in front in
  // the table above.
  EXPECT_EQ(e.message(),
            "OpenAI returned 401 Unauthorized. Check your API key (ZORVADB_LLM_API_KEY). Current "
            "provider: OpenAI, model: local-model");
}

}  // namespace
}  // namespace zorvadb::extraction
