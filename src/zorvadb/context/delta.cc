/*
 * Sorts current ids into added and unchanged by looking them up in the previous set, then finds
 * the removed ones by the reverse lookup. Comparing stores nothing, so a turn compares first and
 * updates afterwards.
 */
#include "zorvadb/context/delta.h"

namespace zorvadb::context {

ContextDelta DeltaTracker::compute_delta(std::span<const MemoryId> current_ids,
                                         const std::unordered_set<MemoryId>& previous_ids) {
  ContextDelta delta;
  for (const auto& id : current_ids) {
    if (previous_ids.contains(id))
      delta.unchanged.push_back(id);
    else
      delta.added.push_back(id);
  }
  const std::unordered_set<MemoryId> current(current_ids.begin(), current_ids.end());
  for (const auto& id : previous_ids)
    if (!current.contains(id)) delta.removed.push_back(id);
  return delta;
}

void DeltaTracker::update(std::span<const MemoryId> current_ids) {
  // Replaces rather than merges, so an id missing this turn counts as added if it returns.
  previous_ids_ = std::unordered_set<MemoryId>(current_ids.begin(), current_ids.end());
  ++turn_count_;
}

}  // namespace zorvadb::context
