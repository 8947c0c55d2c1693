// Scored memories and the five attention zones they are placed in.
//
// A context is read top to bottom by a language model, so placement matters:
// warnings and corrections come first whatever their score, then the
// memories that are both highly scored and salient, then the rest by score,
// and the weakest last in a closing summary zone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zorvadb/core/memory.h"

namespace zorvadb::context {

// A memory with the score that retrieval gave it; higher is better, no
// range is enforced.
struct ScoredMemory {
  MemoryNode memory;
  float score = 0.0f;

  bool operator==(const ScoredMemory&) const = default;
};

// The zones in rendering order; the value is the zone's index.
enum class AttentionZone : uint8_t { Warnings, Critical, Primary, Supporting, Summary };

inline constexpr size_t kZoneCount = 5;
inline constexpr std::array<AttentionZone, kZoneCount> kZones = {
    AttentionZone::Warnings, AttentionZone::Critical, AttentionZone::Primary,
    AttentionZone::Supporting, AttentionZone::Summary};

// The zone's heading, emoji included ("⚠️ Warnings & Corrections" starts
// with U+26A0 U+FE0F).
std::string_view zone_title(AttentionZone zone);

// The memories of one zone, best score first.
struct ContextBlock {
  AttentionZone zone = AttentionZone::Warnings;
  std::vector<ScoredMemory> memories;
  // Sum of estimate_tokens over the contents of `memories`.
  uint64_t estimated_tokens = 0;

  bool operator==(const ContextBlock&) const = default;
};

// The thresholds that place memories into zones. Assembly always uses these
// values; each test is "at least", so a score exactly on a threshold passes.
struct ContextLayout {
  float critical_score = 0.8f;     // minimum score of a critical memory
  float critical_salience = 0.7f;  // minimum salience of a critical memory
  float primary_score = 0.5f;      // minimum score of a primary memory
  float supporting_score = 0.2f;   // minimum score of a supporting memory

  // The zone of one memory: Warnings for AntiPattern and Correction records
  // whatever their score, else the first of Critical, Primary, Supporting
  // whose test passes, else Summary (also for a NaN score).
  AttentionZone zone_of(const ScoredMemory& m) const;

  // Moves each memory into its zone; within a zone memories are stably
  // sorted by score, highest first (NaN last). Always five blocks, in zone
  // order, empty zones included.
  std::vector<ContextBlock> arrange(std::vector<ScoredMemory> memories) const;
};

// Stable sort by score, highest first. NaN scores go last (keeping their
// order) so that the order is total and the sort well defined.
void sort_by_score_desc(std::vector<ScoredMemory>& memories);

}  // namespace zorvadb::context
