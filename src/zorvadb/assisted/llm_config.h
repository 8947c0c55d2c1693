// The chat-service settings of one LLM-assisted call, read afresh from the
// process environment (and the method's provider argument) on every call;
// nothing is cached and there is no configuration file.
//
// Variables, read in this order and each at most once: ZORVADB_LLM_PROVIDER
// (only without a provider argument), ZORVADB_LLM_API_KEY,
// ZORVADB_LLM_BASE_URL, ZORVADB_LLM_MODEL,
// ZORVADB_EXTRACTION_QUALITY_THRESHOLD, ZORVADB_EXTRACTION_PASSES,
// ZORVADB_LLM_REGION, AWS_REGION (only when ZORVADB_LLM_REGION is unset).
// A value that is not UTF-8 counts as unset; the empty value is set.
//
// The error text is the RuntimeError message the module raises.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zorvadb/embedding/provider_choice.h"
#include "zorvadb/extraction/config.h"
#include "zorvadb/util/result.h"

namespace zorvadb::assisted {

// The environment is read through the same lookup as the embedding
// provider's choice: getenv in the module, a table in the tests.
using embedding::EnvLookup;
using embedding::process_env;

inline constexpr std::string_view kProviderNotConfigured =
    "LLM provider not configured. Set ZORVADB_LLM_PROVIDER env var or pass provider argument.";

inline constexpr std::string_view kOpenAiChatUrl = "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kAnthropicChatUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kOllamaChatUrl = "http://localhost:11434/api/chat";

// The provider name is the argument when given (even empty), else
// ZORVADB_LLM_PROVIDER, else empty; it is lower-cased and compared exactly
// (no trimming) with "openai", "anthropic" and "ollama". Any other name
// fails with kProviderNotConfigured before another variable is read.
// Unset or unparsable numbers fall back silently (threshold 0.7, passes 1).
Result<extraction::ExtractionConfig, std::string> build_extraction_config_from_env(
    std::optional<std::string> provider, const EnvLookup& env);

// Whether a switch such as ZORVADB_DEBUG is on: set to any UTF-8 value, the
// empty one included.
bool env_flag(const EnvLookup& env, const char* name);

// The synthesis client's model: ZORVADB_SYNTHESIS_MODEL when set to UTF-8,
// else nullopt (the configured model serves synthesis too).
std::optional<std::string> synthesis_model_from_env(const EnvLookup& env);

// The grammars of the two numeric variables; nullopt when the text is not
// in them. A float past the f32 range is ±inf (or ±0 when too small).
std::optional<float> parse_env_f32(std::string_view text);
std::optional<uint64_t> parse_env_u64(std::string_view text);

}  // namespace zorvadb::assisted
