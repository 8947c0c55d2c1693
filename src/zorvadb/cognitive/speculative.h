// SpeculativeCache: contexts prepared ahead of time for the topics a
// conversation is predicted to reach next. A new turn whose message matches
// a prepared topic (by embedding when both sides have one, else by keyword
// overlap) is served from the cache instead of a recall; the least recently
// used entry makes room for a new one.
//
// speculative.json (compact JSON, written by save), keys in this order:
//   {"version":1,
//    "entries":[{"topic":"...","topic_embedding":null|[f32,...],
//                "context_text":"...","memory_ids":["<uuid>",...],
//                "created_at":u64,"hit_count":u32,"last_accessed":u64},...],
//    "stats":{"hits":u64,"misses":u64,"evictions":u64,"cache_size":u64}}
// Read: keys in any order, unknown keys ignored, a repeated key fails, every
// key required except "topic_embedding"; version 1 only.
//
// Also here: EngineServices, what the cache's context builder needs of the
// database engine, and engine_context_builder, that builder.
//
// Thread safety: none of its own. try_hit, pre_assemble and load change the
// cache (the engine holds its write lock); save only reads. The builder runs
// inside pre_assemble and must never touch the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/core/memory.h"
#include "zorvadb/core/types.h"
#include "zorvadb/util/env.h"

namespace zorvadb::cognitive {

struct CacheEntry {
  std::string topic;  // unique within the cache (byte comparison)
  std::optional<std::vector<float>> topic_embedding;
  std::string context_text;
  std::vector<MemoryId> memory_ids;
  uint64_t created_at = 0;
  uint32_t hit_count = 0;
  uint64_t last_accessed = 0;  // last hit, else creation or loading
  bool operator==(const CacheEntry&) const = default;
};

struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t cache_size = 0;  // kept at 0; not taken over from a file
  bool operator==(const CacheStats&) const = default;
};

// Jaccard index of the sets of lower-cased words of at least 2 bytes (split
// at Unicode white space; punctuation stays part of a word); 0 when either
// set is empty.
float keyword_overlap_score(std::string_view a, std::string_view b);

// The context prepared for one topic: its text and the memories it came from.
using PreparedContext = std::pair<std::string, std::vector<MemoryId>>;
using ContextBuilder = std::function<std::optional<PreparedContext>(const std::string& topic)>;

class SpeculativeCache {
 public:
  static constexpr uint64_t kDefaultMaxEntries = 32;
  static constexpr float kDefaultKeywordThreshold = 0.5f;
  static constexpr float kDefaultEmbeddingThreshold = 0.4f;

  explicit SpeculativeCache(uint64_t max_entries = kDefaultMaxEntries,
                            float keyword_threshold = kDefaultKeywordThreshold,
                            float embedding_threshold = kDefaultEmbeddingThreshold);

  // A copy of the best entry whose score beats the threshold (embedding
  // threshold when an embedding score was used for any entry, else the
  // keyword threshold), with its hit count raised and last_accessed now; a
  // hit or a miss is counted.
  std::optional<CacheEntry> try_hit(std::string_view query,
                                    std::optional<std::span<const float>> query_embedding);
  // Removes the entry used longest ago (the first of equals); counts it.
  void evict_lru();
  // For each topic not cached yet, asks builder and stores what it gives,
  // evicting first when full.
  void pre_assemble(std::span<const std::string> topics, const ContextBuilder& builder);

  // Writes the entries hit at least min_hits times and the counters through
  // "<stem>.tmp" and a rename, unsynced. Invalid data when a text is not
  // UTF-8 or an embedding value not finite.
  util::IoResult<> save(util::Env& env, const std::string& path, uint32_t min_hits) const;
  // Adds a snapshot's entries (fresh last_accessed, topics already held
  // dropped, evicting when full) and its counters (saturating). Read errors
  // as they are; a parse error or a version other than 1 is invalid data
  // ("unsupported cache snapshot version: 2 (expected 1)") and changes
  // nothing.
  util::IoResult<> load(util::Env& env, const std::string& path);

  const std::vector<CacheEntry>& entries() const { return entries_; }
  const CacheStats& stats() const { return stats_; }
  uint64_t max_entries() const { return max_entries_; }
  float keyword_threshold() const { return keyword_threshold_; }
  float embedding_threshold() const { return embedding_threshold_; }

 private:
  void append_entry(CacheEntry entry);
  // Adds an entry with its topic's keyword set; the only way entries_ grows.
  void push_entry(CacheEntry entry);

  std::vector<CacheEntry> entries_;
  // The keyword set of each entry's topic, sorted (entries_[i] has
  // topic_words_[i]), split once rather than on every try_hit.
  std::vector<std::vector<std::string>> topic_words_;
  CacheStats stats_;
  uint64_t max_entries_;
  float keyword_threshold_;
  float embedding_threshold_;
};

// Restrictions of a hybrid recall; unset means unrestricted.
struct RecallFilter {
  std::optional<std::vector<std::string>> tags;
  bool tags_or = false;
  // Memories carrying any of these tags are no candidates at all: they take
  // no place another memory would have had.
  std::optional<std::vector<std::string>> excluded_tags;
  std::optional<std::pair<uint64_t, uint64_t>> created_range;
  std::optional<AgentId> agent_id;
  std::optional<UserId> user_id;
  std::optional<std::string> project;
};

// What the cognitive services use of the database engine. The engine
// implements it over its own locks; none of these may touch a cognitive
// service.
class EngineServices {
 public:
  virtual ~EngineServices() = default;
  // The installed provider's embedding of text; nullopt (no error) when no
  // provider is installed.
  virtual Result<std::optional<std::vector<float>>> embed_text(std::string_view text) = 0;
  // The stored record; NotFound for an unknown id.
  virtual Result<MemoryNode> get_memory(const MemoryId& id) = 0;
  // As get_memory, for a reader that needs no vector: the embedding may be
  // left empty, which spares its decode. Fails exactly when get_memory does.
  virtual Result<MemoryNode> get_memory_without_embedding(const MemoryId& id) {
    return get_memory(id);
  }
  // Hybrid recall as of the time `at`: (id, score), best first, at most k.
  virtual Result<std::vector<std::pair<MemoryId, float>>> recall_hybrid_scoped_at_mode(
      std::span<const float> embedding, std::optional<std::string_view> query_text, size_t k,
      uint64_t at, const RecallFilter& filter) = 0;
};

// The recall size of the engine's builder.
inline constexpr size_t kBuilderRecallK = 5;

// A topic with its embedding, as the installed provider gave it.
using TopicEmbedding = std::pair<std::string, std::vector<float>>;

// The engine's builder for pre_assemble: embeds the topic, recalls
// kBuilderRecallK as of now with no query text and no filter, loads the
// hits (without their vectors) in rank order (skipping those that fail) and
// gives their contents joined with "\n---\n" and their ids. Nothing when
// there is no provider, the embedding or recall fails, the recall is empty
// or no memory loads. A topic listed in `embedded` takes the embedding
// given there instead of asking the provider again. The services (and
// `embedded`) must outlive the builder.
ContextBuilder engine_context_builder(EngineServices& services,
                                      std::span<const TopicEmbedding> embedded = {});

}  // namespace zorvadb::cognitive
