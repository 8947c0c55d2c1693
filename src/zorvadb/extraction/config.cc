/*
 * Maps a provider to its name for logs and error texts, as views of string literals that never
 * expire.
 */
#include "zorvadb/extraction/config.h"

namespace zorvadb::extraction {

std::string_view llm_provider_debug_name(LlmProvider p) {
  switch (p) {
    case LlmProvider::OpenAI:
      return "OpenAI";
    case LlmProvider::Anthropic:
      return "Anthropic";
    case LlmProvider::Ollama:
      return "Ollama";
    case LlmProvider::Bedrock:
      return "Bedrock";
    case LlmProvider::Custom:
      return "Custom";
  }
  // Reached only by a value cast from outside the enum.
  return "Unknown";
}

std::string_view llm_provider_message_name(LlmProvider p) {
  return p == LlmProvider::Custom ? std::string_view("OpenAI") : llm_provider_debug_name(p);
}

}  // namespace zorvadb::extraction
