/*
 * Drives make_embedding_provider with tables of requests and compares the dimensions and model
 * name of what it builds, or the text of its refusal. The environment reaches the call along two
 * paths: the region through the EnvLookup argument, which table() fills, and the AWS credentials
 * through the process environment, which AwsEnv sets and clears around a test. A test with bedrock
 * rows therefore has to create its AwsEnv before the first call.
 */
#include "zorvadb/embedding/provider_choice.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace zorvadb::embedding {
namespace {

// The lambda owns the map, so the lookup outlives the argument. A missing name gives nullopt,
// while a name mapped to "" gives an empty string; the region cases depend on that difference.
EnvLookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Omitted arguments stay nullopt, which differs from "": request("openai") is refused for lack of
// a key, while the openai row with an empty key is built.
EmbedderRequest request(std::optional<std::string> provider,
                        std::optional<std::string> key = std::nullopt,
                        std::optional<std::string> model = std::nullopt) {
  return EmbedderRequest{std::move(provider), std::move(key), std::move(model), "/nonexistent"};
}

// Sets or clears the AWS credential variables for one test.
class AwsEnv {
 public:
  // Clearing first removes values inherited from the shell, a session token included, so both
  // modes start from the same state.
  explicit AwsEnv(bool with_credentials) {
    clear();
    if (with_credentials) {
      setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
      setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
    }
  }
  // Runs also when a failed ASSERT leaves the test early, so the credentials do not reach the next
  // test.
  ~AwsEnv() { clear(); }

 private:
  static void clear() {
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      unsetenv(v);
    }
  }
};

TEST(MakeEmbeddingProvider, BuildsTheNamedProvider) {
  // The bedrock rows need this: the table passed below is empty, so their credentials can only
  // come from the process environment.
  AwsEnv aws(true);
  struct Case {
    EmbedderRequest request;
    size_t dimensions;
    std::string model_name;
  } cases[] = {
      {request(std::nullopt), 384, "hash-embedding-384d"},
      {request("hash", "ignored", "ignored"), 384, "hash-embedding-384d"},
      {request("openai", "k"), 1536, "text-embedding-3-small"},
      {request("openai", "", "text-embedding-3-large"), 3072, "text-embedding-3-large"},
      {request("cohere", "k"), 1024, "embed-english-v3.0"},
      {request("voyage", "k"), 1024, "voyage-2"},
      {request("bedrock"), 1024, "amazon.titan-embed-text-v2:0"},
      {request("bedrock", std::nullopt, "titan-v1"), 1536, "amazon.titan-embed-text-v1"},
      {request("bedrock", std::nullopt, "amazon.titan-embed-text-v2:0"), 1024,
       "amazon.titan-embed-text-v2:0"},
  };
  for (const auto& c : cases) {
    auto p = make_embedding_provider(c.request, table({}));
    // ASSERT, not EXPECT, because the next lines dereference p.
    ASSERT_TRUE(p.has_value()) << c.request.provider.value_or("None") << ": " << p.error();
    EXPECT_EQ((*p)->dimensions(), c.dimensions) << c.model_name;
    EXPECT_EQ((*p)->model_name(), c.model_name);
  }
}

TEST(MakeEmbeddingProvider, RefusalTexts) {
  AwsEnv aws(false);
  // Joined directly to the refused name, so an empty name reads "provider: . Use" and " hash"
  // shows two blanks after the colon.
  const std::string unknown_tail =
      ". Use 'openai', 'eigen', 'bedrock', 'cohere', 'voyage', or 'hash'";
  struct Case {
    EmbedderRequest request;
    std::string text;
  } cases[] = {
      {request("openai"), "openai provider requires embedding_api_key"},
      {request("cohere", std::nullopt, "embed-english-v3.0"),
       "cohere provider requires embedding_api_key"},
      {request("voyage"), "voyage provider requires embedding_api_key"},
      // Names are exact: no case folding, no trimming.
      {request("OpenAI", "k"), "unknown embedding provider: OpenAI" + unknown_tail},
      {request(" hash"), "unknown embedding provider:  hash" + unknown_tail},
      {request(""), "unknown embedding provider: " + unknown_tail},
      {request("bedrock"), "bedrock config: storage error: AWS_ACCESS_KEY_ID not set"},
      // A key that would forge request headers is refused by the provider.
      {request("openai", "k\r\nX-Evil: 1"),
       "storage error: Invalid API key: contains CR, LF or NUL"},
  };
  for (const auto& c : cases) {
    auto p = make_embedding_provider(c.request, table({}));
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error(), c.text);
  }
}

TEST(MakeEmbeddingProvider, BedrockRegionFromTheEnvironment) {
  // With credentials present, the region alone decides whether a row succeeds.
  AwsEnv aws(true);
  struct Case {
    std::map<std::string, std::string> vars;
    bool ok;
  } cases[] = {
      {{}, true},  // us-east-1
      {{{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "bad region"}}, true},
      {{{"AWS_DEFAULT_REGION", "eu-west-1"}}, true},
      // AWS_REGION wins even when empty; an empty region is refused.
      {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, false},
      // A value that is not UTF-8 counts as unset.
      {{{"AWS_REGION", "\xff"}, {"AWS_DEFAULT_REGION", "eu-west-1"}}, true},
      {{{"AWS_REGION", "us-east-1/../x"}}, false},
  };
  for (const auto& c : cases) {
    auto p = make_embedding_provider(request("bedrock"), table(c.vars));
    EXPECT_EQ(p.has_value(), c.ok) << (p.has_value() ? "" : p.error());
    // The error is read only when there is one; a row that wrongly succeeds has already failed the
    // check above.
    if (!c.ok && !p.has_value()) {
      // rfind(text, 0) == 0 is a prefix test, so the rest of the message is left open.
      EXPECT_EQ(p.error().rfind("bedrock config: storage error: Invalid AWS region", 0), 0u)
          << p.error();
    }
  }
}

}  // namespace
}  // namespace zorvadb::embedding
