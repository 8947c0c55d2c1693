// ExtractionConfig: the settings of one LLM-assisted call (which chat
// service, where, with which key and model, and the limits and switches of
// extraction), and LlmProvider, the kind of chat service.
//
// The record is plain data and copied whole: every LLM-assisted call clones
// it before it builds its chat client. It has no defaults of its own; its
// one builder (the Python module's environment reader) sets every field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvadb::extraction {

// The request shape a chat client sends. The values are the tags.
enum class LlmProvider : uint8_t {
  OpenAI = 0,     // OpenAI-style chat completions
  Anthropic = 1,  // Anthropic messages
  Ollama = 2,     // Ollama chat
  Bedrock = 3,    // no back end: building a client for it fails
  Custom = 4,     // any OpenAI-compatible endpoint; OpenAI's shape exactly
};

// The variant name ("OpenAI", "Anthropic", "Ollama", "Bedrock", "Custom"),
// as log events print the provider.
std::string_view llm_provider_debug_name(LlmProvider p);

// The name a provider's error texts use: Custom speaks OpenAI's protocol
// and calls itself "OpenAI"; the others use their debug name.
std::string_view llm_provider_message_name(LlmProvider p);

struct ExtractionConfig {
  // Which request shape is sent.
  LlmProvider provider = LlmProvider::OpenAI;
  // Bearer token (OpenAI, Custom) or x-api-key header (Anthropic); an
  // absent key is sent as an empty text.
  std::optional<std::string> api_key;
  // The complete endpoint URL every request is POSTed to (no path added).
  std::string api_url;
  // Put into every request body and into error texts.
  std::string model;
  // A cloud region; carried, read by no request.
  std::optional<std::string> region;
  // Upper bound on the memories one extraction keeps.
  uint64_t max_extractions = 0;
  // 2 or more turns on the verification pass.
  uint64_t extraction_passes = 0;
  // Minimum confidence of a memory that passes the quality screen.
  float quality_threshold = 0.0f;
  // Cosine similarity at or above which a memory counts as a duplicate.
  float deduplication_threshold = 0.0f;
  // The contradiction screen runs only when set.
  bool enable_contradiction_check = false;
  // The duplicate screen runs only when set.
  bool enable_duplicate_check = false;

  bool operator==(const ExtractionConfig&) const = default;
};

}  // namespace zorvadb::extraction
