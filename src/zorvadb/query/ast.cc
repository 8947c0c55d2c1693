/*
 * Builds, copies, compares, evaluates and destroys trees of filter conditions, and renders values,
 * conditions and whole statements as one-line debug text. A condition node owns its children by
 * value in a vector, so a subtree lives exactly as long as its parent holds it. Tree walks keep
 * their pending nodes in a vector instead of recursing, so a deeply nested query uses heap memory
 * rather than call stack. The text helpers append to a string the caller supplies, which lets
 * nested parts of a statement build up in one buffer.
 */
#include "zorvadb/query/ast.h"

#include <utility>

#include <fmt/format.h>

namespace zorvadb::query {
namespace {

// Indexed by the numeric value of FilterField, so the order must match the enumerators. A field
// added or moved there needs the same change here, or names shift silently.
constexpr std::string_view kFieldNames[] = {"Content",  "Type",       "Tag",
                                            "Agent",    "Space",      "Salience",
                                            "Confidence", "Created",  "Accessed",
                                            "AsOf"};
// Indexed by the numeric value of FilterOp, under the same ordering rule as kFieldNames.
constexpr std::string_view kOpNames[] = {"Eq",  "Neq",       "Gt", "Lt",      "Gte",
                                         "Lte", "SimilarTo", "In", "Contains"};

// Separators go before every element but the first, so {0.5, 0.25} gives [0.5, 0.25] and an empty
// vector gives [].
void append_floats(std::string* out, const std::vector<float>& v) {
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out->append(", ");
    fmt::format_to(std::back_inserter(*out), "{}", v[i]);
  }
  out->push_back(']');
}

// The number in each std::get is the position of that alternative in Value's variant and has to
// agree with the kind tested by the case. If the two drift apart, std::get either fails to compile
// or throws std::bad_variant_access.
void append_value(std::string* out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      fmt::format_to(std::back_inserter(*out), "String(\"{}\")", std::get<0>(value.data));
      break;
    case Value::Kind::Float:
      fmt::format_to(std::back_inserter(*out), "Float({})", std::get<1>(value.data));
      break;
    case Value::Kind::Integer:
      fmt::format_to(std::back_inserter(*out), "Integer({})", std::get<2>(value.data));
      break;
    case Value::Kind::Boolean:
      fmt::format_to(std::back_inserter(*out), "Boolean({})", std::get<3>(value.data));
      break;
    case Value::Kind::Uuid:
      fmt::format_to(std::back_inserter(*out), "Uuid({})", std::get<4>(value.data).to_string());
      break;
    case Value::Kind::Vector:
      out->append("Vector(");
      append_floats(out, std::get<5>(value.data));
      out->push_back(')');
      break;
    case Value::Kind::MemoryType:
      fmt::format_to(std::back_inserter(*out), "MemoryType({})",
                     memory_type_name(std::get<6>(value.data)));
      break;
    case Value::Kind::List: {
      // Elements of a list are never lists (the grammar has no nested IN),
      // so this recursion is one level deep for every parsed value.
      out->append("List([");
      const auto& items = std::get<7>(value.data);
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out->append(", ");
        append_value(out, items[i]);
      }
      out->append("])");
      break;
    }
  }
}

void append_filter(std::string* out, const Filter& f) {
  fmt::format_to(std::back_inserter(*out), "{} {} ", filter_field_name(f.field),
                 filter_op_name(f.op));
  append_value(out, f.value);
}

void append_filters(std::string* out, const std::vector<Filter>& filters) {
  out->push_back('[');
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i > 0) out->append(", ");
    append_filter(out, filters[i]);
  }
  out->push_back(']');
}

// Prints in reading order from a last-in, first-out list, so whatever must appear later is pushed
// earlier. For And[a, b] the pushes are "]", b, ", ", a, and they pop as a, ", ", b, "]".
void append_condition(std::string* out, const Condition& root) {
  // Work items are either a node to print or a piece of punctuation.
  struct Item {
    const Condition* node;
    std::string_view text;
  };
  std::vector<Item> work{{&root, {}}};
  while (!work.empty()) {
    // Copied rather than referenced, because the pushes below can reallocate the vector.
    const Item item = work.back();
    work.pop_back();
    if (item.node == nullptr) {
      out->append(item.text);
      continue;
    }
    const Condition& c = *item.node;
    switch (c.kind()) {
      case Condition::Kind::Filter:
        out->append("Filter(");
        append_filter(out, c.filter());
        out->push_back(')');
        // A filter is a leaf: it closes its own bracket and skips the child handling after the
        // switch.
        continue;
      case Condition::Kind::And:
        out->append("And[");
        break;
      case Condition::Kind::Or:
        out->append("Or[");
        break;
      case Condition::Kind::Not:
        out->append("Not(");
        break;
    }
    // Pushed before the children so that it pops only after the last of them and everything
    // beneath them has been printed.
    work.push_back({nullptr, c.kind() == Condition::Kind::Not ? ")" : "]"});
    const auto& children = c.children();
    for (size_t i = children.size(); i-- > 0;) {
      work.push_back({&children[i], {}});
      if (i > 0) work.push_back({nullptr, ", "});
    }
  }
}

std::string uuid_text(const MemoryId& id) { return id.to_string(); }

}  // namespace

std::string_view filter_field_name(FilterField field) {
  return kFieldNames[static_cast<size_t>(field)];
}

std::string_view filter_op_name(FilterOp op) { return kOpNames[static_cast<size_t>(op)]; }

Condition Condition::of_filter(Filter filter) {
  return Condition(Kind::Filter, std::move(filter), {});
}

// An empty list is accepted here and evaluates to true.
Condition Condition::all_of(std::vector<Condition> children) {
  return Condition(Kind::And, Filter{}, std::move(children));
}

// An empty list is accepted here too, but evaluates to false.
Condition Condition::any_of(std::vector<Condition> children) {
  return Condition(Kind::Or, Filter{}, std::move(children));
}

// The vector is filled with push_back because a braced initializer list would copy the child, and
// with it the whole subtree.
Condition Condition::negation(Condition child) {
  std::vector<Condition> children;
  children.push_back(std::move(child));
  return Condition(Kind::Not, Filter{}, std::move(children));
}

Condition::Condition(const Condition& other) : kind_(other.kind_), filter_(other.filter_) {
  // Copy level by level: each destination node gets shallow copies of its
  // source's children, which are then queued to receive their own. A
  // destination vector is complete before its elements are queued, so the
  // queued pointers stay valid.
  std::vector<std::pair<const Condition*, Condition*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->children_.reserve(src->children_.size());
    for (const Condition& child : src->children_)
      dst->children_.push_back(Condition(child.kind_, child.filter_, {}));
    for (size_t i = 0; i < src->children_.size(); ++i)
      work.emplace_back(&src->children_[i], &dst->children_[i]);
  }
}

Condition& Condition::operator=(const Condition& other) {
  // The copy is finished before the old tree is touched, so an exception while copying leaves this
  // node unchanged, and `other` may be a node inside this tree.
  if (this != &other) *this = Condition(other);
  return *this;
}

Condition& Condition::operator=(Condition&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this tree; take it out before letting go of the
  // old subtree.
  Condition taken(std::move(other));
  release_children();
  kind_ = taken.kind_;
  filter_ = std::move(taken.filter_);
  children_ = std::move(taken.children_);
  return *this;
}

Condition::~Condition() { release_children(); }

// Flattens the subtree into one list, so that destroying a long chain of nested nodes does not
// nest destructor calls.
void Condition::release_children() noexcept {
  if (children_.empty()) return;
  // Each node popped here has its children moved onto the list first, so
  // it is destroyed without any subtree below it.
  std::vector<Condition> pending = std::move(children_);
  children_.clear();
  while (!pending.empty()) {
    // Moved out before the pop, since the slot is destroyed by pop_back and reused by the pushes
    // that follow.
    Condition node = std::move(pending.back());
    pending.pop_back();
    for (Condition& child : node.children_) pending.push_back(std::move(child));
    // With an empty vector, the destructor of `node` returns at the first check above instead of
    // starting another pass.
    node.children_.clear();
  }
}

// Child order counts: And[a, b] and And[b, a] compare unequal even though they evaluate alike.
bool Condition::operator==(const Condition& other) const {
  std::vector<std::pair<const Condition*, const Condition*>> work{{this, &other}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    // Equal child counts are what make indexing both vectors with the same `i` below valid.
    if (a->kind_ != b->kind_ || a->children_.size() != b->children_.size()) return false;
    if (a->kind_ == Kind::Filter && !(a->filter_ == b->filter_)) return false;
    for (size_t i = 0; i < a->children_.size(); ++i)
      work.emplace_back(&a->children_[i], &b->children_[i]);
  }
  return true;
}

// Children are tried left to right and a node stops at the first one that settles it, so
// `filter_holds` may not be called for every filter. For Or[f1, f2] with f1 false and f2 true, f1
// leaves the node open, f2 ends it, and the result is true.
bool Condition::evaluate(const std::function<bool(const Filter&)>& filter_holds) const {
  // Frames of an explicit stack; `next` is the index of the next child to
  // look at and `result` the value of the child that just finished.
  struct Frame {
    const Condition* node;
    size_t next;
  };
  std::vector<Frame> stack{{this, 0}};
  bool result = false;
  while (!stack.empty()) {
    // Frames are reached by index because push_back can move them; `c` refers to the tree node,
    // which stays put.
    const size_t top = stack.size() - 1;
    const Condition& c = *stack[top].node;
    const size_t next = stack[top].next;
    switch (c.kind_) {
      case Kind::Filter:
        result = filter_holds(c.filter_);
        stack.pop_back();
        break;
      case Kind::Not:
        // The first visit schedules the child; the second finds `next` at 1 and inverts the
        // child's result.
        if (next == 0 && !c.children_.empty()) {
          stack[top].next = 1;
          stack.push_back({&c.children_[0], 0});
        } else {
          result = c.children_.empty() ? true : !result;
          stack.pop_back();
        }
        break;
      case Kind::And:
      case Kind::Or: {
        const bool decisive = c.kind_ == Kind::Or;  // the child value that ends the node
        // Without the `next > 0` test, a value left from before this node started would count as a
        // child's. A root And would end as false at once, because `result` starts out false.
        if (next > 0 && result == decisive) {
          stack.pop_back();
        } else if (next == c.children_.size()) {
          // No child was decisive, or there were none, so And yields true and Or yields false.
          result = !decisive;
          stack.pop_back();
        } else {
          // Advanced before the push, so the node resumes at the following child once this one
          // finishes.
          stack[top].next = next + 1;
          stack.push_back({&c.children_[next], 0});
        }
        break;
      }
    }
  }
  return result;
}

std::string debug_string(const Value& value) {
  std::string out;
  append_value(&out, value);
  return out;
}

std::string debug_string(const Filter& filter) {
  std::string out;
  append_filter(&out, filter);
  return out;
}

std::string debug_string(const std::vector<Filter>& filters) {
  std::string out;
  append_filters(&out, filters);
  return out;
}

std::string debug_string(const Condition& condition) {
  std::string out;
  append_condition(&out, condition);
  return out;
}

std::string debug_string(const OrderBy& order_by) {
  return fmt::format("{} {}", filter_field_name(order_by.field),
                     order_by.descending ? "Desc" : "Asc");
}

// Tries each statement type in turn; optional parts print as Some(...) or None. A recall with only
// a limit of 5 gives Recall { limit: Some(5), filters: [], condition: None, near: None, order_by:
// None }.
std::string debug_string(const Statement& statement) {
  std::string out;
  // Appends to `out` itself, so formatted pieces and direct appends can be mixed and still land in
  // order.
  const auto it = std::back_inserter(out);
  if (const auto* r = std::get_if<RecallStatement>(&statement)) {
    out.append("Recall { limit: ");
    if (r->limit) fmt::format_to(it, "Some({})", *r->limit); else out.append("None");
    out.append(", filters: ");
    append_filters(&out, r->filters);
    out.append(", condition: ");
    if (r->condition) {
      out.append("Some(");
      append_condition(&out, *r->condition);
      out.push_back(')');
    } else {
      out.append("None");
    }
    out.append(", near: ");
    if (r->near) {
      out.append("Some(");
      append_floats(&out, *r->near);
      out.push_back(')');
    } else {
      out.append("None");
    }
    out.append(", order_by: ");
    if (r->order_by) fmt::format_to(it, "Some({})", debug_string(*r->order_by));
    else out.append("None");
    out.append(" }");
  } else if (const auto* s = std::get_if<RelateStatement>(&statement)) {
    // Braces are doubled in format strings to print one literal brace; the plain append calls need
    // just one.
    fmt::format_to(it, "Relate {{ source: {}, target: {}, edge_type: {}, weight: ",
                   uuid_text(s->source), uuid_text(s->target), edge_type_name(s->edge_type));
    if (s->weight) fmt::format_to(it, "Some({})", *s->weight); else out.append("None");
    out.append(" }");
  } else if (const auto* f = std::get_if<ForgetStatement>(&statement)) {
    fmt::format_to(it, "Forget {{ id: {} }}", uuid_text(f->id));
  } else if (const auto* c = std::get_if<ConsolidateStatement>(&statement)) {
    out.append("Consolidate { filters: ");
    append_filters(&out, c->filters);
    out.append(" }");
  } else if (const auto* t = std::get_if<TraverseStatement>(&statement)) {
    fmt::format_to(it, "Traverse {{ start: {}, depth: {}, edge_types: ", uuid_text(t->start),
                   t->depth);
    // An absent list prints None while a present but empty one prints Some([]), which keeps the
    // two cases apart.
    if (t->edge_types) {
      out.append("Some([");
      for (size_t i = 0; i < t->edge_types->size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(edge_type_name((*t->edge_types)[i]));
      }
      out.append("])");
    } else {
      out.append("None");
    }
    out.append(" }");
  }
  return out;
}

}  // namespace zorvadb::query
