// SearchMemo: the last few fused index searches of recall, kept until the
// indexes change.
//
// One turn asks the indexes the same question more than once: write-time
// inference and fact linking both recall the turn memory's 50 neighbours,
// and nothing need have been written in between. The turn also runs the
// searches of its context pre-assembly ahead, on a scoped thread, for the
// pre-assembly to find here. A fused index search is a
// pure function of the indexes' contents and its arguments, so an identical
// search with no index change since gives the identical answer.
//
// Invariants:
//   1. Every change to the indexes made through the handle is bracketed by
//      an IndexWrite, which advances the generation before and after it.
//   2. An answer is kept with the generation read before its search began
//      and returned only while the generation is still that value; a search
//      that overlapped a write is therefore never served again.
//
// Memory: at most kEntries answers of at most kMaxHits pairs each, with a
// copy of their query vector and texts (under 400 KB with 384-d vectors).
//
// Thread safety: all members may be called from several threads; the mutex
// is a leaf lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/types.h"

namespace zorvadb {

class SearchMemo {
 public:
  static constexpr size_t kEntries = 8;
  static constexpr size_t kMaxHits = 2048;

  using Hits = std::vector<std::pair<MemoryId, float>>;

  // The arguments of one fused search (IndexManager's
  // hybrid_search_with_query_mode), borrowed.
  struct Key {
    std::span<const float> embedding;
    std::optional<std::string_view> query;
    const std::optional<std::vector<std::string>>* tags = nullptr;
    bool tags_or = false;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    size_t fetch = 0;
  };

  // Brackets one change of the indexes (invariant 1).
  class IndexWrite {
   public:
    explicit IndexWrite(SearchMemo& memo) : memo_(memo) { memo_.advance(); }
    ~IndexWrite() { memo_.advance(); }
    IndexWrite(const IndexWrite&) = delete;
    IndexWrite& operator=(const IndexWrite&) = delete;

   private:
    SearchMemo& memo_;
  };

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The kept answer of an identical search, when `generation` (read by the
  // caller before it would search) is still the current one.
  std::optional<Hits> find(const Key& key, uint64_t generation) const;
  // Keeps the answer of a search begun at `generation`.
  void keep(const Key& key, uint64_t generation, const Hits& hits);

 private:
  struct Entry {
    uint64_t generation;
    std::vector<float> embedding;
    std::optional<std::string> query;
    std::optional<std::vector<std::string>> tags;
    bool tags_or;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    size_t fetch;
    Hits hits;

    bool matches(const Key& key) const;
  };

  void advance() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // newest last
};

}  // namespace zorvadb
