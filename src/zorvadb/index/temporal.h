// TemporalIndex: memory ids ordered by creation time, for inclusive
// time-range queries, and its snapshot file temporal.bin.
//
// Times are microseconds since the Unix epoch, compared as unsigned numbers.
// insert appends the id under its time without looking for earlier entries
// (inserting twice lists the id twice); remove drops the id only from the
// list of the time it is given, and from the id map whatever the time.
//
// temporal.bin (fixed-width little-endian, 64-bit counts, no header):
//
//   u64 time count, then per time in ascending order:
//       u64 time, u64 id count, then the MemoryIds (u64 16 + 16 bytes each)
//   u64 pair count, then per id: MemoryId, u64 time (ordered by id)
//
// The empty index is 16 zero bytes. The legacy JSON form {"tree": [[t,
// [id, ...]], ...], "id_to_ts": [[id, t], ...]} is read too.
//
// Thread safety: every public method may be called concurrently; one
// reader-writer lock guards both maps. File I/O runs after it is released.
#pragma once

#include <cstdint>
#include <set>
#include <optional>
#include <shared_mutex>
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

// The snapshot record of temporal.bin, field by field.
struct TemporalSnapshot {
  std::vector<std::pair<uint64_t, std::vector<MemoryId>>> tree;
  std::vector<std::pair<MemoryId, uint64_t>> id_to_ts;
};

std::string encode_temporal_snapshot(const TemporalSnapshot& s);
Result<TemporalSnapshot> decode_temporal_snapshot(std::string_view bytes);

class TemporalIndex {
 public:
  TemporalIndex() = default;
  // Moves are for construction and loading only.
  TemporalIndex(TemporalIndex&& o) noexcept;
  TemporalIndex& operator=(TemporalIndex&& o) noexcept;

  void insert(const MemoryId& id, uint64_t created_at);
  void remove(const MemoryId& id, uint64_t created_at);
  // Removes the id under the time its latest insert gave; nothing when the
  // id is not in the id map.
  void remove_id(const MemoryId& id);

  // Ids created within [start, end], both ends included, ascending by time
  // and in insertion order within one time. Empty when start > end.
  std::vector<MemoryId> range(uint64_t start, uint64_t end) const;

  // The time of the id's latest insert, if the id map holds it.
  std::optional<uint64_t> time_of(const MemoryId& id) const;
  bool contains(const MemoryId& id) const { return time_of(id).has_value(); }
  // held[i] = bit where ids[i] is contained, else 0, for every i (held has
  // ids.size() entries), under one hold of the lock; returns how many are.
  size_t mark_contained(std::span<const MemoryId> ids, uint8_t bit, std::span<uint8_t> held) const;
  // Every id of the id map, in time order.
  std::vector<MemoryId> ids() const;
  size_t size() const;

  TemporalSnapshot snapshot() const;
  static TemporalIndex from_snapshot(const TemporalSnapshot& s);

  static Result<TemporalIndex> load(util::Env* env, const std::string& path);
  std::string encode() const;
  // Writes temporal.bin through a synced temporary sibling and a rename.
  Result<> save(util::Env* env, const std::string& path) const;
  // Counts the calls that changed the index, from 0 at construction or
  // load: a save compares it with the count its file was written at.
  uint64_t changes() const;

 private:
  struct TimeEntry {
    uint64_t time;
    MemoryId id;
  };
  // Runs hold at most 2 * kRun entries; a longer one is split in two.
  static constexpr size_t kRun = 256;

  void remove_locked(const MemoryId& id, uint64_t created_at);
  // Appends the bucket of time t (ascending, after every bucket so far).
  void append_bucket(uint64_t t, const std::vector<MemoryId>& ids);

  mutable std::shared_mutex mu_;
  util::FlatMap<MemoryId, uint64_t> id_to_ts_;
  // Every (time, id) entry ascending by time, in insertion order within
  // one time, cut into runs that are each non-empty: 24 bytes an entry,
  // where a tree would take a node and a list per time.
  std::vector<std::vector<TimeEntry>> runs_;
  // Times a snapshot listed without ids, kept so that it saves as it
  // loaded until a change at that time drops them.
  std::set<uint64_t> empty_times_;
  uint64_t changes_ = 0;  // guarded by mu_
};

}  // namespace zorvadb::index
