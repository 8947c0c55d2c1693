#include "zorvadb/index/manager.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/forwarding_env.h"
#include "zorvadb/util/random.h"

namespace zorvadb::index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

MemoryId id_n(int n) {
  return *MemoryId::from_str(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

MemoryNode node(int n, std::vector<float> embedding, std::string content,
                std::vector<std::string> tags, uint64_t created_at, float salience) {
  MemoryNode m = MemoryNode::create(AgentId::nil(), MemoryType::Semantic, std::move(content),
                                    std::move(embedding));
  m.id = id_n(n);
  m.tags = std::move(tags);
  m.created_at = created_at;
  m.salience = salience;
  return m;
}

// The fused score of a memory at vector position rv and text position rt
// (either may be absent), each f32 operation on its own.
float fused_score(std::optional<int> rv, std::optional<int> rt, std::optional<float> salience) {
  float f = 0.0f;
  if (rv) f += 1.0f / (static_cast<float>(*rv) + 60.0f);
  if (rt) f += 1.0f / (static_cast<float>(*rt) + 60.0f);
  const float s = salience ? *salience * 0.05f : 0.025f;
  const float a = f * 0.7f;
  const float b = a + s;
  return b + 0.01f;
}

// Four memories around the query (1, 0, 0, 0), nearest first: A, D, B, C.
class HybridFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_.index_memory(node(1, {1, 0, 0, 0}, "apple banana", {"fruit", "red"}, 100, 0.5f));
    mgr_.index_memory(node(2, {1, 1, 0, 0}, "apple", {"fruit"}, 200, 1.0f));
    mgr_.index_memory(node(3, {0, 1, 0, 0}, "cherry", {"red"}, 300, 0.25f));
    mgr_.index_memory(node(4, {1, 0.2f, 0, 0}, "banana split", {"dessert"}, 400, 0.75f));
  }
  IndexManager mgr_ = IndexManager::create_default();
  const std::vector<float> q_ = {1, 0, 0, 0};
  const MemoryId a_ = id_n(1), b_ = id_n(2), c_ = id_n(3), d_ = id_n(4);
};

using Tags = std::optional<std::vector<std::string>>;

TEST_F(HybridFixture, FusedRankingToTheBit) {
  struct Expect {
    MemoryId id;
    float score;
  };
  struct Case {
    const char* what;
    std::vector<float> embedding;
    std::optional<std::string_view> query;
    Tags tags;
    bool tags_or;
    std::optional<TimeRange> range;
    size_t k;
    std::vector<Expect> want;
  };
  const std::vector<Case> cases = {
      {"vector only",
       q_, std::nullopt, std::nullopt, false, std::nullopt, 10,
       // Salience outweighs rank: B (1.0) first, then D (0.75), A, C.
       {{b_, fused_score(2, {}, 1.0f)}, {d_, fused_score(1, {}, 0.75f)},
        {a_, fused_score(0, {}, 0.5f)}, {c_, fused_score(3, {}, 0.25f)}}},
      {"vector and text: A in both lists, D and B in one each",
       q_, "banana", std::nullopt, false, std::nullopt, 2,
       // Text list: A then D (equal scores keep insertion order).
       {{b_, fused_score(2, {}, 1.0f)}, {d_, fused_score(1, 1, 0.75f)}}},
      {"text only",
       {}, "apple", std::nullopt, false, std::nullopt, 10,
       {{b_, fused_score({}, 0, 1.0f)}, {a_, fused_score({}, 1, 0.5f)}}},
      {"all of two tags",
       q_, std::nullopt, Tags{{"fruit", "red"}}, false, std::nullopt, 10,
       {{a_, fused_score(0, {}, 0.5f)}}},
      {"any of two tags: positions count among the candidates",
       q_, std::nullopt, Tags{{"dessert", "red"}}, true, std::nullopt, 10,
       {{d_, fused_score(1, {}, 0.75f)}, {a_, fused_score(0, {}, 0.5f)},
        {c_, fused_score(2, {}, 0.25f)}}},
      {"one unknown tag under all-of", q_, std::nullopt, Tags{{"fruit", "nope"}}, false,
       std::nullopt, 10, {}},
      {"empty tag list", q_, "apple", Tags{std::vector<std::string>{}}, false, std::nullopt, 10, {}},
      {"empty tag list with a range", q_, std::nullopt, Tags{std::vector<std::string>{}}, false,
       TimeRange{0, 1000}, 10, {}},
      {"time range, both ends included",
       q_, std::nullopt, std::nullopt, false, TimeRange{200, 300}, 10,
       {{b_, fused_score(0, {}, 1.0f)}, {c_, fused_score(1, {}, 0.25f)}}},
      {"tags and range intersect",
       q_, "cherry apple", Tags{{"red"}}, false, TimeRange{250, 1000}, 10,
       {{c_, fused_score(0, 0, 0.25f)}}},
      {"reversed range", q_, std::nullopt, std::nullopt, false, TimeRange{300, 200}, 10, {}},
      {"k 0", q_, "apple", std::nullopt, false, std::nullopt, 0, {}},
      {"no vector and no text", {}, std::nullopt, Tags{{"fruit"}}, false, std::nullopt, 10, {}},
      {"text that matches nothing and no vector", {}, "zebra", std::nullopt, false, std::nullopt, 10, {}},
      {"huge k without filters",
       q_, "banana", std::nullopt, false, std::nullopt, SIZE_MAX,
       {{b_, fused_score(2, {}, 1.0f)}, {d_, fused_score(1, 1, 0.75f)},
        {a_, fused_score(0, 0, 0.5f)}, {c_, fused_score(3, {}, 0.25f)}}},
      {"huge k saturates the over-fetch",
       q_, std::nullopt, Tags{{"red"}}, false, std::nullopt, SIZE_MAX,
       {{a_, fused_score(0, {}, 0.5f)}, {c_, fused_score(1, {}, 0.25f)}}},
  };
  for (const auto& c : cases) {
    ScoredIds got = mgr_.hybrid_search_with_query_mode(c.embedding, c.query, c.tags, c.tags_or,
                                                      c.range, c.k);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].id) << c.what << " #" << i;
      EXPECT_EQ(bits(got[i].second), bits(c.want[i].score)) << c.what << " #" << i;
    }
  }
}

TEST(IndexManager, WorkedValuesWithAndWithoutSalience) {
  testing::FaultEnv env;
  IndexManager mgr = IndexManager::create_default();
  mgr.index_memory(node(1, {1, 0}, "lighthouse keeper", {}, 1, 1.0f));
  mgr.index_memory(node(2, {0, 1}, "harbour", {}, 2, 1.0f));
  auto r = mgr.hybrid_search_with_query_mode(std::vector<float>{1, 0}, "lighthouse", std::nullopt,
                                             false, std::nullopt, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, id_n(1));
  const float both = 1.0f / 60.0f + 1.0f / 60.0f;
  EXPECT_EQ(bits(r[0].second), bits((both * 0.7f + 0.05f) + 0.01f));
  EXPECT_NEAR(r[0].second, 0.7 * (2.0 / 60) + 0.05 + 0.01, 1e-6);

  // The same memory without a salience entry: the snapshot lost it.
  ASSERT_TRUE(mgr.save(&env, "/d/indexes").has_value());
  env.set_contents("/d/indexes/salience.bin", SalienceIndex().encode());
  auto loaded = IndexManager::load(&env, "/d/indexes");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  r = loaded->hybrid_search_with_query_mode(std::vector<float>{1, 0}, "lighthouse", std::nullopt,
                                            false, std::nullopt, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(bits(r[0].second), bits((both * 0.7f + 0.025f) + 0.01f));
}

TEST(IndexManager, QueryTextOnAnEmptyTextIndexRanksByVector) {
  IndexManager mgr = IndexManager::create_default();
  mgr.index_memory(node(1, {1, 0}, "", {}, 1, 1.0f));
  mgr.index_memory(node(2, {0.5f, 1}, "", {}, 2, 1.0f));
  auto r = mgr.hybrid_search_with_query_mode(std::vector<float>{1, 0}, "anything", std::nullopt,
                                             false, std::nullopt, 5);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, id_n(1));
  EXPECT_EQ(bits(r[0].second), bits(fused_score(0, {}, 1.0f)));
}

TEST(IndexManager, ALargeCandidateSetIsWalkedAndRanksOnlyItsOwn) {
  IndexManager mgr = IndexManager::create_default();
  mgr.index_memory(node(1, {1, 0}, "", {}, 5, 1.0f));     // nearest, outside the range
  mgr.index_memory(node(2, {1, 0.1f}, "", {}, 20, 1.0f));  // second, inside
  // Enough time-only memories in the range to pass the exact-scan limit.
  for (int i = 0; i < static_cast<int>(exact_scan_limit(2)); ++i) {
    MemoryNode m = node(100 + i, {}, "", {}, 10 + static_cast<uint64_t>(i % 7), 1.0f);
    mgr.index_memory(m);
  }
  auto r = mgr.hybrid_search(std::vector<float>{1, 0}, std::nullopt, TimeRange{10, 20}, 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, id_n(2));
  // First among the memories that pass, not second of all of them.
  EXPECT_EQ(bits(r[0].second), bits(fused_score(0, {}, 1.0f)));
}

TEST(IndexManager, ExcludedTagsTakeNoPlaceInEitherList) {
  // Memories of an excluded tag that every query finds first, by vector
  // and by text, beside the ones a search should find. The same search of a
  // manager that never indexed them is the reference.
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  auto random_vector = [&] {
    std::vector<float> v(16);
    for (float& x : v) x = g(rng);
    return v;
  };
  const std::vector<float> query = random_vector();
  IndexManager with = IndexManager::create_default(), without = IndexManager::create_default();
  for (int i = 0; i < 60; ++i) {
    const MemoryNode m = node(i, random_vector(), fmt::format("river note {}", i),
                              {i % 2 == 0 ? "even" : "odd"}, 100 + static_cast<uint64_t>(i), 0.5f);
    with.index_memory(m);
    without.index_memory(m);
  }
  // Distinct vectors around the query, nearer than any other memory.
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (int i = 0; i < 300; ++i) {
    std::vector<float> near = query;
    for (float& x : near) x += noise(rng);
    with.index_memory(node(1000 + i, std::move(near), "river river river",
                           {"synthesis:true", "odd"}, 130, 1.0f));
  }
  const Tags excluded = Tags{{"synthesis:true"}};
  auto has_excluded = [](const ScoredIds& r) {
    return std::any_of(r.begin(), r.end(), [](const auto& h) { return h.first >= id_n(1000); });
  };

  // A vector search ranks as the manager without them does, to the bit.
  for (size_t k : {1u, 10u, 50u}) {
    EXPECT_EQ(with.hybrid_search_with_query_mode(query, std::nullopt, std::nullopt, false,
                                                 std::nullopt, k, excluded),
              without.hybrid_search_with_query_mode(query, std::nullopt, std::nullopt, false,
                                                    std::nullopt, k))
        << k;
  }
  // With text, and with tag or time filters (the exact path), every place
  // goes to the others.
  const std::vector<std::pair<Tags, std::optional<TimeRange>>> filters = {
      {std::nullopt, std::nullopt}, {Tags{{"odd"}}, std::nullopt}, {std::nullopt, TimeRange{100, 200}}};
  for (const auto& [tags, range] : filters) {
    const ScoredIds r =
        with.hybrid_search_with_query_mode(query, "river", tags, false, range, 20, excluded);
    const ScoredIds want =
        without.hybrid_search_with_query_mode(query, "river", tags, false, range, 20);
    EXPECT_FALSE(has_excluded(r));
    EXPECT_EQ(r.size(), want.size());
    EXPECT_EQ(r.size(), 20u);
    // Without the exclusion they take every place.
    const ScoredIds plain = with.hybrid_search_with_query_mode(query, "river", tags, false, range, 20);
    EXPECT_TRUE(has_excluded(plain));
  }
  // Only excluded memories match: nothing.
  EXPECT_THAT(with.hybrid_search_with_query_mode(query, std::nullopt, Tags{{"synthesis:true"}},
                                                 false, std::nullopt, 5, excluded),
              IsEmpty());
}

// --- Filters inside the search ----------------------------------------------

// A float in [-1, 1) from a generator's bits alone, the same on every
// standard library.
float unit_from(std::mt19937_64& rng) {
  return static_cast<float>(static_cast<int64_t>(rng() >> 40) - (int64_t{1} << 23)) /
         static_cast<float>(int64_t{1} << 23);
}
std::vector<float> vector_from(std::mt19937_64& rng, size_t dim) {
  std::vector<float> v(dim);
  for (float& x : v) x = unit_from(rng);
  return v;
}

// 6,000 memories of 16-float vectors, all of salience 0.5 so that a
// vector-only or text-only answer is its list's order: 50 owners of 120
// (memory n belongs to owner n % 50), tags "even"/"odd" and "blue" on every
// third, created at n, a text of words drawn from 40. Built once, from a
// seeded generator, one memory at a time.
class FilteredSearch : public ::testing::Test {
 protected:
  static constexpr int kN = 6000;
  static constexpr float kSalience = 0.5f;
  static void SetUpTestSuite() {
    util::thread_rng().seed(17);
    mgr_ = new IndexManager(IndexManager::create_default());
    std::mt19937_64 rng(5);
    for (int n = 0; n < kN; ++n) {
      std::vector<std::string> tags = {n % 2 == 0 ? "even" : "odd"};
      if (n % 3 == 0) tags.push_back("blue");
      const std::string text =
          fmt::format("w{} w{} w{}", rng() % 40, rng() % 40, rng() % 40);
      vectors_.push_back(vector_from(rng, 16));
      mgr_->index_memory(node(n, vectors_.back(), text, tags, static_cast<uint64_t>(n), kSalience));
    }
  }
  static void TearDownTestSuite() {
    delete mgr_;
    mgr_ = nullptr;
    vectors_.clear();
  }
  static IdSet owners(int from, int to) {
    IdSet s;
    for (int n = 0; n < kN; ++n)
      if (n % 50 >= from && n % 50 < to) s.insert(id_n(n));
    return s;
  }
  // The k nearest passing memories by exact distance, as (id, distance).
  static std::vector<std::pair<MemoryId, float>> nearest(std::span<const float> q, size_t k,
                                                         const std::function<bool(int)>& passes) {
    std::vector<std::pair<float, int>> all;
    for (int n = 0; n < kN; ++n)
      if (passes(n)) all.emplace_back(distance(DistanceMetric::Cosine, vectors_[n], q), n);
    const size_t keep = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end());
    std::vector<std::pair<MemoryId, float>> out;
    for (size_t i = 0; i < keep; ++i) out.emplace_back(id_n(all[i].second), all[i].first);
    return out;
  }
  static int n_of(const MemoryId& id) {
    return static_cast<int>(std::stoll(id.to_string().substr(24), nullptr, 16));
  }
  static inline IndexManager* mgr_ = nullptr;
  static inline std::vector<std::vector<float>> vectors_;
};

// Every combination of an owner-like id set, tags, a time range, excluded
// tags and a predicate: the answer holds only memories passing all of them,
// and is the best k of those (the passing remainder of a global top k would
// hold few or none). A small candidate set is scanned exactly, so its
// answer is the exact one; a large set or a bare predicate is walked, and
// must find at least 95% of it. Scores are the list positions among the
// passing memories.
TEST_F(FilteredSearch, OnlyPassingMemoriesAndTheBestKOfThem) {
  const IdSet owner7 = owners(7, 8), owner8 = owners(8, 9), most = owners(0, 45);
  const std::vector<MemoryId> owner7_list(owner7.begin(), owner7.end());
  auto quarter = [](const MemoryId& id) { return n_of(id) % 4 == 0; };
  struct Case {
    const char* what;
    const IdSet* ids;
    std::function<bool(const MemoryId&)> pred;
    Tags tags;
    bool tags_or;
    std::optional<TimeRange> range;
    Tags excluded;
    std::function<bool(int)> passes;
    bool exact;  // the candidate set is small enough to be scanned
    std::span<const MemoryId> listed = {};
  } cases[] = {
      {"owner", &owner7, {}, std::nullopt, false, std::nullopt, std::nullopt,
       [](int n) { return n % 50 == 7; }, true},
      {"owner, listed too", &owner7, {}, std::nullopt, false, std::nullopt, std::nullopt,
       [](int n) { return n % 50 == 7; }, true, owner7_list},
      {"owner, listed, time", &owner7, {}, std::nullopt, false, TimeRange{0, 2999}, std::nullopt,
       [](int n) { return n % 50 == 7 && n <= 2999; }, true, owner7_list},
      {"owner, tag, time", &owner7, {}, Tags{{"odd"}}, false, TimeRange{1000, 4999}, std::nullopt,
       [](int n) { return n % 50 == 7 && n % 2 == 1 && n >= 1000 && n <= 4999; }, true},
      {"owner, any tag, excluded, predicate", &owner8, quarter, Tags{{"even", "blue"}}, true,
       std::nullopt, Tags{{"blue"}},
       [](int n) { return n % 50 == 8 && n % 2 == 0 && n % 3 != 0 && n % 4 == 0; }, true},
      {"predicate alone", nullptr, quarter, std::nullopt, false, std::nullopt, std::nullopt,
       [](int n) { return n % 4 == 0; }, false},
      {"excluded alone", nullptr, {}, std::nullopt, false, std::nullopt, Tags{{"blue"}},
       [](int n) { return n % 3 != 0; }, false},
      {"large set", &most, {}, std::nullopt, false, std::nullopt, std::nullopt,
       [](int n) { return n % 50 < 45; }, false},
      {"large set, time, predicate", &most, quarter, std::nullopt, false, TimeRange{0, 5999},
       std::nullopt, [](int n) { return n % 50 < 45 && n % 4 == 0; }, false},
  };
  constexpr size_t kK = 10;
  std::mt19937_64 rng(99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AllowedIds allowed{c.ids, c.pred, c.listed};
    size_t found = 0, wanted = 0;
    for (int q = 0; q < 20; ++q) {
      const std::vector<float> query = vector_from(rng, 16);
      const auto want = nearest(query, kK, c.passes);
      const ScoredIds got = mgr_->hybrid_search_with_query_mode(
          query, std::nullopt, c.tags, c.tags_or, c.range, kK, c.excluded, &allowed);
      ASSERT_EQ(got.size(), kK);
      for (size_t r = 0; r < got.size(); ++r) {
        EXPECT_TRUE(c.passes(n_of(got[r].first))) << got[r].first.to_string();
        EXPECT_EQ(bits(got[r].second), bits(fused_score(static_cast<int>(r), {}, kSalience)));
        if (c.exact) {
          EXPECT_EQ(got[r].first, want[r].first) << r;
        }
        for (const auto& w : want) found += w.first == got[r].first ? 1 : 0;
      }
      wanted += want.size();
      // The text list ranks passing documents only: the text index's own
      // filtered ranking.
      const std::string words = fmt::format("w{} w{}", q, q + 7);
      IdSet passing;
      for (int n = 0; n < kN; ++n)
        if (c.passes(n)) passing.insert(id_n(n));
      const auto text_want = mgr_->bm25().search_impl(words, kK, &passing);
      const ScoredIds text = mgr_->hybrid_search_with_query_mode(
          {}, words, c.tags, c.tags_or, c.range, kK, c.excluded, &allowed);
      ASSERT_EQ(text.size(), text_want.size());
      for (size_t r = 0; r < text.size(); ++r) EXPECT_EQ(text[r].first, text_want[r].first) << r;
      // Both lists together: k passing memories.
      const ScoredIds both = mgr_->hybrid_search_with_query_mode(
          query, words, c.tags, c.tags_or, c.range, kK, c.excluded, &allowed);
      ASSERT_EQ(both.size(), kK);
      for (const auto& [id, s] : both) EXPECT_TRUE(c.passes(n_of(id))) << id.to_string();
    }
    EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.95);
  }
}

// A predicate said to refuse only a listed few is walked as a test of that
// list and checked on its answer: the answer is the one walked with the
// predicate, whether it refuses just the listed, also each query's
// nearest memory (as a memory being stored, whose owner is not held yet),
// or many unlisted ones.
TEST_F(FilteredSearch, APredicateRefusingAListedFewIsCheckedOnTheList) {
  constexpr size_t kK = 10;
  std::vector<std::vector<float>> queries;
  std::mt19937_64 rng(41);
  for (int q = 0; q < 20; ++q) queries.push_back(vector_from(rng, 16));
  IdSet nearest_of_each;
  for (const auto& query : queries) {
    const ScoredIds top =
        mgr_->hybrid_search_with_query_mode(query, std::nullopt, std::nullopt, false,
                                            std::nullopt, 1);
    ASSERT_EQ(top.size(), 1u);
    nearest_of_each.insert(top[0].first);
  }
  // Every 97th memory is listed.
  std::vector<MemoryId> listed;
  for (int n = 0; n < kN; n += 97) listed.push_back(id_n(n));
  auto in_list = [](int n) { return n % 97 == 0; };
  struct Case {
    const char* what;
    std::function<bool(int)> passes;
  } cases[] = {
      {"the listed", [&](int n) { return !in_list(n); }},
      {"the listed and each query's nearest",
       [&](int n) { return !in_list(n) && !nearest_of_each.contains(id_n(n)); }},
      {"the listed and one in four", [&](int n) { return !in_list(n) && n % 4 != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::function<bool(const MemoryId&)> pred = [&](const MemoryId& id) {
      return c.passes(n_of(id));
    };
    AllowedIds by_list{nullptr, pred};
    by_list.refused_only = listed;
    const AllowedIds walked{nullptr, pred};
    for (size_t q = 0; q < queries.size(); ++q) {
      const std::string words = fmt::format("w{} w{}", q, q + 3);
      for (const auto& [vector, text] :
           {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
        auto search = [&](const AllowedIds& allowed) {
          return mgr_->hybrid_search_with_query_mode(
              vector ? std::span<const float>(queries[q]) : std::span<const float>{},
              text ? std::optional<std::string_view>(words) : std::nullopt, std::nullopt, false,
              std::nullopt, kK, std::nullopt, &allowed);
        };
        const ScoredIds got = search(by_list);
        EXPECT_EQ(got, search(walked)) << "query " << q << " vector " << vector << " text " << text;
        ASSERT_EQ(got.size(), kK);
        for (const auto& [id, score] : got) EXPECT_TRUE(c.passes(n_of(id))) << id.to_string();
      }
    }
  }
}

// In an index small enough to scan, a predicate said to refuse only a
// listed few is scanned as a test of that list, and checked on its
// answer: the answer is the exact one, as the scan of the set of the
// passing memories gives it, also when the predicate refuses more than
// the list (a memory being stored).
TEST(FilteredSearchSmall, APredicateRefusingAListedFewIsScannedExactly) {
  auto n_of = [](const MemoryId& id) {
    return static_cast<int>(std::stoll(id.to_string().substr(24), nullptr, 16));
  };
  IndexManager mgr = IndexManager::create_default();
  constexpr int kSmall = 800;
  std::mt19937_64 rng(47);
  for (int n = 0; n < kSmall; ++n) {
    mgr.index_memory(node(n, vector_from(rng, 16), "", {}, static_cast<uint64_t>(n), 0.5f));
  }
  std::vector<MemoryId> listed;
  for (int n = 0; n < kSmall; n += 23) listed.push_back(id_n(n));
  auto in_list = [](int n) { return n % 23 == 0; };
  for (const bool more : {false, true}) {
    SCOPED_TRACE(more ? "the listed and one in nine" : "the listed");
    auto passes = [&](int n) { return !in_list(n) && !(more && n % 9 == 4); };
    const std::function<bool(const MemoryId&)> pred = [&](const MemoryId& id) {
      return passes(n_of(id));
    };
    AllowedIds by_list{nullptr, pred};
    by_list.refused_only = listed;
    IdSet passing;
    for (int n = 0; n < kSmall; ++n) {
      if (passes(n)) passing.insert(id_n(n));
    }
    const AllowedIds by_set{&passing, nullptr};
    for (int q = 0; q < 20; ++q) {
      const std::vector<float> query = vector_from(rng, 16);
      for (const size_t k : {size_t{10}, size_t{60}}) {
        auto search = [&](const AllowedIds& allowed) {
          return mgr.hybrid_search_with_query_mode(query, std::nullopt, std::nullopt, false,
                                                   std::nullopt, k, std::nullopt, &allowed);
        };
        const ScoredIds got = search(by_list);
        EXPECT_EQ(got, search(by_set)) << "query " << q << " k " << k;
        ASSERT_EQ(got.size(), k);
        for (const auto& [id, score] : got) EXPECT_TRUE(passes(n_of(id))) << id.to_string();
      }
    }
  }
}

// Fewer passing memories than k: exactly those; none: nothing, on the
// scanned and the walked path alike.
TEST_F(FilteredSearch, FewOrNoPassingMemories) {
  const IdSet owner3 = owners(3, 4);
  const IdSet none;
  auto never = [](const MemoryId&) { return false; };
  auto below_40 = [](const MemoryId& id) { return n_of(id) < 40; };
  const std::vector<float> query(16, 0.25f);
  struct Case {
    const char* what;
    AllowedIds allowed;
    std::optional<TimeRange> range;
    std::vector<int> want;
  } cases[] = {
      {"owner and time", {&owner3, {}}, TimeRange{0, 200}, {3, 53, 103, 153}},
      {"predicate", {nullptr, below_40}, TimeRange{0, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"predicate walked", {nullptr, [](const MemoryId& id) { return n_of(id) % 1000 == 999; }},
       std::nullopt, {999, 1999, 2999, 3999, 4999, 5999}},
      {"empty set", {&none, {}}, std::nullopt, {}},
      {"predicate passing nothing", {nullptr, never}, std::nullopt, {}},
      {"owner and predicate passing nothing", {&owner3, never}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool text : {false, true}) {
      const ScoredIds got = mgr_->hybrid_search_with_query_mode(
          text ? std::span<const float>{} : std::span<const float>(query),
          text ? std::optional<std::string_view>("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 "
                                                 "w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 "
                                                 "w26 w27 w28 w29 w30 w31 w32 w33 w34 w35 w36 "
                                                 "w37 w38 w39 w0")
               : std::nullopt,
          std::nullopt, false, c.range, 50, std::nullopt, &c.allowed);
      std::vector<int> ns;
      for (const auto& [id, s] : got) ns.push_back(n_of(id));
      std::sort(ns.begin(), ns.end());
      EXPECT_EQ(ns, c.want) << "text " << text;
    }
  }
}

// Without filters the search answers as it did before filters could reach
// inside it, to the bit: a digest of many answers on seeded data (one
// memory at a time into a seeded generator's levels), taken before.
TEST(IndexManager, UnfilteredAnswersAreUnchanged) {
  util::thread_rng().seed(1234);
  IndexManager mgr = IndexManager::create_default();
  std::mt19937_64 rng(77);
  const float saliences[] = {0.2f, 0.4f, 0.6f, 0.8f};
  for (int n = 0; n < 3000; ++n) {
    const std::string text = fmt::format("w{} w{} w{} w{}", rng() % 60, rng() % 60, rng() % 60,
                                         rng() % 300);
    mgr.index_memory(node(n, vector_from(rng, 24), text, {n % 2 == 0 ? "even" : "odd"},
                          static_cast<uint64_t>(n), saliences[rng() % 4]));
  }
  uint64_t digest = 14695981039346656037ull;
  auto mix = [&](uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      digest ^= (v >> (8 * b)) & 0xff;
      digest *= 1099511628211ull;
    }
  };
  size_t hits = 0;
  for (int q = 0; q < 100; ++q) {
    const std::vector<float> query = vector_from(rng, 24);
    const std::string words = fmt::format("w{} w{} w{}", q % 60, (q * 7) % 60, q % 300);
    for (const size_t k : {size_t{1}, size_t{10}, size_t{60}}) {
      for (const auto& r :
           {mgr.hybrid_search_with_query_mode(query, std::nullopt, std::nullopt, false,
                                              std::nullopt, k),
            mgr.hybrid_search_with_query_mode({}, words, std::nullopt, false, std::nullopt, k),
            mgr.hybrid_search_with_query_mode(query, words, std::nullopt, false, std::nullopt, k)}) {
        mix(r.size());
        for (const auto& [id, s] : r) {
          for (char ch : id.to_string()) mix(static_cast<uint8_t>(ch));
          mix(bits(s));
        }
        hits += r.size();
      }
    }
  }
  EXPECT_EQ(hits, 21300u);
  EXPECT_EQ(digest, 0x8b28bd177f256277ull) << fmt::format("{:#x}", digest);
}

TEST_F(HybridFixture, CandidateSearch) {
  struct Case {
    const char* what;
    Tags tags;
    bool tags_or;
    std::optional<TimeRange> range;
    size_t k;
    std::vector<MemoryId> want;
  } cases[] = {
      {"tag scan by salience", Tags{{"red"}}, false, std::nullopt, 10, {a_, c_}},
      {"any of", Tags{{"dessert", "fruit"}}, true, std::nullopt, 10, {b_, d_, a_}},
      {"all of", Tags{{"fruit", "red"}}, false, std::nullopt, 10, {a_}},
      {"range", std::nullopt, false, TimeRange{100, 300}, 10, {b_, a_, c_}},
      {"tags and range", Tags{{"red"}}, false, TimeRange{150, 1000}, 10, {c_}},
      {"cut to k", Tags{{"dessert", "fruit"}}, true, std::nullopt, 2, {b_, d_}},
      {"k 0", Tags{{"red"}}, false, std::nullopt, 0, {}},
      {"neither tags nor range", std::nullopt, false, std::nullopt, 10, {}},
      {"empty tag list", Tags{std::vector<std::string>{}}, false, TimeRange{0, 1000}, 10, {}},
  };
  for (const auto& c : cases) {
    ScoredIds got = mgr_.candidate_search(c.tags, c.tags_or, c.range, c.k);
    std::vector<MemoryId> ids;
    for (const auto& [id, s] : got) {
      ids.push_back(id);
      EXPECT_EQ(bits(s), bits((mgr_.salience().get_salience(id).value() * 0.05f) + 0.01f)) << c.what;
    }
    EXPECT_EQ(ids, c.want) << c.what;
  }
  // Equal saliences keep tag-offset order; an id listed twice in the time
  // index comes once.
  IndexManager m = IndexManager::create_default();
  for (int i : {5, 3, 9}) m.index_memory(node(i, {}, "", {"t"}, 7, 0.5f));
  m.index_memory(node(3, {}, "", {"t"}, 7, 0.5f));
  ScoredIds got = m.candidate_search(Tags{{"t"}}, false, TimeRange{0, 10}, 10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, id_n(5));
  EXPECT_EQ(got[1].first, id_n(3));
  EXPECT_EQ(got[2].first, id_n(9));
}

// A cut to k keeps exactly the first k of the full order, ties in their
// first-seen order included: three saliences over many memories make long
// runs of equal scores across every cut point.
TEST(IndexManager, EveryCutIsAPrefixOfTheFullOrder) {
  IndexManager m = IndexManager::create_default();
  std::mt19937 rng(7);
  const float saliences[] = {0.25f, 0.5f, 0.75f};
  for (int i = 0; i < 300; ++i) {
    m.index_memory(node(i, {}, "", {"t"}, static_cast<uint64_t>(rng() % 50),
                        saliences[rng() % 3]));
  }
  struct Case {
    const char* what;
    Tags tags;
    std::optional<TimeRange> range;
  } cases[] = {
      {"tag", Tags{{"t"}}, std::nullopt},
      {"range", std::nullopt, TimeRange{0, 40}},
      {"tag and range", Tags{{"t"}}, TimeRange{10, 49}},
  };
  for (const Case& c : cases) {
    const ScoredIds all = m.candidate_search(c.tags, false, c.range, SIZE_MAX);
    ASSERT_GT(all.size(), 100u) << c.what;
    for (size_t k : {size_t{1}, size_t{2}, size_t{30}, size_t{101}, all.size() - 1}) {
      const ScoredIds cut = m.candidate_search(c.tags, false, c.range, k);
      ASSERT_EQ(cut.size(), k) << c.what << " k " << k;
      for (size_t i = 0; i < k; ++i) {
        EXPECT_EQ(cut[i].first, all[i].first) << c.what << " k " << k << " #" << i;
        EXPECT_EQ(bits(cut[i].second), bits(all[i].second)) << c.what << " k " << k << " #" << i;
      }
    }
  }
}

// Scores from one list are finished only until no later result can rank;
// the answer is the one every score finished would give, bit for bit:
// here against the fused scores computed from the vector index's own list.
TEST(IndexManager, AVectorSearchRanksAsIfEveryScoreWereFinished) {
  struct Case {
    const char* what;
    std::vector<float> saliences;  // drawn from, per memory
    // Memories late in the vector list (past every first block) with this
    // salience.
    std::optional<float> far_salience;
  } cases[] = {
      {"one salience: ranks alone decide", {1.0f}, std::nullopt},
      {"a late result with the top salience", {0.5f}, 1.0f},
      {"a late result above every other", {1.0f, 0.75f}, 30.0f},
      {"mixed saliences with ties", {0.25f, 0.5f, 0.75f, 1.0f}, std::nullopt},
      // Salience steps as small as a few positions' difference in rank.
      {"close saliences", {1.0f, 0.999f, 0.998f, 0.996f}, std::nullopt},
      {"negative saliences", {-1.0f, -0.5f}, std::nullopt},
  };
  constexpr int kDim = 8;
  for (const Case& c : cases) {
    IndexManager m = IndexManager::create_default();
    std::mt19937 rng(11);
    std::normal_distribution<float> gauss;
    std::vector<float> q(kDim);
    for (float& x : q) x = gauss(rng);
    std::vector<std::vector<float>> vecs;
    for (int i = 0; i < 400; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = gauss(rng);
      vecs.push_back(v);
    }
    // The late memories: by similarity to the query, ranks 35 to 39, 100 to
    // 109 and 300 to 309.
    std::vector<size_t> by_distance(vecs.size());
    for (size_t i = 0; i < vecs.size(); ++i) by_distance[i] = i;
    auto dot = [&](const std::vector<float>& v) {
      float d = 0;
      for (int j = 0; j < kDim; ++j) d += v[j] * q[j];
      return d;
    };
    std::sort(by_distance.begin(), by_distance.end(),
              [&](size_t a, size_t b) { return dot(vecs[a]) > dot(vecs[b]); });
    std::vector<float> salience_of(vecs.size());
    for (size_t i = 0; i < vecs.size(); ++i) {
      salience_of[i] = c.saliences[rng() % c.saliences.size()];
    }
    if (c.far_salience) {
      for (size_t from : {35, 100, 300}) {
        for (size_t i = from; i < from + (from == 35 ? 5 : 10); ++i) {
          salience_of[by_distance[i]] = *c.far_salience;
        }
      }
    }
    for (size_t i = 0; i < vecs.size(); ++i) {
      m.index_memory(node(static_cast<int>(i), vecs[i], "", {}, 1, salience_of[i]));
    }
    for (size_t k : {size_t{1}, size_t{10}, size_t{30}, size_t{99}}) {
      // The index fetches four results per result asked for.
      const ScoredIds list = m.hnsw().search(q, 4 * k);
      ScoredIds want;
      for (size_t r = 0; r < list.size(); ++r) {
        want.emplace_back(list[r].first,
                          fused_score(static_cast<int>(r), {},
                                      m.salience().get_salience(list[r].first)));
      }
      std::stable_sort(want.begin(), want.end(),
                       [](const auto& a, const auto& b) { return a.second > b.second; });
      if (want.size() > k) want.resize(k);
      const ScoredIds got =
          m.hybrid_search_with_query_mode(q, std::nullopt, std::nullopt, false, std::nullopt, k);
      ASSERT_EQ(got.size(), want.size()) << c.what << " k " << k;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << c.what << " k " << k << " #" << i;
        EXPECT_EQ(bits(got[i].second), bits(want[i].second)) << c.what << " k " << k << " #" << i;
      }
    }
  }
}

TEST(IndexManager, PresenceAndRemoval) {
  IndexManager mgr = IndexManager::create_default();
  MemoryNode with = node(1, {1, 2}, "text here", {"x"}, 10, 0.5f);
  MemoryNode without = node(2, {}, "other words", {}, 20, 0.5f);
  mgr.index_memory(with);
  mgr.index_memory(without);
  EXPECT_TRUE(mgr.contains_vector(with.id));
  EXPECT_FALSE(mgr.contains_vector(without.id));
  EXPECT_TRUE(mgr.contains_text(without.id));
  EXPECT_FALSE(mgr.contains_tags(without.id));
  EXPECT_TRUE(mgr.contains_time(without.id));
  EXPECT_TRUE(mgr.contains_salience(without.id));
  EXPECT_THAT(mgr.indexed_ids(), ElementsAre(with.id, without.id));

  mgr.remove_vector_only(with.id);
  EXPECT_FALSE(mgr.contains_vector(with.id));
  EXPECT_FALSE(mgr.contains_text(with.id));
  EXPECT_TRUE(mgr.contains_tags(with.id));
  EXPECT_TRUE(mgr.contains_time(with.id));

  // Forget and re-index: the vector is searchable again.
  mgr.remove_memory(with.id, with);
  EXPECT_FALSE(mgr.contains_tags(with.id));
  EXPECT_FALSE(mgr.contains_time(with.id));
  EXPECT_FALSE(mgr.contains_salience(with.id));
  mgr.index_memory(with);
  EXPECT_TRUE(mgr.contains_vector(with.id));
  EXPECT_EQ(mgr.hybrid_search(std::vector<float>{1, 2}, std::nullopt, std::nullopt, 1).at(0).first, with.id);

  // Removal without the record reaches every index.
  mgr.remove_id(with.id);
  mgr.remove_id(without.id);
  mgr.remove_id(id_n(99));
  EXPECT_THAT(mgr.indexed_ids(), IsEmpty());
  EXPECT_THAT(mgr.candidate_search(std::nullopt, false, TimeRange{0, 100}, 10), IsEmpty());
}

TEST(IndexManager, CoverageTellsWhichIndexesHoldEachIdAndWhetherOthersAreHeld) {
  using IM = IndexManager;
  constexpr uint8_t kAll =
      IM::kHeldVector | IM::kHeldText | IM::kHeldTags | IM::kHeldTime | IM::kHeldSalience;
  constexpr uint8_t kNoVectorNoTags = IM::kHeldText | IM::kHeldTime | IM::kHeldSalience;
  IndexManager mgr = IndexManager::create_default();
  mgr.index_memory(node(1, {1, 2}, "alpha words", {"x", "y"}, 10, 0.5f));
  mgr.index_memory(node(2, {}, "beta words", {}, 20, 0.25f));
  mgr.index_memory(node(3, {2, 1}, "gamma words", {"y"}, 30, 0.75f));
  struct Case {
    const char* what;
    std::vector<int> set;
    std::vector<uint8_t> held;
    bool others;
  };
  const Case cases[] = {
      {"exactly the indexed ids", {3, 1, 2}, {kAll, kAll, kNoVectorNoTags}, false},
      {"one indexed id left out", {1, 2}, {kAll, kNoVectorNoTags}, true},
      {"a tagged id left out", {1, 2, 4}, {kAll, kNoVectorNoTags, 0}, true},
      {"an id no index holds", {1, 2, 3, 4}, {kAll, kNoVectorNoTags, kAll, 0}, false},
      {"nothing", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MemoryId> ids;
    for (int n : c.set) ids.push_back(id_n(n));
    const IM::Coverage got = mgr.coverage(ids);
    EXPECT_EQ(got.held, c.held);
    EXPECT_EQ(got.holds_others, c.others);
  }
  // With 3 gone from every index, {1, 2} is all they hold.
  mgr.remove_id(id_n(3));
  EXPECT_FALSE(mgr.coverage(std::vector<MemoryId>{id_n(1), id_n(2)}).holds_others);
}

// A set large enough to be looked up in several slices: each id's marks
// land at its own position, whichever slice looked it up.
TEST(IndexManager, CoverageOfALargeSetMarksEachIdInPlace) {
  using IM = IndexManager;
  IndexManager mgr = IndexManager::create_default();
  std::vector<MemoryId> ids;
  std::vector<uint8_t> want;
  for (int n = 1; n <= 40000; ++n) {
    ids.push_back(id_n(n));
    const bool held = n % 3 == 0;
    if (held) mgr.index_memory(node(n, {}, "words", {}, static_cast<uint64_t>(n), 0.5f));
    want.push_back(held ? IM::kHeldText | IM::kHeldTime | IM::kHeldSalience : 0);
  }
  const IM::Coverage got = mgr.coverage(ids);
  EXPECT_EQ(got.held, want);
  EXPECT_FALSE(got.holds_others);
  ids.pop_back();
  ids.pop_back();
  ids.pop_back();  // 39999 was held
  EXPECT_TRUE(mgr.coverage(ids).holds_others);
}

IndexManager seeded_manager(int n, int seed) {
  IndexManager mgr = IndexManager::create_default();
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  const char* words[] = {"river", "stone", "cloud", "forest", "ember", "glass", "thread"};
  for (int i = 0; i < n; ++i) {
    std::vector<float> v(16);
    for (float& x : v) x = g(rng);
    std::string text = fmt::format("{} {} {}", words[rng() % 7], words[rng() % 7], words[rng() % 7]);
    std::vector<std::string> tags = {fmt::format("t{}", rng() % 4)};
    mgr.index_memory(node(i, i % 5 == 0 ? std::vector<float>{} : v, text, tags,
                          static_cast<uint64_t>(rng() % 1000), static_cast<float>(rng() % 100) / 100.0f));
  }
  return mgr;
}

std::vector<ScoredIds> probe(const IndexManager& mgr) {
  std::mt19937 rng(99);
  std::normal_distribution<float> g;
  std::vector<ScoredIds> out;
  for (int i = 0; i < 8; ++i) {
    std::vector<float> q(16);
    for (float& x : q) x = g(rng);
    out.push_back(mgr.hybrid_search_with_query_mode(q, "river ember", std::nullopt, false, std::nullopt, 10));
    out.push_back(mgr.hybrid_search_with_query_mode(q, std::nullopt, Tags{{"t1", "t2"}}, true, TimeRange{100, 700}, 10));
    out.push_back(mgr.candidate_search(Tags{{"t3"}}, false, std::nullopt, 10));
  }
  return out;
}

TEST(IndexManagerFiles, SaveThenLoadGivesIdenticalResults) {
  testing::FaultEnv env;
  IndexManager mgr = seeded_manager(300, 1);
  ASSERT_TRUE(mgr.save(&env, "/data/indexes").has_value());  // the folder is created
  for (const char* f : {"hnsw.bin", "bm25.bin", "bitmap.bin", "temporal.bin", "salience.bin"})
    EXPECT_TRUE(env.file_exists(std::string("/data/indexes/") + f)) << f;
  auto loaded = IndexManager::load(&env, "/data/indexes");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  auto x = probe(mgr), y = probe(*loaded);
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(x[i].size(), y[i].size()) << i;
    for (size_t j = 0; j < x[i].size(); ++j) {
      EXPECT_EQ(x[i][j].first, y[i][j].first);
      EXPECT_EQ(bits(x[i][j].second), bits(y[i][j].second));
    }
  }
}

TEST(IndexManagerFiles, WhichFilesAreNeeded) {
  testing::FaultEnv env;
  IndexManager mgr = seeded_manager(20, 2);
  ASSERT_TRUE(mgr.save(&env, "/d").has_value());
  EXPECT_EQ(IndexManager::resolve_path(&env, "/d", "bitmap"), "/d/bitmap.bin");
  EXPECT_EQ(IndexManager::resolve_path(&env, "/d", "other"), "/d/other.json");

  // Without any text snapshot: an empty text index.
  ASSERT_TRUE(env.remove_file("/d/bm25.bin").has_value());
  auto no_text = IndexManager::load(&env, "/d");
  ASSERT_TRUE(no_text.has_value()) << no_text.error().to_string();
  EXPECT_EQ(no_text->bm25().doc_count(), 0u);

  // The legacy JSON name is read when the .bin file is absent.
  const std::string bitmap = env.contents("/d/bitmap.bin");
  ASSERT_TRUE(env.remove_file("/d/bitmap.bin").has_value());
  auto no_tags = IndexManager::load(&env, "/d");
  ASSERT_FALSE(no_tags.has_value());
  EXPECT_EQ(no_tags.error().kind(), ZorvaError::Kind::Io);
  env.set_contents("/d/bitmap.json", bitmap);  // binary content under the JSON name
  EXPECT_TRUE(IndexManager::load(&env, "/d").has_value());

  env.set_contents("/d/temporal.bin", "garbage");
  auto bad = IndexManager::load(&env, "/d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ZorvaError::Kind::Serialization);
}

const char* const kFiles[] = {"bm25.bin", "bitmap.bin", "temporal.bin", "salience.bin", "hnsw.bin"};

TEST(IndexManagerFiles, ACrashAtEveryStepOfSaveLeavesAFolderThatLoads) {
  IndexManager before = seeded_manager(40, 3);
  IndexManager after = seeded_manager(60, 4);
  // The bytes each file holds after a save of either state.
  std::map<std::string, std::string> old_bytes, new_bytes;
  {
    testing::FaultEnv env;
    ASSERT_TRUE(before.save(&env, "/d").has_value());
    for (const char* f : kFiles) old_bytes[f] = env.contents(std::string("/d/") + f);
    ASSERT_TRUE(after.save(&env, "/d").has_value());
    for (const char* f : kFiles) new_bytes[f] = env.contents(std::string("/d/") + f);
  }
  for (int64_t n = 0;; ++n) {
    testing::FaultEnv env;
    env.set_strict_directories(true);
    ASSERT_TRUE(before.save(&env, "/d").has_value());
    env.crash_after(n, /*tear=*/true);
    const bool finished = after.save(&env, "/d").has_value();
    env.crash_after(-1);
    env.power_loss();
    auto loaded = IndexManager::load(&env, "/d");
    ASSERT_TRUE(loaded.has_value()) << "crash point " << n << ": " << loaded.error().to_string();
    bool hnsw_new = env.contents("/d/hnsw.bin") == new_bytes["hnsw.bin"];
    for (const char* f : kFiles) {
      const std::string got = env.contents(std::string("/d/") + f);
      EXPECT_TRUE(got == old_bytes[f] || got == new_bytes[f]) << f << " at crash point " << n;
      // The vector index is written last: once it is new, all are.
      if (hnsw_new) {
        EXPECT_EQ(got, new_bytes[f]) << f << " at crash point " << n;
      }
    }
    if (finished) {
      EXPECT_TRUE(hnsw_new);
      EXPECT_GE(n, 22) << "five files, each at least created, written, synced and renamed, and "
                          "the folder synced before and after hnsw.bin's rename";
      break;
    }
  }
}

TEST(IndexManagerFiles, ACrashDuringTheFirstSaveLeavesNoVectorFileOrAWholeFolder) {
  IndexManager mgr = seeded_manager(30, 5);
  for (int64_t n = 0;; ++n) {
    testing::FaultEnv env;
    env.set_strict_directories(true);
    env.crash_after(n, /*tear=*/true);
    const bool finished = mgr.save(&env, "/d").has_value();
    env.crash_after(-1);
    env.power_loss();
    // The engine opens a folder without hnsw.bin as a fresh one.
    if (env.file_exists("/d/hnsw.bin")) {
      auto loaded = IndexManager::load(&env, "/d");
      EXPECT_TRUE(loaded.has_value()) << "crash point " << n << ": " << loaded.error().to_string();
    }
    if (finished) {
      EXPECT_TRUE(env.file_exists("/d/hnsw.bin"));
      break;
    }
  }
}

TEST(IndexManagerFiles, SaveReportsWriteFailures) {
  testing::FaultEnv env;
  IndexManager mgr = seeded_manager(10, 6);
  env.fail_sync_after(0);
  auto r = mgr.save(&env, "/d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Io);
  EXPECT_FALSE(env.file_exists("/d/bm25.bin"));  // never renamed into place
}

void expect_same_answers(const IndexManager& want, const IndexManager& got, const std::string& what) {
  auto x = probe(want), y = probe(got);
  ASSERT_EQ(x.size(), y.size()) << what;
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(x[i].size(), y[i].size()) << what << " probe " << i;
    for (size_t j = 0; j < x[i].size(); ++j) {
      EXPECT_EQ(x[i][j].first, y[i][j].first) << what;
      EXPECT_EQ(bits(x[i][j].second), bits(y[i][j].second)) << what;
    }
  }
  EXPECT_EQ(want.hnsw().node_count(), got.hnsw().node_count()) << what;
}

std::set<std::string> names(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& p : paths) out.insert(p.substr(p.rfind('/') + 1));
  return out;
}

const std::set<std::string> kAllFiles(std::begin(kFiles), std::end(kFiles));
const std::set<std::string> kEntryFiles = {"bm25.bin", "bitmap.bin", "temporal.bin", "salience.bin"};

// A memory the seeded managers do not hold, with a vector of their length.
MemoryNode extra(std::string text, float first = 0.5f) {
  std::vector<float> v(16, 0.25f);
  v[0] = first;
  return node(500, std::move(v), std::move(text), {"t9"}, 42, 0.3f);
}

// Another, without tags: brought in line with a record that differs in one
// field, it changes only that field's index.
MemoryNode untagged(std::string text = "quiet lake", std::vector<std::string> tags = {},
                    uint64_t created_at = 50, float salience = 0.6f, float first = 0.5f) {
  std::vector<float> v(16, -0.25f);
  v[0] = first;
  return node(501, std::move(v), std::move(text), std::move(tags), created_at, salience);
}

TEST(IndexManagerFiles, SaveChangedWritesWhatChangedSinceTheLoad) {
  struct Case {
    const char* name;
    std::function<void(IndexManager&)> change;
    std::set<std::string> written;
  };
  const Case cases[] = {
      {"nothing", [](IndexManager&) {}, {}},
      {"searches only", [](IndexManager& m) { (void)probe(m); }, {}},
      {"a new memory", [](IndexManager& m) { m.index_memory(node(600, std::vector<float>(16, 1.0f), "ember", {"t1"}, 7, 0.1f)); },
       kAllFiles},
      {"a new memory without tags", [](IndexManager& m) { m.index_memory(node(600, std::vector<float>(16, 1.0f), "ember", {}, 7, 0.1f)); },
       {"hnsw.bin", "bm25.bin", "temporal.bin", "salience.bin"}},
      {"a new memory without a vector", [](IndexManager& m) { m.index_memory(node(601, {}, "ember", {"t2"}, 7, 0.1f)); },
       kEntryFiles},
      {"a new memory with neither text nor tags", [](IndexManager& m) { m.index_memory(node(601, {}, "", {}, 7, 0.1f)); },
       {"temporal.bin", "salience.bin"}},
      // One index at a time.
      {"a record reconciled unchanged", [](IndexManager& m) { m.reconcile_memory(untagged()); }, {}},
      {"a record reconciled with a new text", [](IndexManager& m) { m.reconcile_memory(untagged("loud lake")); },
       {"bm25.bin"}},
      {"a record reconciled with tags", [](IndexManager& m) { m.reconcile_memory(untagged("quiet lake", {"t3"})); },
       {"bitmap.bin"}},
      {"a record reconciled with a new time", [](IndexManager& m) { m.reconcile_memory(untagged("quiet lake", {}, 51)); },
       {"temporal.bin"}},
      {"a record reconciled with a new salience",
       [](IndexManager& m) { m.reconcile_memory(untagged("quiet lake", {}, 50, 0.7f)); }, {"salience.bin"}},
      {"a record reconciled with a new vector",
       [](IndexManager& m) { m.reconcile_memory(untagged("quiet lake", {}, 50, 0.6f, 0.9f)); }, {"hnsw.bin"}},
      {"a record refreshed with its own vector", [](IndexManager& m) { m.refresh_memory(extra("glass river")); },
       kEntryFiles},
      {"a record refreshed with a new vector", [](IndexManager& m) { m.refresh_memory(extra("stone", 0.9f)); },
       kAllFiles},
      {"a vector dropped", [](IndexManager& m) { m.remove_vector_only(id_n(500)); }, {"hnsw.bin", "bm25.bin"}},
      {"a memory removed", [](IndexManager& m) { m.remove_memory(id_n(500), extra("stone")); }, kAllFiles},
      {"an id removed", [](IndexManager& m) { m.remove_id(id_n(500)); }, kAllFiles},
      {"an unknown id removed", [](IndexManager& m) { m.remove_id(id_n(9999)); }, {}},
  };
  for (const Case& c : cases) {
    testing::FaultEnv disk;
    {
      IndexManager first = seeded_manager(40, 7);
      first.index_memory(extra("stone"));
      first.index_memory(untagged());
      ASSERT_TRUE(first.save(&disk, "/d").has_value());
    }
    auto mgr = IndexManager::load(&disk, "/d");
    ASSERT_TRUE(mgr.has_value()) << mgr.error().to_string();
    testing::RenameLogEnv env(&disk);
    c.change(*mgr);
    ASSERT_TRUE(mgr->save_changed(&env, "/d").has_value()) << c.name;
    EXPECT_EQ(names(env.take()), c.written) << c.name;
    ASSERT_TRUE(mgr->save_changed(&env, "/d").has_value()) << c.name;
    EXPECT_EQ(names(env.take()), std::set<std::string>{}) << c.name << ", saved again";
    auto back = IndexManager::load(&disk, "/d");
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().to_string();
    expect_same_answers(*mgr, *back, c.name);
    // save still writes every file.
    ASSERT_TRUE(mgr->save(&env, "/d").has_value()) << c.name;
    EXPECT_EQ(names(env.take()), kAllFiles) << c.name;
  }
}

TEST(IndexManagerFiles, SaveChangedWritesFilesTheFolderDoesNotHoldAsThisManagerLastLeftThem) {
  testing::FaultEnv disk;
  testing::RenameLogEnv env(&disk);
  ASSERT_TRUE(seeded_manager(30, 8).save(&disk, "/d").has_value());

  // Read in their legacy forms, the files are written again as .bin.
  disk.set_contents("/d/hnsw.json", disk.contents("/d/hnsw.bin"));
  disk.set_contents("/d/temporal.json", disk.contents("/d/temporal.bin"));
  ASSERT_TRUE(disk.remove_file("/d/hnsw.bin").has_value());
  ASSERT_TRUE(disk.remove_file("/d/temporal.bin").has_value());
  auto legacy = IndexManager::load(&disk, "/d");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().to_string();
  ASSERT_TRUE(legacy->save_changed(&env, "/d").has_value());
  EXPECT_EQ(names(env.take()), (std::set<std::string>{"hnsw.bin", "temporal.bin"}));

  // No text snapshot: an empty text index, which must reach bm25.bin.
  ASSERT_TRUE(disk.remove_file("/d/bm25.bin").has_value());
  auto no_text = IndexManager::load(&disk, "/d");
  ASSERT_TRUE(no_text.has_value());
  ASSERT_TRUE(no_text->save_changed(&env, "/d").has_value());
  EXPECT_EQ(names(env.take()), std::set<std::string>{"bm25.bin"});
  EXPECT_TRUE(disk.file_exists("/d/bm25.bin"));

  // Another folder gets every file; back in the first folder, whose files
  // this manager left unchanged, every file is written again too (the
  // manager keeps what one folder holds).
  auto mgr = IndexManager::load(&disk, "/d");
  ASSERT_TRUE(mgr.has_value());
  ASSERT_TRUE(mgr->save_changed(&env, "/e").has_value());
  EXPECT_EQ(env.take().size(), 5u);
  EXPECT_TRUE(disk.file_exists("/e/hnsw.bin"));
  ASSERT_TRUE(mgr->save_changed(&env, "/d").has_value());
  EXPECT_EQ(names(env.take()), kAllFiles);
  ASSERT_TRUE(mgr->save_changed(&env, "/d").has_value());
  EXPECT_TRUE(env.take().empty());

  // A file that failed, on whichever thread it was written, is written by
  // the next save, and so is hnsw.bin, which waits for every other file;
  // the files put in place are not written again.
  mgr->index_memory(extra("thread"));
  disk.fail_sync_after(0, /*once=*/true);  // the first file to be synced fails
  EXPECT_FALSE(mgr->save_changed(&env, "/d").has_value());
  std::set<std::string> failed_save = names(env.take());
  EXPECT_FALSE(failed_save.contains("hnsw.bin"));
  EXPECT_GE(failed_save.size(), 3u);
  EXPECT_FALSE(disk.file_exists("/d/hnsw.bin.tmp"));
  ASSERT_TRUE(mgr->save_changed(&env, "/d").has_value());
  std::set<std::string> next_save = names(env.take());
  EXPECT_TRUE(next_save.contains("hnsw.bin"));
  EXPECT_EQ(failed_save.size() + next_save.size(), kAllFiles.size());
  next_save.merge(failed_save);
  EXPECT_EQ(next_save, kAllFiles);
  auto back = IndexManager::load(&disk, "/d");
  ASSERT_TRUE(back.has_value());
  expect_same_answers(*mgr, *back, "after the failed save");
}

TEST(IndexManagerFiles, ChangesBesideSaveChangedReachTheNextSave) {
  testing::FaultEnv disk;
  IndexManager mgr = seeded_manager(20, 9);
  ASSERT_TRUE(mgr.save(&disk, "/d").has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    for (int i = 0; i < 300; ++i) {
      std::vector<float> v(16);
      for (float& x : v) x = g(rng);
      if (i % 3 == 2) {
        mgr.refresh_memory(node(1000 + i - 1, v, "cloud", {"t1"}, 5, 0.2f));
      } else {
        mgr.index_memory(node(1000 + i, v, "river", {"t2"}, 9, 0.4f));
      }
    }
    done = true;
  });
  while (!done) ASSERT_TRUE(mgr.save_changed(&disk, "/d").has_value());
  writer.join();
  ASSERT_TRUE(mgr.save_changed(&disk, "/d").has_value());
  auto back = IndexManager::load(&disk, "/d");
  ASSERT_TRUE(back.has_value());
  expect_same_answers(mgr, *back, "after concurrent changes");
  EXPECT_EQ(back->vector_ids().size(), mgr.vector_ids().size());
  EXPECT_EQ(back->bm25().doc_count(), mgr.bm25().doc_count());
}

}  // namespace
}  // namespace zorvadb::index
