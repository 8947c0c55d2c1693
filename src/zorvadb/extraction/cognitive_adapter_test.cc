/*
 * Runs the judge against a fake HTTP server, so requests, replies and errors pass through the real
 * provider code. Each test gives the server its reply, builds a judge on that server's URL with
 * judge_for, makes the call, then checks the result and mostly also what the server received. Two
 * tests put CognitiveLlmService in front of the judge to show what a caller sees.
 */
#include "zorvadb/extraction/cognitive_adapter.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/extraction/test_util.h"
#include "zorvadb/testing/fake_http_server.h"

namespace zorvadb::extraction {
namespace {

using testing::FakeHttpServer;

ExtractionLlmJudge judge_for(LlmProvider p, const FakeHttpServer& server) {
  auto provider = HttpExtractionProvider::create(
      testutil::test_config(p, "sk-judge-key-0001", server.url("/chat"), "judge-model"));
  EXPECT_TRUE(provider.ok());
  // The empty sleep hook removes the waits between retries, so the 503 case below finishes at
  // once. It has to be set before the provider moves into the judge, which gives only const access
  // to it.
  provider->set_sleep_for_testing([](std::chrono::milliseconds) {});
  return ExtractionLlmJudge(std::move(provider).value());
}

TEST(ExtractionLlmJudge, EveryProviderIsAskedInJsonMode) {
  // Each expected body is compared as whole text, so key order and spacing count too; keys are
  // alphabetical at each level. The prompts differ so that swapped arguments would show. Anthropic
  // takes the system prompt as a top-level field and not as a message. Bedrock has no row because
  // no client can be built for it.
  struct Case {
    LlmProvider provider;
    std::string reply;
    std::string body;
  } cases[] = {
      {LlmProvider::OpenAI, R"({"choices":[{"message":{"content":"{\"summary\": \"s\"}"}}]})",
       R"({"messages":[{"content":"SYSTEM","role":"system"},{"content":"USER","role":"user"}],"model":"judge-model","response_format":{"type":"json_object"},"temperature":0})"},
      {LlmProvider::Custom, R"({"choices":[{"message":{"content":"{\"summary\": \"s\"}"}}]})",
       R"({"messages":[{"content":"SYSTEM","role":"system"},{"content":"USER","role":"user"}],"model":"judge-model","response_format":{"type":"json_object"},"temperature":0})"},
      {LlmProvider::Anthropic, R"({"content":[{"type":"text","text":"{\"summary\": \"s\"}"}]})",
       R"({"max_tokens":4096,"messages":[{"content":"USER","role":"user"}],"model":"judge-model","system":"SYSTEM","temperature":0})"},
      {LlmProvider::Ollama, R"({"message":{"content":"{\"summary\": \"s\"}"}})",
       R"({"format":"json","messages":[{"content":"SYSTEM","role":"system"},{"content":"USER","role":"user"}],"model":"judge-model","stream":false})"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps the count of one request below tied to this case alone.
    FakeHttpServer server;
    server.push_reply({200, c.reply});
    ExtractionLlmJudge judge = judge_for(c.provider, server);
    auto r = judge.complete("SYSTEM", "USER");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Only the service's envelope is removed: the content string loses one level of escaping and
    // is still JSON text, not a parsed value.
    EXPECT_EQ(*r, "{\"summary\": \"s\"}");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.body) << llm_provider_debug_name(c.provider);
  }
}

TEST(ExtractionLlmJudge, AnthropicWithoutTextGivesTheEmptyExtraction) {
  FakeHttpServer server;
  // An empty content array with status 200 counts as success. The provider supplies an empty
  // memories object, and the judge passes it on whatever the prompt asked for.
  server.push_reply({200, R"({"content":[]})"});
  ExtractionLlmJudge judge = judge_for(LlmProvider::Anthropic, server);
  auto r = judge.complete("s", "u");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "{\"memories\": []}");
}

TEST(ExtractionLlmJudge, ErrorsReachTheServiceAsProviderErrors) {
  FakeHttpServer server;
  // A default reply answers every request, so an unwanted retry would raise the count checked
  // below.
  server.set_default_reply({401, "bad key"});
  ExtractionLlmJudge judge = judge_for(LlmProvider::OpenAI, server);
  cognitive::CognitiveLlmService service(judge);
  const std::vector<std::pair<std::string, std::string>> entities = {{"Max", "a dog"}};
  auto r = service.generate_community_summary("pets", entities);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), cognitive::LlmJudgeError::Kind::Provider);
  // The judge error keeps the extraction error's display text as its message, so the original kind
  // survives only as the "authentication failed: " prefix. Its own prefix appears only in
  // to_string().
  EXPECT_EQ(r.error().message(),
            "authentication failed: OpenAI returned 401 Unauthorized. Check your API key "
            "(ZORVADB_LLM_API_KEY). Current provider: OpenAI, model: judge-model");
  EXPECT_TRUE(r.error().to_string().starts_with(
      "LLM provider returned an error: authentication failed: "));
  EXPECT_EQ(server.request_count(), 1u);

  // Transient failures are retried by the provider, not by the judge, and
  // the last one comes through with its own prefix.
  FakeHttpServer busy;
  busy.set_default_reply({503, "busy"});
  ExtractionLlmJudge judge2 = judge_for(LlmProvider::OpenAI, busy);
  auto r2 = judge2.complete("s", "u");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "provider error: OpenAI API returned 503 Service Unavailable: busy");
  // The first attempt and two retries.
  EXPECT_EQ(busy.request_count(), 3u);
}

TEST(ExtractionLlmJudge, ServiceRepliesAreReadFromTheJudge) {
  FakeHttpServer server;
  // The content is itself JSON, so it is read twice: the provider takes it out of the reply, then
  // the service takes the summary out of it.
  server.push_reply(
      {200, R"({"choices":[{"message":{"content":"{\"summary\": \"The user has a dog, Max.\"}"}}]})"});
  ExtractionLlmJudge judge = judge_for(LlmProvider::OpenAI, server);
  cognitive::CognitiveLlmService service(judge);
  const std::vector<std::pair<std::string, std::string>> entities = {{"Max", "a dog"}};
  auto r = service.generate_community_summary("pets", entities);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->summary, "The user has a dog, Max.");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Only the user message is searched for, which leaves the system prompt's wording free to
  // change. In the raw string, \n is a backslash and an n, as JSON escapes a line break.
  EXPECT_NE(reqs[0].body.find(R"({"content":"Category: pets\n\nEntities in this cluster:\n- Max — a dog","role":"user"})"),
            std::string::npos)
      << reqs[0].body;
}

}  // namespace
}  // namespace zorvadb::extraction
