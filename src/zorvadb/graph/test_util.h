// Helpers shared by the graph tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/types.h"

namespace zorvadb::graph::testutil {

// A fixed id whose text ends in the 12 hex digits of n.
inline MemoryId id(uint64_t n) {
  return *MemoryId::from_str(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}

inline std::string id_text(uint64_t n) { return id(n).to_string(); }

inline MemoryEdge edge(uint64_t s, uint64_t t, EdgeType type, float weight = 1.0f,
                       uint64_t created_at = 1,
                       std::optional<uint64_t> valid_until = std::nullopt) {
  MemoryEdge e;
  e.source = id(s);
  e.target = id(t);
  e.edge_type = type;
  e.weight = weight;
  e.created_at = created_at;
  e.valid_until = valid_until;
  return e;
}

}  // namespace zorvadb::graph::testutil
