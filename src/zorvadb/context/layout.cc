/*
 * Places scored memories into five zones and orders each zone by score. arrange asks zone_of for
 * each memory, adds up the token estimates per block and sorts at the end, so its input may come
 * in any order. The same sort also serves callers that need a ranked list before zoning.
 */
#include "zorvadb/context/layout.h"

#include <algorithm>
#include <cmath>

#include "zorvadb/context/budget.h"

namespace zorvadb::context {

std::string_view zone_title(AttentionZone zone) {
  switch (zone) {
    case AttentionZone::Warnings:
      return "\u26A0\uFE0F Warnings & Corrections";
    case AttentionZone::Critical:
      return "\U0001F3AF Critical Context";
    case AttentionZone::Primary:
      return "\U0001F4CB Primary Context";
    case AttentionZone::Supporting:
      return "\U0001F4CE Supporting Context";
    case AttentionZone::Summary:
      return "\U0001F501 Summary & Reinforcement";
  }
  // Reached only by a value outside the enum.
  return {};
}

void sort_by_score_desc(std::vector<ScoredMemory>& memories) {
  std::stable_sort(memories.begin(), memories.end(),
                   [](const ScoredMemory& a, const ScoredMemory& b) {
                     // Testing a first makes two NaN scores equal. With b tested first, each would
                     // claim to precede the other, which breaks the ordering that stable_sort
                     // requires.
                     if (std::isnan(a.score)) return false;
                     if (std::isnan(b.score)) return true;
                     return a.score > b.score;
                   });
}

AttentionZone ContextLayout::zone_of(const ScoredMemory& m) const {
  const MemoryType t = m.memory.memory_type;
  if (t == MemoryType::AntiPattern || t == MemoryType::Correction) return AttentionZone::Warnings;
  // Both must hold: score 0.9 with salience 0.5 falls through to Primary.
  if (m.score >= critical_score && m.memory.salience >= critical_salience)
    return AttentionZone::Critical;
  if (m.score >= primary_score) return AttentionZone::Primary;
  if (m.score >= supporting_score) return AttentionZone::Supporting;
  return AttentionZone::Summary;
}

std::vector<ContextBlock> ContextLayout::arrange(std::vector<ScoredMemory> memories) const {
  std::vector<ContextBlock> blocks(kZoneCount);
  for (size_t z = 0; z < kZoneCount; ++z) blocks[z].zone = kZones[z];
  for (auto& m : memories) {
    // The zone's value is the index, so the enum and kZones must keep the same order.
    ContextBlock& block = blocks[static_cast<size_t>(zone_of(m))];
    block.estimated_tokens += estimate_tokens(m.memory.content);
    block.memories.push_back(std::move(m));
  }
  for (auto& block : blocks) sort_by_score_desc(block.memories);
  return blocks;
}

}  // namespace zorvadb::context
