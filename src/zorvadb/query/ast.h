// The ZQL syntax tree: what the parser makes of one query, before planning.
//
// A statement is one of five kinds (recall, relate, forget, consolidate,
// traverse). Recall filters are a flat conjunction of `Filter`s or, when the
// WHERE clause uses OR or NOT, a `Condition` tree. The planner copies what
// it keeps of a statement into a query plan (planner.h), which carries the
// same `Filter`, `Condition` and `Value` types to the executor.
//
// Condition trees may be deep: the parser allows 128 levels of NOT and
// parentheses, and callers may build trees of any depth. Every operation on
// a tree here (destruction, copying, comparison, evaluation, printing) runs
// on an explicit work list, never by recursion, so no tree can exhaust the
// stack of the host process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvadb/core/edge.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/uuid.h"

namespace zorvadb::query {

// The field a filter tests. `AsOf` is never written as a field: only the
// AS OF clause makes it.
enum class FilterField : uint8_t {
  Content, Type, Tag, Agent, Space, Salience, Confidence, Created, Accessed, AsOf,
};

enum class FilterOp : uint8_t { Eq, Neq, Gt, Lt, Gte, Lte, SimilarTo, In, Contains };

std::string_view filter_field_name(FilterField field);  // "Content", ...
std::string_view filter_op_name(FilterOp op);           // "Eq", ...

// A literal on the right of a filter. The kinds, in order, are the indexes
// of `data`: String, Float, Integer, Boolean, Uuid, Vector, MemoryType, List.
// Lists come only from IN [...]; their elements are never lists.
struct Value {
  enum class Kind : uint8_t { String, Float, Integer, Boolean, Uuid, Vector, MemoryType, List };

  using Data = std::variant<std::string, double, int64_t, bool, util::Uuid, std::vector<float>,
                            MemoryType, std::vector<Value>>;
  Data data;

  static Value of_string(std::string s) {
    return Value{Data(std::in_place_index<0>, std::move(s))};
  }
  static Value of_float(double v) { return Value{Data(std::in_place_index<1>, v)}; }
  static Value of_integer(int64_t v) { return Value{Data(std::in_place_index<2>, v)}; }
  static Value of_boolean(bool v) { return Value{Data(std::in_place_index<3>, v)}; }
  static Value of_uuid(util::Uuid v) { return Value{Data(std::in_place_index<4>, v)}; }
  static Value of_vector(std::vector<float> v) {
    return Value{Data(std::in_place_index<5>, std::move(v))};
  }
  static Value of_memory_type(MemoryType t) { return Value{Data(std::in_place_index<6>, t)}; }
  static Value of_list(std::vector<Value> v) {
    return Value{Data(std::in_place_index<7>, std::move(v))};
  }

  Kind kind() const { return static_cast<Kind>(data.index()); }

  bool operator==(const Value&) const = default;
};

struct Filter {
  FilterField field = FilterField::Content;
  FilterOp op = FilterOp::Eq;
  Value value;

  bool operator==(const Filter&) const = default;
};

// A boolean tree over filters: a `Filter` leaf, an `And` or `Or` of
// children (the parser always gives at least two) or a `Not` of one child.
class Condition {
 public:
  enum class Kind : uint8_t { Filter, And, Or, Not };

  static Condition of_filter(Filter filter);
  static Condition all_of(std::vector<Condition> children);  // And
  static Condition any_of(std::vector<Condition> children);  // Or
  static Condition negation(Condition child);                 // Not

  Condition(const Condition& other);
  Condition(Condition&& other) noexcept = default;
  Condition& operator=(const Condition& other);
  Condition& operator=(Condition&& other) noexcept;
  ~Condition();

  Kind kind() const { return kind_; }
  // The leaf's filter; meaningful for Kind::Filter only.
  const Filter& filter() const { return filter_; }
  // The operands of And and Or, in order; the one operand of Not; empty for
  // a leaf.
  const std::vector<Condition>& children() const { return children_; }
  std::vector<Condition>& mutable_children() { return children_; }

  // Structural equality (kinds, filters and children in order).
  bool operator==(const Condition& other) const;

  // Whether the tree holds when `filter_holds` says which leaves hold. An
  // And stops at its first false child and an Or at its first true one; an
  // And without children holds, an Or without children does not.
  bool evaluate(const std::function<bool(const Filter&)>& filter_holds) const;

 private:
  Condition(Kind kind, Filter filter, std::vector<Condition> children)
      : kind_(kind), filter_(std::move(filter)), children_(std::move(children)) {}
  // Empties the subtree below this node without recursion.
  void release_children() noexcept;

  Kind kind_ = Kind::Filter;
  Filter filter_;
  std::vector<Condition> children_;
};

// ORDER BY: the field and whether the order is descending (ASC is the
// default).
struct OrderBy {
  FilterField field = FilterField::Content;
  bool descending = false;

  bool operator==(const OrderBy&) const = default;
};

// RECALL. Exactly one of `filters` and `condition` carries the WHERE clause:
// a pure conjunction is the flat `filters` list, anything with OR or NOT the
// `condition` tree.
struct RecallStatement {
  std::optional<uint64_t> limit;
  std::vector<Filter> filters;
  std::optional<Condition> condition;
  std::optional<std::vector<float>> near;
  std::optional<OrderBy> order_by;
};

struct RelateStatement {
  MemoryId source;
  MemoryId target;
  EdgeType edge_type = EdgeType::Related;
  std::optional<float> weight;
};

struct ForgetStatement {
  MemoryId id;
};

struct ConsolidateStatement {
  std::vector<Filter> filters;
};

struct TraverseStatement {
  MemoryId start;
  uint64_t depth = 0;
  // None, or the one edge type of WHERE EDGE_TYPE = ...
  std::optional<std::vector<EdgeType>> edge_types;
};

using Statement = std::variant<RecallStatement, RelateStatement, ForgetStatement,
                               ConsolidateStatement, TraverseStatement>;

// One-line descriptions for diagnostics and tests, e.g.
//   String("work")   Tag Eq String("work")   Or[Filter(...), Not(Filter(...))]
// Floats print in their shortest round-trip form.
std::string debug_string(const Value& value);
std::string debug_string(const Filter& filter);
std::string debug_string(const std::vector<Filter>& filters);
std::string debug_string(const Condition& condition);
std::string debug_string(const OrderBy& order_by);
std::string debug_string(const Statement& statement);

}  // namespace zorvadb::query
