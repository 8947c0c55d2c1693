// Searches that keep to a subset of the memories inside the index search
// itself (an owner's memories, the memories a ZQL filter admits), so that
// the answer is the best of that subset rather than what a search of the
// whole store leaves of it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "zorvadb/engine/engine_util.h"
#include "zorvadb/engine/zorva_db.h"
#include "zorvadb/index/manager.h"

namespace zorvadb {

using context::ScoredMemory;
using query::Filter;
using query::FilterField;
using query::FilterOp;
using query::Value;

void ZorvaDb::ensure_owner_index() const {
  if (owners_.filled()) return;
  std::lock_guard fill_lock(owners_fill_mu_);
  if (owners_.filled()) return;
  owners_.begin_fill();
  std::vector<std::pair<MemoryId, OwnerIndex::Owner>> scanned;
  scan_owners([&](const MemoryId& id, const UserId& user, const AgentId& agent, MemoryType,
                  uint64_t) { scanned.push_back({id, OwnerIndex::Owner{agent, user}}); });
  // A stored memory whose record does not load has no known owner: held
  // under the nil owner, which every scope admits, it stays a candidate
  // as an unreadable hit always was.
  std::vector<MemoryId> unknown;
  {
    std::shared_lock lock(page_map_mu_);
    if (scanned.size() < page_map_.size()) {
      std::unordered_set<MemoryId> seen;
      seen.reserve(scanned.size());
      for (const auto& entry : scanned) seen.insert(entry.first);
      for (const auto& [id, page] : page_map_) {
        if (!seen.contains(id)) unknown.push_back(id);
      }
    }
  }
  for (const MemoryId& id : unknown) scanned.push_back({id, OwnerIndex::Owner{}});
  owners_.fill(scanned);
}

namespace {

std::optional<double> number_in(const Value& v) {
  if (const auto* f = std::get_if<double>(&v.data)) return *f;
  if (const auto* i = std::get_if<int64_t>(&v.data)) return static_cast<double>(*i);
  return std::nullopt;
}

// The values a filter compares with by equality: its value, or the
// elements of its list; nullopt when one of them is not of kind T (such a
// value admits every memory, so the filter restricts nothing).
template <class T>
std::optional<std::vector<T>> equality_values(const Filter& f) {
  std::vector<T> out;
  auto take = [&](const Value& v) {
    const T* t = std::get_if<T>(&v.data);
    if (t == nullptr) return false;
    out.push_back(*t);
    return true;
  };
  if (const auto* list = std::get_if<std::vector<Value>>(&f.value.data)) {
    for (const Value& e : *list) {
      if (!take(e)) return std::nullopt;
    }
    return out;
  }
  if (f.op == FilterOp::Neq) return std::nullopt;
  if (!take(f.value)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::unordered_set<MemoryId>> ZorvaDb::indexed_candidates(
    std::span<const Filter* const> conjuncts) const {
  std::optional<std::unordered_set<MemoryId>> acc;
  auto meet = [&](std::unordered_set<MemoryId> set) {
    if (!acc.has_value()) {
      acc = std::move(set);
      return;
    }
    const auto& small = set.size() < acc->size() ? set : *acc;
    const auto& large = set.size() < acc->size() ? *acc : set;
    std::unordered_set<MemoryId> both;
    for (const MemoryId& id : small) {
      if (large.contains(id)) both.insert(id);
    }
    acc = std::move(both);
  };
  // Creation-time bounds, inclusive, each a superset of what its filter
  // admits (a record's time is whole microseconds).
  uint64_t lo = 0, hi = std::numeric_limits<uint64_t>::max();
  bool bounded = false;
  for (const Filter* f : conjuncts) {
    switch (f->field) {
      case FilterField::Agent: {
        auto agents = equality_values<util::Uuid>(*f);
        if (!agents.has_value()) break;
        ensure_owner_index();
        std::unordered_set<MemoryId> ids;
        owners_.with_read([&](const OwnerIndex::View& view) {
          for (const util::Uuid& u : *agents) ids.merge(view.of_agent(AgentId(u)));
        });
        meet(std::move(ids));
        break;
      }
      case FilterField::Tag: {
        auto tags = equality_values<std::string>(*f);
        if (!tags.has_value()) break;
        std::unordered_set<MemoryId> ids;
        for (const std::string& t : *tags) {
          for (const MemoryId& id : index_manager_->bitmap().query_tag(t)) ids.insert(id);
        }
        meet(std::move(ids));
        break;
      }
      case FilterField::Created: {
        if (std::holds_alternative<std::vector<Value>>(f->value.data)) break;
        const auto v = number_in(f->value);
        if (!v.has_value() || std::isnan(*v)) break;
        if (f->op == FilterOp::Gt || f->op == FilterOp::Gte) {
          if (*v > 0.0) {
            const double start = std::floor(*v);
            lo = std::max(lo, start >= 1.8e19 ? std::numeric_limits<uint64_t>::max()
                                              : static_cast<uint64_t>(start));
          }
          bounded = true;
        } else if (f->op == FilterOp::Lt || f->op == FilterOp::Lte) {
          if (*v < 0.0) return std::unordered_set<MemoryId>();  // no time is below 0
          if (*v < 1.8e19) hi = std::min(hi, static_cast<uint64_t>(std::floor(*v)));
          bounded = true;
        }
        break;
      }
      default: break;
    }
    if (acc.has_value() && acc->empty()) return acc;
  }
  if (bounded) {
    if (lo > hi) return std::unordered_set<MemoryId>();
    std::vector<MemoryId> in_range = index_manager_->temporal().range(lo, hi);
    meet(std::unordered_set<MemoryId>(in_range.begin(), in_range.end()));
  }
  return acc;
}

std::vector<ScoredMemory> ZorvaDb::filtered_vector_search(
    std::span<const float> vector, size_t limit, std::span<const Filter* const> conjuncts,
    const std::function<bool(const MemoryNode&)>& keep) const {
  std::vector<ScoredMemory> out;
  if (limit == 0) return out;
  const std::optional<std::unordered_set<MemoryId>> candidates = indexed_candidates(conjuncts);
  if (candidates.has_value() && candidates->empty()) return out;
  index::AllowedIds allowed;
  if (candidates.has_value()) allowed.ids = &*candidates;
  const size_t total = index_manager_->temporal().size();
  size_t fetch = fetch_cap(limit);
  // Filters the indexes cannot answer (type, content, salience, ...) are
  // judged on the loaded memories: the search asks for more until enough
  // pass, four times as many each round, at most every indexed memory.
  while (true) {
    ScoredIds hits = index_manager_->hybrid_search_with_query_mode(
        vector, std::nullopt, std::nullopt, false, std::nullopt, fetch, std::nullopt,
        candidates.has_value() ? &allowed : nullptr);
    out = load_scored_memories(hits, vector);
    std::erase_if(out, [&](const ScoredMemory& sm) { return !keep(sm.memory); });
    if (out.size() >= limit || hits.size() < fetch || fetch >= total) break;
    fetch = std::min(total, engine_util::saturating_mul(fetch, 4));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace zorvadb
