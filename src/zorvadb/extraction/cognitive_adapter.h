// ExtractionLlmJudge: the chat client of this subsystem lent to the
// cognitive services as their LlmJudge (entity resolution, user profile,
// community summaries in the enrichment run).
//
// complete(system, user) is the provider's extract(user, system): one
// JSON-mode call with the provider's retries, waits and Anthropic
// substitute reply; the argument order turns from system-first to
// user-first here. The reply text comes back unchanged. Every
// ExtractionError becomes LlmJudgeError::Provider carrying its display
// text ("authentication failed: ...", "http error: ..."), so the judge
// error reads "LLM provider returned an error: {}" around it; an
// interrupted call stays Interrupted, so the run that asked can stop. The judge
// adds nothing of its own and never fails by itself.
//
// Thread safety: as the provider's calls (safe from several threads).
#pragma once

#include <string>
#include <string_view>

#include "zorvadb/cognitive/llm.h"
#include "zorvadb/extraction/provider.h"

namespace zorvadb::extraction {

class ExtractionLlmJudge final : public cognitive::LlmJudge {
 public:
  // Owns the provider: dropping the judge drops it.
  explicit ExtractionLlmJudge(HttpExtractionProvider provider) : provider_(std::move(provider)) {}

  cognitive::LlmResult<std::string> complete(std::string_view system_prompt,
                                             std::string_view user_prompt) override;

  const HttpExtractionProvider& provider() const { return provider_; }

 private:
  HttpExtractionProvider provider_;
};

}  // namespace zorvadb::extraction
