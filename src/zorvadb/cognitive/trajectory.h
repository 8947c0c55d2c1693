// TrajectoryTracker: follows the topics of a conversation turn by turn. It
// keeps the latest turns, counts in a TransitionMap how often one topic
// followed another, writes a resume text for an agent picking the
// conversation up again, and predicts the next topics.
//
// transitions.json (compact JSON, written by TransitionMap::save):
//   {"version":2,
//    "transitions":{"<from key>":{"<to key>":<u32 count>,...},...},
//    "topic_cache":{"<normalised topic>":"<canonical text>",...}}
// "version" and "transitions" are required when read, "topic_cache" may be
// left out; unknown keys are ignored, a repeated top-level key fails.
// Versions 0 to 2 are read; what is read is merged into the map held
// (counts added, saturating at the u32 maximum; cache entries added only for
// new keys). Keys are written in byte order.
//
// Thread safety: none of its own; recording and loading need exclusive
// access, prediction, resume text and saving only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/util/env.h"

namespace zorvadb::cognitive {

struct DecisionState {
  enum class Kind : uint8_t { Investigating, NarrowedTo, Decided, Interrupted, Completed };
  Kind kind = Kind::Investigating;
  std::string text;  // NarrowedTo and Decided only

  static DecisionState investigating() { return {Kind::Investigating, {}}; }
  static DecisionState narrowed_to(std::string t) { return {Kind::NarrowedTo, std::move(t)}; }
  static DecisionState decided(std::string t) { return {Kind::Decided, std::move(t)}; }
  static DecisionState interrupted() { return {Kind::Interrupted, {}}; }
  static DecisionState completed() { return {Kind::Completed, {}}; }
  bool operator==(const DecisionState&) const = default;
};

struct TrajectoryNode {
  DecisionState decision_state;
  std::vector<float> topic_embedding;  // stored, not read by the tracker
  std::string topic;
  std::vector<std::string> open_questions;
  uint64_t turn_id = 0;
  uint64_t timestamp = 0;  // microseconds since the epoch
  bool operator==(const TrajectoryNode&) const = default;
};

// The topic split at white space, each word lower-cased, joined with one
// blank.
std::string normalize_topic(std::string_view topic);

class TransitionMap {
 public:
  using Counts = std::map<std::string, uint32_t>;

  // Adds 1 (saturating) to the pair of resolved topics.
  void record(std::string_view from, std::string_view to);
  // The topics that followed topic (resolved), highest count first, equal
  // counts in byte order of the key; at most limit.
  std::vector<std::pair<std::string, uint32_t>> predict_from(std::string_view topic,
                                                             size_t limit) const;
  std::optional<std::string> get_canonical(std::string_view topic) const;
  // The canonical text of the normalised topic, else the normalised topic.
  std::string resolve_topic(std::string_view topic) const;

  // Writes the pairs counted at least min_count times (from-keys left with
  // none are left out) and the whole topic cache, through "<stem>.tmp" and a
  // rename, unsynced. Invalid data when a key is not UTF-8; the write or
  // rename error otherwise.
  util::IoResult<> save(util::Env& env, const std::string& path, uint32_t min_count) const;
  // Merges a snapshot into the map. Read errors are returned as they are; a
  // parse error or a version above 2 is invalid data ("unsupported transition
  // snapshot version: 3 (expected <= 2)") and changes nothing.
  util::IoResult<> load(util::Env& env, const std::string& path);

  const std::map<std::string, Counts>& transitions() const { return transitions_; }
  const std::map<std::string, std::string>& topic_cache() const { return topic_cache_; }
  bool operator==(const TransitionMap&) const = default;

 private:
  std::map<std::string, Counts> transitions_;
  std::map<std::string, std::string> topic_cache_;
};

class TrajectoryTracker {
 public:
  // A max_turns of 0 is taken as 1: the tracker always keeps the last turn.
  explicit TrajectoryTracker(uint64_t max_turns = 100);

  // Canonicalises the topic when the cache knows it, counts the transition
  // from the last held turn, drops the oldest turn when full, appends.
  void record_turn(TrajectoryNode node);
  // "You were working on: ..." with status, open questions and up to three
  // preceding topics; none when no turn is held.
  std::optional<std::string> get_resume_context() const;
  // At most 3: learned followers of the last topic, its open questions,
  // "{topic} (continued)", "{previous topic} (revisit)".
  std::vector<std::string> predict_next_topics() const;
  // What predict_next_topics would give once a turn on `topic` with no open
  // questions is recorded, with the tracker left as it is: the same list,
  // except that a topic repeating the last held one is not counted as its
  // own follower. For work that can be prepared ahead of the recording.
  std::vector<std::string> predict_topics_after(std::string_view topic) const;

  const std::vector<TrajectoryNode>& turns() const { return turns_; }
  uint64_t max_turns() const { return max_turns_; }
  TransitionMap& transitions() { return transitions_; }
  const TransitionMap& transitions() const { return transitions_; }

 private:
  std::vector<TrajectoryNode> turns_;
  TransitionMap transitions_;
  uint64_t max_turns_;
};

}  // namespace zorvadb::cognitive
