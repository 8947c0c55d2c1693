// Bm25Index: the full-text index of memory texts, ranked with Okapi BM25
// (k1 = 1.2, b = 0.75), and its snapshot file bm25.bin.
//
// Tokens are the runs of alphanumeric characters and ASCII apostrophes,
// apostrophes stripped at both ends, fully lower-cased, at least two bytes
// long and not one of the 107 stop words; there is no stemming.
//
// bm25.bin (fixed-width little-endian, 64-bit counts, no header):
//
//   u64 term count, then per term:
//       u64 byte length + UTF-8 term
//       u64 posting count, then per posting: MemoryId (u64 16 + 16 bytes), u32 tf
//   u64 document count, then per document: MemoryId, u32 length in tokens
//   u32 doc_count
//   u64 total_length
//
// The empty index is 28 zero bytes. The loader accepts the legacy JSON form
// {"inverted": [[term, [[id, tf], ...]], ...], "doc_lengths": [[id, n], ...],
// "doc_count": n, "total_length": n} too, and recomputes the two counters
// from the length list whatever the file says.
//
// In memory, terms are interned to dense ids and every insertion of a
// document takes a fresh dense slot, so a posting list is a contiguous array
// sorted by slot, which is also the order of insertion. Removal marks the
// slot dead; lists and the slot table are compacted once dead entries
// outnumber live ones, so removal costs amortised O(terms of the document).
//
// Thread safety: every public method may be called concurrently; one
// reader-writer lock guards the whole index. Tokenizing happens before the
// lock is taken, file I/O after it is released. Each searching thread keeps
// scratch buffers of about 6 bytes per document slot for its next search, so
// a search allocates nothing but its result once they have grown.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"

namespace zorvadb::index {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

inline constexpr std::array<std::string_view, 107> kStopWords = {
    "the",   "be",    "to",    "of",    "and",   "in",    "that",  "have",    "it",    "for",
    "not",   "on",    "with",  "he",    "as",    "you",   "do",    "at",      "this",  "but",
    "his",   "by",    "from",  "they",  "we",    "say",   "her",   "she",     "or",    "an",
    "will",  "my",    "one",   "all",   "would", "there", "their", "what",    "so",    "up",
    "out",   "if",    "about", "who",   "get",   "which", "go",    "me",      "when",  "make",
    "can",   "like",  "time",  "no",    "just",  "him",   "know",  "take",    "people", "into",
    "year",  "your",  "good",  "some",  "could", "them",  "see",   "other",   "than",  "then",
    "now",   "look",  "only",  "come",  "its",   "over",  "think", "also",    "back",  "after",
    "use",   "two",   "how",   "our",   "work",  "first", "well",  "way",     "even",  "new",
    "want",  "because", "any", "these", "give",  "day",   "most",  "us",      "is",    "was",
    "are",   "were",  "been",  "has",   "had",   "did",   "am"};

// True when the lower-cased token is one of kStopWords.
bool is_stop_word(std::string_view token);

// The snapshot record of bm25.bin, field by field.
struct Bm25Snapshot {
  std::vector<std::pair<std::string, std::vector<std::pair<MemoryId, uint32_t>>>> inverted;
  std::vector<std::pair<MemoryId, uint32_t>> doc_lengths;
  uint32_t doc_count = 0;
  uint64_t total_length = 0;
};

// Binary encoding of the record (the layout in the file comment).
std::string encode_bm25_snapshot(const Bm25Snapshot& s);
// Binary first, then the legacy JSON form; Serialization with the JSON
// reader's message when neither reads.
Result<Bm25Snapshot> decode_bm25_snapshot(std::string_view bytes);

// A set of memory ids restricting a search.
using IdSet = std::unordered_set<MemoryId>;

class Bm25Index {
 public:
  Bm25Index();
  ~Bm25Index();
  // Moves are for construction and loading only: never while another thread
  // uses either index.
  Bm25Index(Bm25Index&& other) noexcept;
  Bm25Index& operator=(Bm25Index&& other) noexcept;

  // The tokens of a text in order, repeats kept. Invalid UTF-8 bytes act as
  // separators.
  static std::vector<std::string> tokenize(std::string_view text);

  // Indexes (or re-indexes) one document. A text without tokens only
  // removes the id's earlier document. Never fails.
  void insert(const MemoryId& id, std::string_view text);

  // Removes one document and every posting that names the id; an id that
  // was never indexed changes nothing. Never fails.
  void remove(const MemoryId& id);

  // Whether the index already holds what insert(id, text) would leave:
  // the same tokens with the same counts and length (or, for a text
  // without tokens, no document of the id). Lets a caller that only needs
  // the index in line with a text keep the document in its place among
  // ties instead of moving it behind every other.
  bool holds_document(const MemoryId& id, std::string_view text) const;

  // Up to k (id, score) pairs, best first; ties come in insertion order.
  // With a filter only its members are scored (an empty filter gives
  // nothing); with `pass` only documents it accepts are returned, which
  // leaves every score as it is (it is asked only about documents that
  // would enter the best k so far, under the read lock, so it must be
  // thread-safe and wait for nothing a writer may hold). Never fails; k is
  // not used to size anything.
  std::vector<std::pair<MemoryId, float>> search_impl(
      std::string_view query, size_t k, const IdSet* filter,
      const std::function<bool(const MemoryId&)>* pass = nullptr) const;

  // Number of indexed documents (those with a length entry).
  uint32_t doc_count() const;
  uint64_t total_length() const;
  // True when the id has a document or any posting in the index.
  bool contains(const MemoryId& id) const;
  // held[i] = bit where ids[i] is contained, else 0, for every i (held has
  // ids.size() entries), under one hold of the lock; returns how many are.
  size_t mark_contained(std::span<const MemoryId> ids, uint8_t bit, std::span<uint8_t> held) const;
  // How many ids ids() lists.
  size_t id_count() const;
  // Every id that contains() reports, in insertion order.
  std::vector<MemoryId> ids() const;

  // The record of the current state, taken under the read lock.
  Bm25Snapshot snapshot() const;
  // Builds an index from a decoded record (duplicate postings merged
  // keeping the larger frequency, empty terms dropped, counters recomputed).
  static Bm25Index from_snapshot(const Bm25Snapshot& s);

  // Reads and decodes the file at path (binary, else legacy JSON): Io when
  // it cannot be read, Serialization when neither encoding reads it.
  static Result<Bm25Index> load(util::Env* env, const std::string& path);
  // The bytes of bm25.bin for the current state.
  std::string encode() const;
  // Writes bm25.bin through a synced temporary sibling and a rename.
  Result<> save(util::Env* env, const std::string& path) const;
  // Counts the calls that changed the index, from 0 at construction or
  // load: a save compares it with the count its file was written at.
  uint64_t changes() const;

 private:
  struct Inner;
  // load's one pass over a well-formed binary snapshot, giving what
  // from_snapshot(decode_bm25_snapshot(bytes)) gives; nullopt for anything
  // else (legacy JSON, damage, repeated ids or terms), which then takes
  // that general path.
  static std::optional<Bm25Index> decode_binary_direct(std::string_view bytes);
  mutable std::shared_mutex mu_;
  std::unique_ptr<Inner> inner_;
  uint64_t changes_ = 0;  // guarded by mu_
};

}  // namespace zorvadb::index
