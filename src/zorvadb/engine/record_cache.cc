/*
 * Keeps a table of the fields a filter reads and, within a byte budget, decoded records, of which
 * the least recently used go first. Dropping a record for space leaves its fields, so the budget
 * does not bound the table. A record is served only for the page it was stored under. Readers take
 * stamp(), load, then offer; put and erase raise the stamp, so an offer of what was read before
 * them is refused. Between await_adoption and adopt, erased ids are noted so that adopting saved
 * entries does not revive them. One mutex guards all of it, and the _locked helpers expect it
 * held.
 */
#include "zorvadb/engine/record_cache.h"

#include <variant>

namespace zorvadb {

namespace {

// Must stay the same text as the prefix recall looks for: when recall filters by the table, it
// sees only the tags this one let through.
constexpr std::string_view kProjectTagPrefix = "scope:project:";
// Per held record: the list node, the shared block and the table's share.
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

// Leaves content, embedding and tags alone; project_tags is not written back either, so the node
// must bring its own tags.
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

// To be taken before the record is read: if a reader takes 5 and a put then makes it 6, the
// reader's offer with 5 is refused and cannot cover the newer record.
uint64_t RecordCache::stamp() const {
  std::lock_guard lock(mu_);
  return stamp_;
}

std::optional<MemoryNode> RecordCache::copy_held(const MemoryId& id, PageId page,
                                                 bool need_whole) {
  std::shared_ptr<const MemoryNode> held;
  {
    std::lock_guard lock(mu_);
    const uint32_t* at = position_.find(id);
    if (at == nullptr || slots_[*at].page != page) return std::nullopt;
    Held* h = held_.find(id);
    if (h == nullptr || (need_whole && !h->whole)) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, h->lru);
    held = h->record;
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

// Sets or clears every field, so a caller may reuse `out` without one record's validity or tags
// showing in the next.
void RecordCache::fields_at_locked(uint32_t at, RecordFields* out) const {
  const ScanFields& s = slots_[at];
  out->agent_id = s.agent_id;
  out->user_id = s.user_id;
  out->memory_type = s.memory_type;
  out->access_count = s.access_count;
  out->salience = s.salience;
  out->created_at = s.created_at;
  out->accessed_at = s.accessed_at;
  if (const Rare* r = rare_.find(s.id)) {
    out->valid_from = r->valid_from;
    out->valid_until = r->valid_until;
    out->project_tags.assign(r->project_tags.begin(), r->project_tags.end());
  } else {
    out->valid_from.reset();
    out->valid_until.reset();
    out->project_tags.clear();
  }
}

void RecordCache::drop_record_locked(const MemoryId& id) {
  Held* h = held_.find(id);
  if (h == nullptr) return;
  // The list node goes while h still points at its entry; erasing from held_ first would leave h
  // dangling.
  lru_.erase(h->lru);
  bytes_ -= h->bytes;
  held_.erase(id);
}

void RecordCache::evict_locked() {
  while (bytes_ > budget_ && !lru_.empty()) {
    // A copy, because the drop erases the list node back() refers to and uses the id after that.
    const MemoryId oldest = lru_.back();
    drop_record_locked(oldest);
  }
}

void RecordCache::set_locked(const MemoryNode& node, PageId page, Keep keep) {
  // A new id gets the index of the slot appended just below; position_ and slots_ must stay in
  // step.
  const auto [at, inserted] =
      position_.try_emplace(node.id, static_cast<uint32_t>(slots_.size()));
  const uint32_t pos = *at;
  if (inserted) slots_.emplace_back();
  // An offer finds what a write left, or what a read since it gave: the
  // record held for the page is as new, and no less whole.
  if (!inserted && keep != Keep::kWhole && slots_[pos].page == page && held_.contains(node.id)) {
    return;
  }
  // Done before the new record goes in, so that bytes_ and lru_ lose the old one; overwriting its
  // entry in held_ would leave both counting it.
  drop_record_locked(node.id);
  // A scan that matched need check again only what was written since.
  if (checked_ && !changed_lost_) {
    if (changed_.size() < kChangedCap) {
      changed_.push_back(node.id);
    } else {
      // Past the cap the list is given up whole; the swap frees its memory, which clear() would
      // keep.
      changed_lost_ = true;
      std::vector<MemoryId>().swap(changed_);
    }
  }
  ScanFields& s = slots_[pos];
  s.id = node.id;
  s.agent_id = node.agent_id;
  s.user_id = node.user_id;
  s.page = page;
  s.created_at = node.created_at;
  s.accessed_at = node.accessed_at;
  s.salience = node.salience;
  s.access_count = node.access_count;
  s.memory_type = node.memory_type;
  RecordFields f = RecordFields::of(node);
  if (f.valid_from || f.valid_until || !f.project_tags.empty()) {
    rare_.insert_or_assign(node.id,
                           Rare{f.valid_from, f.valid_until, std::move(f.project_tags)});
  } else {
    // Without this, validity or project tags from an earlier write would still be read for a
    // record that has none now.
    rare_.erase(node.id);
  }
  if (keep == Keep::kFields) return;
  const size_t bytes = estimate_bytes(node);
  // A record larger than the whole budget keeps only its fields.
  if (bytes <= budget_) {
    lru_.push_front(node.id);
    held_.insert_or_assign(node.id, Held{std::make_shared<const MemoryNode>(node),
                                         keep == Keep::kWhole, bytes, lru_.begin()});
    bytes_ += bytes;
    // The new record is at the front and fits alone, so it stays: with a budget of 100 and two
    // records of 40, adding 30 makes 110 and drops only the older 40.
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

// Runs fn under the lock and hands it the same entry object each time: fn must copy what it keeps,
// and other callers wait until the walk ends.
void RecordCache::for_each_field_entry(const std::function<void(const FieldEntry&)>& fn) const {
  std::lock_guard lock(mu_);
  FieldEntry e;
  for (const ScanFields& slot : slots_) {
    e.slot = slot;
    if (const Rare* r = rare_.find(slot.id)) {
      e.valid_from = r->valid_from;
      e.valid_until = r->valid_until;
      e.project_tags = r->project_tags;
    } else {
      e.valid_from.reset();
      e.valid_until.reset();
      e.project_tags.clear();
    }
    fn(e);
  }
}

void RecordCache::await_adoption() {
  std::lock_guard lock(mu_);
  awaiting_adoption_ = true;
  erased_lost_ = false;
  erased_.clear();
}

size_t RecordCache::adopt(std::span<const FieldEntry> entries,
                          const std::function<bool(const ScanFields&)>& keep) {
  std::lock_guard lock(mu_);
  size_t filled = 0;
  if (awaiting_adoption_ && !erased_lost_) {
    for (const FieldEntry& e : entries) {
      // Only gaps are filled: an id already in the table keeps its slot, and of two entries with
      // one id the first is taken.
      if (position_.contains(e.slot.id) || erased_.contains(e.slot.id) || !keep(e.slot)) continue;
      position_.try_emplace(e.slot.id, static_cast<uint32_t>(slots_.size()));
      slots_.push_back(e.slot);
      if (e.valid_from || e.valid_until || !e.project_tags.empty()) {
        rare_.insert_or_assign(e.slot.id, Rare{e.valid_from, e.valid_until, e.project_tags});
      }
      ++filled;
    }
  }
  awaiting_adoption_ = false;
  erased_.clear();
  // New slots unlisted among the changed ones: the next scan checks all.
  if (filled > 0) checked_ = false;
  return filled;
}

void RecordCache::end_adoption() {
  std::lock_guard lock(mu_);
  awaiting_adoption_ = false;
  erased_.clear();
}

void RecordCache::erase(const MemoryId& id) {
  std::lock_guard lock(mu_);
  // Raised even when the id is not held: a reader may have loaded the record already and be about
  // to offer it.
  ++stamp_;
  if (awaiting_adoption_ && !erased_lost_) {
    if (erased_.size() < kErasedCap) {
      erased_.try_emplace(id, 1);
    } else {
      // With an incomplete list adopt could bring back an erased memory, so it then takes nothing.
      erased_lost_ = true;
    }
  }
  const uint32_t* at = position_.find(id);
  if (at == nullptr) return;
  const uint32_t hole = *at;
  position_.erase(id);
  drop_record_locked(id);
  rare_.erase(id);
  // The last slot fills the hole: erasing A from [A, B, C] gives [C, B], with C's position set to
  // 0. A hole in last place needs no move, and its position is already gone.
  if (hole + 1 != slots_.size()) {
    slots_[hole] = slots_.back();
    *position_.find(slots_[hole].id) = hole;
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

// Counts the table's slots, so eviction of records does not lower it, unlike record_count.
size_t RecordCache::field_count() const {
  std::lock_guard lock(mu_);
  return position_.size();
}

}  // namespace zorvadb
