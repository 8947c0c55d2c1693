/*
 * Turns a parsed statement into the plan that says how to run it. The plan function picks by
 * statement type; four of the five types are copied into a matching plan, while RECALL goes
 * through plan_recall, which chooses between vector search, tag scan and time range. The rest of
 * the code renders plans as text. It keeps no state, and a plan holds its own copies of the
 * statement's data.
 */
#include "zorvadb/query/planner.h"

#include <fmt/format.h>

namespace zorvadb::query {
namespace {

// The String check matters because plan_recall later reads the value as a string. A query such as
// tag = TRUE parses to a Boolean, is refused here and stays an ordinary filter.
bool is_tag_equality(const Filter& f) {
  return f.field == FilterField::Tag && f.op == FilterOp::Eq &&
         f.value.kind() == Value::Kind::String;
}

// Equality on a time field does not count, and neither does AsOf or a comparison on another field
// such as salience > 0.5.
bool is_range_filter(const Filter& f) {
  const bool time_field = f.field == FilterField::Created || f.field == FilterField::Accessed;
  const bool range_op = f.op == FilterOp::Gt || f.op == FilterOp::Lt || f.op == FilterOp::Gte ||
                        f.op == FilterOp::Lte;
  return time_field && range_op;
}

// Leaves tags empty; a caller that has tags to look up fills them in afterwards.
TagScan tag_scan(uint64_t limit, std::vector<Filter> filters, std::optional<Condition> condition,
                 std::optional<OrderBy> order_by) {
  TagScan scan;
  scan.limit = limit;
  scan.filters = std::move(filters);
  scan.condition = std::move(condition);
  scan.order_by = order_by;
  return scan;
}

// The checks run from most to least specific and the first match wins: NEAR, a condition tree, a
// ~> filter, tag equalities only, a time range, then a plain scan. Moving one changes the plans:
// created > 5 AND content ~> tea must be a vector search, so ~> is tested before the range.
Result<QueryPlan> plan_recall(const RecallStatement& r) {
  const uint64_t limit = r.limit.value_or(kDefaultLimit);
  if (r.near) {
    return QueryPlan(VectorSearch{*r.near, r.filters, r.condition, limit, r.order_by});
  }
  if (r.condition) {
    // The filter list is left empty because the parser puts the whole WHERE clause, AS OF
    // included, into the tree once it needs one.
    QueryPlan plan = tag_scan(limit, {}, r.condition, r.order_by);
    return plan;
  }
  for (const Filter& f : r.filters) {
    if (f.op != FilterOp::SimilarTo) continue;
    // Only the first ~> filter is examined: its text is what gets embedded.
    if (f.value.kind() != Value::Kind::String) {
      return Err(ZorvaError::Query("~> operator requires a text value on the right-hand side"));
    }
    // The vector stays empty since only the text is known at this point. The ~> filter remains in
    // the filter list, and that is how its text travels with the plan.
    return QueryPlan(VectorSearch{{}, r.filters, std::nullopt, limit, r.order_by});
  }
  // With no filters all_tags would stay true, so this guard sends a bare RECALL to the last
  // return.
  if (!r.filters.empty()) {
    bool all_tags = true;
    for (const Filter& f : r.filters) all_tags = all_tags && is_tag_equality(f);
    if (all_tags) {
      TagScan scan = tag_scan(limit, {}, std::nullopt, r.order_by);
      // Here tag = a AND tag = b becomes tags ["a", "b"] with no filters left. Reading the string
      // cannot throw, as is_tag_equality has accepted every entry.
      for (const Filter& f : r.filters) scan.tags.push_back(std::get<std::string>(f.value.data));
      return QueryPlan(std::move(scan));
    }
  }
  bool any_range = false;
  for (const Filter& f : r.filters) any_range = any_range || is_range_filter(f);
  if (any_range) {
    TemporalRange range;
    range.order_by = r.order_by;
    range.limit = limit;
    for (const Filter& f : r.filters) {
      if (!is_range_filter(f)) {
        // Kept for checking beside the range: tag = a AND created > 5 gives start 5 and the filter
        // tag = a.
        range.filters.push_back(f);
        continue;
      }
      if (f.value.kind() != Value::Kind::Integer) continue;  // such a bound sets nothing
      // Creation times are never negative, so a negative bound means 0.
      // Wrapped to unsigned it would turn CREATED > -5 into a range that
      // holds nothing and CREATED < -1 into one that holds everything.
      const int64_t v = std::get<int64_t>(f.value.data);
      const uint64_t bound = v < 0 ? 0 : static_cast<uint64_t>(v);
      if (f.op == FilterOp::Gt || f.op == FilterOp::Gte) {
        range.start = bound;
      } else {
        range.end = bound;
      }
    }
    return QueryPlan(std::move(range));
  }
  // Mixed filters end up here with tags empty. For tag = work AND salience > 0.5 both stay in the
  // filter list, the tag included.
  return QueryPlan(tag_scan(limit, r.filters, std::nullopt, r.order_by));
}

// Writes its own leading comma, so at least one field must already be in the text.
// append_condition does the same.
void append_order_by(std::string* out, const std::optional<OrderBy>& order_by) {
  out->append(", order_by: ");
  if (order_by) {
    out->append("Some(" + debug_string(*order_by) + ")");
  } else {
    out->append("None");
  }
}

void append_condition(std::string* out, const std::optional<Condition>& condition) {
  out->append(", condition: ");
  if (condition) {
    out->append("Some(" + debug_string(*condition) + ")");
  } else {
    out->append("None");
  }
}

std::string floats_text(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("{}", v[i]));
  }
  return out + "]";
}

}  // namespace

std::string_view plan_kind_name(const QueryPlan& plan) {
  // Indexed by the variant's position, so the names must follow the order of the alternatives in
  // QueryPlan, and a new plan type needs its name at the same place.
  static constexpr std::string_view kNames[] = {
      "VectorSearch", "TagScan",    "TemporalRange", "GraphTraversal",
      "PointLookup",  "CreateEdge", "DeleteMemory",  "ConsolidateMemories"};
  return kNames[plan.index()];
}

// Each branch writes the plan name, an opening brace and the fields, and the shared last append
// closes the brace. Braces are doubled only in the texts that pass through fmt::format.
std::string debug_string(const QueryPlan& plan) {
  std::string out;
  if (const auto* p = std::get_if<VectorSearch>(&plan)) {
    out = fmt::format("VectorSearch {{ vector: {}, filters: {}", floats_text(p->vector),
                      debug_string(p->filters));
    append_condition(&out, p->condition);
    out.append(fmt::format(", limit: {}", p->limit));
    append_order_by(&out, p->order_by);
  } else if (const auto* p = std::get_if<TagScan>(&plan)) {
    out = "TagScan { limit: ";
    out.append(p->limit ? fmt::format("Some({})", *p->limit) : "None");
    out.append(", tags: [");
    for (size_t i = 0; i < p->tags.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append("\"" + p->tags[i] + "\"");
    }
    out.append("], filters: " + debug_string(p->filters));
    append_condition(&out, p->condition);
    append_order_by(&out, p->order_by);
  } else if (const auto* p = std::get_if<TemporalRange>(&plan)) {
    out = fmt::format("TemporalRange {{ filters: {}, start: {}, end: {}",
                      debug_string(p->filters), p->start, p->end);
    append_order_by(&out, p->order_by);
    out.append(fmt::format(", limit: {}", p->limit));
  } else if (const auto* p = std::get_if<GraphTraversal>(&plan)) {
    out = fmt::format("GraphTraversal {{ start: {}, depth: {}, edge_types: [", p->start.to_string(),
                      p->depth);
    for (size_t i = 0; i < p->edge_types.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(edge_type_name(p->edge_types[i]));
    }
    out.append("]");
  } else if (const auto* p = std::get_if<PointLookup>(&plan)) {
    out = fmt::format("PointLookup {{ id: {}", p->id.to_string());
  } else if (const auto* p = std::get_if<CreateEdge>(&plan)) {
    out = fmt::format("CreateEdge {{ source: {}, target: {}, weight: {}, edge_type: {}",
                      p->source.to_string(), p->target.to_string(), p->weight,
                      edge_type_name(p->edge_type));
  } else if (const auto* p = std::get_if<DeleteMemory>(&plan)) {
    out = fmt::format("DeleteMemory {{ id: {}", p->id.to_string());
  } else if (const auto* p = std::get_if<ConsolidateMemories>(&plan)) {
    out = "ConsolidateMemories { filters: " + debug_string(p->filters);
  }
  out.append(" }");
  return out;
}

namespace planner {

// Only RECALL can fail here.
Result<QueryPlan> plan(const Statement& statement) {
  if (const auto* r = std::get_if<RecallStatement>(&statement)) return plan_recall(*r);
  if (const auto* s = std::get_if<RelateStatement>(&statement)) {
    // A relation written without WITH gets weight 1.
    return QueryPlan(CreateEdge{s->source, s->target, s->weight.value_or(1.0f), s->edge_type});
  }
  if (const auto* f = std::get_if<ForgetStatement>(&statement)) {
    return QueryPlan(DeleteMemory{f->id});
  }
  if (const auto* c = std::get_if<ConsolidateStatement>(&statement)) {
    return QueryPlan(ConsolidateMemories{c->filters});
  }
  // The last remaining type, so std::get would throw if a new statement type were added without a
  // branch above.
  const auto& t = std::get<TraverseStatement>(statement);
  return QueryPlan(
      GraphTraversal{t.start, t.depth, t.edge_types.value_or(std::vector<EdgeType>{})});
}

}  // namespace planner
}  // namespace zorvadb::query
