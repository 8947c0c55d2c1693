/*
 * Converts memory edges to and from JSON and maps edge types to their names. Writing and reading
 * are both split into the endpoints and the remaining payload fields, so that forms storing an
 * edge without its endpoints can use the payload half alone. Writer failures surface when the
 * document is finished, reader failures at the first field that does not fit, and the two
 * string-level functions turn both into ZorvaError.
 */
#include "zorvadb/core/edge.h"
#include "zorvadb/core/json_id.h"

#include <fmt/format.h>

namespace zorvadb {

namespace j = util::json;

// The enum value is the table index, so kEdgeTypeNames must keep the order of EdgeType. The index
// is not checked: t must be a declared enumerator.
std::string_view edge_type_name(EdgeType t) { return kEdgeTypeNames[static_cast<size_t>(t)]; }

// The match is exact and case-sensitive: "PartOf" is found at index 7, while "partof" gives
// nullopt.
std::optional<EdgeType> edge_type_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kEdgeTypeNames); ++i)
    if (kEdgeTypeNames[i] == name) return static_cast<EdgeType>(i);
  return std::nullopt;
}

void write_edge_payload_fields(util::JsonWriter& w, const MemoryEdge& e) {
  w.key("edge_type").string(edge_type_name(e.edge_type));
  w.key("weight").f32(e.weight);
  w.key("created_at").u64(e.created_at);
  // The test is for presence, not for the value, so a time of 0 is still written.
  if (e.valid_from) w.key("valid_from").u64(*e.valid_from);
  if (e.valid_until) w.key("valid_until").u64(*e.valid_until);
  if (e.label) w.key("label").string(*e.label);
}

void write_edge_json(util::JsonWriter& w, const MemoryEdge& e) {
  w.begin_object();
  w.key("source").string(e.source.to_string());
  w.key("target").string(e.target.to_string());
  write_edge_payload_fields(w, e);
  w.end_object();
}

Result<std::string> edge_to_json(const MemoryEdge& edge) {
  util::JsonWriter w;
  write_edge_json(w, edge);
  auto out = std::move(w).finish();
  // The write calls above return no status, so a failure such as a NaN weight is first seen here.
  if (!out.has_value()) return Err(ZorvaError::Serialization(std::move(out).error()));
  return std::move(out).value();
}

Result<void, util::JsonError> decode_edge_payload_fields(const j::ObjectFields& f,
                                                         MemoryEdge* e) {
  // All three required fields are looked up before any is decoded, so a missing created_at is
  // reported ahead of a malformed weight. On failure the edge may be partly filled, so the caller
  // should discard it. Absent optional fields are not reset, so the edge should arrive with them
  // empty.
  ZORVA_ASSIGN_OR_RETURN(const auto* type, f.require("edge_type"));
  ZORVA_ASSIGN_OR_RETURN(const auto* weight, f.require("weight"));
  ZORVA_ASSIGN_OR_RETURN(const auto* created, f.require("created_at"));
  ZORVA_ASSIGN_OR_RETURN(size_t t, j::get_unit_variant(*type, kEdgeTypeNames));
  // The variant index refers to kEdgeTypeNames, which makes this cast the reverse of
  // edge_type_name: "Before" gives 1.
  e->edge_type = static_cast<EdgeType>(t);
  ZORVA_ASSIGN_OR_RETURN(e->weight, j::get_f32(*weight));
  ZORVA_ASSIGN_OR_RETURN(e->created_at, j::get_u64(*created));
  if (const auto* x = f.get_optional("valid_from")) {
    ZORVA_ASSIGN_OR_RETURN(uint64_t u, j::get_u64(*x));
    e->valid_from = u;
  }
  if (const auto* x = f.get_optional("valid_until")) {
    ZORVA_ASSIGN_OR_RETURN(uint64_t u, j::get_u64(*x));
    e->valid_until = u;
  }
  if (const auto* x = f.get_optional("label")) {
    ZORVA_ASSIGN_OR_RETURN(std::string s, j::get_string(*x));
    e->label = std::move(s);
  }
  return {};
}

Result<MemoryEdge, util::JsonError> decode_edge(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct MemoryEdge",
                                                       {"source", "target", "edge_type", "weight",
                                                        "created_at", "valid_from", "valid_until",
                                                        "label"}));
  // Required fields are examined in field order: endpoints first.
  ZORVA_ASSIGN_OR_RETURN(const auto* source, f.require("source"));
  ZORVA_ASSIGN_OR_RETURN(const auto* target, f.require("target"));
  // Only presence is checked here, and the values are looked up again in
  // decode_edge_payload_fields. Without this loop, a bad source id would be reported before a
  // missing weight.
  for (std::string_view name : {"edge_type", "weight", "created_at"}) {
    ZORVA_TRY(f.require(name));
  }
  MemoryEdge e;
  ZORVA_ASSIGN_OR_RETURN(e.source, decode_json_id<MemoryId>(*source));
  ZORVA_ASSIGN_OR_RETURN(e.target, decode_json_id<MemoryId>(*target));
  ZORVA_TRY(decode_edge_payload_fields(f, &e));
  return e;
}

Result<MemoryEdge> edge_from_json(std::string_view json) {
  auto r = util::decode_json<MemoryEdge>(json, decode_edge);
  if (!r.has_value()) return Err(ZorvaError(r.error()));
  return std::move(r).value();
}

}  // namespace zorvadb
