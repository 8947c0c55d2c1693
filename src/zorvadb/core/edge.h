// MemoryEdge: a typed, weighted, optionally time-bounded relation from one
// memory to another, and its compact JSON form (graph snapshot and journal).
//
// JSON keys in this order; the last three are left out when absent:
//   source, target   UUID strings
//   edge_type        variant name ("PartOf")
//   weight           f32
//   created_at       u64 microseconds
//   valid_from, valid_until  u64 (optional)
//   label            string (optional; "" is written)
// The first five are required when read; null reads as absent for the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"

namespace zorvadb {

enum class EdgeType : uint8_t { Caused, Before, Related, Contradicts, Supports, Supersedes, Derived, PartOf };

inline constexpr std::string_view kEdgeTypeNames[] = {"Caused",   "Before",     "Related",
                                                      "Contradicts", "Supports", "Supersedes",
                                                      "Derived",  "PartOf"};

std::string_view edge_type_name(EdgeType t);
std::optional<EdgeType> edge_type_from_name(std::string_view name);

struct MemoryEdge {
  MemoryId source;
  MemoryId target;
  EdgeType edge_type = EdgeType::Related;
  float weight = 0.0f;
  uint64_t created_at = 0;
  std::optional<uint64_t> valid_from;
  std::optional<uint64_t> valid_until;
  std::optional<std::string> label;

  bool operator==(const MemoryEdge&) const = default;
};

// Compact JSON; Serialization when the weight is not finite or the label is
// not UTF-8.
Result<std::string> edge_to_json(const MemoryEdge& edge);
void write_edge_json(util::JsonWriter& w, const MemoryEdge& edge);
Result<MemoryEdge> edge_from_json(std::string_view json);
Result<MemoryEdge, util::JsonError> decode_edge(const util::JsonValue& v);

// The six fields after the endpoints (edge_type .. label), for forms that
// store an edge without them (the graph snapshot's per-entry payload).
// Writes the keys into an object the caller has opened.
void write_edge_payload_fields(util::JsonWriter& w, const MemoryEdge& edge);
// Reads those fields from an object whose known fields were collected by the
// caller; edge_type, weight and created_at are required, in that order.
Result<void, util::JsonError> decode_edge_payload_fields(const util::json::ObjectFields& f,
                                                         MemoryEdge* edge);

}  // namespace zorvadb
