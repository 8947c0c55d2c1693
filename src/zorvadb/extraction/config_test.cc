/*
 * Pins the provider tags and names, and checks that the settings record copies and compares by
 * value.
 */
#include "zorvadb/extraction/config.h"

#include <gtest/gtest.h>

namespace zorvadb::extraction {
namespace {

// The tags are written out as numbers, so reordering the enum fails here. Custom is the one row
// whose two names differ.
TEST(LlmProvider, TagsAndNames) {
  struct Case {
    LlmProvider p;
    int tag;
    const char* debug;
    const char* in_messages;
  } cases[] = {
      {LlmProvider::OpenAI, 0, "OpenAI", "OpenAI"},
      {LlmProvider::Anthropic, 1, "Anthropic", "Anthropic"},
      {LlmProvider::Ollama, 2, "Ollama", "Ollama"},
      {LlmProvider::Bedrock, 3, "Bedrock", "Bedrock"},
      {LlmProvider::Custom, 4, "Custom", "OpenAI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.p), c.tag);
    EXPECT_EQ(llm_provider_debug_name(c.p), c.debug);
    EXPECT_EQ(llm_provider_message_name(c.p), c.in_messages);
  }
}

TEST(ExtractionConfig, CopiesAreIndependent) {
  // Designated initializers must follow the declaration order of the fields.
  ExtractionConfig a{.provider = LlmProvider::Anthropic,
                     .api_key = "k",
                     .api_url = "https://api.anthropic.com/v1/messages",
                     .model = "claude-haiku-4-5",
                     .region = std::nullopt,
                     .max_extractions = 50,
                     .extraction_passes = 1,
                     .quality_threshold = 0.7f,
                     .deduplication_threshold = 0.85f,
                     .enable_contradiction_check = true,
                     .enable_duplicate_check = true};
  ExtractionConfig b = a;
  b.quality_threshold = 0.5f;
  // Exact float comparison works here because both sides come from the same literal, 0.7f, with no
  // arithmetic between.
  EXPECT_EQ(a.quality_threshold, 0.7f);
  EXPECT_NE(a, b);
  b.quality_threshold = 0.7f;
  // Restoring the one changed field makes the records equal again, so no other field had drifted.
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace zorvadb::extraction
