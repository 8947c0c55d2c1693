/*
 * Forwards each judge call to the provider and translates only the error type; the text is moved
 * out.
 */
#include "zorvadb/extraction/cognitive_adapter.h"

namespace zorvadb::extraction {

cognitive::LlmResult<std::string> ExtractionLlmJudge::complete(std::string_view system_prompt,
                                                               std::string_view user_prompt) {
  auto reply = provider_.extract(user_prompt, system_prompt);
  // Tested first, since the next line would turn an interruption into a Provider error.
  if (!reply.ok() && reply.error().interrupted()) return Err(cognitive::LlmJudgeError::Interrupted());
  if (!reply.ok()) return Err(cognitive::LlmJudgeError::Provider(reply.error().to_string()));
  return std::move(reply).value();
}

}  // namespace zorvadb::extraction
