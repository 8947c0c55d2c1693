/*
 * Keeps entries in time order as a list of sorted runs beside a map from id to latest time, and
 * converts both to and from a snapshot. Changes take the lock exclusively and queries share it:
 * range searches the runs, while lookups by id use the map. Saving goes through snapshot, encoding
 * and file replacement; loading reads, decodes and rebuilds with from_snapshot. Runs and map may
 * disagree, since a repeated insert leaves the older entry in place, so neither can be rebuilt
 * from the other. The searches look at the first and last entry of a run, so no run may stay
 * empty.
 */
#include "zorvadb/index/temporal.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "zorvadb/index/mark_ids.h"
#include "zorvadb/index/snapshot.h"

namespace zorvadb::index {

namespace {

namespace j = util::json;
using TimeIds = std::pair<uint64_t, std::vector<MemoryId>>;
using IdTime = std::pair<MemoryId, uint64_t>;

// Reads in the order encode_temporal_snapshot writes. Unsorted or repeated times are accepted here
// and settled in from_snapshot.
Result<TemporalSnapshot> read_binary(SnapshotReader& r) {
  TemporalSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(s.tree, r.read_list<TimeIds>([](SnapshotReader& r) -> Result<TimeIds> {
    ZORVA_ASSIGN_OR_RETURN(uint64_t t, r.read_u64());
    ZORVA_ASSIGN_OR_RETURN(std::vector<MemoryId> ids, r.read_memory_id_list());
    return TimeIds{t, std::move(ids)};
  }));
  ZORVA_ASSIGN_OR_RETURN(s.id_to_ts, r.read_list<IdTime>([](SnapshotReader& r) -> Result<IdTime> {
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, r.read_memory_id());
    ZORVA_ASSIGN_OR_RETURN(uint64_t t, r.read_u64());
    return IdTime{id, t};
  }));
  return s;
}

// One bad element fails the whole decode, so no partial snapshot is returned. Indexing [0] and [1]
// relies on json_pair having refused other lengths.
Result<TemporalSnapshot, util::JsonError> read_json(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(JsonRecord rec, JsonRecord::read(v, "TemporalSnapshot", {"tree", "id_to_ts"}));
  TemporalSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* tree, rec.require("tree"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* entries, j::get_array(*tree));
  for (const auto& e : *entries) {
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* p, json_pair(e));
    ZORVA_ASSIGN_OR_RETURN(uint64_t t, j::get_u64((*p)[0]));
    ZORVA_ASSIGN_OR_RETURN(std::vector<MemoryId> ids, json_memory_id_list((*p)[1]));
    s.tree.emplace_back(t, std::move(ids));
  }
  ZORVA_ASSIGN_OR_RETURN(const util::JsonValue* pairs, rec.require("id_to_ts"));
  ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* items, j::get_array(*pairs));
  for (const auto& x : *items) {
    ZORVA_ASSIGN_OR_RETURN(const std::vector<util::JsonValue>* p, json_pair(x));
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, json_memory_id((*p)[0]));
    ZORVA_ASSIGN_OR_RETURN(uint64_t t, j::get_u64((*p)[1]));
    s.id_to_ts.emplace_back(id, t);
  }
  return s;
}

}  // namespace

std::string encode_temporal_snapshot(const TemporalSnapshot& s) {
  // Adds up the exact output size in advance. One id at one time gives 8 + (8 + 8 + 24) + 8 + (24
  // + 8) = 88 bytes.
  size_t size = kLenSize;
  for (const auto& [t, ids] : s.tree) size += 8 + kLenSize + ids.size() * kMemoryIdSize;
  size += kLenSize + s.id_to_ts.size() * (kMemoryIdSize + 8);
  SnapshotWriter w(size);
  w.put_len(s.tree.size());
  for (const auto& [t, ids] : s.tree) {
    w.put_u64(t);
    w.put_memory_id_list(ids);
  }
  w.put_len(s.id_to_ts.size());
  for (const auto& [id, t] : s.id_to_ts) {
    w.put_memory_id(id);
    w.put_u64(t);
  }
  return w.release();
}

Result<TemporalSnapshot> decode_temporal_snapshot(std::string_view bytes) {
  return decode_snapshot<TemporalSnapshot>(bytes, read_binary, read_json);
}

// A std::shared_mutex cannot be moved, so the new index gets its own and the other members move
// one by one. No lock is taken, so no other thread may be using o.
TemporalIndex::TemporalIndex(TemporalIndex&& o) noexcept
    : id_to_ts_(std::move(o.id_to_ts_)),
      runs_(std::move(o.runs_)),
      empty_times_(std::move(o.empty_times_)),
      changes_(o.changes_) {}

TemporalIndex& TemporalIndex::operator=(TemporalIndex&& o) noexcept {
  if (this != &o) {
    id_to_ts_ = std::move(o.id_to_ts_);
    runs_ = std::move(o.runs_);
    empty_times_ = std::move(o.empty_times_);
    changes_ = o.changes_;
  }
  return *this;
}

void TemporalIndex::insert(const MemoryId& id, uint64_t created_at) {
  std::unique_lock lock(mu_);
  ++changes_;
  // A time must not be in both empty_times_ and runs_. snapshot would then write two lists for it,
  // and on loading the empty one, coming second, would replace the ids.
  empty_times_.erase(created_at);
  id_to_ts_.insert_or_assign(id, created_at);
  // The search below dereferences a run, so the first entry has to create one.
  if (runs_.empty()) {
    runs_.push_back({TimeEntry{created_at, id}});
    return;
  }
  // After every entry of the same or an earlier time: the last run that
  // starts no later than created_at (or the first run).
  auto r = std::upper_bound(runs_.begin(), runs_.end(), created_at,
                            [](uint64_t t, const auto& run) { return t < run.front().time; });
  // With runs starting at 10 and 30, time 20 steps back into the first. Time 5 already points at
  // the first run and must not step before it.
  if (r != runs_.begin()) --r;
  // upper_bound places the entry after those of equal time, which keeps insertion order within a
  // time.
  auto at = std::upper_bound(r->begin(), r->end(), created_at,
                             [](uint64_t t, const TimeEntry& e) { return t < e.time; });
  r->insert(at, TimeEntry{created_at, id});
  // At 513 entries the run keeps 256 and the new one takes 257. The tail is copied before the
  // resize drops it, and the insert into runs_ comes last because it invalidates r.
  if (r->size() > 2 * kRun) {
    std::vector<TimeEntry> tail(r->begin() + kRun, r->end());
    r->resize(kRun);
    r->shrink_to_fit();
    runs_.insert(r + 1, std::move(tail));
  }
}

// The caller must hold mu_ exclusively. The change is counted even when nothing matches.
void TemporalIndex::remove_locked(const MemoryId& id, uint64_t created_at) {
  ++changes_;
  // created_at is a copy, so it outlives this erase even when remove_id read it from the erased
  // map entry.
  id_to_ts_.erase(id);
  // An empty bucket left by a bad snapshot goes on the first removal there.
  if (empty_times_.erase(created_at) != 0) return;
  // Entries of one time can span several runs. For time 10, runs covering 5 to 10, 10 to 10 and 10
  // to 20 are all visited.
  auto r = std::lower_bound(runs_.begin(), runs_.end(), created_at,
                            [](const auto& run, uint64_t t) { return run.back().time < t; });
  while (r != runs_.end() && r->front().time <= created_at) {
    std::erase_if(*r, [&](const TimeEntry& e) { return e.time == created_at && e.id == id; });
    // A run left empty must go, since front() and back() on it would be undefined.
    if (r->empty()) {
      r = runs_.erase(r);
    } else {
      ++r;
    }
  }
}

void TemporalIndex::remove(const MemoryId& id, uint64_t created_at) {
  std::unique_lock lock(mu_);
  remove_locked(id, created_at);
}

void TemporalIndex::remove_id(const MemoryId& id) {
  std::unique_lock lock(mu_);
  // Lookup and removal share one hold of the lock, so the time cannot change in between. Calling
  // remove here would lock mu_ twice.
  if (const uint64_t* t = id_to_ts_.find(id)) remove_locked(id, *t);
}

uint64_t TemporalIndex::changes() const {
  std::shared_lock lock(mu_);
  return changes_;
}

std::vector<MemoryId> TemporalIndex::range(uint64_t start, uint64_t end) const {
  std::shared_lock lock(mu_);
  std::vector<MemoryId> out;
  if (start > end) return out;
  // Skips the runs that end before start. The run found ends at or after start, so the search
  // inside it finds an entry.
  auto r = std::lower_bound(runs_.begin(), runs_.end(), start,
                            [](const auto& run, uint64_t t) { return run.back().time < t; });
  if (r == runs_.end()) return out;
  auto e = std::lower_bound(r->begin(), r->end(), start,
                            [](const TimeEntry& x, uint64_t t) { return x.time < t; });
  // r advances first, then e moves to the new run's start, unless r has reached the end and there
  // is no run to ask.
  for (; r != runs_.end(); ++r, e = r == runs_.end() ? e : r->begin()) {
    for (; e != r->end(); ++e) {
      if (e->time > end) return out;
      out.push_back(e->id);
    }
  }
  return out;
}

std::optional<uint64_t> TemporalIndex::time_of(const MemoryId& id) const {
  std::shared_lock lock(mu_);
  const uint64_t* t = id_to_ts_.find(id);
  if (t == nullptr) return std::nullopt;
  return *t;
}

size_t TemporalIndex::mark_contained(std::span<const MemoryId> ids, uint8_t bit,
                                     std::span<uint8_t> held) const {
  std::shared_lock lock(mu_);
  return mark_ids(ids, bit, held,
                  [&](const MemoryId& id) { return id_to_ts_.find(id) != nullptr; });
}

std::vector<MemoryId> TemporalIndex::ids() const {
  std::shared_lock lock(mu_);
  std::vector<IdTime> pairs;
  pairs.reserve(id_to_ts_.size());
  id_to_ts_.for_each([&](const MemoryId& id, uint64_t t) { pairs.emplace_back(id, t); });
  // The map holds an id once, however often the runs list it. Ties in time are ordered by id, so
  // the result does not depend on the map's iteration order.
  std::sort(pairs.begin(), pairs.end(),
            [](const IdTime& a, const IdTime& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  std::vector<MemoryId> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

size_t TemporalIndex::size() const {
  std::shared_lock lock(mu_);
  return id_to_ts_.size();
}

TemporalSnapshot TemporalIndex::snapshot() const {
  std::shared_lock lock(mu_);
  TemporalSnapshot s;
  // Merges two ascending sequences: empty times 5 and 20 with entries at 10 give lists for 5, 10,
  // 20.
  auto empty = empty_times_.begin();
  for (const auto& run : runs_) {
    for (const TimeEntry& e : run) {
      for (; empty != empty_times_.end() && *empty < e.time; ++empty) {
        s.tree.emplace_back(*empty, std::vector<MemoryId>{});
      }
      // A new list starts only when the time changes, so a time split across runs still becomes
      // one list.
      if (s.tree.empty() || s.tree.back().first != e.time) {
        s.tree.emplace_back(e.time, std::vector<MemoryId>{});
      }
      s.tree.back().second.push_back(e.id);
    }
  }
  for (; empty != empty_times_.end(); ++empty) s.tree.emplace_back(*empty, std::vector<MemoryId>{});
  s.id_to_ts.reserve(id_to_ts_.size());
  id_to_ts_.for_each([&](const MemoryId& id, uint64_t t) { s.id_to_ts.emplace_back(id, t); });
  // Sorted by id so that equal contents encode to equal bytes.
  std::sort(s.id_to_ts.begin(), s.id_to_ts.end());
  return s;
}

// Fills runs to kRun, half the limit, leaving room for inserts before a split: 300 ids in an empty
// index make runs of 256 and 44.
void TemporalIndex::append_bucket(uint64_t t, const std::vector<MemoryId>& ids) {
  if (ids.empty()) {
    empty_times_.insert(t);
    return;
  }
  for (const MemoryId& id : ids) {
    if (runs_.empty() || runs_.back().size() >= kRun) {
      runs_.emplace_back();
      runs_.back().reserve(kRun);
    }
    runs_.back().push_back(TimeEntry{t, id});
  }
}

TemporalIndex TemporalIndex::from_snapshot(const TemporalSnapshot& s) {
  TemporalIndex index;
  // Looks for a neighbor that is equal or smaller. Finding none proves the times strictly
  // ascending, and the map below is not needed.
  const bool ascending =
      std::adjacent_find(s.tree.begin(), s.tree.end(),
                         [](const auto& a, const auto& b) { return a.first >= b.first; }) ==
      s.tree.end();
  if (ascending) {
    for (const auto& [t, ids] : s.tree) index.append_bucket(t, ids);
  } else {
    // A later list of the same time replaces an earlier one.
    std::map<uint64_t, const std::vector<MemoryId>*> last;
    // Stores pointers into s, which outlives the map, so no list is copied. Lists {a} and {b} both
    // at 10 leave only {b}.
    for (const auto& [t, ids] : s.tree) last[t] = &ids;
    for (const auto& [t, ids] : last) index.append_bucket(t, *ids);
  }
  index.id_to_ts_.reserve(s.id_to_ts.size());
  // For a repeated id the later pair wins. changes_ stays 0, since loading is not counted as a
  // change.
  for (const auto& [id, t] : s.id_to_ts) index.id_to_ts_.insert_or_assign(id, t);
  return index;
}

Result<TemporalIndex> TemporalIndex::load(util::Env* env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(util::FileContents bytes, read_snapshot_file(env, path));
  ZORVA_ASSIGN_OR_RETURN(TemporalSnapshot snap, decode_temporal_snapshot(bytes));
  return from_snapshot(snap);
}

// snapshot() releases the lock before the encoding starts, which then works on its own copy. A
// change made meanwhile is not in the result.
std::string TemporalIndex::encode() const { return encode_temporal_snapshot(snapshot()); }

Result<> TemporalIndex::save(util::Env* env, const std::string& path) const {
  return replace_snapshot_file(env, path, encode());
}

}  // namespace zorvadb::index
