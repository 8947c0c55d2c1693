// The two text forms of a context: a compact one-line-per-memory form and a
// Markdown form, and the fixed-decimal float printing they share.
//
// Compact, for each block with memories (lines joined with "\n", no newline
// after the last):
//   # {title}
//   M|{memory type}|{salience:.2}|{content}[|tags:{tag},{tag}]
// Structured, for each block with memories (lines joined with "\n", so a
// non-empty text ends with exactly one newline):
//   ## {title}
//   - **[{memory type}]** (salience: {salience:.2}) {content}[ [{tag}, {tag}]]
//   (an empty line)
// Contents are inserted raw: line breaks in them are not escaped.
#pragma once

#include <span>
#include <string>

#include "zorvadb/context/layout.h"

namespace zorvadb::context {

// `value` with exactly `decimals` digits after the point: the exact binary
// value rounded half to even ("0.12" for 0.125f), "-0.00" for negative values
// that round to zero, and "NaN", "inf", "-inf" for non-finite values.
std::string format_fixed(float value, int decimals);

class ContextSerializer {
 public:
  virtual ~ContextSerializer() = default;
  virtual std::string serialize(std::span<const ContextBlock> blocks) const = 0;
};

class CompactFormat final : public ContextSerializer {
 public:
  std::string serialize(std::span<const ContextBlock> blocks) const override;
};

class StructuredFormat final : public ContextSerializer {
 public:
  std::string serialize(std::span<const ContextBlock> blocks) const override;
};

}  // namespace zorvadb::context
