// IndexManager: the five memory indexes of one data directory (vector, BM25
// text, tags, creation time, salience), kept in step with the stored
// memories, searched together by one fused hybrid search, and saved to and
// loaded from the directory's `indexes` folder.
//
// Fused hybrid search. Each of the vector list (nearest first) and the text
// list (best first) is fetched at 4 x k (saturating). A list position r,
// counted from 0, adds 1 / (f32(r) + 60) to the id's fused score; distances
// and BM25 scores are not used further. The final score is
//   fused * 0.7 + s + 0.01,  s = salience * 0.05, or 0.025 without an entry,
// each operation rounded to f32 on its own.
//
// Filters (tags all or any, a creation-time range, excluded tags, an
// allowed-id set and an id predicate) apply inside both lists: each list
// holds the best 4 x k memories that pass all of them, never the passing
// remainder of an unfiltered list. The sets present are intersected into a
// candidate set. The vector list is an exact scan of that set when it is
// small beside the index (exact_scan_limit), else a graph walk that keeps
// only passing nodes (HnswIndex::search_where); a bare predicate or
// exclusion is walked. The text list scores only passing documents. A bare
// predicate known to refuse only a few listed ids is walked (or, when the
// rest is small enough, scanned) as a test of those, and checked on the
// vector list after.
//
// The `indexes` folder:
//   hnsw.bin      read first (else legacy hnsw.json); required
//   bm25.bin      else bm25.json; else an empty text index
//   bitmap.bin    else bitmap.json; required
//   temporal.bin  else temporal.json; required
//   salience.bin  else salience.json; required
// Legacy .json files are never written or removed.
//
// Invariants of save:
//   1. No snapshot file is rewritten in place: each is written to
//      "<name>.bin.tmp", synced, renamed over "<name>.bin", and the folder
//      synced, so every file holds either its previous or its new snapshot.
//   2. hnsw.bin is renamed into place last, after the other files of the
//      save are renamed and the folder synced, and only when all of them
//      were written. A crash or a failed file leaves the previous hnsw.bin
//      beside newer text, tag, time and salience files; the engine's
//      reconciliation at open re-indexes every stored memory the older
//      vector index lacks, and a folder without hnsw.bin is treated as fresh.
//   3. Each index is encoded under its own read lock, and the lock is
//      released before the file is written. The files are encoded, written
//      and synced side by side, one thread each; only the renames wait for
//      one another.
//   4. save_changed, to the folder this manager last loaded from or saved
//      to, passes over each file whose index counts no change since the
//      file was written or loaded: that file already holds the index's
//      state (a file read in its legacy .json form counts as changed). A
//      change that runs beside a save is always written by the next one.
//      It is for the one owner of the folder, which writes it through one
//      Env.
//
// Thread safety: the indexes have no lock beyond their own (save keeps a
// small one for what it last wrote); every method may be called from
// several threads. Each call takes the lock of one index at a time and
// never holds two, so a search may see one index before and another after
// a concurrent store.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"
#include "zorvadb/index/bitmap.h"
#include "zorvadb/index/bm25.h"
#include "zorvadb/index/hnsw.h"
#include "zorvadb/index/salience.h"
#include "zorvadb/index/temporal.h"
#include "zorvadb/util/env.h"

namespace zorvadb::index {

inline constexpr float kRrfOffset = 60.0f;
inline constexpr size_t kOverFetch = 4;
// A candidate set of at most max(kExactScanFloor, kExactScanRoot x
// sqrt(live vectors)) ids is scanned exactly; a larger one is walked. A
// scan costs a lookup and a code read per candidate, b x |set|; a walk
// that keeps a share s of the nodes expands about ef / s of them before its
// beam holds ef, a / s whatever the index size. They meet at |set| =
// sqrt(a/b x live): measured (bench/filtered_search_bench.py, each query
// on another set) near 3,000 ids of 20,000 and 4,000 of 100,000.
inline constexpr size_t kExactScanFloor = 3000;
inline constexpr double kExactScanRoot = 12.0;
inline size_t exact_scan_limit(size_t live_vectors) {
  return std::max(kExactScanFloor,
                  static_cast<size_t>(kExactScanRoot * std::sqrt(static_cast<double>(live_vectors))));
}
inline constexpr float kFusedWeight = 0.7f;
inline constexpr float kSalienceWeight = 0.05f;
inline constexpr float kMissingSalienceTerm = 0.025f;
inline constexpr float kScoreFloor = 0.01f;
// The ef_search every loaded vector index searches with.
inline constexpr uint64_t kLoadedEfSearch = 50;

// An inclusive creation-time window in microseconds.
using TimeRange = std::pair<uint64_t, uint64_t>;
using ScoredIds = std::vector<std::pair<MemoryId, float>>;

// Which memories a search may return, beyond tags, time and exclusions.
struct AllowedIds {
  // Only these (e.g. an owner's memories), when set; borrowed.
  const IdSet* ids = nullptr;
  // Only those it accepts, when set. Asked while the indexes are walked,
  // under their read locks (see IdFilter): cheap, thread-safe, and waiting
  // for nothing a writer of the indexes may hold.
  std::function<bool(const MemoryId&)> pred;
  // Optional: the ids of `ids` as a list of distinct ids, when the caller
  // keeps one. An exact scan then reads it rather than the set's nodes,
  // which in a set built up over time lie apart, a cache miss each (five
  // times the cost of the scan itself at 2,000 of 100,000).
  std::span<const MemoryId> listed{};
  // Set when `pred` is known to refuse no indexed id but these and ids
  // unknown to it (an owner's scope in a store it shares with few others,
  // and memories still being stored). With no other filter, the vector
  // list is then walked refusing only these (HnswIndex::search_except), or
  // scanned so (HnswIndex::scan_except) when the ids left are few enough
  // for an exact scan (exact_scan_limit), and searched again with `pred`
  // when it names an id `pred` refuses: the search with `pred`, without a
  // call per node walked. Borrowed.
  std::optional<std::span<const MemoryId>> refused_only{};
};

class IndexManager {
 public:
  // An empty vector index built from the configuration and empty text, tag,
  // time and salience indexes. Errors: Index when config.m < 2.
  static Result<IndexManager> create(const HnswConfig& config);
  // create() with m 16, ef_construction 200, ef_search 50, Cosine.
  static IndexManager create_default();

  IndexManager(IndexManager&&) noexcept;
  IndexManager& operator=(IndexManager&&) noexcept;
  ~IndexManager();

  // Indexes one memory: its vector when the embedding is not empty (a live
  // duplicate keeps its vector), its indexed text when not empty (replacing
  // an earlier document), its tags (replacing earlier ones), its creation
  // time and its salience. Never fails. With a plan (HnswIndex::plan_insert
  // of the node's embedding), the vector's insert searches are those made
  // ahead.
  void index_memory(const MemoryNode& node, const HnswInsertPlan* plan = nullptr);
  // index_memory for each node in order, with the vectors inserted as one
  // vector-index batch (linked on several threads when it is large).
  void index_batch(std::span<const MemoryNode> nodes);
  // Removes the memory from every index; the record's created_at and
  // salience select the time and salience entries, so they must be the
  // indexed values. Never fails.
  void remove_memory(const MemoryId& id, const MemoryNode& node);
  // Drops only the vector and the text document; tags, time and salience stay.
  void remove_vector_only(const MemoryId& id);
  // Removes the id from all five indexes without its record (the time and
  // salience entries are found through the indexes' id maps). Never fails.
  void remove_id(const MemoryId& id);

  // Brings every index's entries for the memory in line with its record
  // after the record was rewritten: text, tags, time and salience entries
  // are replaced, and the vector is kept only when the index holds exactly
  // the record's (else replaced, or dropped for an empty embedding). Never
  // fails.
  void refresh_memory(const MemoryNode& node);
  // The same end state for entries that differ from the record, but an
  // entry that already matches it stays as and where it is: used at open
  // after an unclean shutdown, when a snapshot may predate later changes
  // to some records. Most records are unchanged, and an entry taken out and
  // put back would move behind its ties (text, time and salience answers
  // would change order) and cost a pass over its bucket of equal keys.
  // Never fails.
  void reconcile_memory(const MemoryNode& node);
  // Whether refresh_memory(node) would leave the answer of every search by
  // vector alone as it is: the vector index holds exactly the record's
  // vector for the id, live, and the salience index the same salience bits
  // (such a search reads nothing else).
  bool refresh_keeps_vector_answers(const MemoryNode& node) const;

  // Presence of an id in each index.
  bool contains_vector(const MemoryId& id) const;
  bool contains_text(const MemoryId& id) const;
  bool contains_tags(const MemoryId& id) const;  // some tag bitmap holds it
  bool contains_time(const MemoryId& id) const;
  bool contains_salience(const MemoryId& id) const;
  // Which indexes hold each of a set of distinct ids (the stored memories),
  // found in one pass per index, the five side by side.
  static constexpr uint8_t kHeldVector = 1, kHeldText = 2, kHeldTags = 4, kHeldTime = 8,
                           kHeldSalience = 16;
  struct Coverage {
    // By position in the set: kHeld* bits (kHeldTags: listed by the tag
    // index's ids()).
    std::vector<uint8_t> held;
    // Some index holds an id outside the set (told by its size exceeding
    // the set's ids it holds).
    bool holds_others = false;
  };
  // Precondition: the ids are distinct. Never fails.
  Coverage coverage(std::span<const MemoryId> ids) const;
  // The live ids of the vector index.
  std::vector<MemoryId> vector_ids() const;
  // Every id any of the five indexes holds, each once (vector ids first).
  std::vector<MemoryId> indexed_ids() const;
  // The ids of indexed_ids() for which `pick` holds, in the same order.
  // Only picked ids are collected for the each-once check, so a pass over
  // every id costs a predicate call each rather than a set of all of them.
  std::vector<MemoryId> indexed_ids_where(const std::function<bool(const MemoryId&)>& pick) const;

  // The fused hybrid search: up to k (id, score), best first (ties in the
  // order the lists first named them), among the memories that pass every
  // filter given. `tags` absent = no tag filter; an empty list matches
  // nothing; tags_or selects any-of instead of all-of. A memory carrying
  // any of `excluded_tags` is no candidate of either list: the search
  // answers as if it were not indexed. `allowed` (borrowed for the call)
  // restricts the answer to an id set and/or a predicate the same way.
  // Gives nothing when k is 0 or when neither the embedding nor the query
  // text yields a list. Never fails.
  ScoredIds hybrid_search_with_query_mode(
      std::span<const float> embedding, std::optional<std::string_view> query,
      const std::optional<std::vector<std::string>>& tags, bool tags_or,
      std::optional<TimeRange> range, size_t k,
      const std::optional<std::vector<std::string>>& excluded_tags = std::nullopt,
      const AllowedIds* allowed = nullptr) const;
  // hybrid_search_with_query_mode with no query text and all-of tags.
  ScoredIds hybrid_search(std::span<const float> embedding,
                          const std::optional<std::vector<std::string>>& tags,
                          std::optional<TimeRange> range, size_t k) const;
  // The candidates of a tag scan and/or time range, for searches that have
  // neither a vector nor a text: each scored with a fused score of 0 (the
  // salience term + 0.01), stably sorted best first from tag-offset order
  // (or time order without tags), cut to k. Empty without tags and range.
  ScoredIds candidate_search(const std::optional<std::vector<std::string>>& tags, bool tags_or,
                             std::optional<TimeRange> range, size_t k) const;

  // folder/"{name}.bin" when the file exists, else folder/"{name}.json".
  static std::string resolve_path(util::Env* env, const std::string& folder,
                                  std::string_view name);
  // Loads the five snapshots of the folder (see the table above). Errors:
  // Io for a missing or unreadable required file, Serialization for one
  // neither the binary nor the JSON reader accepts. On an error,
  // `failed_file` (when given) is set to the path of the file at fault.
  static Result<IndexManager> load(util::Env* env, const std::string& folder,
                                   std::string* failed_file = nullptr);
  // Creates the folder and writes the five .bin files (see the invariants
  // above). Errors: Io; files already replaced stay replaced.
  Result<> save(util::Env* env, const std::string& folder) const;
  // save, writing only the files invariant 4 does not pass over.
  Result<> save_changed(util::Env* env, const std::string& folder) const;

  // The indexes themselves, for direct reads (the engine's single-tag
  // lookups go through bitmap().query_tag).
  const HnswIndex& hnsw() const { return *hnsw_; }
  const Bm25Index& bm25() const { return *bm25_; }
  const BitmapIndex& bitmap() const { return *bitmap_; }
  const TemporalIndex& temporal() const { return *temporal_; }
  const SalienceIndex& salience() const { return *salience_; }

 private:
  IndexManager(std::unique_ptr<BitmapIndex> bitmap, std::unique_ptr<TemporalIndex> temporal,
               std::unique_ptr<SalienceIndex> salience, std::unique_ptr<HnswIndex> hnsw,
               std::unique_ptr<Bm25Index> bm25);
  float salience_term(const MemoryId& id) const;
  // index_memory's entries other than the vector.
  void index_entries(const MemoryNode& node);
  // Whether the vector index holds exactly the record's vector for its id,
  // live.
  bool holds_vector_of(const MemoryNode& node) const;
  Result<> save_files(util::Env* env, const std::string& folder, bool changed_only) const;

  // The snapshot files, in the order a save renames them (hnsw.bin last).
  enum SnapshotFile : size_t { kBm25File, kBitmapFile, kTemporalFile, kSalienceFile, kHnswFile,
                               kSnapshotFiles };
  // The change count of the file's index (its own changes()).
  uint64_t changes_of(SnapshotFile file) const;
  // What the files of `folder` hold: the change counts of their indexes
  // they were written (or loaded) at, kUnsaved when they hold no state of
  // this manager.
  struct SavedState {
    static constexpr uint64_t kUnsaved = UINT64_MAX;
    std::mutex mu;  // one save at a time; guards the fields below
    std::string folder;
    std::array<uint64_t, kSnapshotFiles> at = {kUnsaved, kUnsaved, kUnsaved, kUnsaved, kUnsaved};
  };

  std::unique_ptr<BitmapIndex> bitmap_;
  std::unique_ptr<TemporalIndex> temporal_;
  std::unique_ptr<SalienceIndex> salience_;
  std::unique_ptr<HnswIndex> hnsw_;
  std::unique_ptr<Bm25Index> bm25_;
  std::unique_ptr<SavedState> saved_;
};

}  // namespace zorvadb::index
