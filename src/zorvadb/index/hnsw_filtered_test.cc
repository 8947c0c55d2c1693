#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/index/hnsw.h"
#include "zorvadb/index/hnsw_test_util.h"

namespace zorvadb::index {
namespace {

using hnsw_test::Batch;
using hnsw_test::bits;
using hnsw_test::clustered_data;
using hnsw_test::insert_all;
using hnsw_test::make_batch;
using hnsw_test::make_index;
using hnsw_test::random_data;
using hnsw_test::random_vector;
using hnsw_test::start_searchers;
using Answer = std::vector<std::pair<MemoryId, float>>;

#ifdef ZORVA_SANITIZED
constexpr size_t kN = 2000;
#else
constexpr size_t kN = 20000;
#endif

// The exact answer: the k nearest of the data's vectors whose index passes.
Answer brute_force(const Batch& b, std::span<const float> query, size_t k,
                   const std::vector<uint8_t>& passes) {
  std::vector<std::pair<float, size_t>> all;
  for (size_t i = 0; i < b.data.size(); ++i)
    if (passes[i] != 0) all.emplace_back(distance(DistanceMetric::Cosine, b.data[i], query), i);
  const size_t keep = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end());
  Answer out;
  for (size_t t = 0; t < keep; ++t) out.emplace_back(b.ids[all[t].second], all[t].first);
  return out;
}

// n random 24-float vectors inserted one by one at levels drawn from rng.
void fill_graph(HnswInner& g, std::mt19937_64& rng, size_t n, std::vector<MemoryId>* ids) {
  for (size_t i = 0; i < n; ++i) {
    ids->push_back(MemoryId::generate());
    ASSERT_TRUE(g.insert_at_level(ids->back(), random_vector(rng, 24),
                                  level_from_draw(rng(), g.level_mult()))
                    .has_value());
  }
}

// fill_graph, then every fifth node from the third on tombstoned.
void fill_graph_with_removals(HnswInner& g, std::mt19937_64& rng, size_t n,
                              std::vector<MemoryId>* ids) {
  ASSERT_NO_FATAL_FAILURE(fill_graph(g, rng, n, ids));
  for (size_t i = 2; i < ids->size(); i += 5) ASSERT_TRUE(g.remove((*ids)[i]).has_value());
}

struct FilteredRecallCase {
  const char* name;
  std::vector<std::vector<float>> (*data)(size_t, size_t, uint64_t);
  size_t dim;
};

// One index per data set, built once: every 10th node tombstoned.
class HnswFilteredRecall : public ::testing::TestWithParam<FilteredRecallCase> {};

// For each share of nodes a filter passes (chosen at random, unrelated to
// where the vectors lie, the hard case for a walk), recall@10 against brute
// force over the passing live nodes; every hit passes, is live, and carries
// its exact distance, nearest first.
TEST_P(HnswFilteredRecall, Recall10AtEverySelectivity) {
  constexpr size_t kQueries = 60, kK = 10;
  auto data = GetParam().data(kN + kQueries, GetParam().dim, 11);
  std::vector<std::vector<float>> queries(data.begin() + kN, data.end());
  data.resize(kN);
  const Batch b = make_batch(std::move(data));
  auto idx = make_index();  // m 16, ef_construction 200, ef_search 50, cosine
  insert_all(*idx, b, 8);
  std::unordered_map<MemoryId, size_t> at;
  for (size_t i = 0; i < kN; ++i) at.emplace(b.ids[i], i);
  for (size_t i = 0; i < kN; i += 10) ASSERT_TRUE(idx->remove(b.ids[i]).has_value());

  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (const double share : {0.005, 0.02, 0.1, 0.5}) {
    SCOPED_TRACE(fmt::format("{} share {}", GetParam().name, share));
    std::unordered_set<MemoryId> allowed;  // tombstoned ones too
    std::vector<uint8_t> passes(kN, 0);
    for (size_t i = 0; i < kN; ++i) {
      if (u(rng) >= share) continue;
      allowed.insert(b.ids[i]);
      passes[i] = i % 10 == 0 ? 0 : 1;
    }
    const IdFilter allow = [&](const MemoryId& id) { return allowed.contains(id); };
    size_t found = 0, wanted = 0;
    for (const auto& query : queries) {
      const Answer want = brute_force(b, query, kK, passes);
      const Answer got = idx->search_where(query, kK, allow);
      ASSERT_EQ(got.size(), want.size());
      std::unordered_set<MemoryId> truth;
      for (const auto& [id, d] : want) truth.insert(id);
      for (size_t r = 0; r < got.size(); ++r) {
        const size_t i = at.at(got[r].first);
        ASSERT_EQ(passes[i], 1) << "node " << i;
        EXPECT_EQ(bits(got[r].second), bits(distance(DistanceMetric::Cosine, b.data[i], query)));
        if (r > 0) {
          EXPECT_LE(got[r - 1].second, got[r].second);
        }
        found += truth.contains(got[r].first) ? 1 : 0;
      }
      wanted += want.size();
      // The exact scan of the same ids is the brute force itself.
      const Answer exact = idx->search_filtered(query, kK, allowed);
      ASSERT_EQ(exact.size(), want.size());
      for (size_t r = 0; r < exact.size(); ++r) {
        EXPECT_EQ(exact[r].first, want[r].first) << r;
        EXPECT_EQ(bits(exact[r].second), bits(want[r].second)) << r;
      }
    }
    const double recall = double(found) / double(wanted);
    RecordProperty(fmt::format("recall_{}", share), std::to_string(recall));
    EXPECT_GE(recall, 0.95);
  }
}

// Uniform random data in 32 dimensions and clustered data, the shape of
// real embeddings, in 384 (as the unfiltered recall test measures them).
INSTANTIATE_TEST_SUITE_P(Data, HnswFilteredRecall,
                         ::testing::Values(FilteredRecallCase{"random", random_data, 32},
                                           FilteredRecallCase{"clustered", clustered_data, 384}),
                         [](const auto& info) { return std::string(info.param.name); });

// A filter that passes k or fewer ids gives exactly those that are live, in
// the exact search's order (of the set and of a list of the same ids
// alike); a filter passing nothing, k 0, an empty index or a query of
// another length give nothing.
TEST(HnswFiltered, FewPassingIdsGiveExactlyTheLiveOnes) {
  auto idx = make_index({.m = 6, .ef_construction = 40});
  EXPECT_TRUE(idx->search_where(std::vector<float>(16, 1), 5, [](const MemoryId&) {
                   return true;
                 }).empty());
  const Batch b = make_batch(random_data(600, 16, 21));
  insert_all(*idx, b, 1);
  for (size_t i = 0; i < b.ids.size(); i += 3) ASSERT_TRUE(idx->remove(b.ids[i]).has_value());
  std::mt19937_64 rng(4);
  const std::vector<float> q = random_vector(rng, 16);
  struct Case {
    const char* what;
    std::vector<size_t> passing;  // node positions (multiples of 3 are tombstoned)
    size_t k;
    size_t want;
  } cases[] = {
      {"nothing", {}, 10, 0},
      {"tombstoned only", {0, 3, 300}, 10, 0},
      {"fewer than k, some tombstoned", {1, 2, 3, 50, 300, 400, 598}, 10, 5},
      {"exactly k", {1, 2, 4, 5, 7}, 5, 5},
      {"one of many asked", {8, 10, 11, 13, 14, 16}, 1, 1},
      {"k 0", {1, 2}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unordered_set<MemoryId> set;
    for (size_t i : c.passing) set.insert(b.ids[i]);
    const Answer got = idx->search_where(q, c.k, [&](const MemoryId& id) { return set.contains(id); });
    ASSERT_EQ(got.size(), c.want);
    const Answer exact = idx->search_filtered(q, c.k, set);
    ASSERT_EQ(exact.size(), c.want);
    // The same ids as a list, in another order than the set's.
    std::vector<MemoryId> list;
    for (size_t i : c.passing) list.push_back(b.ids[i]);
    std::reverse(list.begin(), list.end());
    const Answer listed = idx->search_listed(q, c.k, list);
    ASSERT_EQ(listed.size(), c.want);
    for (size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].first, exact[r].first) << r;
      EXPECT_EQ(bits(got[r].second), bits(exact[r].second)) << r;
      EXPECT_EQ(listed[r].first, exact[r].first) << r;
      EXPECT_EQ(bits(listed[r].second), bits(exact[r].second)) << r;
    }
  }
  EXPECT_TRUE(idx->search_where(std::vector<float>(8, 1), 5, [](const MemoryId&) {
                   return true;
                 }).empty());
}

// A filter passing every id walks as the plain search does: the same
// answers to the bit while the entry node is live. With the entry
// tombstoned no tombstoned node is returned either. The filter is asked
// about live nodes only, each at most once per search.
TEST(HnswFiltered, PassingEverythingIsThePlainSearch) {
  const HnswConfig config{.m = 8, .ef_construction = 60};
  HnswInner g(config);
  std::mt19937_64 rng(31);
  std::vector<MemoryId> ids;
  ASSERT_NO_FATAL_FAILURE(fill_graph(g, rng, 3000, &ids));
  const uint64_t entry = *g.entry_point();
  std::unordered_set<MemoryId> removed;
  for (size_t i = 1; i < ids.size(); i += 4) {
    if (i == entry) continue;
    ASSERT_TRUE(g.remove(ids[i]).has_value());
    removed.insert(ids[i]);
  }
  std::map<MemoryId, int> asked;
  const IdFilter every = [&](const MemoryId& id) {
    ++asked[id];
    return true;
  };
  for (int n = 0; n < 40; ++n) {
    const std::vector<float> q = random_vector(rng, 24);
    for (const auto& [k, ef] : {std::pair<size_t, uint64_t>{10, 50}, {40, 50}, {3, 200}}) {
      asked.clear();
      const Answer got = g.search_where(q, k, ef, every);
      const Answer want = g.search(q, k, ef);
      ASSERT_EQ(got.size(), want.size());
      for (size_t r = 0; r < got.size(); ++r) {
        EXPECT_EQ(got[r].first, want[r].first);
        EXPECT_EQ(bits(got[r].second), bits(want[r].second));
      }
      for (const auto& [id, times] : asked) {
        EXPECT_EQ(times, 1);
        EXPECT_FALSE(removed.contains(id));
      }
    }
  }
  ASSERT_TRUE(g.remove(ids[entry]).has_value());
  removed.insert(ids[entry]);
  for (int n = 0; n < 20; ++n) {
    const Answer got = g.search_where(random_vector(rng, 24), 30, 50, every);
    EXPECT_EQ(got.size(), 30u);
    for (const auto& [id, d] : got) EXPECT_FALSE(removed.contains(id));
  }
}

// A walk refusing a list of ids is the walk of a filter refusing them, to
// the bit: lists naming tombstoned nodes, the entry, ids twice and ids
// never inserted, and none. The next search forgets the list.
TEST(HnswFiltered, RefusingAListIsTheFilterRefusingIt) {
  const HnswConfig config{.m = 8, .ef_construction = 60};
  HnswInner g(config);
  std::mt19937_64 rng(37);
  std::vector<MemoryId> ids;
  ASSERT_NO_FATAL_FAILURE(fill_graph_with_removals(g, rng, 3000, &ids));
  const MemoryId entry = g.node_id(*g.entry_point());
  std::vector<MemoryId> every_seventh, with_entry{entry, MemoryId::generate()};
  for (size_t i = 0; i < ids.size(); i += 7) every_seventh.push_back(ids[i]);
  with_entry.insert(with_entry.end(), every_seventh.begin(), every_seventh.begin() + 40);
  with_entry.insert(with_entry.end(), every_seventh.begin(), every_seventh.begin() + 40);
  std::vector<MemoryId> none;
  for (const std::vector<MemoryId>* list : {&every_seventh, &with_entry, &none}) {
    const std::unordered_set<MemoryId> refused(list->begin(), list->end());
    const IdFilter filter = [&](const MemoryId& id) { return !refused.contains(id); };
    for (int n = 0; n < 30; ++n) {
      const std::vector<float> q = random_vector(rng, 24);
      for (const auto& [k, ef] : {std::pair<size_t, uint64_t>{10, 50}, {60, 50}}) {
        const Answer got = g.search_except(q, k, ef, *list);
        const Answer want = g.search_where(q, k, ef, filter);
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < got.size(); ++r) {
          EXPECT_EQ(got[r].first, want[r].first);
          EXPECT_EQ(bits(got[r].second), bits(want[r].second));
        }
      }
    }
  }
}

// The exact scan refusing a list is the exact scan of every other live id,
// bit for bit and in the same order, with or without a further filter; so
// is it when k exceeds what passes.
TEST(HnswFiltered, ScanningAllButAListIsTheScanOfTheRest) {
  const HnswConfig config{.m = 8, .ef_construction = 60};
  HnswInner g(config);
  std::mt19937_64 rng(43);
  std::vector<MemoryId> ids;
  ASSERT_NO_FATAL_FAILURE(fill_graph_with_removals(g, rng, 1200, &ids));
  // Twin vectors: equal distances rank in insertion order on both sides.
  const std::vector<float> twin = random_vector(rng, 24);
  for (int t = 0; t < 3; ++t) {
    ids.push_back(MemoryId::generate());
    ASSERT_TRUE(g.insert_at_level(ids.back(), twin, 0).has_value());
  }
  std::vector<MemoryId> every_seventh, with_unknown{MemoryId::generate()};
  for (size_t i = 0; i < ids.size(); i += 7) every_seventh.push_back(ids[i]);
  with_unknown.insert(with_unknown.end(), every_seventh.begin(), every_seventh.begin() + 30);
  with_unknown.insert(with_unknown.end(), every_seventh.begin(), every_seventh.begin() + 30);
  std::vector<MemoryId> none;
  const IdFilter one_in_3 = [](const MemoryId& id) { return std::hash<MemoryId>{}(id) % 3 == 0; };
  for (const std::vector<MemoryId>* list : {&every_seventh, &with_unknown, &none}) {
    const std::unordered_set<MemoryId> refused(list->begin(), list->end());
    std::unordered_set<MemoryId> rest;
    for (const MemoryId& id : ids) {
      if (!refused.contains(id)) rest.insert(id);
    }
    for (int n = 0; n < 20; ++n) {
      const std::vector<float> q = n == 0 ? twin : random_vector(rng, 24);
      for (const IdFilter* allow : {static_cast<const IdFilter*>(nullptr), &one_in_3}) {
        for (const size_t k : {size_t{10}, size_t{240}, size_t{5000}}) {
          const Answer got = g.scan_except(q, k, *list, allow);
          const Answer want = g.search_filtered(q, k, rest, allow);
          ASSERT_EQ(got.size(), want.size());
          for (size_t r = 0; r < got.size(); ++r) {
            EXPECT_EQ(got[r].first, want[r].first);
            EXPECT_EQ(bits(got[r].second), bits(want[r].second));
          }
        }
      }
    }
  }
}

// Filtered searches beside inserts and removals: each sees a consistent
// graph and returns only ids that pass (run under TSan for the races).
TEST(HnswFiltered, ConcurrentFilteredSearchesAndWrites) {
  auto idx = make_index({.m = 8, .ef_construction = 40});
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(idx->insert(MemoryId::generate(), random_vector(rng, 16)).has_value());
  auto half = [](const MemoryId& id) { return std::hash<MemoryId>{}(id) % 2 == 0; };
  std::vector<std::thread> readers =
      start_searchers(*idx, [half](const HnswIndex& i, std::span<const float> q, size_t k) {
        Answer hits = i.search_where(q, k, half);
        for (const auto& [id, d] : hits) EXPECT_TRUE(half(id));
        return hits;
      });
  std::vector<MemoryId> added;
  for (int i = 0; i < 300; ++i) {
    added.push_back(MemoryId::generate());
    ASSERT_TRUE(idx->insert(added.back(), random_vector(rng, 16)).has_value());
    if (i % 3 == 0) {
      ASSERT_TRUE(idx->remove(added[i / 2]).has_value());
    }
  }
  const Batch b = make_batch(random_data(400, 16, 12));
  insert_all(*idx, b, 4);
  for (auto& t : readers) t.join();
  EXPECT_EQ(idx->node_count(), 900u);
}

}  // namespace
}  // namespace zorvadb::index
