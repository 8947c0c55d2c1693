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
//      an IndexWrite, which advances the generations before and after it:
//      both, or only the first for a change that leaves the answer of every
//      vector-only search as it was (a rewrite that keeps its record's
//      vector and salience: such a search reads nothing else).
//   2. An answer is kept with the generations read before its search began
//      and returned only while its generation is still that value: the
//      vector generation for a vector-only search (no text, tags, excluded
//      tags or time range), the first for any other. A search that
//      overlapped a write that could change it is therefore never served
//      again.
//
// Memory: at most kEntries answers of at most kMaxHits pairs each, with a
// copy of their query vector and texts (under 800 KB with 384-d vectors).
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
  static constexpr size_t kEntries = 16;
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
    const std::optional<std::vector<std::string>>* excluded_tags = nullptr;
    // The owner a scoped search keeps to.
    std::optional<AgentId> agent{};
    std::optional<UserId> user{};
  };

  // What a change of the indexes may change.
  enum class Reach {
    kAll,
    // Not the answer of any vector-only search.
    kNotVectorSearches,
  };

  // Brackets one change of the indexes (invariant 1).
  class IndexWrite {
   public:
    explicit IndexWrite(SearchMemo& memo, Reach reach = Reach::kAll) : memo_(memo), reach_(reach) {
      memo_.advance(reach_);
    }
    ~IndexWrite() { memo_.advance(reach_); }
    IndexWrite(const IndexWrite&) = delete;
    IndexWrite& operator=(const IndexWrite&) = delete;

   private:
    SearchMemo& memo_;
    const Reach reach_;
  };

  struct Generations {
    uint64_t all = 0;
    uint64_t vector = 0;  // advanced only by changes of Reach::kAll
    bool operator==(const Generations&) const = default;
  };

  Generations generations() const;
  // The kept answer of an identical search, when the generation it depends
  // on (of those read by the caller before it would search) is still the
  // current one.
  std::optional<Hits> find(const Key& key, const Generations& generations) const;
  // Keeps the answer of a search begun at `generations`.
  void keep(const Key& key, const Generations& generations, const Hits& hits);
  // Whether the search of `key` is vector-only, so that only changes of
  // Reach::kAll end its answer.
  static bool vector_only(const Key& key);

 private:
  struct Entry {
    Generations generations;
    std::vector<float> embedding;
    std::optional<std::string> query;
    std::optional<std::vector<std::string>> tags;
    bool tags_or;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    size_t fetch;
    Hits hits;
    std::optional<std::vector<std::string>> excluded_tags;
    std::optional<AgentId> agent{};
    std::optional<UserId> user{};

    bool matches(const Key& key) const;
    // Excluded tags make a search read the tag index too, and an owner
    // the owners of the memories.
    bool vector_only() const {
      return !query.has_value() && !tags.has_value() && !range.has_value() &&
             !excluded_tags.has_value() && !agent.has_value() && !user.has_value();
    }
  };

  void advance(Reach reach) {
    if (reach == Reach::kAll) vector_generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Whether an entry kept at `kept` may still be served at `now`.
  static bool current(bool vector_only, const Generations& kept, const Generations& now);

  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> vector_generation_{0};
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // newest last
};

}  // namespace zorvadb
