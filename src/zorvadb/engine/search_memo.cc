#include "zorvadb/engine/search_memo.h"

#include <cstring>

namespace zorvadb {

bool SearchMemo::Entry::matches(const Key& key) const {
  // Vectors compare bit for bit: that is what the search sees.
  if (fetch != key.fetch || tags_or != key.tags_or || range != key.range) return false;
  if (embedding.size() != key.embedding.size() ||
      std::memcmp(embedding.data(), key.embedding.data(), embedding.size() * sizeof(float)) != 0) {
    return false;
  }
  if (query.has_value() != key.query.has_value() || (query && *query != *key.query)) return false;
  const std::optional<std::vector<std::string>> none;
  return tags == (key.tags != nullptr ? *key.tags : none);
}

std::optional<SearchMemo::Hits> SearchMemo::find(const Key& key, uint64_t generation) const {
  std::lock_guard lock(mu_);
  if (generation != generation_.load(std::memory_order_acquire)) return std::nullopt;
  for (const Entry& e : entries_) {
    if (e.generation == generation && e.matches(key)) return e.hits;
  }
  return std::nullopt;
}

void SearchMemo::keep(const Key& key, uint64_t generation, const Hits& hits) {
  if (hits.size() > kMaxHits) return;
  std::lock_guard lock(mu_);
  if (generation != generation_.load(std::memory_order_acquire)) return;
  // Answers of older generations can never be served again.
  std::erase_if(entries_, [&](const Entry& e) { return e.generation != generation; });
  if (entries_.size() >= kEntries) entries_.pop_front();
  Entry e{generation,
          std::vector<float>(key.embedding.begin(), key.embedding.end()),
          key.query.has_value() ? std::optional<std::string>(*key.query) : std::nullopt,
          key.tags != nullptr ? *key.tags : std::nullopt,
          key.tags_or,
          key.range,
          key.fetch,
          hits};
  entries_.push_back(std::move(e));
}

}  // namespace zorvadb
