// Which memories entered, left or stayed in the context from one turn to the
// next, so that a caller can send only the change.
//
// Thread safety: none of its own; the owner serialises access (one tracker
// per conversation handle, held behind the handle's mutex for a turn).
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "zorvadb/core/types.h"

namespace zorvadb::context {

struct ContextDelta {
  // Current ids not in the previous set, in current order (a duplicate in
  // the current list is kept twice).
  std::vector<MemoryId> added;
  // Previous ids not in the current list, in the set's iteration order
  // (which carries no meaning).
  std::vector<MemoryId> removed;
  // Current ids that were in the previous set, in current order, duplicates
  // kept.
  std::vector<MemoryId> unchanged;

  bool operator==(const ContextDelta&) const = default;
};

class DeltaTracker {
 public:
  // Empty previous set, turn count 0.
  DeltaTracker() = default;

  // A pure comparison of current_ids against previous_ids; changes nothing.
  static ContextDelta compute_delta(std::span<const MemoryId> current_ids,
                                    const std::unordered_set<MemoryId>& previous_ids);

  // Makes current_ids the previous set and counts one turn.
  void update(std::span<const MemoryId> current_ids);

  const std::unordered_set<MemoryId>& previous_ids() const { return previous_ids_; }
  uint64_t turn_count() const { return turn_count_; }

 private:
  std::unordered_set<MemoryId> previous_ids_;
  uint64_t turn_count_ = 0;
};

}  // namespace zorvadb::context
