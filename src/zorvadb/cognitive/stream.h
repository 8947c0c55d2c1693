// CognitionStream: watches the text a language model produces, token by
// token, and compares it with stored facts. A fact restated together with a
// negation or correction marker raises a contradiction alert; a fact closely
// restated raises a reinforcement alert.
//
// Thread safety: every operation locks the stream's own mutex for its whole
// duration, so a check sees either all or none of a concurrent feed. The
// configuration is fixed at construction and read without the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvadb/core/types.h"

namespace zorvadb::cognitive {

struct StreamConfig {
  // Tokens kept one by one before the oldest moves into the overflow text.
  uint64_t buffer_size = 1000;
  // Share of a fact's words the stream must contain (strictly more) before a
  // contradiction is considered.
  float contradiction_threshold = 0.5f;
  // Share of a fact's words the stream must contain (strictly more) for a
  // reinforcement.
  float reinforcement_threshold = 0.8f;

  bool operator==(const StreamConfig&) const = default;
};

struct StreamAlert {
  enum class Kind : uint8_t { Contradiction, Forgotten, Correction, Reinforcement };

  struct Contradiction {
    MemoryId memory_id;
    std::string ai_said;  // the stream text as fed
    std::string stored;   // the stored fact as given
    bool operator==(const Contradiction&) const = default;
  };
  struct Forgotten {
    MemoryId memory_id;
    std::string text;
    bool operator==(const Forgotten&) const = default;
  };
  struct Correction {
    MemoryId memory_id;
    std::string old_text;
    std::string new_text;
    bool operator==(const Correction&) const = default;
  };
  struct Reinforcement {
    MemoryId memory_id;
    bool operator==(const Reinforcement&) const = default;
  };

  std::variant<Contradiction, Forgotten, Correction, Reinforcement> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const MemoryId& memory_id() const;
  bool operator==(const StreamAlert&) const = default;
};

// A stored fact to check the stream against.
using StreamFact = std::pair<MemoryId, std::string>;

class CognitionStream {
 public:
  // The given buffer size with thresholds 0.5 and 0.8.
  explicit CognitionStream(uint64_t buffer_size);
  static CognitionStream with_config(StreamConfig config);

  CognitionStream(const CognitionStream&) = delete;
  CognitionStream& operator=(const CognitionStream&) = delete;
  CognitionStream(CognitionStream&& other) noexcept;

  const StreamConfig& config() const { return config_; }

  // Appends one token. When buffer_size tokens are queued already (and the
  // queue is not empty) the oldest moves into the overflow text first, so
  // a buffer size of 0 keeps one token queued.
  void feed_token(std::string_view token);

  // Compares the stream text with each fact, in fact order, at most one
  // alert per fact (only Contradiction and Reinforcement are produced).
  // Does not change the stream.
  std::vector<StreamAlert> check_alerts(std::span<const StreamFact> facts) const;

  // The stream text (overflow then queued tokens); empties the stream.
  std::string drain_buffer();

 private:
  explicit CognitionStream(StreamConfig config, int);

  const StreamConfig config_;
  mutable std::mutex mu_;
  // The queue grows on demand: buffer_size may come straight from Python,
  // and sizing anything from it up front could exhaust memory.
  std::deque<std::string> tokens_;  // guarded by mu_
  std::string overflow_;            // guarded by mu_
};

}  // namespace zorvadb::cognitive
