/*
 * Checks the chat settings against a table standing in for the process environment, so no real
 * variable is read or changed. RecordingEnv serves values and logs each name asked for, which lets
 * the tests compare both the resulting config and the exact sequence of lookups. Tables cover
 * provider names, region fallback and the two number grammars. The number grammars are tested
 * through the full config builder, so an unparsable text shows up as its default and not as
 * nullopt.
 */
#include "zorvadb/assisted/llm_config.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace zorvadb::assisted {
namespace {

using extraction::ExtractionConfig;
using extraction::LlmProvider;

// A variable table that records every name looked up, in order.
struct RecordingEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the object must outlive it and stay
  // in place. Names are logged before the search, so a lookup that finds nothing is recorded too.
  EnvLookup lookup() {
    return [this](const char* name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The order is significant: tests compare it element by element with the log. AWS_REGION stands
// last so that a test can drop it from the end.
const std::vector<std::string> kAllAfterProvider = {
    "ZORVADB_LLM_API_KEY",      "ZORVADB_LLM_BASE_URL",
    "ZORVADB_LLM_MODEL",        "ZORVADB_EXTRACTION_QUALITY_THRESHOLD",
    "ZORVADB_EXTRACTION_PASSES", "ZORVADB_LLM_REGION",
    "AWS_REGION"};

TEST(LlmConfig, ProviderDefaultsAndFixedFields) {
  struct Case {
    std::string name;
    LlmProvider provider;
    std::string url, model;
  } cases[] = {
      {"openai", LlmProvider::OpenAI, "https://api.openai.com/v1/chat/completions", "gpt-4o-mini"},
      {"OpenAI", LlmProvider::OpenAI, "https://api.openai.com/v1/chat/completions", "gpt-4o-mini"},
      {"Anthropic", LlmProvider::Anthropic, "https://api.anthropic.com/v1/messages",
       "claude-haiku-4-5"},
      {"OLLAMA", LlmProvider::Ollama, "http://localhost:11434/api/chat", "llama3"},
  };
  for (const Case& c : cases) {
    // Every name is tried both as argument and as variable. The config must be the same, and just
    // the log differs, with the provider variable in front when no argument was given.
    for (bool from_env : {false, true}) {
      RecordingEnv env;
      std::optional<std::string> arg;
      if (from_env) {
        env.vars["ZORVADB_LLM_PROVIDER"] = c.name;
      } else {
        arg = c.name;
      }
      auto config = build_extraction_config_from_env(arg, env.lookup());
      ASSERT_TRUE(config.has_value()) << c.name;
      // The key and the region are left at the struct's defaults and the whole struct is compared,
      // so a field filled in unexpectedly fails the test too.
      ExtractionConfig want;
      want.provider = c.provider;
      want.api_url = c.url;
      want.model = c.model;
      want.max_extractions = 50;
      want.extraction_passes = 1;
      want.quality_threshold = 0.7f;
      want.deduplication_threshold = 0.85f;
      want.enable_contradiction_check = true;
      want.enable_duplicate_check = true;
      EXPECT_EQ(*config, want) << c.name;
      std::vector<std::string> order = kAllAfterProvider;
      if (from_env) order.insert(order.begin(), "ZORVADB_LLM_PROVIDER");
      EXPECT_EQ(env.asked, order) << c.name;
    }
  }
}

// The log shows how early the failure comes: one lookup when the name is taken from the
// environment, none when an argument is given. Even with a usable variable present, an empty or
// padded argument is not replaced or trimmed.
TEST(LlmConfig, UnknownProviderFailsBeforeReadingAnythingElse) {
  struct Case {
    std::optional<std::string> arg;
    std::optional<std::string> env_provider;
    std::vector<std::string> asked;
  } cases[] = {
      {std::nullopt, std::nullopt, {"ZORVADB_LLM_PROVIDER"}},
      {std::nullopt, "", {"ZORVADB_LLM_PROVIDER"}},
      {std::nullopt, "bedrock", {"ZORVADB_LLM_PROVIDER"}},
      {std::nullopt, "openai\xff", {"ZORVADB_LLM_PROVIDER"}},  // not UTF-8: unset
      // An argument wins even when empty or padded; the variable is not read.
      {"", "openai", {}},
      {" openai", "openai", {}},
      {"openai ", std::nullopt, {}},
      {"custom", "openai", {}},
  };
  for (const Case& c : cases) {
    RecordingEnv env;
    if (c.env_provider) env.vars["ZORVADB_LLM_PROVIDER"] = *c.env_provider;
    env.vars["ZORVADB_LLM_API_KEY"] = "k";
    auto config = build_extraction_config_from_env(c.arg, env.lookup());
    ASSERT_FALSE(config.has_value()) << c.arg.value_or("None");
    // The message is written out in full instead of using the constant, so a change to its wording
    // is noticed here.
    EXPECT_EQ(config.error(),
              "LLM provider not configured. Set ZORVADB_LLM_PROVIDER env var or pass provider "
              "argument.");
    EXPECT_EQ(env.asked, c.asked);
  }
}

TEST(LlmConfig, VariablesOverrideDefaults) {
  RecordingEnv env;
  // Each value differs from its default, so a variable that was ignored would show. "+2" also
  // covers the optional plus sign.
  env.vars = {{"ZORVADB_LLM_API_KEY", "sk-1"},
              {"ZORVADB_LLM_BASE_URL", "http://127.0.0.1:9/v1/chat/completions"},
              {"ZORVADB_LLM_MODEL", "m"},
              {"ZORVADB_EXTRACTION_QUALITY_THRESHOLD", "0.9"},
              {"ZORVADB_EXTRACTION_PASSES", "+2"},
              {"ZORVADB_LLM_REGION", "eu-north-1"},
              {"AWS_REGION", "us-west-2"}};
  auto config = build_extraction_config_from_env("openai", env.lookup());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->api_key, "sk-1");
  EXPECT_EQ(config->api_url, "http://127.0.0.1:9/v1/chat/completions");
  EXPECT_EQ(config->model, "m");
  EXPECT_EQ(config->quality_threshold, 0.9f);
  EXPECT_EQ(config->extraction_passes, 2u);
  EXPECT_EQ(config->region, "eu-north-1");
  // AWS_REGION is not looked at once ZORVADB_LLM_REGION is set.
  std::vector<std::string> order(kAllAfterProvider.begin(), kAllAfterProvider.end() - 1);
  EXPECT_EQ(env.asked, order);
}

TEST(LlmConfig, EmptyAndNonUtf8Values) {
  RecordingEnv env;
  // Two kinds of broken UTF-8 are used: "\xc3" opens a two-byte sequence that "(" cannot complete,
  // and "\xff" never occurs in UTF-8. The model then falls back to the provider's default and the
  // region to AWS_REGION.
  env.vars = {{"ZORVADB_LLM_API_KEY", ""},
              {"ZORVADB_LLM_BASE_URL", ""},
              {"ZORVADB_LLM_MODEL", "\xc3("},
              {"ZORVADB_LLM_REGION", "\xff"},
              {"AWS_REGION", "ap-south-1"}};
  auto config = build_extraction_config_from_env("anthropic", env.lookup());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->api_key, "");  // the empty value is set
  EXPECT_EQ(config->api_url, "");  // and is not replaced by the default
  EXPECT_EQ(config->model, "claude-haiku-4-5");
  EXPECT_EQ(config->region, "ap-south-1");  // a non-UTF-8 region is unset
  // The unreadable region counts as unset, so this time all seven names are asked for.
  EXPECT_EQ(env.asked, kAllAfterProvider);
}

TEST(LlmConfig, RegionFallback) {
  struct Case {
    std::optional<std::string> llm, aws, want;
  } cases[] = {
      {std::nullopt, "us-west-2", "us-west-2"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"eu-west-1", "us-west-2", "eu-west-1"},
      {"", "us-west-2", ""},
  };
  for (const Case& c : cases) {
    RecordingEnv env;
    if (c.llm) env.vars["ZORVADB_LLM_REGION"] = *c.llm;
    if (c.aws) env.vars["AWS_REGION"] = *c.aws;
    auto config = build_extraction_config_from_env("ollama", env.lookup());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->region, c.want);
  }
}

// The first rows parse and the later ones must give 0.7. Exact comparison works because parsing
// and the literals both round to the nearest float, so "1e-1" equals 0.1f. The two out-of-range
// directions are covered by "1e39", which gives infinity, and "1e-50", which gives zero. "infin"
// lies between the accepted words "inf" and "infinity" and is refused.
TEST(LlmConfig, QualityThresholdGrammar) {
  const float inf = INFINITY;
  struct Case {
    std::string text;
    float want;
  } cases[] = {
      {"0.9", 0.9f},  {"1e-1", 0.1f},   {"-0.5", -0.5f}, {"+.5", 0.5f},    {"5.", 5.0f},
      {"1E2", 100.f}, {"2e+1", 20.f},   {"inf", inf},    {"-Infinity", -inf},
      {"1e39", inf},  {"-1e400", -inf}, {"1e-50", 0.0f}, {"7", 7.0f},
      // Unparsable: the default.
      {"high", 0.7f}, {"", 0.7f},       {" 0.9", 0.7f},  {"0.9 ", 0.7f},   {".", 0.7f},
      {"1e", 0.7f},   {"0x1p3", 0.7f},  {"1,5", 0.7f},   {"++1", 0.7f},    {"infin", 0.7f},
  };
  for (const Case& c : cases) {
    RecordingEnv env;
    env.vars["ZORVADB_EXTRACTION_QUALITY_THRESHOLD"] = c.text;
    auto config = build_extraction_config_from_env("ollama", env.lookup());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->quality_threshold, c.want) << c.text;
  }
  RecordingEnv env;
  // NaN has its own block because it is unequal to itself, so the table's EXPECT_EQ could not
  // pass. The mixed spelling also shows that case is ignored.
  env.vars["ZORVADB_EXTRACTION_QUALITY_THRESHOLD"] = "NaN";
  auto config = build_extraction_config_from_env("ollama", env.lookup());
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(std::isnan(config->quality_threshold));  // not range-checked
}

TEST(LlmConfig, ExtractionPassesGrammar) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"2", 2},
      {"+2", 2},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 1},  // past 64 bits
      {"-1", 1},
      {" 2", 1},
      {"2 ", 1},
      {"+", 1},
      {"", 1},
      {"2.0", 1},
  };
  // Quotes around the text in the failure message make blanks and the empty case visible.
  for (const Case& c : cases) {
    RecordingEnv env;
    env.vars["ZORVADB_EXTRACTION_PASSES"] = c.text;
    auto config = build_extraction_config_from_env("ollama", env.lookup());
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->extraction_passes, c.want) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace zorvadb::assisted
