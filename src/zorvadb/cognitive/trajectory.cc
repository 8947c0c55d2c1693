/*
 * Learns which topic tends to follow which, and turns that and the latest turns into predictions
 * and a resume text. Recording a turn first swaps in the canonical topic, then counts the step
 * from the previous turn, and only then evicts and appends. The counts live in a map of maps under
 * resolved keys, while the turns keep their topics as recorded, so display text and lookup keys
 * may differ. Snapshots are decoded in full into plain lists and checked before anything is
 * merged, which keeps a rejected file from altering the map.
 */
#include "zorvadb/cognitive/trajectory.h"

#include <algorithm>
#include <set>
#include <span>

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb::cognitive {

namespace j = util::json;

namespace {

constexpr uint32_t kTransitionVersion = 2;

struct TransitionSnapshot {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, uint32_t>>>> transitions;
  std::vector<std::pair<std::string, std::string>> topic_cache;
};

// Builds a detached snapshot and stops at the first mismatch, so load has nothing to undo. The
// version range is not judged here; load does that once decoding has succeeded.
Result<TransitionSnapshot, util::JsonError> decode_snapshot(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct TransitionSnapshot",
                                                       {"version", "transitions", "topic_cache"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* version, f.require("version"));
  ZORVA_ASSIGN_OR_RETURN(const auto* transitions, f.require("transitions"));
  TransitionSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(s.version, j::get_u32(*version));
  if (transitions->kind != util::JsonKind::kObject) return Err(j::invalid_type(*transitions, "a map"));
  for (const auto& from : transitions->members) {
    if (from.value.kind != util::JsonKind::kObject) return Err(j::invalid_type(from.value, "a map"));
    std::vector<std::pair<std::string, uint32_t>> to;
    for (const auto& m : from.value.members) {
      ZORVA_ASSIGN_OR_RETURN(uint32_t count, j::get_u32(m.value));
      to.emplace_back(m.key, count);
    }
    s.transitions.emplace_back(from.key, std::move(to));
  }
  // An absent cache leaves the list empty, but one that is present must be an object of strings.
  if (const auto* cache = f.get("topic_cache")) {
    if (cache->kind != util::JsonKind::kObject) return Err(j::invalid_type(*cache, "a map"));
    for (const auto& m : cache->members) {
      ZORVA_ASSIGN_OR_RETURN(std::string canonical, j::get_string(m.value));
      s.topic_cache.emplace_back(m.key, std::move(canonical));
    }
  }
  return s;
}

}  // namespace

std::string normalize_topic(std::string_view topic) { return normalize_key(topic); }

void TransitionMap::record(std::string_view from, std::string_view to) {
  // Indexing creates missing entries, and a new count starts at 0, so the first sighting of a pair
  // yields 1.
  uint32_t& count = transitions_[resolve_topic(from)][resolve_topic(to)];
  count = saturating_add32(count, 1);
}

std::vector<std::pair<std::string, uint32_t>> TransitionMap::predict_from(std::string_view topic,
                                                                          size_t limit) const {
  std::vector<std::pair<std::string, uint32_t>> out;
  auto it = transitions_.find(resolve_topic(topic));
  if (it == transitions_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  // The map yields keys in byte order and the stable sort keeps that order among equal counts:
  // alerts 1, logs 2, zeta 1 becomes logs, alerts, zeta. A plain sort could swap alerts and zeta.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<std::string> TransitionMap::get_canonical(std::string_view topic) const {
  auto it = topic_cache_.find(normalize_topic(topic));
  if (it == topic_cache_.end()) return std::nullopt;
  // The stored text is returned as it is, without normalising it again. An unknown topic gives
  // nullopt, which lets record_turn keep the caller's spelling, whereas resolve_topic falls back
  // to the normalised key.
  return it->second;
}

std::string TransitionMap::resolve_topic(std::string_view topic) const {
  std::string key = normalize_topic(topic);
  auto it = topic_cache_.find(key);
  return it == topic_cache_.end() ? key : it->second;
}

util::IoResult<> TransitionMap::save(util::Env& env, const std::string& path,
                                     uint32_t min_count) const {
  util::JsonWriter w;
  w.begin_object().key("version").u64(kTransitionVersion).key("transitions").begin_object();
  for (const auto& [from, to] : transitions_) {
    // The inner object is opened only after one pair is known to qualify, since a key already
    // written would leave an empty object behind. A min_count of 0 also writes pairs whose loaded
    // count is 0.
    bool any = false;
    for (const auto& [key, count] : to) any = any || count >= min_count;
    if (!any) continue;
    w.key(from).begin_object();
    for (const auto& [key, count] : to)
      if (count >= min_count) w.key(key).u64(count);
    w.end_object();
  }
  w.end_object().key("topic_cache").begin_object();
  for (const auto& [key, canonical] : topic_cache_) w.key(key).string(canonical);
  w.end_object().end_object();
  auto text = std::move(w).finish();
  // Encoding is finished before the file is touched, so text that cannot be encoded leaves an
  // earlier snapshot in place.
  if (!text.has_value()) return Err(util::IoError::other(text.error()).at("cannot encode", path));
  return write_snapshot(env, path, *text);
}

util::IoResult<> TransitionMap::load(util::Env& env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(std::string text, env.read_file(path));
  auto snapshot = util::decode_json<TransitionSnapshot>(text, decode_snapshot);
  if (!snapshot.has_value()) return Err(util::IoError::other(snapshot.error().to_string()).at("cannot decode", path));
  // This must stay ahead of the merge loops: past this point load changes the map and has no
  // further way to fail.
  if (snapshot->version > kTransitionVersion) {
    return Err(util::IoError::other(fmt::format(
        "unsupported transition snapshot version: {} (expected <= {})", snapshot->version,
        kTransitionVersion)).at("cannot decode", path));
  }
  // Keys are merged as spelled in the file, because canonical texts serve as keys without being
  // normalised. A from-key that is already held keeps its other followers.
  for (const auto& [from, to] : snapshot->transitions) {
    auto& counts = transitions_[from];
    for (const auto& [key, count] : to) {
      uint32_t& held = counts[key];
      held = saturating_add32(held, count);
    }
    // An empty inner map in the file leaves no empty from-key behind.
    if (counts.empty()) transitions_.erase(from);
  }
  // try_emplace leaves an existing entry alone, so the mapping held in memory wins over the one in
  // the file.
  for (const auto& [key, canonical] : snapshot->topic_cache) topic_cache_.try_emplace(key, canonical);
  return {};
}

// The minimum of 1 also protects record_turn: with 0, its size test would hold for an empty vector
// and erase would be called on the end iterator.
TrajectoryTracker::TrajectoryTracker(uint64_t max_turns) : max_turns_(std::max<uint64_t>(max_turns, 1)) {}

void TrajectoryTracker::record_turn(TrajectoryNode node) {
  if (auto canonical = transitions_.get_canonical(node.topic)) node.topic = std::move(*canonical);
  // Counting has to come before eviction. With max_turns 1 the next line removes the very turn
  // this transition starts from.
  if (!turns_.empty()) transitions_.record(turns_.back().topic, node.topic);
  if (turns_.size() >= max_turns_) turns_.erase(turns_.begin());
  turns_.push_back(std::move(node));
}

std::optional<std::string> TrajectoryTracker::get_resume_context() const {
  if (turns_.empty()) return std::nullopt;
  const TrajectoryNode& last = turns_.back();
  std::vector<std::string> parts;
  parts.push_back(fmt::format("You were working on: {}", last.topic));
  switch (last.decision_state.kind) {
    case DecisionState::Kind::Investigating: parts.emplace_back("Status: Still investigating."); break;
    case DecisionState::Kind::NarrowedTo:
      parts.push_back(fmt::format("You narrowed down to: {}", last.decision_state.text));
      break;
    case DecisionState::Kind::Decided:
      parts.push_back(fmt::format("You decided on: {}", last.decision_state.text));
      break;
    case DecisionState::Kind::Interrupted:
      parts.emplace_back("Status: Was interrupted before completion.");
      break;
    case DecisionState::Kind::Completed: parts.emplace_back("Status: Completed."); break;
  }
  if (!last.open_questions.empty()) {
    std::string lines;
    for (size_t i = 0; i < last.open_questions.size(); ++i) {
      if (i > 0) lines += '\n';
      lines += "- ";
      lines += last.open_questions[i];
    }
    parts.push_back("Open questions:\n" + lines);
  }
  if (turns_.size() > 1) {
    // end leaves out the current turn, and the comparison keeps the unsigned subtraction from
    // wrapping. With five turns A to E, end is 4 and begin 1, giving B, C, D; with two turns only
    // the first is listed.
    const size_t end = turns_.size() - 1;
    const size_t begin = end > 3 ? end - 3 : 0;
    std::string trail;
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) trail += " \u2192 ";
      trail += turns_[i].topic;
    }
    parts.push_back("Recent trajectory: " + trail);
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

namespace {

// At most 3 of: the learned followers of `last` (a held topic), its open
// questions, "{last} (continued)", "{previous} (revisit)".
std::vector<std::string> choose_topics(const TransitionMap& transitions, const std::string& last,
                                       std::span<const std::string> open_questions,
                                       const std::string* previous) {
  std::vector<std::string> chosen;
  std::set<std::string> seen;
  // Duplicates are dropped by exact text, so entries differing only in letter case both stay. A
  // dropped entry uses no slot, which is why the callers below test the size of chosen and not how
  // many were offered.
  auto add = [&](std::string t) {
    if (seen.insert(t).second) chosen.push_back(std::move(t));
  };
  // Followers come out as map keys, so they appear in key form and not in the spelling of the
  // recorded turns. Three of them fill the list, leaving no room for questions or the two made-up
  // entries.
  for (auto& [key, count] : transitions.predict_from(last, 3)) add(key);
  for (const auto& q : open_questions) {
    if (chosen.size() >= 3) break;
    add(q);
  }
  if (chosen.size() < 3) add(last + " (continued)");
  if (chosen.size() < 3 && previous != nullptr) add(*previous + " (revisit)");
  if (chosen.size() > 3) chosen.resize(3);
  return chosen;
}

}  // namespace

std::vector<std::string> TrajectoryTracker::predict_next_topics() const {
  if (turns_.empty()) return {};
  const TrajectoryNode& last = turns_.back();
  // The pointer refers into turns_ and is used only during this call, which does not change the
  // vector; null means there is no earlier topic to revisit.
  return choose_topics(transitions_, last.topic, last.open_questions,
                       turns_.size() > 1 ? &turns_[turns_.size() - 2].topic : nullptr);
}

std::vector<std::string> TrajectoryTracker::predict_topics_after(std::string_view topic) const {
  // record_turn's canonicalisation.
  const std::string held = transitions_.get_canonical(topic).value_or(std::string(topic));
  // The topic asked about stands in for the last turn, so the turn now held last takes the role of
  // the previous one.
  return choose_topics(transitions_, held, {}, turns_.empty() ? nullptr : &turns_.back().topic);
}

}  // namespace zorvadb::cognitive
