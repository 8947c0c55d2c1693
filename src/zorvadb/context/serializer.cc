#include "zorvadb/context/serializer.h"

#include <cmath>

#include <fmt/format.h>

namespace zorvadb::context {
namespace {

void append_tags(std::string& out, const std::vector<std::string>& tags, std::string_view sep) {
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += sep;
    out += tags[i];
  }
}

// The lines of the text formats joined with "\n": for each block that has
// memories a heading "<marker> <zone title>", then one line per memory
// written by write_memory(out, memory), then with blank_after_block an
// empty line.
template <class WriteMemory>
std::string join_block_lines(std::span<const ContextBlock> blocks, std::string_view marker,
                             bool blank_after_block, WriteMemory&& write_memory) {
  std::string out;
  bool first_line = true;
  auto begin_line = [&] {
    if (!first_line) out += '\n';
    first_line = false;
  };
  for (const auto& block : blocks) {
    if (block.memories.empty()) continue;
    begin_line();
    out += marker;
    out += ' ';
    out += zone_title(block.zone);
    for (const auto& sm : block.memories) {
      begin_line();
      write_memory(out, sm.memory);
    }
    if (blank_after_block) begin_line();
  }
  return out;
}

}  // namespace

std::string format_fixed(float value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Every f32 is exactly a double, and fmt prints a double's exact binary
  // value correctly rounded (ties to even), as the text formats require.
  return fmt::format("{:.{}f}", static_cast<double>(value), decimals);
}

std::string CompactFormat::serialize(std::span<const ContextBlock> blocks) const {
  return join_block_lines(blocks, "#", /*blank_after_block=*/false,
                          [](std::string& out, const MemoryNode& m) {
                            out += "M|";
                            out += memory_type_name(m.memory_type);
                            out += '|';
                            out += format_fixed(m.salience, 2);
                            out += '|';
                            out += m.content;
                            if (!m.tags.empty()) {
                              out += "|tags:";
                              append_tags(out, m.tags, ",");
                            }
                          });
}

std::string StructuredFormat::serialize(std::span<const ContextBlock> blocks) const {
  // Each line, the block's closing empty line included, ends in "\n": the
  // same text as joining all lines with "\n".
  return join_block_lines(blocks, "##", /*blank_after_block=*/true,
                          [](std::string& out, const MemoryNode& m) {
                            out += "- **[";
                            out += memory_type_name(m.memory_type);
                            out += "]** (salience: ";
                            out += format_fixed(m.salience, 2);
                            out += ") ";
                            out += m.content;
                            if (!m.tags.empty()) {
                              out += " [";
                              append_tags(out, m.tags, ", ");
                              out += ']';
                            }
                          });
}

}  // namespace zorvadb::context
