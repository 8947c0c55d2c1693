// Write-time inference: when a memory is written, compare it with related
// existing memories and propose what should change because of it. An older
// exact copy is retired; a memory restating an older one in the same
// sentence frame supersedes it and lowers its confidence; a correction
// supersedes the memory it corrects; similar memories are linked. Inference
// only proposes: it returns InferredAction values and touches nothing.
//
// Thread safety: the engine holds only its configuration; infer_on_write is
// const and may run concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"

namespace zorvadb::cognitive {

struct WriteInferenceConfig {
  // Most tokens by which two sentences in the same frame may differ.
  uint64_t max_frame_token_diff = 4;
  // Cosine above which equal content counts as an exact copy.
  float dedup_threshold = 0.85f;
  // Cosine above which memories are linked as related.
  float related_min = 0.6f;
  // Highest cosine still linked as related.
  float related_max = 0.85f;
  // Cosine above which a correction supersedes its closest memory.
  float correction_threshold = 0.5f;
  // Factor applied to the confidence of a superseded memory.
  float confidence_factor = 0.5f;
  // Lowest confidence given to a superseded memory.
  float confidence_floor = 0.1f;
  // Lowest cosine at which the frame test is tried.
  float frame_min_similarity = 0.5f;
  // Lowest share of leading tokens two sentences must share.
  float frame_prefix_ratio = 0.6f;
  // Switches the frame test on.
  bool frame_detection = true;

  bool operator==(const WriteInferenceConfig&) const = default;
};

struct InferredAction {
  enum class Kind : uint8_t {
    FlagContradiction,
    MarkObsolete,
    InvalidateMemory,
    DeduplicateExactCopy,
    UpdateContent,
    AutoCreateEdge,
    UpdateConfidence,
    PropagateBeliefChange,
  };

  struct FlagContradiction {
    MemoryId memory_a;
    MemoryId memory_b;
    std::string reason;
    bool operator==(const FlagContradiction&) const = default;
  };
  struct MarkObsolete {
    MemoryId memory;
    MemoryId superseded_by;
    bool operator==(const MarkObsolete&) const = default;
  };
  struct InvalidateMemory {
    MemoryId memory;
    MemoryId superseded_by;
    uint64_t valid_until = 0;
    bool operator==(const InvalidateMemory&) const = default;
  };
  struct DeduplicateExactCopy {
    MemoryId duplicate;
    MemoryId kept;
    bool operator==(const DeduplicateExactCopy&) const = default;
  };
  struct UpdateContent {
    MemoryId memory;
    std::string new_content;
    bool operator==(const UpdateContent&) const = default;
  };
  struct AutoCreateEdge {
    MemoryId source;
    MemoryId target;
    EdgeType edge_type = EdgeType::Related;
    float weight = 0.0f;
    bool operator==(const AutoCreateEdge&) const = default;
  };
  struct UpdateConfidence {
    MemoryId memory;
    float confidence = 0.0f;
    bool operator==(const UpdateConfidence&) const = default;
  };
  struct PropagateBeliefChange {
    MemoryId memory;
    float delta = 0.0f;
    bool operator==(const PropagateBeliefChange&) const = default;
  };

  std::variant<FlagContradiction, MarkObsolete, InvalidateMemory, DeduplicateExactCopy,
               UpdateContent, AutoCreateEdge, UpdateConfidence, PropagateBeliefChange>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const InferredAction&) const = default;
};

// The frame tokens of a text: cut at every character that is neither
// alphabetic nor numeric, empty pieces dropped, each piece lower-cased.
std::vector<std::string> frame_tokens(std::string_view text);

class WriteInferenceEngine {
 public:
  explicit WriteInferenceEngine(WriteInferenceConfig config = {}) : config_(config) {}

  // The actions proposed for new_memory against candidates, in emitted
  // order (only DeduplicateExactCopy, AutoCreateEdge and UpdateConfidence).
  // A candidate with the new memory's id is skipped. Cannot fail.
  std::vector<InferredAction> infer_on_write(const MemoryNode& new_memory,
                                             std::span<const MemoryNode> candidates) const;
  // Whether infer_on_write may read more of a candidate than its id,
  // embedding, owner (agent and user), type and times, given their cosine
  // `cos` and the candidate's owner. When false, a candidate carrying only
  // those fields (content and confidence unset) yields the same actions as
  // its whole record, so a caller holding them need not read the record.
  bool needs_whole_candidate(const MemoryNode& new_memory, float cos, const AgentId& agent_id,
                             const UserId& user_id) const;

  const WriteInferenceConfig& config() const { return config_; }

 private:
  WriteInferenceConfig config_;
};

}  // namespace zorvadb::cognitive
