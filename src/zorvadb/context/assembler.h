// Context assembly: scored memories in, a token-budgeted, zoned and rendered
// context out.
//
// Assembly sorts the memories by score (stable, NaN last), walks them with a
// running token total and keeps each one whose estimate still fits what is
// left of the budget (a memory that does not fit is dropped and a later,
// shorter one may still fit), places the kept memories into the five
// attention zones, renders them in the chosen format and, when asked,
// appends a relationships section:
//   "\n## 🔗 Relationships" then one line per edge, in input order,
//   "- {source[0..8]} --[{edge type} w={weight:.2}]--> {target[0..8]}"
// The window text is the rendered text alone, or "{rendered}\n{section}".
//
// The assembler is stateless and pure: no locks, no files, no clock; any
// number of threads may call it at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorvadb/context/layout.h"
#include "zorvadb/core/edge.h"

namespace zorvadb::context {

enum class OutputFormat : uint8_t { Compact, Structured };

// The caller's settings.
struct AssemblyConfig {
  // The most estimated tokens of memory content to include.
  uint64_t token_budget = 0;
  // Selects the serializer.
  OutputFormat format = OutputFormat::Compact;
  // Asks for the relationships section (written only when edges are given).
  bool include_edges = false;
};

struct ContextWindow {
  // Always five blocks, one per zone, in zone order.
  std::vector<ContextBlock> blocks;
  std::string text;
  // Sum of the token estimates of the included memories' contents.
  uint64_t total_tokens = 0;
  // Memories handed in, those that fitted, and the difference.
  uint64_t memories_considered = 0;
  uint64_t memories_included = 0;
  uint64_t memories_excluded = 0;
  // Edges handed in when include_edges is on, else 0.
  uint64_t edges_included = 0;
  // Blocks with at least one memory.
  uint64_t zones_used = 0;

  bool operator==(const ContextWindow&) const = default;
};

class ContextAssembler {
 public:
  // Takes both lists; memories that do not fit the budget are dropped.
  // Cannot fail.
  ContextWindow assemble(std::vector<ScoredMemory> memories, std::vector<MemoryEdge> edges,
                         const AssemblyConfig& config) const;
};

}  // namespace zorvadb::context
