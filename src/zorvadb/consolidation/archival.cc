#include "zorvadb/consolidation/archival.h"

namespace zorvadb::consolidation {

ArchivalDecision decide_archival(const DecayEngine& decay, const MemoryNode& memory,
                                 uint64_t now) {
  if (memory.memory_type != MemoryType::Episodic) return ArchivalDecision::Keep;
  const uint64_t age = now > memory.created_at ? now - memory.created_at : 0;
  // Both other verdicts need an age above the archive minimum (the delete
  // minimum is longer): the decay, a pow and a log, is spared below it.
  static_assert(kDeleteMinAgeUs >= kArchiveMinAgeUs);
  if (age <= kArchiveMinAgeUs) return ArchivalDecision::Keep;
  const float decayed =
      decay.compute_decay(memory.salience, memory.accessed_at, memory.access_count, now);
  if (memory.access_count < kDeleteAccessCount && decayed < kDeleteSalience &&
      age > kDeleteMinAgeUs)
    return ArchivalDecision::Delete;
  if (age > kArchiveMinAgeUs && decayed < kArchiveSalience) return ArchivalDecision::Archive;
  return ArchivalDecision::Keep;
}

}  // namespace zorvadb::consolidation
