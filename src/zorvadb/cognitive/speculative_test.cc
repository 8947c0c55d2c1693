/*
 * Drives the cache and its context builder through their public calls, with an in-memory file
 * system (FaultEnv) and an engine whose failures can be switched on. Topics enter by pre_assemble
 * or by load from a snapshot text, are looked up by try_hit, and leave by evict_lru or when a full
 * cache takes a new one. Eviction order rests on last_accessed, which comes from the clock, so
 * tests that need one entry to be strictly newer first spin until util::now_micros has moved on.
 * The builder tests at the end feed recall results from FakeEngine and then check both what was
 * built and what the engine was asked.
 */
#include "zorvadb/cognitive/speculative.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/util/clock.h"

namespace zorvadb::cognitive {
namespace {

// kPath is built from kDir during static initialisation, so it has to stay below it in this file.
const std::string kDir = "/data/cognitive";
const std::string kPath = kDir + "/speculative.json";
using Topics = std::vector<std::string>;

// A builder that prepares a context for every topic and counts its calls.
struct CountingBuilder {
  // Topics in the order they were asked for, including "nothing", for which no context is given.
  std::vector<std::string> calls;
  // The returned function holds a pointer to this object, so the CountingBuilder has to outlive
  // each use of it.
  ContextBuilder fn() {
    return [this](const std::string& topic) -> std::optional<PreparedContext> {
      calls.push_back(topic);
      // Recorded before this check, so a test can tell a topic that was asked for and refused from
      // one that was not asked for.
      if (topic == "nothing") return std::nullopt;
      // A new id per call makes a context that was built twice differ from the first one.
      return PreparedContext{"context for " + topic, {MemoryId::generate()}};
    };
  }
};

// Gives the topics in storage order, so that comparisons also pin which entry left and that the
// remaining ones kept their order.
Topics topics_of(const SpeculativeCache& c) {
  Topics out;
  for (const auto& e : c.entries()) out.push_back(e.topic);
  return out;
}

// The wanted values are shared words over distinct words. In the first case {deploy, the, api} and
// {api, deploy, checklist} share 2 of 4 words, giving 0.5; in the fifth, "hello," and "hello" are
// different words, so only "world" is shared, 1 of 3. The comparison is exact, hence the float
// quotients instead of rounded decimals.
TEST(KeywordOverlap, Scores) {
  struct Case {
    const char* a;
    const char* b;
    float want;
  } cases[] = {
      {"deploy the api", "API deploy checklist", 0.5f},
      {"deploy the api", "deploy api", 2.0f / 3.0f},
      {"a b", "a b", 0.0f},  // one-byte words are ignored
      {"", "anything", 0.0f},
      {"Hello, world", "hello world", 1.0f / 3.0f},  // punctuation stays in a word
      {"go go go", "GO", 1.0f},                        // repeats collapse
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_overlap_score(c.a, c.b), c.want) << c.a;
}

// Covers the choice among entries when no embedding is given: the score has to be strictly above
// 0.5, the highest score wins, and the first entry wins a tie. In the tie case both topics share 2
// of 3 words with the query.
TEST(SpeculativeCache, TryHitByKeyword) {
  SpeculativeCache empty;
  EXPECT_FALSE(empty.try_hit("anything", std::nullopt).has_value());
  // A lookup in an empty cache still counts as a miss.
  EXPECT_EQ(empty.stats().misses, 1u);

  struct Case {
    Topics topics;
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {{"API deploy checklist"}, "deploy the api", std::nullopt},  // 0.5, not above 0.5
      {{"deploy api"}, "deploy the api", "deploy api"},             // 0.67
      {{"API deploy checklist", "deploy api"}, "deploy the api", "deploy api"},
      {{"deploy api first", "deploy api second"}, "deploy api", "deploy api first"},  // tie
      {{"a b"}, "a b", std::nullopt},
      {{"logs"}, "totally unrelated", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new cache per case, so the counters checked below come from a single lookup.
    SpeculativeCache cache;
    CountingBuilder b;
    cache.pre_assemble(c.topics, b.fn());
    auto hit = cache.try_hit(c.query, std::nullopt);
    if (!c.want) {
      EXPECT_FALSE(hit.has_value()) << c.query;
      // The fields are hits, misses, evictions and cache_size, in that order; comparing the whole
      // struct also shows that a lookup evicts nothing.
      EXPECT_EQ(cache.stats(), (CacheStats{0, 1, 0, 0}));
      continue;
    }
    ASSERT_TRUE(hit.has_value()) << c.query;
    EXPECT_EQ(hit->topic, *c.want);
    EXPECT_EQ(cache.stats(), (CacheStats{1, 0, 0, 0}));
  }
}

TEST(SpeculativeCache, HitUpdatesTheStoredEntry) {
  SpeculativeCache cache;
  CountingBuilder b;
  cache.pre_assemble(Topics{"deploy api"}, b.fn());
  // Read from last_accessed but compared with created_at at the end, which also pins that the two
  // start out equal.
  const uint64_t created = cache.entries()[0].last_accessed;
  auto hit = cache.try_hit("deploy the api", std::nullopt);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->hit_count, 1u);
  // Not strictly greater, because the hit can fall within the same microsecond as the creation.
  EXPECT_GE(hit->last_accessed, created);
  // The returned copy has to be taken after the counters are raised; a copy made before would
  // still show a hit count of 0.
  EXPECT_EQ(cache.entries()[0], *hit);
  EXPECT_EQ(cache.entries()[0].created_at, created);
}

// One entry with a topic embedding [1, 0] ("vector") and one without
// ("words only here"), loaded from a snapshot: the system itself never
// stores topic embeddings.
constexpr const char* kMixedSnapshot =
    "{\"version\":1,\"entries\":[{\"topic\":\"vector\",\"topic_embedding\":[1.0,0.0],"
    "\"context_text\":\"v\",\"memory_ids\":[],\"created_at\":1,\"hit_count\":0,"
    "\"last_accessed\":1},{\"topic\":\"words only here\",\"context_text\":\"w\","
    "\"memory_ids\":[],\"created_at\":1,\"hit_count\":0,\"last_accessed\":1}],"
    "\"stats\":{\"hits\":0,\"misses\":0,\"evictions\":0,\"cache_size\":9}}";

// The threshold is chosen once per lookup, not per entry: as soon as one entry was scored by
// embedding, the embedding threshold applies to keyword scores too. So 3 of 7 words, about 0.43,
// is a hit against 0.4 when a query vector is given, and a miss against 0.5 when none is. The
// vector {0.6, 0.8} has length 1, so its cosine with [1, 0] is 0.6, which passes 0.4 but not a
// threshold of 0.6.
TEST(SpeculativeCache, TryHitByEmbedding) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<std::vector<float>> embedding;
    float embedding_threshold;
    std::optional<std::string> want;
  } cases[] = {
      {"same direction", "unrelated", std::vector<float>{1, 0}, 0.4f, "vector"},
      {"cosine 0.6 above 0.4", "unrelated", std::vector<float>{0.6f, 0.8f}, 0.4f, "vector"},
      {"cosine exactly on the threshold", "unrelated", std::vector<float>{0.6f, 0.8f}, 0.6f,
       std::nullopt},
      {"orthogonal", "unrelated", std::vector<float>{0, 1}, 0.4f, std::nullopt},
      {"empty query embedding scores 0", "unrelated", std::vector<float>{}, 0.4f, std::nullopt},
      {"length mismatch scores 0", "unrelated", std::vector<float>{1, 0, 0}, 0.4f, std::nullopt},
      // 3 of 7 words = 0.43: above the embedding threshold used for this call...
      {"keyword entry under embedding threshold", "words only here w1 w2 w3 w4",
       std::vector<float>{0, 1}, 0.4f, "words only here"},
      // ... but not above the keyword threshold when no embedding is given.
      {"keyword threshold without embedding", "words only here w1 w2 w3 w4", std::nullopt, 0.4f,
       std::nullopt},
      {"keyword match without embedding", "words only", std::nullopt, 0.4f, "words only here"},
  };
  for (const auto& c : cases) {
    testing::FaultEnv env;
    ASSERT_TRUE(env.create_dirs(kDir).has_value());
    env.set_contents(kPath, kMixedSnapshot);
    SpeculativeCache cache(32, 0.5f, c.embedding_threshold);
    ASSERT_TRUE(cache.load(env, kPath).has_value());
    EXPECT_EQ(cache.stats().cache_size, 0u);  // not taken over from the file
    std::optional<std::span<const float>> q;
    // The span points into the case's own vector, which outlives the lookup. An empty vector still
    // counts as a given embedding, unlike nullopt, so it selects the embedding threshold.
    if (c.embedding) q = std::span<const float>(*c.embedding);
    auto hit = cache.try_hit(c.query, q);
    if (!c.want) {
      EXPECT_FALSE(hit.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(hit.has_value()) << c.name;
    EXPECT_EQ(hit->topic, *c.want) << c.name;
  }
}

TEST(SpeculativeCache, PreAssembleAndEviction) {
  SpeculativeCache cache(2);
  CountingBuilder b;
  // "nothing" yields no context and so takes no place: with room for two, "beta" still fits
  // without an eviction.
  cache.pre_assemble(Topics{"alpha", "nothing", "beta"}, b.fn());
  EXPECT_EQ(b.calls, (Topics{"alpha", "nothing", "beta"}));
  EXPECT_EQ(topics_of(cache), (Topics{"alpha", "beta"}));
  // Creation and first access have to carry the same clock reading, since an entry not yet hit
  // ranks by its creation time.
  EXPECT_EQ(cache.entries()[0].created_at, cache.entries()[0].last_accessed);
  EXPECT_FALSE(cache.entries()[0].topic_embedding.has_value());

  // Cached topics are not rebuilt.
  b.calls.clear();
  cache.pre_assemble(Topics{"alpha"}, b.fn());
  EXPECT_TRUE(b.calls.empty());

  // Make "alpha" the most recently used; "beta" is then evicted. The clock
  // must move on first, or the hit would tie with the creation time.
  const uint64_t created = cache.entries()[0].last_accessed;
  while (util::now_micros() <= created) {
  }
  // The repeated word collapses to {alpha}, which scores 1.0 against the topic.
  ASSERT_TRUE(cache.try_hit("alpha alpha", std::nullopt).has_value());
  cache.pre_assemble(Topics{"gamma"}, b.fn());
  // "alpha" is the older entry by position, so without the refreshed last_accessed it would have
  // been the one to go.
  EXPECT_EQ(topics_of(cache), (Topics{"alpha", "gamma"}));
  EXPECT_EQ(cache.stats().evictions, 1u);

  cache.evict_lru();
  EXPECT_EQ(cache.entries().size(), 1u);
  cache.evict_lru();
  cache.evict_lru();  // nothing left: no count
  EXPECT_TRUE(cache.entries().empty());
  // One eviction to make room for "gamma" and two by hand; the call on the empty cache adds
  // nothing.
  EXPECT_EQ(cache.stats().evictions, 3u);
}

TEST(SpeculativeCache, EvictsSmallestLastAccessedFirstOnTies) {
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs(kDir).has_value());
  SpeculativeCache cache(8);
  CountingBuilder b;
  // With equal access times only the position decides. A scan that took the last of equals would
  // remove "three" here instead of "one".
  cache.pre_assemble(Topics{"one", "two", "three"}, b.fn());  // same clock reading
  cache.evict_lru();
  EXPECT_EQ(topics_of(cache), (Topics{"two", "three"}));
}

// Each test gets its own fixture object and thus an empty file system, so no snapshot carries over
// from one test to the next.
class SpeculativeFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.create_dirs(kDir).has_value()); }
  testing::FaultEnv env_;
};

TEST_F(SpeculativeFiles, SaveLoadRoundTrip) {
  SpeculativeCache cache;
  CountingBuilder b;
  cache.pre_assemble(Topics{"deploy api", "logs"}, b.fn());
  // One hit and one miss give the counters distinguishable work: both have to come back as 1 after
  // loading, and as 2 after a second load.
  ASSERT_TRUE(cache.try_hit("deploy api", std::nullopt).has_value());
  ASSERT_FALSE(cache.try_hit("zzz", std::nullopt).has_value());
  // A minimum of 0 hits keeps "logs", which was not hit, in the snapshot.
  ASSERT_TRUE(cache.save(env_, kPath, 0).has_value());
  // The temporary file takes the stem of the path, so it would be speculative.tmp and not
  // speculative.json.tmp; after a successful save the rename has taken it away.
  EXPECT_FALSE(env_.file_exists(kDir + "/speculative.tmp"));

  SpeculativeCache loaded;
  ASSERT_TRUE(loaded.load(env_, kPath).has_value());
  ASSERT_EQ(loaded.entries().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    CacheEntry want = cache.entries()[i];
    // The one field that load replaces is copied over, so the comparison below covers the rest of
    // the entry, including its hit count and ids.
    want.last_accessed = loaded.entries()[i].last_accessed;  // refreshed at load
    EXPECT_EQ(loaded.entries()[i], want);
  }
  EXPECT_EQ(loaded.stats(), cache.stats());

  // Loading again adds the counters but no duplicate entries.
  ASSERT_TRUE(loaded.load(env_, kPath).has_value());
  // There is still room in the cache, so repeated topics are dropped without costing an eviction.
  EXPECT_EQ(loaded.entries().size(), 2u);
  EXPECT_EQ(loaded.stats().hits, 2u);
  EXPECT_EQ(loaded.stats().misses, 2u);
}

// Pins the exact bytes: key order, no white space, null for an absent embedding and the shortest
// form of the floats. A change here changes the file format.
TEST_F(SpeculativeFiles, ByteForm) {
  SpeculativeCache cache;
  ASSERT_TRUE(cache.save(env_, kPath, 0).has_value());
  EXPECT_EQ(env_.contents(kPath),
            "{\"version\":1,\"entries\":[],\"stats\":{\"hits\":0,\"misses\":0,\"evictions\":0,"
            "\"cache_size\":0}}");
  // Written in the order save uses and with cache_size 0, so that loading it into an empty cache
  // with zero counters and saving again can reproduce it.
  const std::string file =
      "{\"version\":1,\"entries\":[{\"topic\":\"t\",\"topic_embedding\":[0.5,1e-7],"
      "\"context_text\":\"c\\n\",\"memory_ids\":[\"67e55044-10b1-426f-9247-bb680e5fe0c8\"],"
      "\"created_at\":5,\"hit_count\":2,\"last_accessed\":6},{\"topic\":\"u\",\"topic_embedding\":"
      "null,\"context_text\":\"\",\"memory_ids\":[],\"created_at\":1,\"hit_count\":0,"
      "\"last_accessed\":1}],\"stats\":{\"hits\":3,\"misses\":4,\"evictions\":5,\"cache_size\":0}}";
  env_.set_contents(kPath, file);
  ASSERT_TRUE(cache.load(env_, kPath).has_value());
  ASSERT_TRUE(cache.save(env_, kPath, 0).has_value());
  // Only last_accessed (refreshed at load) differs.
  std::string saved = env_.contents(kPath);
  // Cuts from the key up to the next closing brace. This works because last_accessed is the last
  // key of an entry, so that brace ends the entry. Each pass removes the key it found, which ends
  // the loop.
  const auto cut = [](std::string s) {
    for (size_t p; (p = s.find("\"last_accessed\":")) != std::string::npos;) {
      size_t end = s.find('}', p);
      s.erase(p, end - p);
    }
    return s;
  };
  EXPECT_EQ(cut(saved), cut(file));

  // "t" was loaded with 2 hits and "u" with 0, so the hit counts have to survive loading for this
  // filter to keep the right one.
  ASSERT_TRUE(cache.save(env_, kPath, 1).has_value());  // entries never hit left out
  EXPECT_NE(env_.contents(kPath).find("\"topic\":\"t\""), std::string::npos);
  EXPECT_EQ(env_.contents(kPath).find("\"topic\":\"u\""), std::string::npos);
}

// Forty entries go into 32 places. The incoming entries get fresh access times, so the oldest by
// position leave first: t32 to t39 push out t0 to t7.
TEST_F(SpeculativeFiles, LoadIntoFullCacheKeepsTheLastEntries) {
  std::string file = "{\"version\":1,\"entries\":[";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) file += ',';
    // topic_embedding is left out, the one key that may be absent.
    file += "{\"topic\":\"t" + std::to_string(i) +
            "\",\"context_text\":\"c\",\"memory_ids\":[],\"created_at\":1,\"hit_count\":0,"
            "\"last_accessed\":1}";
  }
  file += "],\"stats\":{\"hits\":1,\"misses\":1,\"evictions\":2,\"cache_size\":40}}";
  env_.set_contents(kPath, file);
  SpeculativeCache cache(32);
  ASSERT_TRUE(cache.load(env_, kPath).has_value());
  ASSERT_EQ(cache.entries().size(), 32u);
  EXPECT_EQ(cache.entries().front().topic, "t8");
  EXPECT_EQ(cache.entries().back().topic, "t39");
  EXPECT_EQ(cache.stats().evictions, 10u);  // 8 plus the file's 2
  EXPECT_EQ(cache.stats().cache_size, 0u);

  // A second load: every duplicate still costs an eviction when full.
  ASSERT_TRUE(cache.load(env_, kPath).has_value());
  EXPECT_EQ(cache.entries().size(), 32u);
  // t0 to t7 are no longer held and push out t8 to t15, so when t8 arrives it has already gone,
  // and so on to the end. That makes 40 evictions, plus the file's 2, on top of the earlier 10: 52
  // in total.
  EXPECT_EQ(cache.stats().evictions, 10u + 40u + 2u);
}

// A keyword hit must answer with the entry whose topic matched, whichever
// entries an eviction or a load removed from the middle of the cache.
TEST_F(SpeculativeFiles, KeywordHitsFollowTheirEntriesThroughEvictionAndLoad) {
  SpeculativeCache cache(3);
  CountingBuilder b;
  cache.pre_assemble(Topics{"red apple", "green pear", "blue plum"}, b.fn());
  const uint64_t created = cache.entries()[0].last_accessed;
  // The clock has to pass the shared creation time, or the two hits below would not rank above
  // "green pear".
  while (util::now_micros() <= created) {
  }
  // Hitting the outer two leaves the middle entry as the oldest. Its removal shifts "blue plum"
  // down one place, and the word set kept for that topic has to shift with it.
  ASSERT_TRUE(cache.try_hit("red apple", std::nullopt).has_value());
  ASSERT_TRUE(cache.try_hit("blue plum", std::nullopt).has_value());
  cache.pre_assemble(Topics{"gold fig"}, b.fn());  // evicts "green pear"
  ASSERT_EQ(topics_of(cache), (Topics{"red apple", "blue plum", "gold fig"}));

  // Not a pure question: each hit also renews last_accessed and so changes which entry is evicted
  // next.
  auto hit_topic = [&](std::string_view query) -> std::string {
    auto hit = cache.try_hit(query, std::nullopt);
    return hit ? hit->topic : "(miss)";
  };
  // "GOLD fig!" gives {gold, fig!}, which shares 1 of 3 words with {gold, fig} and misses. In "a
  // gold fig" the one-byte word is ignored, leaving a score of 1.0.
  const struct {
    std::string_view query;
    std::string topic;
  } before_load[] = {{"gold fig", "gold fig"},     {"blue plum", "blue plum"},
                     {"red apple", "red apple"},   {"green pear", "(miss)"},
                     {"GOLD fig!", "(miss)"},      {"a gold fig", "gold fig"}};
  for (const auto& c : before_load) EXPECT_EQ(hit_topic(c.query), c.topic) << c.query;

  // Two entries hit again, each past every entry's last access, so the
  // load below evicts the third ("blue plum") before appending its own.
  for (std::string_view topic : {"red apple", "gold fig"}) {
    uint64_t latest = 0;
    // Worked out anew for each of the two topics, so "gold fig" ends up strictly later than "red
    // apple" and both later than "blue plum", whatever order the lookups above left behind.
    for (const auto& e : cache.entries()) latest = std::max(latest, e.last_accessed);
    while (util::now_micros() <= latest) {
    }
    ASSERT_EQ(hit_topic(topic), topic);
  }
  env_.set_contents(kPath,
                    "{\"version\":1,\"entries\":["
                    "{\"topic\":\"white grape\",\"context_text\":\"c\",\"memory_ids\":[],"
                    "\"created_at\":1,\"hit_count\":0,\"last_accessed\":1}],"
                    "\"stats\":{\"hits\":0,\"misses\":0,\"evictions\":0,\"cache_size\":0}}");
  ASSERT_TRUE(cache.load(env_, kPath).has_value());
  // Again the entry removed stood in the middle, this time on the load path, so "gold fig" moves
  // to index 1 before "white grape" is appended.
  ASSERT_EQ(topics_of(cache), (Topics{"red apple", "gold fig", "white grape"}));
  const struct {
    std::string_view query;
    std::string topic;
  } after_load[] = {{"white grape", "white grape"}, {"gold fig", "gold fig"},
                    {"red apple", "red apple"},     {"blue plum", "(miss)"}};
  for (const auto& c : after_load) EXPECT_EQ(hit_topic(c.query), c.topic) << c.query;
}

TEST_F(SpeculativeFiles, CountersSaturate) {
  env_.set_contents(kPath,
                    "{\"version\":1,\"entries\":[],\"stats\":{\"hits\":18446744073709551615,"
                    "\"misses\":18446744073709551615,\"evictions\":1,\"cache_size\":0}}");
  SpeculativeCache cache;
  // Brings the miss counter to 1 before loading, so a plain addition of the largest 64-bit value
  // would wrap round to 0. The hit counter reaches the same limit from 0, without overflow.
  ASSERT_FALSE(cache.try_hit("x", std::nullopt).has_value());
  ASSERT_TRUE(cache.load(env_, kPath).has_value());
  EXPECT_EQ(cache.stats().misses, UINT64_MAX);
  EXPECT_EQ(cache.stats().hits, UINT64_MAX);
}

TEST_F(SpeculativeFiles, BadFilesFailAndChangeNothing) {
  SpeculativeCache cache;
  CountingBuilder b;
  // Gives the cache an entry that a failed load could lose or alter; its snapshot also supplies
  // the truncated text, cut just before the last brace.
  cache.pre_assemble(Topics{"held"}, b.fn());
  ASSERT_TRUE(cache.save(env_, kPath, 0).has_value());
  const std::string good = env_.contents(kPath);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"version\":2,\"entries\":[],\"stats\":{\"hits\":0,\"misses\":0,\"evictions\":0,"
       "\"cache_size\":0}}",
       "unsupported cache snapshot version: 2 (expected 1)"},
      {"{\"version\":0,\"entries\":[],\"stats\":{\"hits\":0,\"misses\":0,\"evictions\":0,"
       "\"cache_size\":0}}",
       "unsupported cache snapshot version: 0 (expected 1)"},
      {good.substr(0, good.size() - 1), "syntax error"},
      {"{\"version\":1,\"entries\":[]}", "missing field `stats`"},
      {"{\"version\":1,\"entries\":[{\"topic\":\"t\"}],\"stats\":{}}", "missing field `context_text`"},
      {"{\"version\":1,\"entries\":[{\"topic\":\"t\",\"context_text\":\"c\",\"memory_ids\":[\"zz\"],"
       "\"created_at\":1,\"hit_count\":0,\"last_accessed\":1}],\"stats\":{\"hits\":0,\"misses\":0,"
       "\"evictions\":0,\"cache_size\":0}}",
       "UUID parsing failed"},
      {"", ""},
  };
  for (const auto& c : cases) {
    env_.set_contents(kPath, c.text);
    // These are copies, although the accessors return references, so they keep the state from
    // before the load.
    const auto entries = cache.entries();
    const auto stats = cache.stats();
    auto r = cache.load(env_, kPath);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Tests for a prefix only: a parser may append details such as a position without breaking the
    // case.
    EXPECT_EQ(r.error().detail().rfind(c.error, 0), 0u) << r.error().to_string();
    // The error names the file it concerns.
    EXPECT_EQ(r.error().to_string(), std::string("cannot decode ") + kPath + ": " + r.error().detail());
    EXPECT_EQ(cache.entries(), entries);
    EXPECT_EQ(cache.stats(), stats);
  }
  // A missing file stays a not-found error instead of becoming a decoding error, so a caller can
  // tell a first start from a damaged snapshot.
  EXPECT_TRUE(cache.load(env_, kDir + "/absent.json").error().is_not_found());
}

TEST_F(SpeculativeFiles, FailedWriteKeepsEarlierFile) {
  SpeculativeCache cache;
  ASSERT_TRUE(cache.save(env_, kPath, 0).has_value());
  const std::string before = env_.contents(kPath);
  CountingBuilder b;
  // Makes the second snapshot differ from the first; otherwise an overwritten file would look the
  // same as a preserved one.
  cache.pre_assemble(Topics{"new"}, b.fn());
  env_.fail_write_after(0);
  EXPECT_FALSE(cache.save(env_, kPath, 0).has_value());
  env_.fail_write_after(-1);
  // The new text goes to the temporary file and replaces the snapshot only by the rename, so a
  // write that fails leaves the earlier bytes in place.
  EXPECT_EQ(env_.contents(kPath), before);
}

// The engine, as far as the builder sees it.
class FakeEngine : public EngineServices {
 public:
  bool has_provider = true;
  bool embed_fails = false;
  bool recall_fails = false;
  // Handed back unchanged whatever k is. Ids listed here but absent from memories act as hits that
  // fail to load.
  std::vector<std::pair<MemoryId, float>> recall;
  std::map<MemoryId, MemoryNode> memories;
  struct RecallCall {
    // Holds a copy, because the span passed to the recall need not outlive the call.
    std::vector<float> embedding;
    bool had_query;
    size_t k;
    uint64_t at;
  };
  std::vector<RecallCall> recall_calls;

  // Texts in the order they were sent for embedding, recorded even when the call then fails or has
  // no provider.
  std::vector<std::string> embedded;

  Result<std::optional<std::vector<float>>> embed_text(std::string_view text) override {
    embedded.emplace_back(text);
    if (embed_fails) return Err(ZorvaError::Storage("embed failed"));
    if (!has_provider) return std::optional<std::vector<float>>{};
    // The text's length becomes the first component, so a recorded recall shows which topic it was
    // for: "deploy" gives {6, 1} and "rollback" {8, 1}.
    return std::optional<std::vector<float>>(std::vector<float>{static_cast<float>(text.size()), 1});
  }
  // Also serves get_memory_without_embedding, which is not overridden and falls back to this.
  Result<MemoryNode> get_memory(const MemoryId& id) override {
    auto it = memories.find(id);
    if (it == memories.end()) return Err(ZorvaError::NotFound(id));
    return it->second;
  }
  Result<std::vector<std::pair<MemoryId, float>>> recall_hybrid_scoped_at_mode(
      std::span<const float> embedding, std::optional<std::string_view> query, size_t k, uint64_t at,
      const RecallFilter& filter) override {
    // Checked inside the recall, so a filter set by the builder fails the test that triggered the
    // call.
    EXPECT_FALSE(filter.agent_id || filter.user_id || filter.tags || filter.created_range);
    recall_calls.push_back({{embedding.begin(), embedding.end()}, query.has_value(), k, at});
    if (recall_fails) return Err(ZorvaError::Index("recall failed"));
    return recall;
  }

  MemoryId add(std::string content) {
    MemoryNode n = MemoryNode::create(AgentId::generate(), MemoryType::Semantic, std::move(content), {});
    memories.emplace(n.id, n);
    return n.id;
  }
};

TEST(EngineContextBuilder, JoinsLoadedMemoriesInRankOrder) {
  FakeEngine engine;
  const MemoryId a = engine.add("first"), b = engine.add("second");
  const MemoryId gone = MemoryId::generate();
  // The hit that cannot be loaded stands in the middle: it has to leave neither an empty part
  // between two separators nor an id in the list.
  engine.recall = {{b, 0.9f}, {gone, 0.8f}, {a, 0.5f}};
  auto builder = engine_context_builder(engine);
  auto built = builder("deploy");
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->first, "second\n---\nfirst");
  EXPECT_EQ(built->second, (std::vector<MemoryId>{b, a}));
  ASSERT_EQ(engine.recall_calls.size(), 1u);
  EXPECT_EQ(engine.recall_calls[0].embedding, (std::vector<float>{6, 1}));
  EXPECT_FALSE(engine.recall_calls[0].had_query);
  EXPECT_EQ(engine.recall_calls[0].k, 5u);
  // The recall is made as of the current time, so a zero here would mean that the clock reading
  // was not passed on.
  EXPECT_GT(engine.recall_calls[0].at, 0u);

  // Through the cache: the entry has no topic embedding.
  SpeculativeCache cache;
  cache.pre_assemble(Topics{"deploy"}, builder);
  ASSERT_EQ(cache.entries().size(), 1u);
  EXPECT_FALSE(cache.entries()[0].topic_embedding.has_value());
  EXPECT_EQ(cache.entries()[0].context_text, "second\n---\nfirst");
}

TEST(EngineContextBuilder, TakesAGivenEmbeddingInsteadOfTheProvider) {
  FakeEngine engine;
  engine.recall = {{engine.add("m"), 1.0f}};
  // A named vector, because the builder only views it: a temporary would be gone before the first
  // call.
  const std::vector<TopicEmbedding> given = {{"deploy", {7, 8, 9}}};
  auto builder = engine_context_builder(engine, given);
  ASSERT_TRUE(builder("deploy").has_value());
  // A topic not given is embedded as before.
  ASSERT_TRUE(builder("rollback").has_value());
  // Only the topic without a given vector reached the provider; both still go through the recall.
  EXPECT_EQ(engine.embedded, (std::vector<std::string>{"rollback"}));
  ASSERT_EQ(engine.recall_calls.size(), 2u);
  EXPECT_EQ(engine.recall_calls[0].embedding, (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(engine.recall_calls[1].embedding, (std::vector<float>{8, 1}));
}

// Each case breaks a single step and leaves the others working, so an empty result can be traced
// to that step.
TEST(EngineContextBuilder, NothingWhenAStepGivesNothing) {
  struct Case {
    const char* name;
    bool has_provider, embed_fails, recall_fails, empty_recall, none_loads;
  } cases[] = {
      {"no provider", false, false, false, false, false},
      {"embedding fails", true, true, false, false, false},
      {"recall fails", true, false, true, false, false},
      {"recall empty", true, false, false, true, false},
      {"nothing loads", true, false, false, false, true},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.has_provider = c.has_provider;
    engine.embed_fails = c.embed_fails;
    engine.recall_fails = c.recall_fails;
    if (!c.empty_recall)
      engine.recall = {{c.none_loads ? MemoryId::generate() : engine.add("m"), 1.0f}};
    EXPECT_FALSE(engine_context_builder(engine)("topic").has_value()) << c.name;
  }
}

}  // namespace
}  // namespace zorvadb::cognitive
