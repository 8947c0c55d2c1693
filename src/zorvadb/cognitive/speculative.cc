/*
 * Keeps ready-made context texts by topic and returns the one that best fits a query, by embedding
 * similarity where query and entry both have a vector and by shared words otherwise. Contexts are
 * added ahead of time through a builder callback, for which an engine-backed version is supplied,
 * or merged in from a JSON snapshot. The entries and their word lists are two vectors kept in step
 * by index, so each insertion and removal must touch both. A full cache drops the entry with the
 * oldest access time, and a hit renews that time.
 */
#include "zorvadb/cognitive/speculative.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zorvadb/cognitive/common.h"
#include "zorvadb/core/json_id.h"
#include "zorvadb/core/text.h"
#include "zorvadb/util/clock.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

namespace j = util::json;

namespace {

// Written by save and compared by load, which refuses any other number.
constexpr uint32_t kCacheVersion = 1;

// The distinct words in byte order, as one array: a walk over it touches
// no tree nodes.
std::vector<std::string> keyword_set(std::string_view text) {
  // Needs a name of its own: the words split below are views into it.
  const std::string lower = util::to_lower(utf8_or_replaced(text));
  std::vector<std::string> out;
  // The length is in bytes, so a one-letter ASCII word is dropped. Punctuation stays attached:
  // "redis," and "redis" are different words.
  for (std::string_view w : util::split_whitespace(lower))
    if (w.size() >= 2) out.emplace_back(w);
  // unique removes only neighbouring repeats, so the sort must come first; overlap_of_sets relies
  // on both properties.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Holds a whole decoded file, so load can reject it before the cache is changed.
struct CacheSnapshot {
  uint32_t version = 0;
  std::vector<CacheEntry> entries;
  CacheStats stats;
};

// Required fields are all fetched before their values are converted, so a missing field is
// reported ahead of a value of the wrong type. The first error ends the decoding of the entry.
Result<CacheEntry, util::JsonError> decode_entry(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(
      auto f, j::ObjectFields::read(v, "struct CacheEntry",
                                    {"topic", "topic_embedding", "context_text", "memory_ids",
                                     "created_at", "hit_count", "last_accessed"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* topic, f.require("topic"));
  ZORVA_ASSIGN_OR_RETURN(const auto* context_text, f.require("context_text"));
  ZORVA_ASSIGN_OR_RETURN(const auto* memory_ids, f.require("memory_ids"));
  ZORVA_ASSIGN_OR_RETURN(const auto* created_at, f.require("created_at"));
  ZORVA_ASSIGN_OR_RETURN(const auto* hit_count, f.require("hit_count"));
  ZORVA_ASSIGN_OR_RETURN(const auto* last_accessed, f.require("last_accessed"));
  CacheEntry e;
  ZORVA_ASSIGN_OR_RETURN(e.topic, j::get_string(*topic));
  // Without a vector the optional stays unset, and try_hit compares the entry by words.
  if (const auto* emb = f.get_optional("topic_embedding")) {
    ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(*emb));
    std::vector<float> values;
    values.reserve(items->size());
    for (const auto& item : *items) {
      ZORVA_ASSIGN_OR_RETURN(float x, j::get_f32(item));
      values.push_back(x);
    }
    e.topic_embedding = std::move(values);
  }
  ZORVA_ASSIGN_OR_RETURN(e.context_text, j::get_string(*context_text));
  ZORVA_ASSIGN_OR_RETURN(const auto* ids, j::get_array(*memory_ids));
  for (const auto& item : *ids) {
    // A single bad id fails the entry, and through decode_snapshot the whole file; ids are not
    // skipped one by one.
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, decode_json_id<MemoryId>(item));
    e.memory_ids.push_back(id);
  }
  ZORVA_ASSIGN_OR_RETURN(e.created_at, j::get_u64(*created_at));
  ZORVA_ASSIGN_OR_RETURN(e.hit_count, j::get_u32(*hit_count));
  ZORVA_ASSIGN_OR_RETURN(e.last_accessed, j::get_u64(*last_accessed));
  return e;
}

// All four counters must be present, cache_size included, although load does not add that one to
// its own counters.
Result<CacheStats, util::JsonError> decode_stats(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct CacheStats",
                                                       {"hits", "misses", "evictions", "cache_size"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* hits, f.require("hits"));
  ZORVA_ASSIGN_OR_RETURN(const auto* misses, f.require("misses"));
  ZORVA_ASSIGN_OR_RETURN(const auto* evictions, f.require("evictions"));
  ZORVA_ASSIGN_OR_RETURN(const auto* cache_size, f.require("cache_size"));
  CacheStats s;
  ZORVA_ASSIGN_OR_RETURN(s.hits, j::get_u64(*hits));
  ZORVA_ASSIGN_OR_RETURN(s.misses, j::get_u64(*misses));
  ZORVA_ASSIGN_OR_RETURN(s.evictions, j::get_u64(*evictions));
  ZORVA_ASSIGN_OR_RETURN(s.cache_size, j::get_u64(*cache_size));
  return s;
}

// Reads the version without judging it; load makes the comparison after the whole document has
// been decoded.
Result<CacheSnapshot, util::JsonError> decode_snapshot(const util::JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(auto f, j::ObjectFields::read(v, "struct CacheSnapshot",
                                                       {"version", "entries", "stats"}));
  ZORVA_ASSIGN_OR_RETURN(const auto* version, f.require("version"));
  ZORVA_ASSIGN_OR_RETURN(const auto* entries, f.require("entries"));
  ZORVA_ASSIGN_OR_RETURN(const auto* stats, f.require("stats"));
  CacheSnapshot s;
  ZORVA_ASSIGN_OR_RETURN(s.version, j::get_u32(*version));
  ZORVA_ASSIGN_OR_RETURN(const auto* items, j::get_array(*entries));
  for (const auto& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(CacheEntry e, decode_entry(item));
    s.entries.push_back(std::move(e));
  }
  ZORVA_ASSIGN_OR_RETURN(s.stats, decode_stats(*stats));
  return s;
}

// Common words divided by distinct words in either list. For "deploy redis" against "redis vault"
// that is 1 / (2 + 2 - 1), about 0.33. Both lists must be sorted and free of repeats. The early
// return gives 0 for an empty list and keeps the divisor above zero.
float overlap_of_sets(const std::vector<std::string>& sa, const std::vector<std::string>& sb) {
  if (sa.empty() || sb.empty()) return 0.0f;
  // Both are sorted: one merge walk counts the common words.
  size_t both = 0;
  for (auto a = sa.begin(), b = sb.begin(); a != sa.end() && b != sb.end();) {
    // The list with the smaller word advances, and on equality both do, so a common word is
    // counted once.
    const int c = a->compare(*b);
    if (c == 0) ++both;
    if (c <= 0) ++a;
    if (c >= 0) ++b;
  }
  const size_t either = sa.size() + sb.size() - both;
  return static_cast<float>(both) / static_cast<float>(either);
}

}  // namespace

// Letter case, order and repeats do not matter: "Deploy Redis" against "redis deploy now" gives 2
// / 3. Two texts without usable words score 0 and not 1.
float keyword_overlap_score(std::string_view a, std::string_view b) {
  return overlap_of_sets(keyword_set(a), keyword_set(b));
}

SpeculativeCache::SpeculativeCache(uint64_t max_entries, float keyword_threshold,
                                   float embedding_threshold)
    : max_entries_(max_entries),
      keyword_threshold_(keyword_threshold),
      embedding_threshold_(embedding_threshold) {}

std::optional<CacheEntry> SpeculativeCache::try_hit(
    std::string_view query, std::optional<std::span<const float>> query_embedding) {
  // An empty cache still counts the query as a miss, so hits and misses together cover the queries
  // made.
  if (entries_.empty()) {
    stats_.misses = saturating_add(stats_.misses, 1);
    return std::nullopt;
  }
  bool used_embedding = false;
  float best_score = 0.0f;
  // Points into entries_, which the loop does not resize, so it is still valid after the scan.
  CacheEntry* best = nullptr;
  // The query's words are the same against every entry: split once.
  std::optional<std::vector<std::string>> query_words;
  // Walks by index because topic_words_[i] belongs to entries_[i].
  for (size_t i = 0; i < entries_.size(); ++i) {
    CacheEntry& e = entries_[i];
    float score;
    if (query_embedding && e.topic_embedding) {
      score = cosine_similarity(*query_embedding, *e.topic_embedding);
      used_embedding = true;
    } else {
      // Built when the first entry needs it; a query compared by vectors throughout is never
      // split.
      if (!query_words) query_words = keyword_set(query);
      score = overlap_of_sets(*query_words, topic_words_[i]);
    }
    // The strict comparison keeps the earlier of two equal entries, and starting from 0 means that
    // an entry with a zero or negative score is never chosen.
    if (score > best_score) {
      best_score = score;
      best = &e;
    }
  }
  const float threshold = used_embedding ? embedding_threshold_ : keyword_threshold_;
  // The score must exceed the threshold: with a threshold of 0.5, a score of exactly 0.5 is a
  // miss.
  if (best != nullptr && best_score > threshold) {
    best->hit_count = saturating_add32(best->hit_count, 1);
    // Renewing the time moves the entry to the back of the eviction order.
    best->last_accessed = util::now_micros();
    stats_.hits = saturating_add(stats_.hits, 1);
    // Returns a copy made after the updates, so it shows the new hit count and outlives a later
    // eviction.
    return *best;
  }
  stats_.misses = saturating_add(stats_.misses, 1);
  return std::nullopt;
}

void SpeculativeCache::evict_lru() {
  if (entries_.empty()) return;
  // min_element returns the first of equal times, so among entries stamped together the one added
  // earliest goes first.
  auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.last_accessed < b.last_accessed;
  });
  // Uses the position of oldest, so it must run before the next line, whose erase invalidates that
  // iterator.
  topic_words_.erase(topic_words_.begin() + (oldest - entries_.begin()));
  entries_.erase(oldest);
  stats_.evictions = saturating_add(stats_.evictions, 1);
}

void SpeculativeCache::push_entry(CacheEntry entry) {
  // The words are taken before the entry is moved from, and both vectors grow together so that
  // their indices keep matching.
  topic_words_.push_back(keyword_set(entry.topic));
  entries_.push_back(std::move(entry));
}

void SpeculativeCache::append_entry(CacheEntry entry) {
  // Makes room first: with a limit of 3 and three entries held, one goes and the new one brings
  // the count back to 3.
  if (entries_.size() >= max_entries_) evict_lru();
  push_entry(std::move(entry));
}

void SpeculativeCache::pre_assemble(std::span<const std::string> topics,
                                    const ContextBuilder& builder) {
  // One time for the whole batch, so its entries tie for eviction. With a limit of 2 and an empty
  // cache, topics A, B and C leave B and C.
  const uint64_t now = util::now_micros();
  for (const auto& topic : topics) {
    // Compares topics exactly, letter case included. A held topic is neither rebuilt nor given a
    // new access time.
    const bool cached = std::any_of(entries_.begin(), entries_.end(),
                                    [&](const CacheEntry& e) { return e.topic == topic; });
    if (cached) continue;
    std::optional<PreparedContext> built = builder(topic);
    // Nothing is stored for a topic without context, so a later call asks the builder again.
    if (!built) continue;
    // No embedding is set, so entries made here are matched by words even when the query brings a
    // vector.
    CacheEntry e;
    e.topic = topic;
    e.context_text = std::move(built->first);
    e.memory_ids = std::move(built->second);
    e.created_at = now;
    e.last_accessed = now;
    append_entry(std::move(e));
  }
}

util::IoResult<> SpeculativeCache::save(util::Env& env, const std::string& path,
                                        uint32_t min_hits) const {
  util::JsonWriter w;
  w.begin_object().key("version").u64(kCacheVersion).key("entries").begin_array();
  for (const auto& e : entries_) {
    // Leaves out entries with fewer hits than asked for; a min_hits of 0 keeps all of them. The
    // counters written below still describe the whole cache.
    if (e.hit_count < min_hits) continue;
    w.begin_object().key("topic").string(e.topic).key("topic_embedding");
    if (e.topic_embedding) {
      w.begin_array();
      for (float x : *e.topic_embedding) w.f32(x);
      w.end_array();
    } else {
      w.null();
    }
    w.key("context_text").string(e.context_text).key("memory_ids").begin_array();
    for (const auto& id : e.memory_ids) w.string(id.to_string());
    w.end_array()
        .key("created_at")
        .u64(e.created_at)
        .key("hit_count")
        .u64(e.hit_count)
        .key("last_accessed")
        .u64(e.last_accessed)
        .end_object();
  }
  w.end_array()
      .key("stats")
      .begin_object()
      .key("hits")
      .u64(stats_.hits)
      .key("misses")
      .u64(stats_.misses)
      .key("evictions")
      .u64(stats_.evictions)
      .key("cache_size")
      .u64(stats_.cache_size)
      .end_object()
      .end_object();
  auto text = std::move(w).finish();
  // An encoding error returns before the write, so the file at path is not touched by it.
  if (!text.has_value()) return Err(util::IoError::other(text.error()).at("cannot encode", path));
  return write_snapshot(env, path, *text);
}

// Merges a snapshot into the present cache and does not replace it. Reading, decoding and the
// version check all come before the first change, so a failure in them leaves entries and counters
// as they were.
util::IoResult<> SpeculativeCache::load(util::Env& env, const std::string& path) {
  ZORVA_ASSIGN_OR_RETURN(std::string text, env.read_file(path));
  auto snapshot = util::decode_json<CacheSnapshot>(text, decode_snapshot);
  if (!snapshot.has_value()) return Err(util::IoError::other(snapshot.error().to_string()).at("cannot decode", path));
  if (snapshot->version != kCacheVersion) {
    return Err(util::IoError::other(fmt::format("unsupported cache snapshot version: {} (expected {})",
                                                snapshot->version, kCacheVersion)).at("cannot decode", path));
  }
  const uint64_t now = util::now_micros();
  for (auto& e : snapshot->entries) {
    if (entries_.size() >= max_entries_) evict_lru();
    // A topic still held keeps its present entry, and the copy from the file is dropped.
    const bool held = std::any_of(entries_.begin(), entries_.end(),
                                  [&](const CacheEntry& x) { return x.topic == e.topic; });
    if (held) continue;
    // The saved access time gives way to the time of loading, so loaded entries are not evicted
    // for the age of the file. Their hit counts and creation times stay as saved.
    e.last_accessed = now;
    push_entry(std::move(e));
  }
  // Counters are added up: 3 hits here and 10 in the file give 13, and loading the same file twice
  // adds them twice.
  stats_.hits = saturating_add(stats_.hits, snapshot->stats.hits);
  stats_.misses = saturating_add(stats_.misses, snapshot->stats.misses);
  stats_.evictions = saturating_add(stats_.evictions, snapshot->stats.evictions);
  return {};
}

// The returned builder holds a reference to services and a view of embedded, not copies, so both
// must outlive it.
ContextBuilder engine_context_builder(EngineServices& services,
                                      std::span<const TopicEmbedding> embedded) {
  return [&services, embedded](const std::string& topic) -> std::optional<PreparedContext> {
    // Topics are compared exactly; a vector supplied for the topic saves the call to embed_text.
    auto given = std::find_if(embedded.begin(), embedded.end(),
                              [&](const TopicEmbedding& e) { return e.first == topic; });
    Result<std::optional<std::vector<float>>> embedding =
        given != embedded.end() ? Result<std::optional<std::vector<float>>>(given->second)
                                : services.embed_text(topic);
    // A failed embedding and a missing one end alike: the caller sees only that there is no
    // context.
    if (!embedding.has_value() || !embedding->has_value()) return std::nullopt;
    auto hits = services.recall_hybrid_scoped_at_mode(**embedding, std::nullopt, kBuilderRecallK,
                                                      util::now_micros(), RecallFilter{});
    if (!hits.has_value() || hits->empty()) return std::nullopt;
    PreparedContext out;
    for (const auto& [id, score] : *hits) {
      auto memory = services.get_memory_without_embedding(id);
      // A memory that cannot be read is skipped, and its id with it, so the listed ids are those
      // whose text is in the context.
      if (!memory.has_value()) continue;
      // Tests the ids and not the text, so a first memory with empty content is still followed by
      // a separator.
      if (!out.second.empty()) out.first += "\n---\n";
      out.first += memory->content;
      out.second.push_back(id);
    }
    // If every memory was skipped there is nothing to offer, and returning no value keeps
    // pre_assemble from caching an empty context.
    if (out.second.empty()) return std::nullopt;
    return out;
  };
}

}  // namespace zorvadb::cognitive
