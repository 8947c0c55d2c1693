// The records of one conversation turn run through ZorvaDb::process_turn,
// and the keyword rules its steps apply (actions, sentiment, sentence cuts,
// corrections, hedges). The rules are pure functions of their texts; the
// steps that touch the engine are members of ZorvaDb.
//
// Text rules: the words of a text are its pieces between Unicode White_Space
// characters; lower-casing is the full Unicode mapping; "contains" is a
// byte-wise substring search on the texts as they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/context/layout.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/uuid.h"

namespace zorvadb {

// One turn as the caller hands it in.
struct ProcessTurnInput {
  std::string user_message;
  // Absent counts as the empty text.
  std::optional<std::string> assistant_response;
  // The caller's turn number: drives periodic maintenance and is recorded on
  // trajectory nodes and knowledge gaps.
  uint64_t turn_id = 0;
  // Tags stored memories "scope:project:{}".
  std::optional<std::string> project_context;
  // Owner agent; absent: the nil id on stored memories and no agent filter
  // on retrieval.
  std::optional<AgentId> agent_id;
  // Tags the turn memory "session:{}".
  std::optional<std::string> session_id;
  // Owner user; as agent_id.
  std::optional<UserId> user_id;
};

// A pain signal the user's message triggered.
struct PainWarning {
  util::Uuid signal_id;
  float intensity = 0.0f;
  std::string description;
  bool operator==(const PainWarning&) const = default;
};

// An action named in the turn.
struct DetectedAction {
  std::string action_type;
  std::string detail;
  bool operator==(const DetectedAction&) const = default;
};

// A memory recalled ahead of time for a detected action.
struct ProactiveRecall {
  MemoryId memory_id;
  std::string content;
  float relevance = 0.0f;
  std::string action_type;
  bool operator==(const ProactiveRecall&) const = default;
};

// What one turn produced. Field order is the order of the Python result's
// keys.
struct ProcessTurnResult {
  // Context memories, in retrieval order.
  std::vector<context::ScoredMemory> context;
  // Exactly the turn memory's id (the existing memory's id when the turn
  // repeated one that is stored already).
  std::vector<MemoryId> stored_ids;
  std::optional<MemoryId> episodic_id;
  std::vector<PainWarning> pain_warnings;
  // The context came from the speculative cache.
  bool cache_hit = false;
  // Write-time inference actions handled by the turn's explicit pass.
  uint32_t inference_actions = 0;
  std::vector<DetectedAction> detected_actions;
  std::vector<ProactiveRecall> proactive_recalls;
  // The turn memory's id when the message was a correction and the memory
  // got the "auto-correction" tag.
  std::optional<MemoryId> correction_id;
  // Of the user's message, in [-1, 1].
  float sentiment = 0.0f;
  // Knowledge gaps found in this turn.
  uint64_t phantom_count = 0;
  // Contradiction alerts of the cognition stream in this turn.
  uint64_t contradiction_count = 0;
  std::vector<std::string> predicted_topics;
  // Facts extracted from the turn memory.
  uint64_t facts_extracted = 0;
  // Fact links attempted from the turn memory (failed ones included).
  uint32_t edges_created = 0;
  // Context ids not in the previous turn's context, in context order.
  std::vector<MemoryId> delta_added;
  // Previous context ids not in this turn's context.
  std::vector<MemoryId> delta_removed;
  // Whether an enrichment run is pending after this turn's maintenance.
  bool enrichment_pending = false;
};

namespace turn {

// "User: {}\nAssistant: {}".
std::string turn_text(std::string_view user_message, std::string_view assistant_response);
// The length of turn_text without building it.
size_t turn_text_size(std::string_view user_message, std::string_view assistant_response);

// The first max_chars characters of a UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, size_t max_chars);

// The actions of the keyword table found in "{message} {response}"
// lower-cased, in table order; a keyword inside a longer word counts.
std::vector<DetectedAction> detect_actions(std::string_view message,
                                           std::string_view response);

// The first '.'-separated piece of text containing keyword, trimmed and cut
// to 200 characters; the keyword itself (trimmed, cut) when none does.
std::string extract_sentence_containing(std::string_view text, std::string_view keyword);

// (words containing a positive word - words containing a negative word) /
// number of words, clamped to [-1, 1]; 0 for a text without words.
float analyze_sentiment(std::string_view text);

// The lower-cased message names one of the correction phrases.
bool is_correction(std::string_view user_message);

// The text (as written, case-sensitive) holds a hedge phrase.
bool has_hedge(std::string_view text);

// The trajectory topic of a message: at most 100 characters, else the first
// 100 followed by "...".
std::string trajectory_topic(std::string_view user_message);

}  // namespace turn

}  // namespace zorvadb
