#include "zorvadb/engine/search_memo.h"

#include <cstring>

namespace zorvadb {

bool SearchMemo::Entry::matches(const Key& key) const {
  // Vectors compare bit for bit: that is what the search sees.
  if (fetch != key.fetch || tags_or != key.tags_or || range != key.range) return false;
  if (agent != key.agent || user != key.user) return false;
  // An empty span may carry no pointer at all, which memcmp must not see.
  if (embedding.size() != key.embedding.size() ||
      (!embedding.empty() &&
       std::memcmp(embedding.data(), key.embedding.data(), embedding.size() * sizeof(float)) != 0)) {
    return false;
  }
  if (query.has_value() != key.query.has_value() || (query && *query != *key.query)) return false;
  const std::optional<std::vector<std::string>> none;
  return tags == (key.tags != nullptr ? *key.tags : none) &&
         excluded_tags == (key.excluded_tags != nullptr ? *key.excluded_tags : none);
}

SearchMemo::Generations SearchMemo::generations() const {
  // The vector generation first: a change of Reach::kAll advances it before
  // the other, so a pair read this way never pairs a newer vector
  // generation with an older first one.
  Generations g;
  g.vector = vector_generation_.load(std::memory_order_acquire);
  g.all = generation_.load(std::memory_order_acquire);
  return g;
}

bool SearchMemo::vector_only(const Key& key) {
  return !key.query.has_value() && (key.tags == nullptr || !key.tags->has_value()) &&
         !key.range.has_value() &&
         (key.excluded_tags == nullptr || !key.excluded_tags->has_value()) &&
         !key.agent.has_value() && !key.user.has_value();
}

bool SearchMemo::current(bool vector_only, const Generations& kept, const Generations& now) {
  return vector_only ? kept.vector == now.vector : kept.all == now.all;
}

std::optional<SearchMemo::Hits> SearchMemo::find(const Key& key,
                                                 const Generations& generations) const {
  const bool only = vector_only(key);
  std::lock_guard lock(mu_);
  if (!current(only, generations, this->generations())) return std::nullopt;
  for (const Entry& e : entries_) {
    if (current(only, e.generations, generations) && e.matches(key)) return e.hits;
  }
  return std::nullopt;
}

void SearchMemo::keep(const Key& key, const Generations& generations, const Hits& hits) {
  if (hits.size() > kMaxHits) return;
  const bool only = vector_only(key);
  std::lock_guard lock(mu_);
  const Generations now = this->generations();
  if (!current(only, generations, now)) return;
  // Answers that can never be served again.
  std::erase_if(entries_, [&](const Entry& e) {
    return !current(e.vector_only(), e.generations, now);
  });
  if (entries_.size() >= kEntries) entries_.pop_front();
  Entry e{generations,
          std::vector<float>(key.embedding.begin(), key.embedding.end()),
          key.query.has_value() ? std::optional<std::string>(*key.query) : std::nullopt,
          key.tags != nullptr ? *key.tags : std::nullopt,
          key.tags_or,
          key.range,
          key.fetch,
          hits,
          key.excluded_tags != nullptr ? *key.excluded_tags : std::nullopt,
          key.agent,
          key.user};
  entries_.push_back(std::move(e));
}

}  // namespace zorvadb
