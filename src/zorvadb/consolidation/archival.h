// The archival verdict on one memory: episodic memories that have faded are
// archived, and those that were also hardly ever used and are old are
// deleted. Both verdicts mean the memory is forgotten; they differ only in
// the rule that gives them.
//
// For an episodic memory, with decayed = DecayEngine::compute_decay of its
// salience, accessed_at and access_count at `now`, and age = now -
// created_at (0 when created_at is later):
//   Delete   access_count < 2 and decayed < 0.05 and age > 30 days
//   Archive  age > 7 days and decayed < 0.1
//   Keep     otherwise, and for every other memory type.
// All comparisons are strict; a NaN decayed salience keeps the memory.
#pragma once

#include <cstdint>

#include "zorvadb/consolidation/decay.h"
#include "zorvadb/core/memory.h"

namespace zorvadb::consolidation {

enum class ArchivalDecision : uint8_t { Keep, Archive, Delete };

inline constexpr uint64_t kArchiveMinAgeUs = 604800000000;   // 7 days
inline constexpr uint64_t kDeleteMinAgeUs = 2592000000000;   // 30 days
inline constexpr float kArchiveSalience = 0.1f;
inline constexpr float kDeleteSalience = 0.05f;
inline constexpr uint32_t kDeleteAccessCount = 2;

// The verdict for `memory` at time `now` (microseconds). Cannot fail.
ArchivalDecision decide_archival(const DecayEngine& decay, const MemoryNode& memory,
                                 uint64_t now);

}  // namespace zorvadb::consolidation
