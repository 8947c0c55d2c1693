#include "zorvadb/index/hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/index/hnsw_test_util.h"
#include "zorvadb/index/snapshot.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::index {
namespace {

using ::testing::HasSubstr;
using hnsw_test::Batch;
using hnsw_test::bits;
using hnsw_test::clustered_data;
using hnsw_test::code_kernels_here;
using hnsw_test::insert_all;
using hnsw_test::make_batch;
using hnsw_test::make_index;
using hnsw_test::random_data;
using hnsw_test::random_vector;
using hnsw_test::start_searchers;

#ifdef ZORVA_SANITIZED
constexpr size_t kRecallN = 2000;
#else
constexpr size_t kRecallN = 20000;
#endif

TEST(HnswLevel, DrawIsClampedAndMatchesTheFormula) {
  const double mult16 = 1.0 / std::log(16.0);
  struct Case {
    uint64_t x;
    double mult;
    uint64_t level;
  };
  const Case cases[] = {
      {0, mult16, 12},                                        // u floored at 2^-52
      {std::numeric_limits<uint64_t>::max(), mult16, 0},      // u just below 1
      {uint64_t{1} << 63, mult16, 0},                         // u = 0.5: 0.25 -> 0
      {uint64_t{1} << 55, mult16, 1},                         // u = 2^-8: exactly 2 -> 2? see below
      {0, 1.0 / std::log(2.0), 51},                           // largest multiplier: just short of 52
      {0, std::numeric_limits<double>::infinity(), 64},       // clamped, not converted
      {0, std::numeric_limits<double>::quiet_NaN(), 0},
      {0, -1.0, 0},
      {0, 1e300, 64},
  };
  for (const auto& c : cases) {
    uint64_t want = c.level;
    if (c.x == (uint64_t{1} << 55)) {
      // u = 2^-8: -ln(u) / ln 16 is 2 up to rounding of the two logarithms.
      want = static_cast<uint64_t>(-std::log(0x1p-8) * c.mult);
    }
    EXPECT_EQ(level_from_draw(c.x, c.mult), want) << c.x << " " << c.mult;
  }
  for (int i = 0; i < 1000; ++i) EXPECT_LE(draw_level(mult16), 12u);
}

TEST(HnswIndex, CreateRefusesTooSmallM) {
  for (uint64_t m : {0u, 1u}) {
    auto r = HnswIndex::create({.m = m});
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Index);
  }
  auto ok = HnswIndex::create({.m = 2});
  ASSERT_TRUE(ok.has_value());
  (*ok)->read([](const HnswInner& g) {
    EXPECT_EQ(g.m_max0(), 4u);
    EXPECT_EQ(g.level_mult(), 1.0 / std::log(2.0));
    EXPECT_FALSE(g.entry_point().has_value());
    EXPECT_EQ(g.max_level(), 0u);
  });
}

TEST(HnswIndex, InsertRemoveContains) {
  auto idx = make_index();
  EXPECT_TRUE(idx->search(std::vector<float>{1, 0}, 5).empty());
  const MemoryId a = MemoryId::generate(), b = MemoryId::generate();
  ASSERT_TRUE(idx->insert(a, std::vector<float>{1, 0}).has_value());
  idx->read([&](const HnswInner& g) {
    EXPECT_EQ(g.entry_point(), 0u);
    EXPECT_EQ(g.max_level(), g.layer_count(0) - 1);
  });
  ASSERT_TRUE(idx->insert(b, std::vector<float>{0, 1}).has_value());

  auto dup = idx->insert(a, std::vector<float>{5, 5});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ZorvaError::Kind::Index);
  EXPECT_EQ(dup.error().to_string(), "index error: duplicate id: " + a.to_string());
  EXPECT_EQ(idx->node_count(), 2u);

  const MemoryId unknown = MemoryId::generate();
  auto nf = idx->remove(unknown);
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().kind(), ZorvaError::Kind::NotFound);
  EXPECT_EQ(nf.error().memory_id(), unknown);

  ASSERT_TRUE(idx->remove(a).has_value());
  ASSERT_TRUE(idx->remove(a).has_value());  // again: no change
  EXPECT_FALSE(idx->contains(a));
  EXPECT_TRUE(idx->contains(b));
  EXPECT_EQ(idx->ids(), std::vector<MemoryId>{b});
  EXPECT_EQ(idx->len(), 1u);
  for (const auto& [id, d] : idx->search(std::vector<float>{1, 0}, 10)) EXPECT_NE(id, a);
  EXPECT_TRUE(idx->search_filtered(std::vector<float>{1, 0}, 10, {a}).empty());

  // Re-inserting a tombstoned id appends a new node; the old stays deleted.
  ASSERT_TRUE(idx->insert(a, std::vector<float>{1, 0.1f}).has_value());
  EXPECT_TRUE(idx->contains(a));
  EXPECT_EQ(idx->node_count(), 3u);
  idx->read([&](const HnswInner& g) {
    EXPECT_TRUE(g.is_deleted(0));
    EXPECT_EQ(g.index_of(a), 2u);
  });
  auto hits = idx->search(std::vector<float>{1, 0.1f}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, a);
  EXPECT_NEAR(hits[0].second, 0.0f, 1e-6);
}

TEST(HnswIndex, SearchEdgeCases) {
  auto idx = make_index({.ef_search = 4, .metric = DistanceMetric::Euclidean});
  std::vector<MemoryId> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(MemoryId::generate());
    ASSERT_TRUE(idx->insert(ids.back(), std::vector<float>{float(i), 0}).has_value());
  }
  // k above ef_search widens the beam: all 20 come back, nearest first.
  auto hits = idx->search(std::vector<float>{0, 0}, 20);
  ASSERT_EQ(hits.size(), 20u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].first, ids[i]) << i;
    EXPECT_EQ(hits[i].second, float(i));
  }
  // Another length than the entry node's: nothing, even with matching nodes.
  // Levels are set here rather than drawn, so the odd node can never become
  // the entry point.
  HnswInner g({.ef_search = 4, .metric = DistanceMetric::Euclidean});
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(g.insert_at_level(ids[i], std::vector<float>{float(i), 0}, i == 0 ? 1 : 0).has_value());
  }
  const MemoryId odd = MemoryId::generate();
  ASSERT_TRUE(g.insert_at_level(odd, std::vector<float>{1, 2, 3}, 0).has_value());
  ASSERT_EQ(g.node_vector(*g.entry_point()).size(), 2u);
  auto loaded = HnswIndex::deserialize(g.serialize(), 4);
  ASSERT_TRUE(loaded.has_value());
  idx = std::move(*loaded);
  EXPECT_TRUE(idx->search(std::vector<float>{1, 2, 3}, 5).empty());
  EXPECT_TRUE(idx->search(std::vector<float>{0, 0}, 0).empty());

  // Caller-sized k never sizes anything: the result is capped by the index.
  for (size_t k : {size_t{1000}, std::numeric_limits<size_t>::max()}) {
    EXPECT_EQ(idx->search(std::vector<float>{0, 0}, k).size(), 31u);
    EXPECT_EQ(idx->search_filtered(std::vector<float>{0, 0}, k, {ids[0], ids[1]}).size(), 2u);
  }
}

TEST(HnswIndex, SearchFilteredIsExact) {
  auto idx = make_index({.metric = DistanceMetric::Euclidean});
  std::vector<MemoryId> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(MemoryId::generate());
    ASSERT_TRUE(idx->insert(ids.back(), std::vector<float>{float(10 - i)}).has_value());
  }
  const MemoryId short_one = MemoryId::generate();
  ASSERT_TRUE(idx->insert(short_one, std::vector<float>{}).has_value());
  ASSERT_TRUE(idx->remove(ids[9]).has_value());
  const std::unordered_set<MemoryId> cands = {ids[0], ids[3], ids[8], ids[9], short_one,
                                              MemoryId::generate()};
  struct Case {
    size_t k;
    std::vector<MemoryId> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {ids[8]}},
      {2, {ids[8], ids[3]}},
      {10, {ids[8], ids[3], ids[0]}},
  };
  for (const auto& c : cases) {
    auto got = idx->search_filtered(std::vector<float>{0}, c.k, cands);
    std::vector<MemoryId> got_ids;
    for (const auto& [id, d] : got) {
      got_ids.push_back(id);
      EXPECT_EQ(d, distance(DistanceMetric::Euclidean, std::vector<float>{0},
                            idx->read([&](const HnswInner& g) {
                              auto v = g.node_vector(*g.index_of(id));
                              return std::vector<float>(v.begin(), v.end());
                            })));
    }
    EXPECT_EQ(got_ids, c.want) << c.k;
  }
  EXPECT_TRUE(idx->search_filtered(std::vector<float>{0}, 3, {}).empty());
}

TEST(HnswIndex, NanVectorsNeitherCrashNorDisplaceFiniteResults) {
  auto idx = make_index({.metric = DistanceMetric::Euclidean});
  std::mt19937_64 rng(3);
  std::vector<MemoryId> finite;
  for (int i = 0; i < 300; ++i) {
    const MemoryId id = MemoryId::generate();
    auto v = random_vector(rng, 8);
    if (i % 7 == 0) {
      v[3] = std::numeric_limits<float>::quiet_NaN();
    } else {
      finite.push_back(id);
    }
    ASSERT_TRUE(idx->insert(id, v).has_value());
  }
  auto q = random_vector(rng, 8);
  auto hits = idx->search(q, 10);
  ASSERT_FALSE(hits.empty());
  for (size_t i = 1; i < hits.size(); ++i) {
    if (!std::isnan(hits[i].second)) {
      EXPECT_LE(hits[i - 1].second, hits[i].second);
    }
  }
  std::unordered_set<MemoryId> all(finite.begin(), finite.end());
  auto exact = idx->search_filtered(q, 500, idx->read([](const HnswInner& g) {
    auto ids = g.ids();
    return std::unordered_set<MemoryId>(ids.begin(), ids.end());
  }));
  ASSERT_EQ(exact.size(), 300u);
  for (size_t i = 0; i < finite.size(); ++i) EXPECT_FALSE(std::isnan(exact[i].second)) << i;
  for (size_t i = finite.size(); i < exact.size(); ++i) EXPECT_TRUE(std::isnan(exact[i].second));
}

// Vectors are packed into blocks of a few MiB; one that does not fit the
// current block, or is larger than any block, must still be kept whole.
TEST(HnswIndex, VectorsOfEverySizeAreKeptWhole) {
  auto idx = make_index({.metric = DistanceMetric::Euclidean});
  std::mt19937_64 rng(4);
  std::vector<std::pair<MemoryId, std::vector<float>>> stored;
  for (size_t len : {3u, 200000u, 3u, 1500000u, 700000u, 3u, 0u, 5u}) {
    stored.emplace_back(MemoryId::generate(), random_vector(rng, len));
    ASSERT_TRUE(idx->insert(stored.back().first, stored.back().second).has_value());
  }
  idx->read([&](const HnswInner& g) {
    for (const auto& [id, v] : stored)
      EXPECT_TRUE(std::ranges::equal(g.node_vector(*g.index_of(id)), v));
  });
  for (const auto& [id, v] : stored) {
    if (v.size() < 100) continue;
    auto hits = idx->search_filtered(v, 1, {id});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].second, 0.0f);
  }
}

// Lists within their caps, each entry a distinct other node that has the
// layer, and the entry point on the top layer.
void expect_well_formed(const HnswInner& g) {
  for (uint64_t i = 0; i < g.node_count(); ++i) {
    EXPECT_LE(g.layer_count(i), g.max_level() + 1);
    for (uint64_t l = 0; l < g.layer_count(i); ++l) {
      const auto list = g.neighbours(i, l);
      EXPECT_LE(list.size(), l == 0 ? g.m_max0() : g.m());
      std::unordered_set<uint32_t> seen;
      for (uint32_t nb : list) {
        EXPECT_LT(nb, g.node_count());
        EXPECT_GT(g.layer_count(nb), l);
        EXPECT_NE(nb, i);
        EXPECT_TRUE(seen.insert(nb).second) << "node " << i << " lists " << nb << " twice";
      }
    }
  }
  EXPECT_EQ(g.layer_count(*g.entry_point()), g.max_level() + 1);
}

TEST(HnswIndex, NeighbourListsStayWithinTheirCaps) {
  auto idx = make_index({.m = 4, .ef_construction = 20});
  std::mt19937_64 rng(11);
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(idx->insert(MemoryId::generate(), random_vector(rng, 16)).has_value());
  idx->read([](const HnswInner& g) {
    EXPECT_EQ(g.m_max0(), 8u);
    EXPECT_EQ(g.m(), 4u);
    expect_well_formed(g);
  });
}

// The insert algorithm written out plainly (one distance at a time, nested
// lists, standard heaps), as the index documents it. Distances between
// distinct random vectors do not tie, so the order of equal entries, which
// the algorithm leaves open, never comes into play.
class PlainHnsw {
 public:
  explicit PlainHnsw(const HnswConfig& c) : c_(c) {}

  void insert(std::vector<float> v, uint64_t level) {
    const uint32_t q = static_cast<uint32_t>(vecs_.size());
    vecs_.push_back(std::move(v));
    links_.emplace_back(level + 1);
    const std::vector<float>& vec = vecs_.back();
    if (!entry_) {
      entry_ = q;
      max_level_ = level;
      return;
    }
    uint32_t cur = *entry_;
    for (uint64_t layer = max_level_; layer > level; --layer) cur = greedy(cur, vec, layer);
    for (uint64_t lc = std::min(level, max_level_) + 1; lc-- > 0;) {
      const auto w = search_layer(cur, vec, lc);
      const uint64_t cap = lc == 0 ? 2 * c_.m : c_.m;
      links_[q][lc] = select(w, lc, cap);
      for (uint32_t nb : links_[q][lc]) {
        auto& list = links_[nb][lc];
        list.push_back(q);
        if (list.size() <= cap) continue;
        std::vector<std::pair<float, uint32_t>> scored;
        for (uint32_t x : list) scored.emplace_back(dist(x, vecs_[nb]), x);
        std::sort(scored.begin(), scored.end());
        list = select(scored, lc, cap);
      }
      if (!w.empty()) cur = w.front().second;
    }
    if (level > max_level_) {
      entry_ = q;
      max_level_ = level;
    }
  }

  const std::vector<uint32_t>& list(uint64_t i, uint64_t layer) const { return links_[i][layer]; }
  std::optional<uint64_t> entry() const { return entry_; }
  uint64_t max_level() const { return max_level_; }

 private:
  float dist(uint32_t i, std::span<const float> q) const {
    return distance(c_.metric, vecs_[i], q, KernelPath::kScalar);
  }
  bool has(uint32_t i, uint64_t layer) const { return layer < links_[i].size(); }

  uint32_t greedy(uint32_t best, std::span<const float> q, uint64_t layer) const {
    float best_d = dist(best, q);
    for (bool changed = true; changed && has(best, layer);) {
      changed = false;
      for (uint32_t nb : std::vector<uint32_t>(links_[best][layer])) {
        if (!has(nb, layer)) continue;
        if (const float d = dist(nb, q); d < best_d) {
          best = nb;
          best_d = d;
          changed = true;
        }
      }
    }
    return best;
  }

  std::vector<std::pair<float, uint32_t>> search_layer(uint32_t entry, std::span<const float> q,
                                                       uint64_t layer) const {
    using E = std::pair<float, uint32_t>;
    const size_t ef = std::min<size_t>(c_.ef_construction, vecs_.size());
    std::priority_queue<E, std::vector<E>, std::greater<E>> candidates;
    std::priority_queue<E> results;
    std::vector<bool> seen(vecs_.size());
    candidates.emplace(dist(entry, q), entry);
    results.emplace(dist(entry, q), entry);
    seen[entry] = true;
    while (!candidates.empty()) {
      const E c = candidates.top();
      candidates.pop();
      if (results.size() >= ef && results.top().first < c.first) break;
      if (!has(c.second, layer)) continue;
      for (uint32_t nb : links_[c.second][layer]) {
        if (seen[nb] || !has(nb, layer)) {
          seen[nb] = true;
          continue;
        }
        seen[nb] = true;
        const float d = dist(nb, q);
        if (!(d < results.top().first || results.size() < ef)) continue;
        candidates.emplace(d, nb);
        results.emplace(d, nb);
        if (results.size() > ef) results.pop();
      }
    }
    std::vector<E> out;
    for (; !results.empty(); results.pop()) out.push_back(results.top());
    std::reverse(out.begin(), out.end());
    return out;
  }

  std::vector<uint32_t> select(const std::vector<std::pair<float, uint32_t>>& sorted,
                               uint64_t layer, uint64_t cap) const {
    std::vector<uint32_t> out;
    for (const auto& [d, c] : sorted) {
      if (out.size() >= cap) break;
      if (!has(c, layer)) continue;
      if (std::ranges::none_of(out, [&](uint32_t s) { return dist(s, vecs_[c]) < d; }))
        out.push_back(c);
    }
    return out;
  }

  HnswConfig c_;
  std::vector<std::vector<float>> vecs_;
  std::vector<std::vector<std::vector<uint32_t>>> links_;
  std::optional<uint32_t> entry_;
  uint64_t max_level_ = 0;
};

TEST(HnswIndex, BuildsExactlyThePlainAlgorithmsGraph) {
  for (const DistanceMetric metric :
       {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::DotProduct}) {
    SCOPED_TRACE(static_cast<int>(metric));
    const HnswConfig config{.m = 5, .ef_construction = 40, .metric = metric};
    HnswInner g(config);
    PlainHnsw plain(config);
    std::mt19937_64 rng(21);
    // A few clusters, so lists fill and get pruned, plus a length of 21
    // that leaves a tail after the groups of four.
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 6; ++c) centres.push_back(random_vector(rng, 21));
    std::normal_distribution<float> noise(0, 0.2f);
    for (int i = 0; i < 1500; ++i) {
      auto v = centres[rng() % centres.size()];
      for (float& x : v) x += noise(rng);
      const uint64_t level = level_from_draw(rng(), g.level_mult());
      ASSERT_TRUE(g.insert_at_level(MemoryId::generate(), v, level).has_value());
      plain.insert(std::move(v), level);
    }
    for (uint64_t i = 0; i < g.node_count(); ++i) {
      for (uint64_t l = 0; l < g.layer_count(i); ++l)
        ASSERT_TRUE(std::ranges::equal(g.neighbours(i, l), plain.list(i, l)))
            << "node " << i << " layer " << l;
    }
    EXPECT_EQ(g.entry_point(), plain.entry());
    EXPECT_EQ(g.max_level(), plain.max_level());
  }
}

TEST(HnswIndex, SearchesRepeatingAQueryAnswerAsFreshOnes) {
  // A store searches with its vector (duplicate check), inserts it, and
  // searches with it again at larger widths (inference); a thread keeps the
  // distances of its last query. The same steps run twice over identical
  // graphs: once as they come, once with a search for another vector before
  // every step, which leaves nothing kept. A graph of other vectors at the
  // same node indexes is searched with the same query between the steps.
  // Every answer must be the same, bit for bit.
  const HnswConfig config{.m = 6, .ef_construction = 50};
  struct Graphs {
    HnswInner g, other;
  };
  std::mt19937_64 build_rng(5);
  Graphs live{HnswInner(config), HnswInner(config)}, cold{HnswInner(config), HnswInner(config)};
  std::vector<MemoryId> ids;
  for (int i = 0; i < 800; ++i) {
    const auto v = random_vector(build_rng, 24);
    const auto w = random_vector(build_rng, 24);
    const uint64_t level = level_from_draw(build_rng(), live.g.level_mult());
    ids.push_back(MemoryId::generate());
    const MemoryId other_id = MemoryId::generate();
    for (Graphs* gs : {&live, &cold}) {
      ASSERT_TRUE(gs->g.insert_at_level(ids.back(), v, level).has_value());
      ASSERT_TRUE(gs->other.insert_at_level(other_id, w, level).has_value());
    }
  }
  const auto unrelated = random_vector(build_rng, 24);
  std::vector<MemoryId> added(40);
  for (MemoryId& a : added) a = MemoryId::generate();
  using Answer = std::vector<std::pair<MemoryId, float>>;
  auto run = [&](Graphs& gs, bool forget) {
    std::mt19937_64 rng(9);
    std::vector<Answer> out;
    auto search = [&](HnswInner& g, const std::vector<float>& q, size_t k, uint64_t ef) {
      if (forget) (void)g.search(unrelated, 3, 10);
      out.push_back(g.search(q, k, ef));
    };
    for (int step = 0; step < 40; ++step) {
      const auto q = random_vector(rng, 24);
      const uint64_t level = level_from_draw(rng(), gs.g.level_mult());
      const MemoryId id = ids[rng() % ids.size()];
      search(gs.g, q, 5, 20);
      search(gs.g, q, 20, 80);
      if (forget) (void)gs.g.search(unrelated, 3, 10);
      EXPECT_TRUE(gs.g.insert_at_level(added[step], q, level).has_value());
      search(gs.g, q, 20, 80);
      search(gs.g, q, 50, 200);
      search(gs.other, q, 10, 40);
      search(gs.g, q, 3, 10);
      // Tombstones change which nodes answer, never a distance.
      (void)gs.g.remove(id);
      search(gs.g, q, 20, 80);
      search(gs.g, q, 50, 200);
    }
    return out;
  };
  const std::vector<Answer> got = run(live, false), want = run(cold, true);
  ASSERT_EQ(got.size(), want.size());
  for (size_t n = 0; n < got.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(got[n].size(), want[n].size());
    for (size_t i = 0; i < got[n].size(); ++i) {
      EXPECT_EQ(got[n][i].first, want[n][i].first);
      EXPECT_EQ(std::bit_cast<uint32_t>(got[n][i].second), std::bit_cast<uint32_t>(want[n][i].second));
    }
  }
  // A graph moved into another variable answers as before; the moved-from
  // one, filled anew, does not answer with the old graph's distances.
  std::mt19937_64 rng(13);
  const auto q = random_vector(rng, 24);
  const Answer before = live.g.search(q, 10, 40);
  HnswInner moved = std::move(live.g);
  EXPECT_EQ(moved.search(q, 10, 40), before);
  live.g = HnswInner(config);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(live.g.insert_at_level(MemoryId::generate(), random_vector(rng, 24), 0).has_value());
  (void)moved.search(q, 10, 40);
  const Answer refilled = live.g.search(q, 10, 40);
  (void)live.g.search(unrelated, 3, 10);
  EXPECT_EQ(refilled, live.g.search(q, 10, 40));
}

// An insert whose searches were made ahead (plan_insert, then
// insert_planned) builds the graph the one-step insert builds, byte for
// byte, when nothing changed in between, tombstones included. A plan made
// before other inserts (or before the index had an entry or a higher top)
// still places and links the node: it is found, and the lists keep their
// caps.
TEST(HnswIndex, PlannedInsertBuildsTheOneStepGraph) {
  const HnswConfig config{.m = 8, .ef_construction = 60};
  HnswInner one(config), planned(config);
  std::mt19937_64 rng(31);
  std::vector<MemoryId> ids;
  for (int i = 0; i < 1500; ++i) {
    const auto v = random_vector(rng, 32);
    const uint64_t level = level_from_draw(rng(), one.level_mult());
    ids.push_back(MemoryId::generate());
    ASSERT_TRUE(one.insert_at_level(ids.back(), v, level).has_value());
    const auto plan = planned.plan_insert(v, level);
    ASSERT_TRUE(planned.insert_planned(ids.back(), v, plan).has_value());
    if (i % 9 == 4) {
      const MemoryId gone = ids[rng() % ids.size()];
      (void)one.remove(gone);
      (void)planned.remove(gone);
    }
  }
  ASSERT_EQ(one.serialize(), planned.serialize());

  // Stale plans: one made on an empty index and applied after 51 other
  // inserts, one of them raising the top layer; one made after the first
  // insert and applied after 24 more.
  HnswInner g(config);
  const auto first = random_vector(rng, 32);
  const auto early = g.plan_insert(first, 0);
  const MemoryId early_id = MemoryId::generate();
  const auto v = random_vector(rng, 32);
  const auto stale = [&] {
    EXPECT_TRUE(g.insert_at_level(MemoryId::generate(), random_vector(rng, 32), 0).has_value());
    return g.plan_insert(v, 0);
  }();
  const MemoryId late_id = MemoryId::generate();
  for (int i = 0; i < 50; ++i) {
    // Linked from the stale beams: the entry and the top are the plan's.
    if (i == 24) {
      ASSERT_TRUE(g.insert_planned(late_id, v, stale).has_value());
    }
    ASSERT_TRUE(g.insert_at_level(MemoryId::generate(), random_vector(rng, 32), i == 25 ? 3 : 0)
                    .has_value());
  }
  ASSERT_TRUE(g.insert_planned(early_id, first, early).has_value());
  EXPECT_EQ(g.search(first, 1, 60).at(0).first, early_id);
  EXPECT_EQ(g.search(v, 1, 60).at(0).first, late_id);
  // A live id is refused as by insert_at_level.
  EXPECT_FALSE(g.insert_planned(late_id, v, g.plan_insert(v, 0)).has_value());
}

TEST(HnswIndex, CodeBoundsChangeNoGraphAndNoAnswer) {
  // Layer searches pass over neighbours by their codes; the same inserts
  // and searches with the codes unused must build the same graph (the
  // snapshot bytes) and give the same answers, bit for bit, whichever of
  // this CPU's kernels writes and reads the codes.
  std::vector<std::pair<CodeKernel, DistanceMetric>> runs;
  for (const CodeKernel k : code_kernels_here()) {
    if (k == CodeKernel::kPortable) continue;  // the plain side
    for (const auto m : {DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
      runs.emplace_back(k, m);
    }
  }
  // Without a fast kernel no index keeps codes: there is nothing to compare.
  if (runs.empty()) GTEST_SKIP() << "no code kernel on this CPU";
  for (const auto& [kernel, metric] : runs) {
    SCOPED_TRACE(fmt::format("kernel {}, metric {}", static_cast<int>(kernel),
                             static_cast<int>(metric)));
    const HnswConfig config{.m = 8, .ef_construction = 60, .metric = metric};
    HnswInner coded(config), plain(config);
    coded.set_code_kernel(kernel);
    plain.set_code_kernel(CodeKernel::kPortable);
    std::mt19937_64 rng(23);
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 8; ++c) centres.push_back(random_vector(rng, 64));
    std::normal_distribution<float> noise(0, 0.3f);
    auto near_centre = [&] {
      auto v = centres[rng() % centres.size()];
      for (float& x : v) x += noise(rng);
      return v;
    };
    // Past two chunks of codes: the first on pages of its own, the later
    // ones in a region of huge pages.
    std::vector<MemoryId> ids;
    for (int i = 0; i < 9000; ++i) {
      const auto v = near_centre();
      const uint64_t level = level_from_draw(rng(), coded.level_mult());
      ids.push_back(MemoryId::generate());
      ASSERT_TRUE(coded.insert_at_level(ids.back(), v, level).has_value());
      ASSERT_TRUE(plain.insert_at_level(ids.back(), v, level).has_value());
      if (i % 7 == 3) {
        const MemoryId gone = ids[rng() % ids.size()];
        (void)coded.remove(gone);
        (void)plain.remove(gone);
      }
    }
    ASSERT_EQ(coded.serialize(), plain.serialize());
    // A loaded graph has no codes until its searches write them; four
    // threads search it at once from the start, racing to write them.
    auto loaded = HnswInner::deserialize(coded.serialize());
    ASSERT_TRUE(loaded.has_value());
    loaded->set_code_kernel(kernel);
    std::vector<std::vector<float>> queries;
    for (int i = 0; i < 100; ++i) queries.push_back(near_centre());
    constexpr std::pair<size_t, uint64_t> kWidths[] = {{5, 10}, {10, 50}, {50, 200}};
    using Answer = std::vector<std::pair<MemoryId, float>>;
    // Filtered walks and scans too: walks pass over many more nodes, scans
    // over every candidate.
    const IdFilter one_in_5 = [](const MemoryId& id) { return std::hash<MemoryId>{}(id) % 5 == 0; };
    std::unordered_set<MemoryId> thirds;
    for (size_t i = 0; i < ids.size(); i += 3) thirds.insert(ids[i]);
    auto answers = [&](const HnswInner& g, size_t from, size_t step) {
      std::vector<Answer> out;
      for (size_t i = from; i < queries.size(); i += step) {
        for (const auto& [k, ef] : kWidths) {
          out.push_back(g.search(queries[i], k, ef));
          out.push_back(g.search_where(queries[i], k, ef, one_in_5));
          out.push_back(g.search_filtered(queries[i], k, thirds));
        }
      }
      return out;
    };
    std::vector<std::vector<Answer>> racing(4);
    {
      std::vector<std::jthread> threads;
      for (size_t t = 0; t < racing.size(); ++t)
        threads.emplace_back([&, t] { racing[t] = answers(*loaded, t, racing.size()); });
    }
    auto expect_same = [](const std::vector<Answer>& got, const std::vector<Answer>& want) {
      ASSERT_EQ(got.size(), want.size());
      for (size_t n = 0; n < got.size(); ++n) {
        ASSERT_EQ(got[n].size(), want[n].size()) << n;
        for (size_t r = 0; r < got[n].size(); ++r) {
          EXPECT_EQ(got[n][r].first, want[n][r].first);
          EXPECT_EQ(bits(got[n][r].second), bits(want[n][r].second));
        }
      }
    };
    for (size_t t = 0; t < racing.size(); ++t) expect_same(racing[t], answers(plain, t, racing.size()));
    expect_same(answers(coded, 0, 1), answers(plain, 0, 1));
    expect_same(answers(*loaded, 0, 1), answers(plain, 0, 1));
  }
}

// --- Snapshots -------------------------------------------------------------

std::string u64le(uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string f32le(float v) { return u32le(std::bit_cast<uint32_t>(v)); }
std::string f64le(double v) { return u64le(std::bit_cast<uint64_t>(v)); }
std::string id_bytes(const MemoryId& id) {
  return u64le(16) + std::string(reinterpret_cast<const char*>(id.uuid().bytes.data()), 16);
}

TEST(HnswSnapshot, EmptyIndexIs69Bytes) {
  auto idx = make_index({.m = 16, .ef_construction = 200, .metric = DistanceMetric::Cosine});
  auto bytes = idx->serialize();
  ASSERT_TRUE(bytes.has_value());
  const std::string want = u64le(0) + u64le(0) + u64le(0) + std::string(1, '\0') + u64le(0) +
                           u64le(16) + u64le(32) + u64le(200) + f64le(1.0 / std::log(16.0)) +
                           u32le(0);
  EXPECT_EQ(want.size(), 69u);
  EXPECT_EQ(*bytes, want);
}

TEST(HnswSnapshot, PiecesWrittenInOrderAreTheWholeSnapshot) {
  // Empty, one node, and many with removals (the deleted list sits in the
  // last piece, after every node).
  std::mt19937 rng(17);
  std::normal_distribution<float> g;
  for (size_t nodes : {0, 1, 50}) {
    auto idx = make_index({.m = 8, .ef_construction = 50, .metric = DistanceMetric::Cosine});
    std::vector<MemoryId> ids;
    for (size_t i = 0; i < nodes; ++i) {
      std::vector<float> v(8);
      for (float& x : v) x = g(rng);
      ids.push_back(MemoryId::generate());
      ASSERT_TRUE(idx->insert(ids.back(), v).has_value());
    }
    for (size_t i = 0; i < nodes; i += 7) ASSERT_TRUE(idx->remove(ids[i]).has_value());
    const std::string whole = *idx->serialize();
    for (size_t pieces : {1, 2, 3, 4, 64}) {
      const std::vector<std::string> parts = idx->serialize_pieces(pieces);
      EXPECT_LE(parts.size(), std::max<size_t>(1, std::min(pieces, nodes))) << nodes << " " << pieces;
      std::string joined;
      for (const std::string& p : parts) joined += p;
      EXPECT_EQ(joined, whole) << nodes << " nodes in " << pieces << " pieces";
    }
  }
}

TEST(HnswSnapshot, OneNodeIndexBytesAndJsonForm) {
  const MemoryId id = *MemoryId::from_str("00112233-4455-6677-8899-aabbccddeeff");
  HnswInner g({.m = 16, .ef_construction = 100, .metric = DistanceMetric::DotProduct});
  ASSERT_TRUE(g.insert_at_level(id, std::vector<float>{1.5f, -0.0f}, 1).has_value());
  const std::string want = u64le(1) + id_bytes(id) + u64le(2) + f32le(1.5f) + f32le(-0.0f) +
                           u64le(2) + u64le(0) + u64le(0) +  // two empty layers
                           u64le(1) + id_bytes(id) + u64le(0) +  // id_to_idx
                           u64le(0) +                            // deleted
                           std::string(1, '\1') + u64le(0) +     // entry point
                           u64le(1) + u64le(16) + u64le(32) + u64le(100) +
                           f64le(1.0 / std::log(16.0)) + u32le(2);
  EXPECT_EQ(g.serialize(), want);

  const std::string json =
      R"({"nodes":[{"id":"00112233-4455-6677-8899-aabbccddeeff","vector":[1.5,-0.0],)"
      R"("layers":[[],[]]}],"id_to_idx":{"00112233-4455-6677-8899-aabbccddeeff":0},)"
      R"("deleted":[],"entry_point":0,"max_level":1,"m":16,"m_max0":32,)"
      R"("ef_construction":100,"level_mult":0.36067376022224085,"metric":"DotProduct"})";
  const std::string json_array =
      R"([[["00112233-4455-6677-8899-aabbccddeeff",[1.5,-0.0],[[],[]]]],)"
      R"({"00112233-4455-6677-8899-aabbccddeeff":0},[],0,1,16,32,100,0.36067376022224085,)"
      R"({"DotProduct":null}])";
  for (const std::string& text : {want, want + "extra bytes", json, json_array}) {
    auto back = HnswIndex::deserialize(text, 50);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ((*back)->ef_search(), 50u);
    EXPECT_EQ(*(*back)->serialize(), want);
  }
}

TEST(HnswSnapshot, RoundTripKeepsTheWholeState) {
  auto idx = make_index({.m = 6, .ef_construction = 40, .metric = DistanceMetric::Euclidean});
  std::mt19937_64 rng(5);
  std::vector<MemoryId> ids;
  for (int i = 0; i < 400; ++i) {
    ids.push_back(MemoryId::generate());
    ASSERT_TRUE(idx->insert(ids.back(), random_vector(rng, 12)).has_value());
  }
  for (int i = 0; i < 400; i += 9) ASSERT_TRUE(idx->remove(ids[i]).has_value());
  const std::string bytes = *idx->serialize();

  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/idx").has_value());
  ASSERT_TRUE(idx->save(&env, "/idx/hnsw.bin").has_value());
  EXPECT_EQ(env.contents("/idx/hnsw.bin"), bytes);
  auto back = HnswIndex::load(&env, "/idx/hnsw.bin", 50);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  auto& b = **back;
  idx->read([&](const HnswInner& g) {
    b.read([&](const HnswInner& h) {
      ASSERT_EQ(h.node_count(), g.node_count());
      for (uint64_t i = 0; i < g.node_count(); ++i) {
        EXPECT_EQ(h.node_id(i), g.node_id(i));
        EXPECT_TRUE(std::ranges::equal(h.node_vector(i), g.node_vector(i)));
        ASSERT_EQ(h.layer_count(i), g.layer_count(i));
        for (uint64_t l = 0; l < g.layer_count(i); ++l)
          EXPECT_TRUE(std::ranges::equal(h.neighbours(i, l), g.neighbours(i, l)));
        EXPECT_EQ(h.is_deleted(i), g.is_deleted(i));
      }
      EXPECT_EQ(h.entry_point(), g.entry_point());
      EXPECT_EQ(h.max_level(), g.max_level());
      EXPECT_EQ(h.m(), 6u);
      EXPECT_EQ(h.m_max0(), 12u);
      EXPECT_EQ(h.ef_construction(), 40u);
      EXPECT_EQ(h.level_mult(), g.level_mult());
      EXPECT_EQ(h.metric(), DistanceMetric::Euclidean);
    });
  });
  auto q = random_vector(rng, 12);
  EXPECT_EQ(b.search(q, 10), idx->search(q, 10));
  auto missing = HnswIndex::load(&env, "/idx/none.bin", 50);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ZorvaError::Kind::Io);
}

// The legacy JSON form of a graph, as the object with the ten keys.
std::string legacy_json(const HnswInner& g) {
  std::string nodes, map;
  for (uint64_t i = 0; i < g.node_count(); ++i) {
    std::string layers;
    for (uint64_t l = 0; l < g.layer_count(i); ++l)
      layers += fmt::format("{}[{}]", l ? "," : "", fmt::join(g.neighbours(i, l), ","));
    nodes += fmt::format(R"({}{{"id":"{}","vector":[{}],"layers":[{}]}})", i ? "," : "",
                         g.node_id(i).to_string(), fmt::join(g.node_vector(i), ","), layers);
    map += fmt::format(R"({}"{}":{})", i ? "," : "", g.node_id(i).to_string(), i);
  }
  std::vector<uint64_t> deleted;
  for (uint64_t i = 0; i < g.node_count(); ++i)
    if (g.is_deleted(i)) deleted.push_back(i);
  constexpr const char* kMetric[] = {"Cosine", "Euclidean", "DotProduct"};
  return fmt::format(
      R"({{"nodes":[{}],"id_to_idx":{{{}}},"deleted":[{}],"entry_point":{},"max_level":{},)"
      R"("m":{},"m_max0":{},"ef_construction":{},"level_mult":{},"metric":"{}"}})",
      nodes, map, fmt::join(deleted, ","),
      g.entry_point() ? fmt::format("{}", *g.entry_point()) : std::string("null"), g.max_level(),
      g.m(), g.m_max0(), g.ef_construction(), g.level_mult(),
      kMetric[static_cast<uint32_t>(g.metric())]);
}

// A loaded graph holds its lists in another place and with other spare room
// than a built one; the inserts that follow must still shape it exactly as
// they shape the original, from either snapshot form. The hub case (every
// vector's nearest by dot product is one node, which so collects a reverse
// link from each insert) grows a list past the room a list gets up front.
TEST(HnswSnapshot, LoadedGraphGrowsExactlyLikeTheOriginal) {
  struct Case {
    const char* name;
    HnswConfig config;
    bool hub;
    bool json;
  };
  const Case cases[] = {
      {"euclidean", {.m = 6, .ef_construction = 40, .metric = DistanceMetric::Euclidean}, false,
       false},
      {"hub", {.m = 150, .ef_construction = 40, .metric = DistanceMetric::DotProduct}, true, false},
      {"euclidean json", {.m = 6, .ef_construction = 40, .metric = DistanceMetric::Euclidean},
       false, true},
      {"hub json", {.m = 150, .ef_construction = 40, .metric = DistanceMetric::DotProduct}, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(8);
    auto vector = [&](int i) {
      if (c.hub && i == 0) return std::vector<float>(8, 10.0f);
      return random_vector(rng, c.hub ? 8 : 12, 0, 1);
    };
    HnswInner a(c.config);
    auto insert = [&](HnswInner& g, int i, const std::vector<float>& v, uint64_t level) {
      auto id = MemoryId::from_str(fmt::format("00000000-0000-4000-8000-{:012x}", i));
      ASSERT_TRUE(g.insert_at_level(*id, v, level).has_value());
    };
    for (int i = 0; i < 200; ++i) insert(a, i, vector(i), level_from_draw(rng(), a.level_mult()));
    auto loaded = HnswInner::deserialize(c.json ? legacy_json(a) : a.serialize());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    HnswInner& b = *loaded;
    for (int i = 200; i < 400; ++i) {
      const auto v = vector(i);
      const uint64_t level = level_from_draw(rng(), a.level_mult());
      insert(a, i, v, level);
      insert(b, i, v, level);
    }
    // Node by node (the id map's iteration order may differ).
    ASSERT_EQ(b.node_count(), a.node_count());
    for (uint64_t i = 0; i < a.node_count(); ++i) {
      ASSERT_EQ(b.layer_count(i), a.layer_count(i));
      for (uint64_t l = 0; l < a.layer_count(i); ++l)
        ASSERT_TRUE(std::ranges::equal(b.neighbours(i, l), a.neighbours(i, l)))
            << "node " << i << " layer " << l;
    }
    EXPECT_EQ(b.entry_point(), a.entry_point());
    EXPECT_EQ(b.max_level(), a.max_level());
    for (int q = 0; q < 20; ++q) {
      const auto v = vector(1000 + q);
      ASSERT_EQ(b.search(v, 10, 40), a.search(v, 10, 40));
    }
    if (c.hub) {
      EXPECT_GT(a.neighbours(0, 0).size(), 257u);
      EXPECT_LE(a.neighbours(0, 0).size(), a.m_max0());
    }
  }
}

// A hand-built snapshot whose fields a case can break one at a time.
struct RawSnapshot {
  struct Node {
    MemoryId id;
    std::vector<float> vector;
    std::vector<std::vector<uint64_t>> layers;
  };
  std::vector<Node> nodes;
  std::vector<std::pair<MemoryId, uint64_t>> id_to_idx;
  std::vector<uint64_t> deleted;
  std::optional<uint64_t> entry_point;
  uint64_t max_level = 0, m = 16, m_max0 = 32, ef_construction = 200;
  double level_mult = 1.0 / std::log(16.0);
  uint32_t metric = 0;

  std::string encode() const {
    SnapshotWriter w;
    w.put_len(nodes.size());
    for (const auto& n : nodes) {
      w.put_memory_id(n.id);
      w.put_f32_list(n.vector);
      w.put_len(n.layers.size());
      for (const auto& l : n.layers) w.put_u64_list(l);
    }
    w.put_len(id_to_idx.size());
    for (const auto& [id, i] : id_to_idx) {
      w.put_memory_id(id);
      w.put_u64(i);
    }
    w.put_u64_list(deleted);
    w.put_option_tag(entry_point.has_value());
    if (entry_point) w.put_u64(*entry_point);
    w.put_u64(max_level);
    w.put_u64(m);
    w.put_u64(m_max0);
    w.put_u64(ef_construction);
    w.put_f64(level_mult);
    w.put_u32(metric);
    return w.release();
  }
};

RawSnapshot valid_raw() {
  RawSnapshot s;
  const MemoryId a = MemoryId::generate(), b = MemoryId::generate();
  s.nodes = {{a, {1, 0}, {{1}}}, {b, {0, 1}, {{0}}}};
  s.id_to_idx = {{a, 0}, {b, 1}};
  s.entry_point = 0;
  return s;
}

TEST(HnswSnapshot, LoadRefusesBrokenInvariants) {
  ASSERT_TRUE(HnswIndex::deserialize(valid_raw().encode(), 50).has_value());
  struct Case {
    const char* what;
    std::function<void(RawSnapshot&)> harm;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"neighbour past the end", [](auto& s) { s.nodes[1].layers[0] = {2}; },
       "neighbour 2 of node 1 on layer 0 is not below the node count 2"},
      {"deleted past the end", [](auto& s) { s.deleted = {5}; },
       "deleted node 5 is not below the node count 2"},
      {"id maps past the end", [](auto& s) { s.id_to_idx[0].second = 2; },
       "not below the node count 2"},
      {"entry point past the end", [](auto& s) { s.entry_point = 2; },
       "entry point 2 is not below the node count 2"},
      {"nodes without entry point", [](auto& s) { s.entry_point.reset(); },
       "nodes without an entry point"},
      {"entry point without nodes",
       [](auto& s) {
         s.nodes.clear();
         s.id_to_idx.clear();
       },
       "an entry point without nodes"},
      {"m 1", [](auto& s) { s.m = 1; }, "m is 1, expected at least 2"},
      {"m 0", [](auto& s) { s.m = 0; }, "m is 0, expected at least 2"},
      {"m_max0 0", [](auto& s) { s.m_max0 = 0; }, "m_max0 is 0, expected at least 1"},
      {"level_mult 0", [](auto& s) { s.level_mult = 0; }, "level_mult 0 is not in (0, 1/ln 2]"},
      {"level_mult negative", [](auto& s) { s.level_mult = -0.5; }, "is not in (0, 1/ln 2]"},
      {"level_mult above 1/ln 2", [](auto& s) { s.level_mult = 1.5; }, "is not in (0, 1/ln 2]"},
      {"level_mult infinite",
       [](auto& s) { s.level_mult = std::numeric_limits<double>::infinity(); },
       "is not in (0, 1/ln 2]"},
      {"level_mult NaN", [](auto& s) { s.level_mult = std::numeric_limits<double>::quiet_NaN(); },
       "is not in (0, 1/ln 2]"},
  };
  for (const auto& c : cases) {
    RawSnapshot s = valid_raw();
    c.harm(s);
    auto r = HnswIndex::deserialize(s.encode(), 50);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization) << c.what;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.what;
  }
  // A metric index of 3 does not decode as binary; the JSON attempt fails.
  RawSnapshot s = valid_raw();
  s.metric = 3;
  auto r = HnswIndex::deserialize(s.encode(), 50);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization);
  auto unknown = HnswIndex::deserialize(
      R"({"nodes":[],"id_to_idx":{},"deleted":[],"entry_point":null,"max_level":0,"m":16,)"
      R"("m_max0":32,"ef_construction":200,"level_mult":0.36,"metric":"Manhattan"})",
      50);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message(), HasSubstr("unknown variant `Manhattan`"));
  auto missing = HnswIndex::deserialize(R"({"nodes":[]})", 50);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("missing field `id_to_idx`"));
}

// A snapshot large enough to be copied in on several threads: every node
// comes back with its own vector, lists and norm, whichever thread copied
// it, and a bad neighbour in any thread's range refuses the whole file.
TEST(HnswSnapshot, LargeSnapshotLoadsEveryNodeInPlace) {
  constexpr uint64_t kN = 20000;
  auto ring = [] {
    RawSnapshot s;
    s.nodes.reserve(kN);
    for (uint64_t i = 0; i < kN; ++i) {
      const float x = static_cast<float>(i);
      RawSnapshot::Node node{
          MemoryId::generate(), {x, 1.0f, -x, 0.5f}, {{(i + 1) % kN, (i + kN - 1) % kN}}};
      if (i % 97 == 0) node.layers.push_back({(i + 97) % (kN - kN % 97)});
      s.id_to_idx.emplace_back(node.id, i);
      s.nodes.push_back(std::move(node));
    }
    s.entry_point = 0;
    s.max_level = 1;
    // Distances by the stored norms: a search walks the line of vectors.
    s.metric = static_cast<uint32_t>(DistanceMetric::Euclidean);
    return s;
  };
  const RawSnapshot raw = ring();
  auto loaded = HnswIndex::deserialize(raw.encode(), 50);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  (*loaded)->read([&](const HnswInner& h) {
    ASSERT_EQ(h.node_count(), kN);
    for (uint64_t i = 0; i < kN; ++i) {
      const RawSnapshot::Node& want = raw.nodes[i];
      ASSERT_EQ(h.node_id(i), want.id) << i;
      ASSERT_TRUE(std::ranges::equal(h.node_vector(i), want.vector)) << i;
      ASSERT_EQ(h.layer_count(i), want.layers.size()) << i;
      for (uint64_t l = 0; l < want.layers.size(); ++l) {
        const auto got = h.neighbours(i, l);
        ASSERT_TRUE(std::ranges::equal(got, want.layers[l])) << i << " layer " << l;
      }
    }
  });
  // The norms are right where the search reads them: a node's own vector
  // finds it first.
  for (uint64_t i : {uint64_t{1}, kN / 2, kN - 1}) {
    const auto hits = (*loaded)->search(raw.nodes[i].vector, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, raw.nodes[i].id) << i;
  }
  for (uint64_t bad : {uint64_t{5}, kN / 2 + 3, kN - 1}) {
    RawSnapshot s = raw;
    s.nodes[bad].layers[0] = {kN};
    auto r = HnswIndex::deserialize(s.encode(), 50);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().message(),
                HasSubstr(fmt::format("neighbour {} of node {} on layer 0", kN, bad)));
  }
}

// The one-pass loader and the general decoder must draw the same line: every
// cut of a valid snapshot is refused, bytes after the record are ignored.
TEST(HnswSnapshot, CutSnapshotsAreRefusedAndTrailingBytesIgnored) {
  const std::string bytes = valid_raw().encode();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = HnswIndex::deserialize(bytes.substr(0, cut), 50);
    ASSERT_FALSE(r.has_value()) << "cut at " << cut;
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization) << "cut at " << cut;
  }
  auto whole = HnswIndex::deserialize(bytes, 50);
  auto padded = HnswIndex::deserialize(bytes + std::string(7, '\x5a'), 50);
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(padded.has_value()) << padded.error().to_string();
  EXPECT_EQ(*(*padded)->serialize(), *(*whole)->serialize());
}

// Links that the loader accepts but that break the graph's shape (a
// neighbour lacking the layer, max_level above the entry node, a node
// without lists) are skipped by searches and inserts, not followed.
TEST(HnswSnapshot, OddButInBoundsGraphsStaySafe) {
  RawSnapshot s = valid_raw();
  const MemoryId c = MemoryId::generate();
  s.nodes.push_back({c, {1, 1}, {}});  // no lists at all
  s.id_to_idx.push_back({c, 2});
  s.nodes[0].layers = {{1, 2}, {1, 2}, {2}};  // lists neighbours lacking layers 1, 2
  s.max_level = std::numeric_limits<uint64_t>::max();
  auto r = HnswIndex::deserialize(s.encode(), 50);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto& idx = **r;
  EXPECT_FALSE(idx.search(std::vector<float>{1, 0}, 3).empty());
  std::mt19937_64 rng(1);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(idx.insert(MemoryId::generate(), random_vector(rng, 2)).has_value());
  EXPECT_GE(idx.search(std::vector<float>{1, 0}, 10).size(), 5u);
}

// Layer searches take a shorter way while every node has a layer-0 list; a
// loaded node without lists sends them the general way. Over the same links
// both must answer and grow the graph alike: here the listless node is
// unreachable (nobody links to it), so it must change nothing but the
// indexes given to later nodes.
TEST(HnswSnapshot, ANodeWithoutListsChangesNoSearchOrLink) {
  const HnswConfig config{.m = 6, .ef_construction = 40};
  std::mt19937_64 rng(17);
  HnswInner a(config);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(a.insert_at_level(MemoryId::generate(), random_vector(rng, 12),
                                  level_from_draw(rng(), a.level_mult()))
                    .has_value());
  }
  RawSnapshot raw;
  for (uint64_t i = 0; i < a.node_count(); ++i) {
    RawSnapshot::Node n{a.node_id(i), {}, {}};
    const auto v = a.node_vector(i);
    n.vector.assign(v.begin(), v.end());
    for (uint64_t l = 0; l < a.layer_count(i); ++l) {
      const auto list = a.neighbours(i, l);
      n.layers.emplace_back(list.begin(), list.end());
    }
    raw.id_to_idx.emplace_back(n.id, i);
    raw.nodes.push_back(std::move(n));
  }
  const MemoryId lone = MemoryId::generate();
  raw.nodes.push_back({lone, random_vector(rng, 12), {}});
  raw.id_to_idx.emplace_back(lone, a.node_count());
  raw.entry_point = a.entry_point();
  raw.max_level = a.max_level();
  raw.m = a.m();
  raw.m_max0 = a.m_max0();
  raw.ef_construction = a.ef_construction();
  raw.level_mult = a.level_mult();
  auto loaded = HnswInner::deserialize(raw.encode());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  HnswInner& b = *loaded;

  auto same_answers = [&] {
    std::mt19937_64 qrng(3);
    for (int q = 0; q < 20; ++q) {
      const auto v = random_vector(qrng, 12);
      // The wider search of each graph meets the distances its first kept.
      const auto want = {a.search(v, 10, 40), a.search(v, 30, 120)};
      const auto got = {b.search(v, 10, 40), b.search(v, 30, 120)};
      for (auto w = want.begin(), g = got.begin(); w != want.end(); ++w, ++g) {
        ASSERT_EQ(g->size(), w->size());
        for (size_t i = 0; i < g->size(); ++i) {
          EXPECT_EQ((*g)[i].first, (*w)[i].first);
          EXPECT_EQ(std::bit_cast<uint32_t>((*g)[i].second),
                    std::bit_cast<uint32_t>((*w)[i].second));
        }
      }
    }
  };
  same_answers();
  const uint64_t old_count = a.node_count();
  for (int i = 0; i < 100; ++i) {
    const auto v = random_vector(rng, 12);
    const uint64_t level = level_from_draw(rng(), a.level_mult());
    const MemoryId id = MemoryId::generate();
    ASSERT_TRUE(a.insert_at_level(id, v, level).has_value());
    ASSERT_TRUE(b.insert_at_level(id, v, level).has_value());
  }
  // Node i of a is node i of b below the listless one, i + 1 from it on.
  auto in_b = [&](uint64_t i) { return i < old_count ? i : i + 1; };
  for (uint64_t i = 0; i < a.node_count(); ++i) {
    ASSERT_EQ(b.layer_count(in_b(i)), a.layer_count(i));
    for (uint64_t l = 0; l < a.layer_count(i); ++l) {
      std::vector<uint64_t> want;
      for (uint32_t nb : a.neighbours(i, l)) want.push_back(in_b(nb));
      ASSERT_TRUE(std::ranges::equal(b.neighbours(in_b(i), l), want))
          << "node " << i << " layer " << l;
    }
  }
  same_answers();
}

// --- Recall against brute force --------------------------------------------

struct RecallCase {
  const char* name;
  std::vector<std::vector<float>> (*data)(size_t, size_t, uint64_t);
  size_t dim;
};

// Uniform random data is measured in 32 dimensions: in 384 no HNSW reaches
// 0.95 at these parameters (hnswlib gets about 0.22 on the same data), the
// neighbourhoods there carry no structure to navigate. Clustered data, the
// shape of real embeddings, is measured in 384.
class HnswRecall : public ::testing::TestWithParam<RecallCase> {};

TEST_P(HnswRecall, Recall10AtDefaultParameters) {
  constexpr size_t kQueries = 100, kK = 10;
  auto data = GetParam().data(kRecallN + kQueries, GetParam().dim, 42);
  auto idx = make_index();  // m 16, ef_construction 200, ef_search 50, cosine
  std::vector<MemoryId> ids(kRecallN);
  for (size_t i = 0; i < kRecallN; ++i) {
    ids[i] = MemoryId::generate();
    ASSERT_TRUE(idx->insert(ids[i], data[i]).has_value());
  }
  // Tombstone every 10th vector: none may come back, recall is over the rest.
  std::unordered_set<MemoryId> removed;
  for (size_t i = 0; i < kRecallN; i += 10) {
    ASSERT_TRUE(idx->remove(ids[i]).has_value());
    removed.insert(ids[i]);
  }
  std::unordered_set<MemoryId> live;
  for (size_t i = 0; i < kRecallN; ++i)
    if (!removed.contains(ids[i])) live.insert(ids[i]);

  size_t found = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    const auto& query = data[kRecallN + q];
    std::vector<std::pair<float, size_t>> truth;
    for (size_t i = 0; i < kRecallN; ++i) {
      if (i % 10 == 0) continue;
      truth.emplace_back(distance(DistanceMetric::Cosine, data[i], query), i);
    }
    std::partial_sort(truth.begin(), truth.begin() + kK, truth.end());
    std::unordered_set<MemoryId> want;
    for (size_t t = 0; t < kK; ++t) want.insert(ids[truth[t].second]);

    auto hits = idx->search(query, kK);
    ASSERT_EQ(hits.size(), kK);
    for (const auto& [id, d] : hits) {
      EXPECT_FALSE(removed.contains(id));
      found += want.contains(id);
    }
    // Exact search over all live ids is the brute force itself.
    if (q < 5) {
      auto exact = idx->search_filtered(query, kK, live);
      ASSERT_EQ(exact.size(), kK);
      for (size_t t = 0; t < kK; ++t) {
        EXPECT_EQ(exact[t].second, truth[t].first);
        EXPECT_TRUE(want.contains(exact[t].first));
      }
    }
  }
  const double recall = double(found) / double(kQueries * kK);
  RecordProperty("recall", std::to_string(recall));
  EXPECT_GE(recall, 0.95) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Data, HnswRecall,
                         ::testing::Values(RecallCase{"random", random_data, 32},
                                           RecallCase{"clustered", clustered_data, 384}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Batches linked on several threads -------------------------------------

// Recall@10 of the index's searches for the queries against brute force over
// the batch's vectors.
double recall_at_10(const HnswIndex& idx, const Batch& b,
                    const std::vector<std::vector<float>>& queries) {
  constexpr size_t kK = 10;
  size_t found = 0;
  for (const auto& query : queries) {
    std::vector<std::pair<float, size_t>> truth;
    for (size_t i = 0; i < b.data.size(); ++i)
      truth.emplace_back(distance(DistanceMetric::Cosine, b.data[i], query), i);
    std::partial_sort(truth.begin(), truth.begin() + kK, truth.end());
    std::unordered_set<MemoryId> want;
    for (size_t t = 0; t < kK; ++t) want.insert(b.ids[truth[t].second]);
    for (const auto& [id, d] : idx.search(query, kK)) found += want.contains(id);
  }
  return double(found) / double(queries.size() * kK);
}

// Nodes whose own vector does not find them among its 10 nearest.
size_t lost_nodes(const HnswIndex& idx, const Batch& b) {
  size_t lost = 0;
  for (size_t i = 0; i < b.ids.size(); ++i) {
    bool hit = false;
    for (const auto& [id, d] : idx.search(b.data[i], 10)) hit = hit || id == b.ids[i];
    lost += hit ? 0 : 1;
  }
  return lost;
}

// The same batch built on one thread and on eight: the parallel graph is as
// good as the sequential one, and every node is found by its own vector.
TEST_P(HnswRecall, ParallelBatchRecallMatchesTheSequentialBuild) {
  constexpr size_t kQueries = 100;
  auto data = GetParam().data(kRecallN + kQueries, GetParam().dim, 7);
  std::vector<std::vector<float>> queries(data.begin() + kRecallN, data.end());
  data.resize(kRecallN);
  const Batch b = make_batch(std::move(data));
  auto one = make_index();
  auto eight = make_index();
  insert_all(*one, b, 1);
  insert_all(*eight, b, 8);
  ASSERT_EQ(eight->len(), kRecallN);
  eight->read([](const HnswInner& g) { expect_well_formed(g); });
  const double sequential = recall_at_10(*one, b, queries);
  const double parallel = recall_at_10(*eight, b, queries);
  RecordProperty("sequential", std::to_string(sequential));
  RecordProperty("parallel", std::to_string(parallel));
  EXPECT_GE(parallel, 0.95) << GetParam().name;
  // Two sequential builds differ by their levels about this much.
  EXPECT_GE(parallel, sequential - 0.01) << GetParam().name;
  EXPECT_LE(lost_nodes(*eight, b), lost_nodes(*one, b) + kRecallN / 1000);
}

// A batch answers per node what inserts one by one would: a repeated or
// live id is refused and keeps its first vector, a tombstoned one gets a new
// node; on one thread and on several alike, into a graph built here and into
// one loaded from its snapshot (whose lists are widened first).
TEST(HnswBatch, RefusesWhatSingleInsertsRefuse) {
  for (const bool loaded : {false, true}) {
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(fmt::format("loaded {} threads {}", loaded, threads));
      auto idx = make_index({.m = 6, .ef_construction = 40});
      const Batch before = make_batch(random_data(300, 16, 5));
      insert_all(*idx, before, threads);
      ASSERT_TRUE(idx->remove(before.ids[1]).has_value());
      if (loaded) {
        auto bytes = idx->serialize();
        ASSERT_TRUE(bytes.has_value());
        auto back = HnswIndex::deserialize(*bytes, 50);
        ASSERT_TRUE(back.has_value());
        idx = std::move(back).value();
      }
      Batch b = make_batch(random_data(400, 16, 6));
      b.ids[10] = before.ids[0];  // live
      b.ids[11] = before.ids[1];  // tombstoned
      b.ids[12] = b.ids[13];      // repeated later in the batch
      b.data[300].resize(8);      // another length: indexed, never searched by it
      const auto results = idx->insert_batch(b.ids, b.spans(), threads);
      ASSERT_EQ(results.size(), b.ids.size());
      for (size_t k = 0; k < results.size(); ++k) {
        if (k == 10 || k == 13) {
          ASSERT_FALSE(results[k].has_value()) << k;
          EXPECT_THAT(results[k].error().to_string(), HasSubstr("duplicate id"));
        } else {
          EXPECT_TRUE(results[k].has_value()) << k;
        }
      }
      EXPECT_EQ(idx->node_count(), 300u + 398u);
      EXPECT_EQ(idx->len(), 299u + 398u);
      EXPECT_GE(idx->changes(), 398u);
      idx->read([&](const HnswInner& g) {
        expect_well_formed(g);
        // The first vector of a refused id stays the indexed one.
        EXPECT_EQ(bits(g.node_vector(*g.index_of(b.ids[12]))[0]), bits(b.data[12][0]));
        EXPECT_EQ(bits(g.node_vector(*g.index_of(before.ids[0]))[0]), bits(before.data[0][0]));
        EXPECT_EQ(bits(g.node_vector(*g.index_of(before.ids[1]))[0]), bits(b.data[11][0]));
      });
      // Searches of another length than the entry node's find nothing: the
      // drawn levels can make the odd vector the entry, about one run in
      // several hundred.
      const bool odd_entry = idx->read([&](const HnswInner& g) {
        return g.node_vector(static_cast<uint32_t>(*g.entry_point())).size() != 16;
      });
      if (odd_entry) continue;
      for (size_t k : {size_t{0}, size_t{11}, size_t{12}, size_t{399}}) {
        const auto hits = idx->search(b.data[k], 1);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].first, b.ids[k]) << k;
      }
      const auto old_hit = idx->search(before.data[5], 1);
      ASSERT_EQ(old_hit.size(), 1u);
      EXPECT_EQ(old_hit[0].first, before.ids[5]);
    }
  }
}

// A batch into an empty index on several threads: the first node becomes
// the entry point, nodes rising above the max level take it over, and the
// graph ends well formed with every node searchable.
TEST(HnswBatch, ParallelBatchIntoAnEmptyIndex) {
  auto idx = make_index({.m = 4, .ef_construction = 30});
  const Batch b = make_batch(random_data(1500, 12, 8));
  insert_all(*idx, b, 8);
  idx->read([](const HnswInner& g) {
    expect_well_formed(g);
    // Every node but the first was linked to something.
    for (uint64_t i = 1; i < g.node_count(); ++i) EXPECT_FALSE(g.neighbours(i, 0).empty()) << i;
  });
  EXPECT_LE(lost_nodes(*idx, b), 15u);
}

// Searches run beside batches linked on several threads, and removals:
// each search sees a consistent graph (run under TSan for the races).
TEST(HnswBatch, ConcurrentSearchesBesideParallelBatches) {
  auto idx = make_index({.m = 8, .ef_construction = 40});
  const Batch first = make_batch(random_data(200, 16, 9));
  insert_all(*idx, first, 4);
  std::vector<std::thread> readers = start_searchers(*idx);
  size_t total = first.ids.size();
  for (uint64_t round = 0; round < 6; ++round) {
    const Batch b = make_batch(random_data(300, 16, 50 + round));
    insert_all(*idx, b, 4);
    total += b.ids.size();
    ASSERT_TRUE(idx->remove(b.ids[round]).has_value());
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(idx->node_count(), total);
  idx->read([](const HnswInner& g) { expect_well_formed(g); });
}

TEST(HnswBatch, SmallBatchesStaySequential) {
  EXPECT_EQ(HnswIndex::batch_insert_threads(0), 1u);
  EXPECT_EQ(HnswIndex::batch_insert_threads(1), 1u);
  EXPECT_EQ(HnswIndex::batch_insert_threads(100), 1u);
  EXPECT_LE(HnswIndex::batch_insert_threads(1000), 8u);
  EXPECT_LE(HnswIndex::batch_insert_threads(100000), 8u);
}

// Searches run beside inserts and removes; each sees a consistent graph.
TEST(HnswIndex, ConcurrentSearchesAndWrites) {
  auto idx = make_index({.m = 8, .ef_construction = 40});
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(idx->insert(MemoryId::generate(), random_vector(rng, 16)).has_value());
  std::vector<std::thread> readers = start_searchers(*idx);
  std::vector<MemoryId> added;
  for (int i = 0; i < 300; ++i) {
    added.push_back(MemoryId::generate());
    ASSERT_TRUE(idx->insert(added.back(), random_vector(rng, 16)).has_value());
    if (i % 3 == 0) {
      ASSERT_TRUE(idx->remove(added[i / 2]).has_value());
    }
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(idx->node_count(), 500u);
}

}  // namespace
}  // namespace zorvadb::index
