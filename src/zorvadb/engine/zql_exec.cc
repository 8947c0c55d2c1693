// ZQL execution: plans run against the indexes, storage and graph, and the
// scored memories handed to the context assembler.
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>

#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/relevance.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/graph/manager.h"
#include "zorvadb/index/manager.h"
#include "zorvadb/query/zql.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/log.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb {

using context::ScoredMemory;
using engine_util::score_before;
using query::Filter;
using query::FilterField;
using query::FilterOp;
using query::Value;

namespace {

// Used as an absolute tolerance, not one scaled to the operands. From 1.0 upward, neighbouring
// doubles lie at least this far apart and the test is a strict less-than, so there Eq means exact
// equality; only below 1 does it forgive rounding differences.
constexpr double kEpsilon = 2.220446049250313e-16;

// Gives nullopt for a value that is neither a double nor an integer; plain_filter_matches then
// lets the memory pass. Integers beyond 2^53 may be rounded on the way to double.
std::optional<double> number_of(const Value& v) {
  if (const auto* f = std::get_if<double>(&v.data)) return *f;
  if (const auto* i = std::get_if<int64_t>(&v.data)) return static_cast<double>(*i);
  return std::nullopt;
}

// The comparison table of times and numbers.
bool compare(double m, FilterOp op, double v) {
  // With a NaN on either side both Eq and Neq are false, since every ordered comparison with NaN
  // fails. SimilarTo restricts nothing here, while In and Contains match no number.
  switch (op) {
    case FilterOp::Eq: return std::fabs(m - v) < kEpsilon;
    case FilterOp::Neq: return std::fabs(m - v) >= kEpsilon;
    case FilterOp::Gt: return m > v;
    case FilterOp::Lt: return m < v;
    case FilterOp::Gte: return m >= v;
    case FilterOp::Lte: return m <= v;
    case FilterOp::SimilarTo: return true;
    case FilterOp::In:
    case FilterOp::Contains: return false;
  }
  return false;
}

// Whole microseconds of a number: fraction dropped, negative or NaN as 0.
uint64_t as_micros(double v) {
  // Written as a negated test so that NaN lands here too; converting a NaN or a number of -1 or
  // below to an unsigned integer is undefined.
  if (!(v > 0.0)) return 0;
  // The literal rounds up to 2^64 as a double, the first value that no longer fits, so everything
  // that reaches the cast below is in range.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Passes when the value holds no UUID. Neq inverts the test, and every other operator is treated
// as equality.
template <class Id>
bool id_matches(const Id& id, FilterOp op, const Value& v) {
  const auto* u = std::get_if<util::Uuid>(&v.data);
  if (u == nullptr) return true;
  const bool equal = id.uuid() == *u;
  return op == FilterOp::Neq ? !equal : equal;
}

// Tests one filter with a single value; lists are unrolled by filter_matches before they get here.
// A value of the wrong type for its field makes the filter pass instead of rejecting the memory.
bool plain_filter_matches(const Filter& f, const MemoryNode& m) {
  const FilterOp op = f.op;
  switch (f.field) {
    case FilterField::Content: {
      const auto* s = std::get_if<std::string>(&f.value.data);
      if (s == nullptr) return true;
      // A substring test on lowercased copies of both sides: content "Green Tea" matches "tea".
      // Neq therefore means "does not contain", and the remaining operators all mean "contains".
      const bool contains = util::to_lower(m.content).find(util::to_lower(*s)) != std::string::npos;
      return op == FilterOp::Neq ? !contains : contains;
    }
    case FilterField::Type: {
      const auto* t = std::get_if<MemoryType>(&f.value.data);
      if (t == nullptr) return true;
      const bool equal = m.memory_type == *t;
      return op == FilterOp::Neq ? !equal : equal;
    }
    case FilterField::Tag: {
      const auto* s = std::get_if<std::string>(&f.value.data);
      if (s == nullptr) return true;
      // Tags are compared whole and byte for byte, unlike content: "Tea" does not match the tag
      // "tea".
      const bool has = std::find(m.tags.begin(), m.tags.end(), *s) != m.tags.end();
      return op == FilterOp::Neq ? !has : has;
    }
    case FilterField::Agent: return id_matches(m.agent_id, op, f.value);
    case FilterField::Space: return id_matches(m.space_id, op, f.value);
    case FilterField::Salience: {
      auto v = number_of(f.value);
      return v.has_value() ? compare(static_cast<double>(m.salience), op, *v) : true;
    }
    case FilterField::Confidence: {
      auto v = number_of(f.value);
      return v.has_value() ? compare(static_cast<double>(m.confidence), op, *v) : true;
    }
    case FilterField::Created: {
      auto v = number_of(f.value);
      return v.has_value() ? compare(static_cast<double>(m.created_at), op, *v) : true;
    }
    case FilterField::Accessed: {
      auto v = number_of(f.value);
      return v.has_value() ? compare(static_cast<double>(m.accessed_at), op, *v) : true;
    }
    // The operator is not consulted: the filter asks whether the memory's validity interval covers
    // the given instant.
    case FilterField::AsOf: {
      auto v = number_of(f.value);
      if (!v.has_value()) return true;
      return engine_util::valid_at(m.valid_from, m.valid_until, as_micros(*v));
    }
  }
  return true;
}

// True for an empty list. With skip_similar set, ~> filters are left out because the vector search
// has already dealt with them; without it they go through filter_matches, where one on content
// becomes a substring test.
bool all_filters(const std::vector<Filter>& filters, const MemoryNode& m, bool skip_similar) {
  for (const auto& f : filters) {
    if (skip_similar && f.op == FilterOp::SimilarTo) continue;
    if (!ZorvaDb::filter_matches(f, m)) return false;
  }
  return true;
}

// The pointer refers into the given vector, so it is usable only as long as that vector lives and
// is not changed.
const Filter* first_similar(const std::vector<Filter>& filters) {
  for (const auto& f : filters) {
    if (f.op == FilterOp::SimilarTo) return &f;
  }
  return nullptr;
}

// The filters that every answer must satisfy: those of the list but the
// ~> ones, or the leaves of the condition reached through AND alone.
std::vector<const Filter*> conjuncts_of(const std::vector<Filter>& filters,
                                        const std::optional<query::Condition>& condition) {
  // The pointers refer into the caller's filters or condition, which must outlive the result.
  std::vector<const Filter*> out;
  if (!condition.has_value()) {
    for (const Filter& f : filters) {
      if (f.op != FilterOp::SimilarTo) out.push_back(&f);
    }
    return out;
  }
  // Walks the tree with an explicit stack. Nodes that are neither a filter nor an AND are dropped
  // with all below them, since no single leaf of theirs need hold: a AND (b OR c) yields only a.
  // The result is thus a necessary test, not a sufficient one, and the full condition must still
  // be checked.
  std::vector<const query::Condition*> stack{&*condition};
  while (!stack.empty()) {
    const query::Condition* c = stack.back();
    stack.pop_back();
    if (c->kind() == query::Condition::Kind::Filter) {
      out.push_back(&c->filter());
    } else if (c->kind() == query::Condition::Kind::And) {
      for (const auto& child : c->children()) stack.push_back(&child);
    }
  }
  return out;
}

}  // namespace

// A list value matches when at least one element does, each tried as an Eq filter on the same
// field. An empty list matches nothing.
bool ZorvaDb::filter_matches(const Filter& filter, const MemoryNode& memory) {
  if (const auto* list = std::get_if<std::vector<Value>>(&filter.value.data)) {
    for (const auto& e : *list) {
      Filter one{filter.field, FilterOp::Eq, e};
      if (plain_filter_matches(one, memory)) return true;
    }
    return false;
  }
  return plain_filter_matches(filter, memory);
}

bool ZorvaDb::condition_matches(const query::Condition& condition, const MemoryNode& memory) {
  return condition.evaluate([&](const Filter& f) { return filter_matches(f, memory); });
}

// Sorts in place by one field of the memory; a field without a key below leaves the list in the
// order it came.
void ZorvaDb::apply_order_by(std::vector<ScoredMemory>& list, const query::OrderBy& order) {
  double (*key)(const MemoryNode&) = nullptr;
  switch (order.field) {
    case FilterField::Salience: key = [](const MemoryNode& m) { return double(m.salience); }; break;
    case FilterField::Confidence:
      key = [](const MemoryNode& m) { return double(m.confidence); };
      break;
    case FilterField::Created: key = [](const MemoryNode& m) { return double(m.created_at); }; break;
    case FilterField::Accessed:
      key = [](const MemoryNode& m) { return double(m.access_count); };
      break;
    default: return;
  }
  // NaN keys sort after every number in either direction, so the order
  // stays a strict weak one.
  const bool desc = order.descending;
  // Being stable, the sort keeps the earlier order, such as that by score, among equal keys.
  std::stable_sort(list.begin(), list.end(), [&](const ScoredMemory& a, const ScoredMemory& b) {
    const double ka = key(a.memory), kb = key(b.memory);
    const bool na = std::isnan(ka), nb = std::isnan(kb);
    // If only b is NaN, a goes first; if only a is NaN, or both are, a does not. Two NaN keys thus
    // count as equal.
    if (na || nb) return !na && nb;
    return desc ? ka > kb : ka < kb;
  });
}

// Raises the score of listed memories that an entity named in the text points to. Each word is
// looked up as a tag, so "green tea" tries "entity:green" and "entity:tea", and the targets of
// Derived edges leaving the tagged memories are collected. It adds no memories to the list.
void ZorvaDb::apply_entity_boost(std::vector<ScoredMemory>& list, std::string_view text) const {
  std::unordered_set<MemoryId> boost;
  {
    // The graph guard covers the lookups only and is released at the end of this block, before
    // scores are changed.
    auto guard = graph_->read_graph();
    std::unordered_set<std::string> seen;
    for (auto& w : engine_util::alnum_words(text)) {
      if (w.size() < 2 || !seen.insert(w).second) continue;
      for (const MemoryId& tagged : index_manager_->bitmap().query_tag("entity:" + w)) {
        for (const auto& [target, edge] : guard->outgoing(tagged)) {
          // The set holds a target once however many words or edges lead to it, so the boost is
          // added a single time per memory.
          if (edge.edge_type == EdgeType::Derived) boost.insert(target);
        }
      }
    }
  }
  if (boost.empty() || list.empty()) return;
  for (auto& sm : list) {
    if (boost.contains(sm.memory.id)) sm.score += config_.entity_boost;
  }
  // The boost can lift a memory past its neighbours, so the order by score has to be restored.
  if (list.size() >= 2) {
    std::stable_sort(list.begin(), list.end(), [](const ScoredMemory& a, const ScoredMemory& b) {
      return score_before(a.score, b.score);
    });
  }
}

// For hits that have no query vector: the relevance step receives an empty span.
std::vector<ScoredMemory> ZorvaDb::load_scored_memories(const ScoredIds& pairs) const {
  return load_scored_memories(pairs, {});
}

// Turns ids into full memories. Ids without a page, and pages that fail to load, are skipped, so
// the result may be shorter than the input. Without decay the scores and order are kept as given;
// with it each score is replaced by a blend of relevance and decay, and the list is sorted again.
std::vector<ScoredMemory> ZorvaDb::load_scored_memories(const ScoredIds& pairs,
                                                        std::span<const float> query) const {
  std::vector<ScoredMemory> out;
  const bool decay = config_.decay_in_recall;
  // Runs parallel to pairs, so it must be indexed by i and not by the position in out, which falls
  // behind once an id is skipped.
  const std::vector<float> scale = decay ? relevance_of(query, std::nullopt, pairs) : std::vector<float>();
  std::shared_lock lock(page_map_mu_);
  // One reading of the clock serves the whole batch, so all memories are decayed to the same
  // instant.
  const uint64_t now = decay ? engine_util::now_us() : 0;
  out.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const MemoryId& id = pairs[i].first;
    auto it = page_map_.find(id);
    if (it == page_map_.end()) continue;
    auto m = load_checked(id, it->second);
    if (!m.has_value()) continue;
    float s = pairs[i].second;
    if (decay) {
      s = relevance::blend(scale[i], decay_engine_.compute_decay(m->salience, m->accessed_at,
                                                                      m->access_count, now));
    }
    out.push_back(ScoredMemory{std::move(*m), s});
  }
  if (decay) {
    std::stable_sort(out.begin(), out.end(), [](const ScoredMemory& a, const ScoredMemory& b) {
      return score_before(a.score, b.score);
    });
  }
  return out;
}

// Each plan kind handled here has its own branch that returns. Within a branch the order matters:
// filter first, then sort, then cut to the limit.
Result<std::vector<ScoredMemory>> ZorvaDb::execute_plan(const query::QueryPlan& plan) const {
  using namespace query;
  std::vector<ScoredMemory> out;
  if (const auto* p = std::get_if<VectorSearch>(&plan)) {
    std::vector<float> vector = p->vector;
    const Filter* similar = first_similar(p->filters);
    // Text is embedded only when the plan brought no vector of its own. Without a provider, or
    // when embedding fails, the answer is an empty list and not an error.
    if (vector.empty() && similar != nullptr) {
      if (const auto* text = std::get_if<std::string>(&similar->value.data)) {
        if (!embedding_provider_) return out;
        auto v = embedding_provider_->embed(*text);
        if (!v.has_value()) return out;
        vector = std::move(*v);
      }
    }
    // A vector of another length than the stored ones finds nothing: it is
    // refused, as a search with it is.
    if (!vector.empty() && embedding_dim_ != 0 && vector.size() != embedding_dim_) {
      return Err(ZorvaError::DimensionMismatch(vector.size(), embedding_dim_));
    }
    // The full test of a candidate. A condition, when present, replaces the filter list, the same
    // precedence as in conjuncts_of.
    auto keep = [&](const MemoryNode& m) {
      return p->condition.has_value() ? condition_matches(*p->condition, m)
                                      : all_filters(p->filters, m, true);
    };
    out = filtered_vector_search(vector, static_cast<size_t>(p->limit),
                                 conjuncts_of(p->filters, p->condition), keep);
    // Works on the hits already found, so it can reorder them but not bring in a memory the search
    // left out.
    if (config_.entity_boost_enabled && similar != nullptr) {
      if (const auto* text = std::get_if<std::string>(&similar->value.data)) {
        apply_entity_boost(out, *text);
      }
    }
    // Comes last, so an explicit order overrides the scores, which then decide only between equal
    // keys.
    if (p->order_by.has_value()) apply_order_by(out, *p->order_by);
    return out;
  }
  if (const auto* p = std::get_if<TagScan>(&plan)) {
    const uint64_t limit = p->limit.value_or(kDefaultLimit);
    if (!p->tags.empty()) {
      // Every memory carrying the tags is a candidate: the limit applies
      // after the filters.
      auto hits = index_manager_->candidate_search(std::optional<std::vector<std::string>>(p->tags), false, std::nullopt,
                                                   index_manager_->temporal().size());
      out = load_scored_memories(hits);
    } else {
      // Without tags every stored memory is loaded and given the same score; the lock is held for
      // the whole scan so that the map cannot change under the loop.
      std::shared_lock lock(page_map_mu_);
      for (const auto& [id, page] : page_map_) {
        auto m = load_checked(id, page);
        if (m.has_value()) out.push_back(ScoredMemory{std::move(*m), 1.0f});
      }
    }
    std::erase_if(out, [&](const ScoredMemory& sm) {
      return p->condition.has_value() ? !condition_matches(*p->condition, sm.memory)
                                      : !all_filters(p->filters, sm.memory, false);
    });
    if (p->order_by.has_value()) apply_order_by(out, *p->order_by);
    // Cutting after the sort keeps the first memories in the requested order, not the first ones
    // found.
    if (out.size() > limit) out.resize(static_cast<size_t>(limit));
    return out;
  }
  if (const auto* p = std::get_if<TemporalRange>(&plan)) {
    // The size of the temporal index serves as the cap, so that the plan's own limit is applied
    // only after the filters below.
    auto hits = index_manager_->candidate_search(
        std::nullopt, false, std::make_pair(p->start, p->end), index_manager_->temporal().size());
    out = load_scored_memories(hits);
    std::erase_if(out, [&](const ScoredMemory& sm) { return !all_filters(p->filters, sm.memory, false); });
    if (p->order_by.has_value()) apply_order_by(out, *p->order_by);
    if (out.size() > p->limit) out.resize(static_cast<size_t>(p->limit));
    return out;
  }
  if (const auto* p = std::get_if<GraphTraversal>(&plan)) {
    std::vector<MemoryId> reached;
    if (p->edge_types.empty()) {
      reached = graph_->get_context_subgraph(p->start, static_cast<size_t>(p->depth)).nodes;
    } else {
      // Breadth-first over the listed edge types only.
      auto guard = graph_->read_graph();
      // An unknown start leaves reached empty, and the answer is then an empty list.
      if (guard->contains_node(p->start)) {
        std::unordered_set<MemoryId> seen{p->start};
        std::deque<std::pair<MemoryId, uint64_t>> queue{{p->start, 0}};
        reached.push_back(p->start);
        while (!queue.empty()) {
          auto [id, depth] = queue.front();
          queue.pop_front();
          // Nodes at the full depth are kept but not expanded. With depth 2, the start (0) and its
          // neighbours (1) are expanded and the nodes found at 2 end the walk; with depth 0 only
          // the start is returned.
          if (depth >= p->depth) continue;
          for (const auto& [target, edge] : guard->outgoing(id)) {
            if (std::find(p->edge_types.begin(), p->edge_types.end(), edge.edge_type) ==
                p->edge_types.end()) {
              continue;
            }
            // Marking a node when it is queued keeps it from being listed twice and makes the walk
            // end on cycles. Breadth-first order means it is first met at its smallest depth.
            if (!seen.insert(target).second) continue;
            reached.push_back(target);
            queue.emplace_back(target, depth + 1);
          }
        }
      }
    }
    // The graph guard of the walk above is gone by now, so the two are not held together. Nodes
    // without a loadable page are passed over.
    std::shared_lock lock(page_map_mu_);
    for (const auto& id : reached) {
      auto it = page_map_.find(id);
      if (it == page_map_.end()) continue;
      auto m = load_checked(id, it->second);
      if (m.has_value()) out.push_back(ScoredMemory{std::move(*m), 1.0f});
    }
    return out;
  }
  // Unlike the scans, a lookup by id reports a missing page or a failed load as an error.
  if (const auto* p = std::get_if<PointLookup>(&plan)) {
    auto page = page_of(p->id);
    if (!page.has_value()) return Err(ZorvaError::NotFound(p->id));
    ZORVA_ASSIGN_OR_RETURN(MemoryNode m, load_checked(p->id, *page));
    out.push_back(ScoredMemory{std::move(m), 1.0f});
    return out;
  }
  return out;  // RELATE, FORGET and CONSOLIDATE change nothing here
}

// Parses the query, runs the plan and assembles the memories into a context window; an error from
// parsing or execution is returned as it is.
Result<context::ContextWindow> ZorvaDb::recall(std::string_view zql) {
  ZORVA_LOG(DEBUG, "zorvadb", "Recalling with query: {}", zql);
  // Counted before parsing, so queries that fail are included. Relaxed order is enough for a
  // counter that orders no other data here.
  query_count_.fetch_add(1, std::memory_order_relaxed);
  ZORVA_ASSIGN_OR_RETURN(auto plan, query::Zql::parse(zql));
  ZORVA_ASSIGN_OR_RETURN(auto memories, execute_plan(plan));
  context::AssemblyConfig settings;
  settings.token_budget = 4096;
  settings.format = context::OutputFormat::Structured;
  settings.include_edges = false;
  return context::ContextAssembler().assemble(std::move(memories), {}, settings);
}

}  // namespace zorvadb
