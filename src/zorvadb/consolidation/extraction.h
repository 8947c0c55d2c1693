// Simple fact extraction: subject-predicate-object facts read from a
// memory's sentences with five fixed patterns.
//
// Sentences are the trimmed, non-empty pieces of the content between '.'
// bytes. Each pattern is tried once per sentence, in this order, at its
// first occurrence in the lower-cased sentence:
//   " is " -> "is"          " uses " -> "uses"      " prefers " -> "prefers"
//   " switched to " -> "switched_to"               " decided on " -> "decided_on"
// Subject and object are cut from the sentence as written (their letter case
// kept) and trimmed; a fact needs both non-empty. Lower-casing can change a
// character's byte length (U+0130 becomes two characters, U+212A one shorter
// one), so positions found in the lower-cased text are mapped back to the
// original characters and never cut inside one. Stateless; safe to call from
// any number of threads.
#pragma once

#include <string>
#include <vector>

#include "zorvadb/core/memory.h"

namespace zorvadb::consolidation {

struct ExtractedFact {
  std::string subject;
  // One of "is", "uses", "prefers", "switched_to", "decided_on".
  std::string predicate;
  std::string object;
  MemoryId source_memory;
  // The memory's confidence.
  float confidence = 0.0f;

  bool operator==(const ExtractedFact&) const = default;
};

class FactExtractor {
 public:
  // Facts in sentence order and, within a sentence, in pattern order.
  // Cannot fail.
  std::vector<ExtractedFact> extract_facts(const MemoryNode& memory) const;
};

}  // namespace zorvadb::consolidation
