/*
 * Keeps a salience for each memory id in two maps that are updated together: id_to_salience_
 * answers lookups by id, and by_salience_ groups ids under their key in key order. Both maps and
 * the changes_ counter are guarded by mu_, held exclusively by insert and the removals and shared
 * by the const readers. To persist, snapshot copies the ordered map, the encoder turns the copy
 * into bytes, and save writes them. Loading runs the other way, and from_snapshot rebuilds both
 * maps from the ordered entries alone.
 */
#include "zorvadb/index/salience.h"

#include <algorithm>
#include <mutex>

#include "zorvadb/index/mark_ids.h"
#include "zorvadb/index/ordered_ids.h"
#include "zorvadb/index/snapshot.h"
#include "zorvadb/util/prefetch.h"

namespace zorvadb::index {

namespace {

namespace j = util::json;
using Entry = std::pair<float, std::vector<MemoryId>>;

Result<SalienceSnapshot> read_binary(SnapshotReader& r) {
  SalienceSnapshot s;
  // Fields must be read in the order encode_salience_snapshot writes them: the float first, then
  // its id list. A failed read at any depth returns at once and the partial list is dropped.
  ZORVA_ASSIGN_OR_RETURN(s.entries, r.read_list<Entry>([](SnapshotReader& r) -> Result<Entry> {
    ZORVA_ASSIGN_OR_RETURN(float f, r.read_f32());
    ZORVA_ASSIGN_OR_RETURN(std::vector<MemoryId> ids, r.read_memory_id_list());
    return Entry{f, std::move(ids)};
  }));
  return s;
}

Result<SalienceSnapshot, util::JsonError> read_json(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(JsonRecord rec, JsonRecord::read(v, "SalienceSnapshot", {"entries"}));
  SalienceSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* entries, rec.require("entries"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* items, j::get_array(*entries));
  for (const auto& e : *items) {
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* p, json_pair(e));
    ZORVA_ASSIGN_OR_RETURN(float f, j::get_f32((*p)[0]));
    ZORVA_ASSIGN_OR_RETURN(std::vector<MemoryId> ids, json_memory_id_list((*p)[1]));
    s.entries.emplace_back(f, std::move(ids));
  }
  return s;
}

}  // namespace

std::string encode_salience_snapshot(const SalienceSnapshot& s) {
  size_t size = kLenSize;
  // Mirrors the writes below: 4 bytes for the float, a length, then the ids. Two entries holding 3
  // and 1 ids come to 3 * kLenSize + 8 + 4 * kMemoryIdSize, so a change to the layout must change
  // this sum too.
  for (const auto& [f, ids] : s.entries) size += 4 + kLenSize + ids.size() * kMemoryIdSize;
  SnapshotWriter w(size);
  w.put_len(s.entries.size());
  for (const auto& [f, ids] : s.entries) {
    w.put_f32(f);
    w.put_memory_id_list(ids);
  }
  return w.release();
}

Result<SalienceSnapshot> decode_salience_snapshot(std::string_view bytes) {
  return decode_snapshot<SalienceSnapshot>(bytes, read_binary, read_json);
}

// Each object keeps its own mu_, and neither lock is taken here, so no other thread may be using
// the source during the move.
SalienceIndex::SalienceIndex(SalienceIndex&& o) noexcept
    : id_to_salience_(std::move(o.id_to_salience_)),
      by_salience_(std::move(o.by_salience_)),
      changes_(o.changes_) {}

SalienceIndex& SalienceIndex::operator=(SalienceIndex&& o) noexcept {
  if (this != &o) {
    id_to_salience_ = std::move(o.id_to_salience_);
    by_salience_ = std::move(o.by_salience_);
    changes_ = o.changes_;
  }
  return *this;
}

void SalienceIndex::insert(const MemoryId& id, float salience) {
  const OrderedF32 key = OrderedF32::from(salience);
  std::unique_lock lock(mu_);
  ++changes_;
  by_salience_[key].push_back(id);
  id_to_salience_.insert_or_assign(id, key);
}

// The caller must hold mu_ exclusively. key is taken by value because remove_id passes one that
// lives inside id_to_salience_, whose entry is erased here.
void SalienceIndex::remove_locked(const MemoryId& id, OrderedF32 key) {
  ++changes_;
  erase_from_bucket(by_salience_, key, id);
  id_to_salience_.erase(id);
}

void SalienceIndex::remove(const MemoryId& id, float salience) {
  std::unique_lock lock(mu_);
  remove_locked(id, OrderedF32::from(salience));
}

void SalienceIndex::remove_id(const MemoryId& id) {
  std::unique_lock lock(mu_);
  // Lookup and removal share one hold of the lock, so the key cannot change in between. An unknown
  // id leaves changes_ as it was.
  if (const OrderedF32* key = id_to_salience_.find(id)) remove_locked(id, *key);
}

uint64_t SalienceIndex::changes() const {
  std::shared_lock lock(mu_);
  return changes_;
}

std::optional<float> SalienceIndex::get_salience(const MemoryId& id) const {
  std::shared_lock lock(mu_);
  const OrderedF32* key = id_to_salience_.find(id);
  if (key == nullptr) return std::nullopt;
  return key->value();
}

// held needs at least ids.size() slots, and each of those is overwritten, not OR-ed. With bit 4
// and three ids of which the second is absent, held becomes 4, 0, 4 and the result is 2.
size_t SalienceIndex::mark_contained(std::span<const MemoryId> ids, uint8_t bit,
                                     std::span<uint8_t> held) const {
  std::shared_lock lock(mu_);
  return mark_ids(ids, bit, held,
                  [&](const MemoryId& id) { return id_to_salience_.find(id) != nullptr; });
}

std::optional<float> SalienceIndex::max_salience() const {
  std::shared_lock lock(mu_);
  if (by_salience_.empty()) return std::nullopt;
  // The map is in ascending key order, so its last bucket has the largest key. This relies on
  // removal dropping emptied buckets, or a salience no id carries any more could be reported.
  return by_salience_.rbegin()->first.value();
}

void SalienceIndex::get_saliences(std::span<const MemoryId> ids,
                                  std::span<std::optional<float>> out) const {
  // One hold covers the whole batch, so the answers all reflect the same state of the index.
  std::shared_lock lock(mu_);
  util::touch_buckets(id_to_salience_, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    const OrderedF32* key = id_to_salience_.find(ids[i]);
    out[i] = key == nullptr ? std::nullopt : std::optional<float>(key->value());
  }
}

std::vector<MemoryId> SalienceIndex::ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<OrderedF32, MemoryId>> pairs;
  pairs.reserve(id_to_salience_.size());
  id_to_salience_.for_each(
      [&](const MemoryId& id, OrderedF32 key) { pairs.emplace_back(key, id); });
  // Pairs compare by key, then by id, so the result does not depend on insertion order. With a <
  // b, inserting b at 0.5, a at 0.5 and c at 0.2 gives c, a, b.
  std::sort(pairs.begin(), pairs.end());
  std::vector<MemoryId> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.second);
  return out;
}

size_t SalienceIndex::size() const {
  std::shared_lock lock(mu_);
  return id_to_salience_.size();
}

SalienceSnapshot SalienceIndex::snapshot() const {
  std::shared_lock lock(mu_);
  SalienceSnapshot s;
  s.entries.reserve(by_salience_.size());
  for (const auto& [key, ids] : by_salience_) s.entries.emplace_back(key.value(), ids);
  return s;
}

SalienceIndex SalienceIndex::from_snapshot(const SalienceSnapshot& s) {
  SalienceIndex index;
  for (const auto& [f, ids] : s.entries) {
    const OrderedF32 key = OrderedF32::from(f);
    for (const MemoryId& id : ids) index.id_to_salience_.insert_or_assign(id, key);
    index.by_salience_[key] = ids;
  }
  return index;
}

Result<SalienceIndex> SalienceIndex::load(util::Env* env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(util::FileContents bytes, read_snapshot_file(env, path));
  ZORVA_ASSIGN_OR_RETURN(SalienceSnapshot snap, decode_salience_snapshot(bytes));
  return from_snapshot(snap);
}

// snapshot releases the lock before it returns, so encoding, and the file write in save, work on a
// private copy without blocking writers.
std::string SalienceIndex::encode() const { return encode_salience_snapshot(snapshot()); }

Result<> SalienceIndex::save(util::Env* env, const std::string& path) const {
  return replace_snapshot_file(env, path, encode());
}

}  // namespace zorvadb::index
