// The language-model side of the cognitive services. LlmJudge is the one
// interface through which they reach a model: a system prompt and a user
// prompt in, the reply text out. CognitiveLlmService builds on it three
// operations with fixed prompts (entity merge groups, a user profile,
// community summaries), each one call to the judge whose reply is read with
// the tolerant parse_json_response. Nothing is retried here; retrying is the
// judge implementation's business.
//
// Thread safety: the service keeps no state besides the judge it borrows;
// concurrent calls are as safe as the judge's complete().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/cognitive/entity.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/result.h"

namespace zorvadb::cognitive {

// Display texts:
//   Provider           "LLM provider returned an error: {}"
//   Parse              "failed to parse LLM response: {}"
//   UnexpectedVerdict  "LLM returned an unexpected verdict: {}"
//   Interrupted        "interrupted" (the caller stopped the call; nothing
//                      to report or retry)
class LlmJudgeError {
 public:
  enum class Kind : uint8_t { Provider, Parse, UnexpectedVerdict, Interrupted };

  static LlmJudgeError Provider(std::string message) { return {Kind::Provider, std::move(message)}; }
  static LlmJudgeError Parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static LlmJudgeError UnexpectedVerdict(std::string message) {
    return {Kind::UnexpectedVerdict, std::move(message)};
  }
  static LlmJudgeError Interrupted() { return {Kind::Interrupted, {}}; }

  Kind kind() const { return kind_; }
  bool interrupted() const { return kind_ == Kind::Interrupted; }
  const std::string& message() const { return message_; }
  std::string to_string() const;
  bool operator==(const LlmJudgeError&) const = default;

 private:
  LlmJudgeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using LlmResult = Result<T, LlmJudgeError>;

class LlmJudge {
 public:
  virtual ~LlmJudge() = default;
  // One model call; the reply text as it came, or the failure.
  virtual LlmResult<std::string> complete(std::string_view system_prompt,
                                          std::string_view user_prompt) = 0;
};

// One entity reference sent to the model; absent fields are sent as null.
struct EntityCandidate {
  std::string name;
  std::optional<std::string> context;
  std::optional<MemoryId> memory_id;
};

struct EntityResponse {
  std::vector<EntityMergeGroup> groups;
};
struct UserProfile {
  std::string profile;
  bool operator==(const UserProfile&) const = default;
};
struct CommunitySummary {
  std::string summary;
  bool operator==(const CommunitySummary&) const = default;
};

// The fixed system prompts.
extern const std::string_view kEntityResolutionPrompt;
extern const std::string_view kUserProfilePrompt;
extern const std::string_view kCommunitySummaryPrompt;

// Reads a reply as T (EntityResponse, UserProfile or CommunitySummary), the
// first success winning: the whole reply; the trimmed reply without a
// "```json" or "```" fence around it; the text from its first "{" to the
// matching "}". Otherwise Parse with "could not parse LLM response as
// expected type. Raw response: {reply}".
template <class T>
LlmResult<T> parse_json_response(std::string_view reply);

// The byte index of the "}" closing the "{" at start, skipping braces inside
// JSON strings (and escaped characters in them); none when unclosed.
std::optional<size_t> rfind_matching_brace(std::string_view text, size_t start);

// The candidates as the indented JSON array of the entity-resolution user
// prompt (two blanks per level, keys in declared order). Fails (Parse) only
// when the text cannot be built at all (allocation).
LlmResult<std::string> entity_candidates_json(std::span<const EntityCandidate> candidates);

class CognitiveLlmService {
 public:
  // Borrows the judge; it must outlive the service.
  explicit CognitiveLlmService(LlmJudge& judge) : judge_(&judge) {}

  // The model's merge groups, in reply order and unfiltered (the resolver
  // filters when it learns them). No candidates: empty, no call.
  LlmResult<std::vector<EntityMergeGroup>> resolve_entities(
      std::span<const EntityCandidate> candidates);
  // Fails with Parse "no facts or summaries provided for profile
  // generation" when both lists are empty, without a call.
  LlmResult<UserProfile> generate_user_profile(std::span<const std::string> facts,
                                               std::span<const std::string> community_summaries);
  // entities: (name, description) pairs.
  LlmResult<CommunitySummary> generate_community_summary(
      std::string_view category, std::span<const std::pair<std::string, std::string>> entities);

 private:
  LlmJudge* judge_;
};

}  // namespace zorvadb::cognitive
