// RecordCache: what the engine keeps in memory of its stored records, so
// recall, deduplication, write-time inference and maintenance do not decode
// the same LZ4-compressed JSON records again and again.
//
// Three parts, kept under one mutex:
//   - the field table: for every memory the engine has written or read since
//     open (or that the field file of the last close gave, see
//     fields_file.h), the few fields that recall filtering, archival and consolidation
//     look at (owner, type, times, validity, salience, access count, project
//     tags) and the page the record sits on: the scan table's slot (below)
//     and, for the few memories with a validity window or project tags,
//     those apart. About 150 bytes per memory; it never holds more entries
//     than there are stored memories.
//   - the scan table: the fields archival, consolidation and the
//     enrichment run's owner pass judge every memory by (id, page, owner,
//     type, times, salience, access count), one dense 88-byte slot per
//     field table entry (the same slot serves both), so such a scan is one
//     linear pass instead of a hash lookup per memory. It holds exactly the ids of the field table (at most one slot
//     per stored memory; the array keeps its capacity after erases: at most
//     twice the most slots it ever held).
//   - the record cache: decoded records, whole or without their vector (as
//     a reader that needs no vector decodes them), least recently used
//     evicted first, at most `record_budget_bytes` (estimated: the record's
//     strings, vector, tags and attributes plus a fixed overhead per entry).
//
// Invariants:
//   1. An entry answers only for the page it was filled from; a lookup with
//      another page misses, so a reused page never answers for another
//      memory.
//   2. Writers (store, update, forget) call put or erase after (or, for
//      erase, before) changing the record in storage, holding the id's
//      stripe. Each call advances the write stamp.
//   3. A reader that decoded a record from storage offers it with the stamp
//      it read before the load; an offer is refused when any write happened
//      since, so a decode of an older version can never overwrite a newer
//      entry or revive an erased one.
//
// Thread safety: every member may be called from several threads. The
// mutex is a leaf lock: nothing else is taken while it is held, and the
// callbacks given to with_fields, with_fields_each and with_scan_fields
// must not call into the cache or the engine (they may read what the
// caller locked before, as a scan reads its page map).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/flat_map.h"
#include "zorvadb/util/prefetch.h"

namespace zorvadb {

// The fields of a record that need no full decode to be judged.
struct RecordFields {
  AgentId agent_id;
  UserId user_id;
  MemoryType memory_type = MemoryType::Episodic;
  uint32_t access_count = 0;
  float salience = 1.0f;
  uint64_t created_at = 0;
  uint64_t accessed_at = 0;
  std::optional<uint64_t> valid_from;
  std::optional<uint64_t> valid_until;
  // The tags that begin with "scope:project:", in record order.
  std::vector<std::string> project_tags;

  static RecordFields of(const MemoryNode& node);
  // Sets these fields of `node`, all but the project tags (of's inverse
  // for the fields it copies one to one).
  void copy_to(MemoryNode& node) const;
};

// One scan table slot: what archival, consolidation and the owner pass
// read of a memory.
struct ScanFields {
  MemoryId id;
  AgentId agent_id;
  UserId user_id;
  PageId page = 0;
  uint64_t created_at = 0;
  uint64_t accessed_at = 0;
  float salience = 1.0f;
  uint32_t access_count = 0;
  MemoryType memory_type = MemoryType::Episodic;
};

// A field table entry whole: its scan slot and the fields kept apart.
struct FieldEntry {
  ScanFields slot;
  std::optional<uint64_t> valid_from;
  std::optional<uint64_t> valid_until;
  std::vector<std::string> project_tags;
};

// What with_scan_fields tells its callback of the slots since its last call.
struct ScanSince {
  // The last call's callback found the slots matched.
  bool matched = false;
  // When it did: the positions, ascending, of the slots written since (by a
  // put or an offer); every other slot is as that call saw it.
  std::span<const uint32_t> changed;
};

class RecordCache {
 public:
  static constexpr size_t kDefaultRecordBudgetBytes = size_t{32} << 20;

  explicit RecordCache(size_t record_budget_bytes = kDefaultRecordBudgetBytes);
  RecordCache(const RecordCache&) = delete;
  RecordCache& operator=(const RecordCache&) = delete;

  // The write stamp to hand to offer after a storage load.
  uint64_t stamp() const;

  // A copy of the cached whole record of `id` on `page`, if held.
  std::optional<MemoryNode> record(const MemoryId& id, PageId page);
  // A copy of the cached record of `id` on `page`, whole or without its
  // vector (its embedding then empty), if held: for readers that need no
  // vector.
  std::optional<MemoryNode> record_without_embedding(const MemoryId& id, PageId page);
  // Calls fn(const RecordFields&) under the lock when the id's fields on
  // `page` are known; returns whether it did.
  template <class Fn>
  bool with_fields(const MemoryId& id, PageId page, Fn&& fn) const {
    std::lock_guard lock(mu_);
    const uint32_t* at = position_.find(id);
    if (at == nullptr || slots_[*at].page != page) return false;
    RecordFields f;
    fields_at_locked(*at, &f);
    fn(static_cast<const RecordFields&>(f));
    return true;
  }

  // For each items[k] = (id, page), calls fn(k, const RecordFields*) with
  // the id's fields on that page, or nullptr when they are not known, all
  // under one hold of the lock: for scans, which would otherwise pay a lock
  // per memory.
  template <class Fn>
  void with_fields_each(std::span<const std::pair<MemoryId, PageId>> items, Fn&& fn) const {
    with_fields_held_each(items, [&](size_t k, const RecordFields* f, bool) { fn(k, f); });
  }

  // As with_fields_each, with fn(k, const RecordFields*, bool held) told
  // too whether record_without_embedding would answer for the item.
  template <class Fn>
  void with_fields_held_each(std::span<const std::pair<MemoryId, PageId>> items, Fn&& fn) const {
    std::lock_guard lock(mu_);
    // A large table misses the processor cache on almost every lookup:
    // touching each bucket's first node beforehand lets those loads overlap
    // instead of waiting one behind another.
    util::touch_buckets(position_, items, [](const auto& item) -> const MemoryId& {
      return item.first;
    });
    RecordFields f;  // reused, so its tag list keeps its room
    for (size_t k = 0; k < items.size(); ++k) {
      const uint32_t* at = position_.find(items[k].first);
      const bool known = at != nullptr && slots_[*at].page == items[k].second;
      if (known) fields_at_locked(*at, &f);
      fn(k, known ? static_cast<const RecordFields*>(&f) : nullptr,
         known && held_.contains(items[k].first));
    }
  }

  // Calls fn(std::span<const ScanFields> slots, const ScanSince& since)
  // with one slot for every id whose fields are known, in no particular
  // order, under one hold of the lock (fn must be short: every other cache
  // call waits for it). fn returns whether the slots matched exactly what
  // the caller holds them against (its page map); `since` tells it whether
  // the previous call's fn returned true and which slots were written since
  // (an erase lists nothing: the slot is gone), so a caller need only check
  // those again.
  template <class Fn>
  void with_scan_fields(Fn&& fn) const {
    std::lock_guard lock(mu_);
    ScanSince since;
    std::vector<uint32_t> changed;
    since.matched = checked_ && !changed_lost_;
    if (since.matched) {
      changed.reserve(changed_.size());
      for (const MemoryId& id : changed_) {
        if (const uint32_t* at = position_.find(id)) changed.push_back(*at);
      }
      std::sort(changed.begin(), changed.end());
      changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
      since.changed = changed;
    }
    checked_ = fn(std::span<const ScanFields>(slots_), static_cast<const ScanSince&>(since));
    changed_.clear();
    changed_lost_ = false;
  }

  // fn(const FieldEntry&) for every id whose fields are known, under one
  // hold of the lock (the entry is reused between calls).
  void for_each_field_entry(const std::function<void(const FieldEntry&)>& fn) const;
  // From here until adopt or end_adoption, erase notes every id it is
  // given (up to kErasedCap; past it nothing will be adopted): an open
  // calls it when it has a field snapshot of the close before it.
  void await_adoption();
  // Fills a slot from each entry whose id has none yet, was not erased
  // since await_adoption and that keep(slot) accepts, all under one hold
  // of the lock, and ends the wait; nothing once the wait is over or lost.
  // For a snapshot of the fields as storage held them at the open: every
  // write since leaves a slot (put) or an erased id (a rewrite that failed,
  // a forget), so no entry can stand for an older version of a record.
  // Returns the number of slots filled.
  size_t adopt(std::span<const FieldEntry> entries,
               const std::function<bool(const ScanFields&)>& keep);
  // Ends the wait without adopting anything.
  void end_adoption();

  // A record decoded from `page` by a reader that took `stamp` before the
  // load; kept unless a write happened since.
  void offer(const MemoryNode& node, PageId page, uint64_t stamp);
  // As offer, for a record decoded without its vector: it answers
  // record_without_embedding only, and a whole record held for the page
  // stays.
  void offer_without_embedding(const MemoryNode& node, PageId page, uint64_t stamp);
  // As offer, keeping only the fields: for scans, which would otherwise
  // push every recently used record out.
  void offer_fields(const MemoryNode& node, PageId page, uint64_t stamp);
  // offer_fields for each (record, page), under one hold of the lock: for
  // scans that decode many records side by side, which would otherwise
  // queue for the lock once per record.
  void offer_fields_each(std::span<const std::pair<MemoryNode, PageId>> items, uint64_t stamp);
  // The record as just written to `page`.
  void put(const MemoryNode& node, PageId page);
  // Forgets whatever is held for the id.
  void erase(const MemoryId& id);

  // Estimated bytes of the records held (whole or not), and their number.
  size_t record_bytes() const;
  size_t record_count() const;
  // Ids whose fields are known.
  size_t field_count() const;

 private:
  // A decoded record held in the budget.
  struct Held {
    std::shared_ptr<const MemoryNode> record;
    // Whether record holds its vector.
    bool whole = false;
    size_t bytes = 0;
    // Position in lru_.
    std::list<MemoryId>::iterator lru;
  };
  // The fields of a record that its scan slot lacks; kept apart, for the
  // few memories that have any.
  struct Rare {
    std::optional<uint64_t> valid_from;
    std::optional<uint64_t> valid_until;
    std::vector<std::string> project_tags;
  };

  enum class Keep { kFields, kWithoutEmbedding, kWhole };
  void set_locked(const MemoryNode& node, PageId page, Keep keep);
  std::optional<MemoryNode> copy_held(const MemoryId& id, PageId page, bool need_whole);
  void drop_record_locked(const MemoryId& id);
  void evict_locked();
  // The fields of slots_[at] into *out (its tag list reused).
  void fields_at_locked(uint32_t at, RecordFields* out) const;

  const size_t budget_;
  mutable std::mutex mu_;
  // Where each id's slot is in slots_. Every memory whose fields are known
  // costs its slot and its place here, and nothing more unless it has rare
  // fields or a held record: a store of many memories holds the fields of
  // all of them.
  util::FlatMap<MemoryId, uint32_t> position_;
  // One slot per known id; an erase moves the last slot into the hole.
  std::vector<ScanFields> slots_;
  util::FlatMap<MemoryId, Rare> rare_;
  util::FlatMap<MemoryId, Held> held_;
  // Whether the last with_scan_fields callback matched, and the ids whose
  // slots were written since (up to kChangedCap; past it the list is lost
  // and the next call reports no match).
  static constexpr size_t kChangedCap = 4096;
  mutable bool checked_ = false;
  mutable std::vector<MemoryId> changed_;
  mutable bool changed_lost_ = false;
  // The ids erased since await_adoption, while it waits.
  static constexpr size_t kErasedCap = 4096;
  bool awaiting_adoption_ = false;
  bool erased_lost_ = false;
  util::FlatMap<MemoryId, uint8_t> erased_;
  // Ids holding a record, most recently used first.
  std::list<MemoryId> lru_;
  size_t bytes_ = 0;
  uint64_t stamp_ = 0;
};

}  // namespace zorvadb
