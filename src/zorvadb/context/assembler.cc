/*
 * Turns scored memories and edges into one rendered window. The memories are sorted first so that
 * the best scores get the first claim on the budget, and the survivors then go through the layout
 * to a serializer. The budget covers memory contents alone: headings, line markup and the
 * relationships section add text that total_tokens does not count.
 */
#include "zorvadb/context/assembler.h"

#include "zorvadb/context/budget.h"
#include "zorvadb/context/serializer.h"

namespace zorvadb::context {
namespace {

// Begins with its own line break, so after the separator that assemble adds there is a blank line
// before the heading.
std::string relationships_section(const std::vector<MemoryEdge>& edges) {
  std::string out = "\n## \U0001F517 Relationships";
  for (const auto& e : edges) {
    out += "\n- ";
    out += e.source.to_string().substr(0, 8);
    out += " --[";
    out += edge_type_name(e.edge_type);
    out += " w=";
    out += format_fixed(e.weight, 2);
    out += "]--> ";
    out += e.target.to_string().substr(0, 8);
  }
  return out;
}

}  // namespace

ContextWindow ContextAssembler::assemble(std::vector<ScoredMemory> memories,
                                         std::vector<MemoryEdge> edges,
                                         const AssemblyConfig& config) const {
  ContextWindow window;
  window.memories_considered = memories.size();

  sort_by_score_desc(memories);
  std::vector<ScoredMemory> included;
  uint64_t total = 0;
  for (auto& m : memories) {
    const uint64_t estimate = estimate_tokens(m.memory.content);
    // The subtraction is unsigned, hence the guard. With budget 10 and estimates 8, 6 and 2, the
    // first leaves 2, the second is skipped and the third fits exactly.
    const uint64_t remaining = total < config.token_budget ? config.token_budget - total : 0;
    if (estimate > remaining) continue;
    total += estimate;
    included.push_back(std::move(m));
  }
  memories.clear();
  window.total_tokens = total;
  window.memories_included = included.size();
  window.memories_excluded = window.memories_considered - window.memories_included;

  window.blocks = ContextLayout{}.arrange(std::move(included));
  for (const auto& block : window.blocks)
    if (!block.memories.empty()) ++window.zones_used;

  std::string rendered = config.format == OutputFormat::Structured
                             ? StructuredFormat{}.serialize(window.blocks)
                             : CompactFormat{}.serialize(window.blocks);
  if (config.include_edges) {
    window.edges_included = edges.size();
    if (!edges.empty()) {
      rendered += '\n';
      rendered += relationships_section(edges);
    }
  }
  window.text = std::move(rendered);
  return window;
}

}  // namespace zorvadb::context
