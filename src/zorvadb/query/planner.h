// The third stage of ZQL: a Statement to the QueryPlan the engine executes.
//
// The planner reads no data and holds no state; it only chooses how a
// statement is to be answered. Plans own copies of what they carry, so the
// statement may be dropped after planning.
//
// What the fields mean to the executor:
//   filters    every filter must hold (a conjunction).
//   condition  the tree must hold (Condition::evaluate walks it safely).
//   tags       of a TagScan: the memory must carry every tag listed; an
//              empty list makes every stored memory a candidate.
//   start/end  of a TemporalRange: inclusive creation times in
//              microseconds; start may exceed end (then nothing matches).
//   limit      the number of memories asked for, as written in the query
//              (20 when absent); the executor applies its own upper bound.
//   {AsOf, Eq, Integer t}  memories valid at time t: valid_from absent or
//              not after t, valid_until absent or after t.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/query/ast.h"

namespace zorvadb::query {

inline constexpr uint64_t kDefaultLimit = 20;

// Nearest neighbours of `vector`, or of the embedded text of the first ~>
// filter when `vector` is empty.
struct VectorSearch {
  std::vector<float> vector;
  std::vector<Filter> filters;
  std::optional<Condition> condition;
  uint64_t limit = kDefaultLimit;
  std::optional<OrderBy> order_by;
};

// Memories carrying all of `tags` (all memories when empty), then filtered.
struct TagScan {
  std::optional<uint64_t> limit;  // always set by the planner
  std::vector<std::string> tags;
  std::vector<Filter> filters;
  std::optional<Condition> condition;
  std::optional<OrderBy> order_by;
};

// Memories created in [start, end], then filtered, ordered and cut to
// `limit`.
struct TemporalRange {
  std::vector<Filter> filters;
  uint64_t start = 0;
  uint64_t end = UINT64_MAX;
  std::optional<OrderBy> order_by;
  // The statement's LIMIT (20 when it has none), kept as every other
  // recall plan keeps it.
  uint64_t limit = kDefaultLimit;
};

// Memories reachable from `start` within `depth` edges of the listed types
// (every type when empty).
struct GraphTraversal {
  MemoryId start;
  uint64_t depth = 0;
  std::vector<EdgeType> edge_types;
};

// One memory by id; no statement produces it.
struct PointLookup {
  MemoryId id;
};

struct CreateEdge {
  MemoryId source;
  MemoryId target;
  float weight = 1.0f;
  EdgeType edge_type = EdgeType::Related;
};

struct DeleteMemory {
  MemoryId id;
};

struct ConsolidateMemories {
  std::vector<Filter> filters;
};

// The eight kinds, in order; index() is the kind's number.
using QueryPlan = std::variant<VectorSearch, TagScan, TemporalRange, GraphTraversal, PointLookup,
                               CreateEdge, DeleteMemory, ConsolidateMemories>;

// "VectorSearch", "TagScan", ...
std::string_view plan_kind_name(const QueryPlan& plan);

// A one-line description for diagnostics and tests, in the style of
// debug_string(const Statement&).
std::string debug_string(const QueryPlan& plan);

namespace planner {

// Chooses the plan of `statement`. Fails only with ZorvaError::Query
// "~> operator requires a text value on the right-hand side".
Result<QueryPlan> plan(const Statement& statement);

}  // namespace planner
}  // namespace zorvadb::query
