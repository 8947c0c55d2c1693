/*
 * Buffers streamed text and scores stored facts against it by lower-cased substring search. Tokens
 * enter a bounded queue whose oldest entries spill into one overflow string, so overflow followed
 * by queue is the text in feeding order. A check copies that text under the lock and does its
 * matching on the copy, so feeding can go on meanwhile; draining hands the text out and starts
 * afresh.
 */
#include "zorvadb/cognitive/stream.h"

#include "zorvadb/cognitive/common.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

namespace {

// Tested in this order; the trailing blank is part of each marker.
constexpr std::string_view kContradictionMarkers[] = {
    "not ", "never ", "don't ", "doesn't ", "isn't ", "actually ", "instead "};

}  // namespace

const MemoryId& StreamAlert::memory_id() const {
  // The explicit reference return type is needed: without it the lambda would return a copy, and
  // this method a reference to a dead temporary.
  return std::visit([](const auto& a) -> const MemoryId& { return a.memory_id; }, value);
}

CognitionStream::CognitionStream(uint64_t buffer_size)
    : CognitionStream(StreamConfig{buffer_size, 0.5f, 0.8f}, 0) {}

CognitionStream::CognitionStream(StreamConfig config, int) : config_(config) {}

CognitionStream CognitionStream::with_config(StreamConfig config) {
  return CognitionStream(config, 0);
}

CognitionStream::CognitionStream(CognitionStream&& other) noexcept : config_(other.config_) {
  std::lock_guard<std::mutex> lock(other.mu_);
  tokens_ = std::move(other.tokens_);
  overflow_ = std::move(other.overflow_);
}

void CognitionStream::feed_token(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!tokens_.empty() && tokens_.size() >= config_.buffer_size) {
    overflow_ += tokens_.front();
    tokens_.pop_front();
  }
  tokens_.emplace_back(token);
}

std::vector<StreamAlert> CognitionStream::check_alerts(std::span<const StreamFact> facts) const {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    text = overflow_;
    for (const auto& t : tokens_) text += t;
  }
  const std::string lower = util::to_lower(utf8_or_replaced(text));
  bool has_marker = false;
  for (std::string_view m : kContradictionMarkers) {
    if (lower.find(m) != std::string::npos) {
      has_marker = true;
      break;
    }
  }

  std::vector<StreamAlert> alerts;
  for (const auto& [id, fact] : facts) {
    const std::string fact_lower = util::to_lower(utf8_or_replaced(fact));
    size_t kept = 0, found = 0;
    for (std::string_view word : util::split_whitespace(fact_lower)) {
      // Length counts bytes: "Deploys run on Fridays" keeps three words and drops "on".
      if (word.size() < 3) continue;
      ++kept;
      if (lower.find(word) != std::string::npos) ++found;
    }
    if (kept == 0) continue;
    const float share = static_cast<float>(found) / static_cast<float>(kept);
    const bool whole = lower.find(fact_lower) != std::string::npos;
    // "Deploys never run on Fridays" holds all three kept words of that fact (share 1.0) but not
    // the fact as a whole, so "never " makes it a contradiction. A fact found whole goes to the
    // else branch and can only reinforce.
    if (share > config_.contradiction_threshold && !whole) {
      if (has_marker) {
        alerts.push_back({StreamAlert::Contradiction{id, text, fact}});
      } else if (share > config_.reinforcement_threshold) {
        alerts.push_back({StreamAlert::Reinforcement{id}});
      }
    } else if (share > config_.reinforcement_threshold) {
      alerts.push_back({StreamAlert::Reinforcement{id}});
    }
  }
  return alerts;
}

std::string CognitionStream::drain_buffer() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = std::move(overflow_);
  // A moved-from string has an unspecified value, so it is cleared before reuse.
  overflow_.clear();
  for (auto& t : tokens_) out += t;
  tokens_.clear();
  return out;
}

}  // namespace zorvadb::cognitive
