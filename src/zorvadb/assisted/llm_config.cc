/*
 * Turns environment variables into the settings of a chat call, with strict number grammars and
 * silent fallback to defaults. build_extraction_config_from_env settles the provider first,
 * because it selects the default address and model, and then reads the remaining variables one
 * after another. Text that is not UTF-8 is treated as unset, while an empty value counts as set.
 * The two number parsers return nullopt for text outside their grammar, and the caller substitutes
 * the default. No state is kept between calls.
 */
#include "zorvadb/assisted/llm_config.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "zorvadb/util/unicode.h"

namespace zorvadb::assisted {

using extraction::ExtractionConfig;
using extraction::LlmProvider;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits], or a word.
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  for (std::string_view word : {"inf", "infinity", "nan"}) {
    if (equals_ignore_case(rest, word)) return true;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass and "." alone
  // fails.
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// The sign is taken off first and applied at the end, so "-1e400" becomes infinity and then minus
// infinity.
std::optional<float> parse_env_f32(std::string_view text) {
  if (!is_decimal_float(text)) return std::nullopt;
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);  // from_chars takes no '+'
  float value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large is ±inf, too small ±0, as the decimal grammar rounds.
    long double wide = 0;
    // A range error leaves value untouched and does not tell too large from too small, so the text
    // is read again in a wider type. "1e39" is then above 1 and becomes infinity; "1e-50" is below
    // 1 and becomes zero.
    auto [wend, wec] = std::from_chars(s.data(), s.data() + s.size(), wide);
    bool huge;
    if (wec == std::errc()) {
      huge = wide > 1.0L;
    } else {
      const size_t e = s.find_first_of("eE");
      huge = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] != '-';
    }
    value = huge ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<uint64_t> parse_env_u64(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // A lone "+" has nothing left at this point and is refused. Just one sign is removed, so "++2"
  // fails on the digit check below.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;  // overflow
  return value;
}

Result<ExtractionConfig, std::string> build_extraction_config_from_env(
    std::optional<std::string> provider, const EnvLookup& env) {
  // Passes every variable of this function through the same UTF-8 filter.
  auto var = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = env(name);
    if (v.has_value() && !util::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };

  // value_or applies only to an unset variable; the resulting empty name then matches no provider
  // and ends in the error below.
  std::string name = provider.has_value() ? std::move(*provider)
                                          : var("ZORVADB_LLM_PROVIDER").value_or("");
  // The argument is text from Python (valid UTF-8); an environment value
  // that is not UTF-8 was already treated as unset.
  const std::string lower = util::to_lower(name);
  ExtractionConfig config;
  std::string_view default_url, default_model;
  if (lower == "openai") {
    config.provider = LlmProvider::OpenAI;
    default_url = kOpenAiChatUrl;
    default_model = "gpt-4o-mini";
  } else if (lower == "anthropic") {
    config.provider = LlmProvider::Anthropic;
    default_url = kAnthropicChatUrl;
    default_model = "claude-haiku-4-5";
  } else if (lower == "ollama") {
    config.provider = LlmProvider::Ollama;
    default_url = kOllamaChatUrl;
    default_model = "llama3";
  } else {
    return Err(std::string(kProviderNotConfigured));
  }

  // The sequence of lookups from here on is fixed and the tests compare it, so keep the order when
  // adding a variable. A missing key is not an error here.
  config.api_key = var("ZORVADB_LLM_API_KEY");
  // An empty address or model counts as set and stays empty; the default does not step in.
  config.api_url = var("ZORVADB_LLM_BASE_URL").value_or(std::string(default_url));
  config.model = var("ZORVADB_LLM_MODEL").value_or(std::string(default_model));
  const std::optional<std::string> threshold = var("ZORVADB_EXTRACTION_QUALITY_THRESHOLD");
  // Unset and unparsable both give 0.7. A number that parses is taken as it is, without a range
  // check, so "-0.5" and NaN get through.
  config.quality_threshold =
      threshold.has_value() ? parse_env_f32(*threshold).value_or(0.7f) : 0.7f;
  const std::optional<std::string> passes = var("ZORVADB_EXTRACTION_PASSES");
  config.extraction_passes = passes.has_value() ? parse_env_u64(*passes).value_or(1) : 1;
  config.region = var("ZORVADB_LLM_REGION");
  // The fallback asks whether the first region is unset, not whether it is empty: an empty
  // ZORVADB_LLM_REGION keeps AWS_REGION from being read.
  if (!config.region.has_value()) config.region = var("AWS_REGION");
  config.max_extractions = 50;
  config.deduplication_threshold = 0.85f;
  config.enable_contradiction_check = true;
  config.enable_duplicate_check = true;
  return config;
}

// The content is not looked at, so "0" and "false" switch the flag on too; to turn it off the
// variable must be removed.
bool env_flag(const EnvLookup& env, const char* name) {
  const std::optional<std::string> value = env(name);
  return value.has_value() && util::is_valid_utf8(*value);
}

// An empty value is returned as an empty model name, not as nullopt.
std::optional<std::string> synthesis_model_from_env(const EnvLookup& env) {
  std::optional<std::string> model = env("ZORVADB_SYNTHESIS_MODEL");
  if (model && !util::is_valid_utf8(*model)) model.reset();
  return model;
}

}  // namespace zorvadb::assisted
