#include "zorvadb/index/temporal.h"

#include <map>
#include <random>
#include <unordered_map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/index/ordered_ids.h"
#include "zorvadb/testing/fault_env.h"

namespace zorvadb::index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

MemoryId id_n(int n) {
  return *MemoryId::from_str(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}
std::string u64b(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string idb(const MemoryId& id) {
  return u64b(16) + std::string(reinterpret_cast<const char*>(id.uuid().bytes.data()), 16);
}

TEST(TemporalIndex, RangesAndRepeatedInserts) {
  const MemoryId a = id_n(1), b = id_n(2), c = id_n(3);
  TemporalIndex idx;
  EXPECT_THAT(idx.range(0, UINT64_MAX), IsEmpty());
  EXPECT_THAT(idx.range(100, 5), IsEmpty());
  idx.insert(a, 10);
  idx.insert(b, 10);
  idx.insert(a, 10);
  idx.insert(c, 20);
  idx.insert(c, 9);  // re-inserted without removal: listed under both times

  struct Case {
    uint64_t start, end;
    std::vector<MemoryId> want;
  } cases[] = {
      {0, 100, {c, a, b, a, c}},
      {10, 20, {a, b, a, c}},  // both ends included
      {10, 10, {a, b, a}},
      {11, 19, {}},
      {21, UINT64_MAX, {}},
      {20, 10, {}},  // reversed bounds on a non-empty index
      {UINT64_MAX, 0, {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(idx.range(cs.start, cs.end), cs.want) << cs.start << ".." << cs.end;
  EXPECT_EQ(idx.time_of(c), 9u);

  idx.remove(a, 10);  // both occurrences go; time 10 stays for b
  EXPECT_THAT(idx.range(0, 100), ElementsAre(c, b, c));
  EXPECT_FALSE(idx.contains(a));

  idx.remove(c, 9);  // the stale entry under 20 stays, the id map forgets c
  EXPECT_THAT(idx.range(0, 100), ElementsAre(b, c));
  EXPECT_FALSE(idx.contains(c));

  idx.remove(b, 11);  // wrong time: no list changes, the id map drops b
  EXPECT_THAT(idx.range(0, 100), ElementsAre(b, c));
  EXPECT_FALSE(idx.contains(b));

  idx.insert(a, 50);
  idx.remove_id(a);
  EXPECT_THAT(idx.range(50, 50), IsEmpty());
  idx.remove_id(id_n(99));  // unknown: nothing
}

TEST(TemporalSnapshot, ByteExactFilesAndRoundTrip) {
  TemporalIndex empty;
  EXPECT_EQ(empty.encode(), std::string(16, '\0'));

  const MemoryId a = id_n(1), b = id_n(2);
  TemporalIndex one;
  one.insert(a, 10);
  EXPECT_EQ(one.encode(), u64b(1) + u64b(10) + u64b(1) + idb(a) + u64b(1) + idb(a) + u64b(10));

  // Times come out ascending whatever the order of insertion.
  TemporalIndex idx;
  idx.insert(b, 30);
  idx.insert(a, 5);
  idx.insert(b, 30);
  TemporalSnapshot s = idx.snapshot();
  ASSERT_EQ(s.tree.size(), 2u);
  EXPECT_EQ(s.tree[0].first, 5u);
  EXPECT_THAT(s.tree[1].second, ElementsAre(b, b));

  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/i").has_value());
  ASSERT_TRUE(idx.save(&env, "/i/temporal.bin").has_value());
  auto back = TemporalIndex::load(&env, "/i/temporal.bin");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->encode(), idx.encode());
  EXPECT_EQ(back->range(0, 100), idx.range(0, 100));
}

TEST(TemporalSnapshot, LoadKeepsLaterEntriesAndReadsJson) {
  const MemoryId a = id_n(1), b = id_n(2);
  TemporalSnapshot s;
  s.tree = {{10, {a}}, {10, {b}}};
  s.id_to_ts = {{a, 1}, {a, 10}};
  TemporalIndex idx = TemporalIndex::from_snapshot(s);
  EXPECT_THAT(idx.range(0, 100), ElementsAre(b));
  EXPECT_EQ(idx.time_of(a), 10u);
  EXPECT_FALSE(idx.contains(b));  // the two maps are not checked against each other

  testing::FaultEnv env;
  env.set_contents("/i/temporal.json",
                   fmt::format(R"({{"id_to_ts":[["{0}",7]],"tree":[[7,["{0}"]]]}})", a.to_string()));
  auto j = TemporalIndex::load(&env, "/i/temporal.json");
  ASSERT_TRUE(j.has_value()) << j.error().to_string();
  EXPECT_THAT(j->range(7, 7), ElementsAre(a));

  env.set_contents("/i/bad.json", R"({"tree":[]})");
  auto bad = TemporalIndex::load(&env, "/i/bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ZorvaError::Kind::Serialization);
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("missing field `id_to_ts`"));
}

// The index against a plain ordered map of lists on seeded random inserts
// (many ties, out of time order, enough to split runs), removals under the
// right and the wrong time and by id: every range, the encoded snapshot
// and the loaded copy agree.
TEST(TemporalIndex, MatchesOrderedMapModelOnRandomOperations) {
  std::mt19937_64 rng(3);
  TemporalIndex idx;
  std::map<uint64_t, std::vector<MemoryId>> tree;
  std::unordered_map<MemoryId, uint64_t> times;
  for (int round = 0; round < 30; ++round) {
    for (int n = 0; n < 300; ++n) {
      const MemoryId id = id_n(static_cast<int>(rng() % 700));
      const uint64_t t = round < 10 ? rng() % 50 : rng() % 5000;
      switch (rng() % 5) {
        case 0:
          idx.remove(id, t);
          erase_from_bucket(tree, t, id);
          times.erase(id);
          break;
        case 1:
          if (auto it = times.find(id); it != times.end()) {
            erase_from_bucket(tree, it->second, id);
            times.erase(it);
          }
          idx.remove_id(id);
          break;
        default:
          idx.insert(id, t);
          tree[t].push_back(id);
          times[id] = t;
      }
    }
    for (int q = 0; q < 20; ++q) {
      uint64_t a = rng() % 5100, b = rng() % 5100;
      if (q == 0) a = 0, b = UINT64_MAX;
      std::vector<MemoryId> want;
      for (auto it = tree.lower_bound(a); a <= b && it != tree.end() && it->first <= b; ++it)
        want.insert(want.end(), it->second.begin(), it->second.end());
      ASSERT_EQ(idx.range(a, b), want) << a << ".." << b << " in round " << round;
    }
    TemporalSnapshot model;
    model.tree.assign(tree.begin(), tree.end());
    model.id_to_ts.assign(times.begin(), times.end());
    std::sort(model.id_to_ts.begin(), model.id_to_ts.end());
    ASSERT_EQ(idx.encode(), encode_temporal_snapshot(model));
    ASSERT_EQ(TemporalIndex::from_snapshot(idx.snapshot()).encode(), idx.encode());
    ASSERT_EQ(idx.size(), times.size());
  }
}

// A list a snapshot gives without ids saves as it loaded, and goes once a
// change at its time touches it.
TEST(TemporalSnapshot, EmptyListsOfASnapshotStayUntilTouched) {
  const MemoryId a = id_n(1);
  TemporalSnapshot s;
  s.tree = {{5, {}}, {10, {a}}, {20, {}}};
  s.id_to_ts = {{a, 10}};
  TemporalIndex idx = TemporalIndex::from_snapshot(s);
  EXPECT_EQ(idx.encode(), encode_temporal_snapshot(s));
  EXPECT_THAT(idx.range(0, 100), ElementsAre(a));
  idx.insert(a, 20);  // the empty list at 20 now holds a
  idx.remove(id_n(2), 5);  // a removal at 5 drops its empty list
  TemporalSnapshot want;
  want.tree = {{10, {a}}, {20, {a}}};
  want.id_to_ts = {{a, 20}};
  EXPECT_EQ(idx.encode(), encode_temporal_snapshot(want));
}

}  // namespace
}  // namespace zorvadb::index
