#include "zorvadb/engine/record_cache.h"

#include <variant>

namespace zorvadb {

namespace {

constexpr std::string_view kProjectTagPrefix = "scope:project:";
// Per held record: the list node, the shared block and the map's share.
constexpr size_t kEntryOverhead = 96;
constexpr size_t kStringOverhead = sizeof(std::string);

size_t attribute_bytes(const AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x.size();
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return x.size();
        } else {
          return 0;
        }
      },
      v.value);
}

// What a decoded record occupies, near enough to bound the cache by.
size_t estimate_bytes(const MemoryNode& n) {
  size_t b = sizeof(MemoryNode) + kEntryOverhead + n.content.size() +
             n.embedding.size() * sizeof(float);
  for (const auto& t : n.tags) b += kStringOverhead + t.size();
  for (const auto& [k, v] : n.attributes) {
    b += 64 + k.size() + sizeof(AttributeValue) + attribute_bytes(v);
  }
  if (n.context.has_value()) b += n.context->size();
  return b;
}

}  // namespace

RecordFields RecordFields::of(const MemoryNode& node) {
  RecordFields f;
  f.agent_id = node.agent_id;
  f.user_id = node.user_id;
  f.memory_type = node.memory_type;
  f.access_count = node.access_count;
  f.salience = node.salience;
  f.created_at = node.created_at;
  f.accessed_at = node.accessed_at;
  f.valid_from = node.valid_from;
  f.valid_until = node.valid_until;
  for (const auto& t : node.tags) {
    if (t.starts_with(kProjectTagPrefix)) f.project_tags.push_back(t);
  }
  return f;
}

void RecordFields::copy_to(MemoryNode& node) const {
  node.agent_id = agent_id;
  node.user_id = user_id;
  node.memory_type = memory_type;
  node.access_count = access_count;
  node.salience = salience;
  node.created_at = created_at;
  node.accessed_at = accessed_at;
  node.valid_from = valid_from;
  node.valid_until = valid_until;
}

RecordCache::RecordCache(size_t record_budget_bytes) : budget_(record_budget_bytes) {}

uint64_t RecordCache::stamp() const {
  std::lock_guard lock(mu_);
  return stamp_;
}

std::optional<MemoryNode> RecordCache::copy_held(const MemoryId& id, PageId page,
                                                 bool need_whole) {
  std::shared_ptr<const MemoryNode> held;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.page != page || !it->second.record) return std::nullopt;
    if (need_whole && !it->second.whole) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    held = it->second.record;
  }
  // The copy is made outside the lock; the shared block keeps it alive.
  return *held;
}

std::optional<MemoryNode> RecordCache::record(const MemoryId& id, PageId page) {
  return copy_held(id, page, true);
}

std::optional<MemoryNode> RecordCache::record_without_embedding(const MemoryId& id, PageId page) {
  return copy_held(id, page, false);
}


void RecordCache::drop_record_locked(Entry& e) {
  if (!e.record) return;
  lru_.erase(e.lru);
  bytes_ -= e.bytes;
  e.record.reset();
  e.whole = false;
  e.bytes = 0;
}

void RecordCache::evict_locked() {
  while (bytes_ > budget_ && !lru_.empty()) {
    auto it = entries_.find(lru_.back());
    drop_record_locked(it->second);
  }
}

void RecordCache::set_locked(const MemoryNode& node, PageId page, Keep keep) {
  auto [it, inserted] = entries_.try_emplace(node.id);
  Entry& e = it->second;
  if (inserted) {
    e.slot = slots_.size();
    slots_.emplace_back();
  }
  // An offer finds what a write left, or what a read since it gave: the
  // record held for the page is as new, and no less whole.
  if (keep != Keep::kWhole && e.record && e.page == page) return;
  drop_record_locked(e);
  e.page = page;
  e.fields = RecordFields::of(node);
  ScanFields& s = slots_[e.slot];
  s.id = node.id;
  s.agent_id = node.agent_id;
  s.user_id = node.user_id;
  s.page = page;
  s.created_at = node.created_at;
  s.accessed_at = node.accessed_at;
  s.salience = node.salience;
  s.access_count = node.access_count;
  s.memory_type = node.memory_type;
  if (keep == Keep::kFields) return;
  const size_t bytes = estimate_bytes(node);
  // A record larger than the whole budget keeps only its fields.
  if (bytes <= budget_) {
    e.record = std::make_shared<const MemoryNode>(node);
    e.whole = keep == Keep::kWhole;
    e.bytes = bytes;
    bytes_ += bytes;
    lru_.push_front(node.id);
    e.lru = lru_.begin();
    evict_locked();
  }
}

void RecordCache::offer(const MemoryNode& node, PageId page, uint64_t stamp) {
  std::lock_guard lock(mu_);
  if (stamp != stamp_) return;
  set_locked(node, page, Keep::kWhole);
}

void RecordCache::offer_without_embedding(const MemoryNode& node, PageId page, uint64_t stamp) {
  std::lock_guard lock(mu_);
  if (stamp != stamp_) return;
  set_locked(node, page, Keep::kWithoutEmbedding);
}

void RecordCache::offer_fields(const MemoryNode& node, PageId page, uint64_t stamp) {
  std::lock_guard lock(mu_);
  if (stamp != stamp_) return;
  set_locked(node, page, Keep::kFields);
}

void RecordCache::offer_fields_each(std::span<const std::pair<MemoryNode, PageId>> items,
                                    uint64_t stamp) {
  std::lock_guard lock(mu_);
  if (stamp != stamp_) return;
  for (const auto& [node, page] : items) set_locked(node, page, Keep::kFields);
}

void RecordCache::put(const MemoryNode& node, PageId page) {
  std::lock_guard lock(mu_);
  ++stamp_;
  set_locked(node, page, Keep::kWhole);
}

void RecordCache::erase(const MemoryId& id) {
  std::lock_guard lock(mu_);
  ++stamp_;
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  drop_record_locked(it->second);
  const size_t hole = it->second.slot;
  entries_.erase(it);
  if (hole + 1 != slots_.size()) {
    slots_[hole] = slots_.back();
    entries_.find(slots_[hole].id)->second.slot = hole;
  }
  slots_.pop_back();
}

size_t RecordCache::record_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t RecordCache::record_count() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

size_t RecordCache::field_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zorvadb
