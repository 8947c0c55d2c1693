// SalienceIndex: memory ids ordered by salience, the salience of one id in
// one hash lookup, and its snapshot file salience.bin.
//
// Keys are OrderedF32: the float's bits with the top bit set when the sign
// is clear, every bit inverted when it is set. As unsigned numbers the keys
// order all floats totally: negative NaNs, -inf, negatives, -0.0, +0.0,
// positives, +inf, positive NaNs. Every bit pattern is its own key, and the
// float comes back exactly.
//
// insert and remove behave as in the creation-time index: insert appends
// under the key without looking for earlier entries; remove drops the id only
// under the key it is given, and from the id map whatever the key.
//
// salience.bin (fixed-width little-endian, 64-bit counts, no header):
//
//   u64 key count, then per key in ascending key order:
//       f32 salience (its bits), u64 id count, then the MemoryIds
//
// The empty index is 8 zero bytes. The id map is rebuilt at load from the
// lists (the last list naming an id wins). The legacy JSON form
// {"entries": [[salience, [id, ...]], ...]} is read too.
//
// Thread safety: every public method may be called concurrently; one
// reader-writer lock guards both maps. File I/O runs after it is released.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"
#include "zorvadb/util/flat_map.h"

namespace zorvadb::index {

// The total-order key of a 32-bit float.
struct OrderedF32 {
  uint32_t key = 0;

  static OrderedF32 from(float f) {
    const uint32_t b = std::bit_cast<uint32_t>(f);
    return OrderedF32{(b & 0x80000000u) == 0 ? (b | 0x80000000u) : ~b};
  }
  float value() const {
    return std::bit_cast<float>((key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key);
  }
  auto operator<=>(const OrderedF32&) const = default;
};

// The snapshot record of salience.bin.
struct SalienceSnapshot {
  std::vector<std::pair<float, std::vector<MemoryId>>> entries;
};

std::string encode_salience_snapshot(const SalienceSnapshot& s);
Result<SalienceSnapshot> decode_salience_snapshot(std::string_view bytes);

class SalienceIndex {
 public:
  SalienceIndex() = default;
  // Moves are for construction and loading only.
  SalienceIndex(SalienceIndex&& o) noexcept;
  SalienceIndex& operator=(SalienceIndex&& o) noexcept;

  void insert(const MemoryId& id, float salience);
  void remove(const MemoryId& id, float salience);
  // Removes the id under the salience its latest insert gave; nothing when
  // the id is not in the id map.
  void remove_id(const MemoryId& id);

  // The salience of the id's latest insert, bit for bit.
  std::optional<float> get_salience(const MemoryId& id) const;
  // get_salience of each ids[i] into out[i] (out.size() == ids.size()),
  // under one hold of the lock and with the table misses overlapped: for
  // the scoring of a whole search result.
  void get_saliences(std::span<const MemoryId> ids, std::span<std::optional<float>> out) const;
  // At least the largest salience any id holds (the largest ever inserted
  // and not removed under it), or nothing when the index is empty: a bound
  // that lets a search skip the lookups of results that cannot rank.
  std::optional<float> max_salience() const;
  bool contains(const MemoryId& id) const { return get_salience(id).has_value(); }
  // held[i] = bit where ids[i] is contained, else 0, for every i (held has
  // ids.size() entries), under one hold of the lock; returns how many are.
  size_t mark_contained(std::span<const MemoryId> ids, uint8_t bit, std::span<uint8_t> held) const;
  // Every id of the id map, by ascending salience.
  std::vector<MemoryId> ids() const;
  size_t size() const;

  SalienceSnapshot snapshot() const;
  static SalienceIndex from_snapshot(const SalienceSnapshot& s);

  static Result<SalienceIndex> load(util::Env* env, const std::string& path);
  std::string encode() const;
  // Writes salience.bin through a synced temporary sibling and a rename.
  Result<> save(util::Env* env, const std::string& path) const;
  // Counts the calls that changed the index, from 0 at construction or
  // load: a save compares it with the count its file was written at.
  uint64_t changes() const;

 private:
  void remove_locked(const MemoryId& id, OrderedF32 key);

  mutable std::shared_mutex mu_;
  util::FlatMap<MemoryId, OrderedF32> id_to_salience_;
  std::map<OrderedF32, std::vector<MemoryId>> by_salience_;
  uint64_t changes_ = 0;  // guarded by mu_
};

}  // namespace zorvadb::index
