/*
 * Checks FlatMap with short scripted cases, with long random runs compared to std::unordered_map,
 * and with growth, reserve and iteration. The scripted and random tests compare contents through
 * sorted_entries, because the table's own order is not fixed. A hash with three results pushes
 * keys into shared runs, where an erase has to move entries.
 */
#include "zorvadb/util/flat_map.h"

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

// Few distinct hashes: long runs that wrap around the end of the table,
// where an erase's backward shift has the most to get wrong.
struct Colliding {
  // In a table of 16 the hashes 0, 1 and 2 have the homes 0, 9 and 3, so keys 3, 6 and 9 take
  // positions 0, 1 and 2.
  size_t operator()(uint64_t k) const { return k % 3; }
};

template <class Map>
std::vector<std::pair<uint64_t, int>> sorted_entries(const Map& m) {
  std::vector<std::pair<uint64_t, int>> out;
  m.for_each([&](uint64_t k, int v) { out.emplace_back(k, v); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FlatMapTest, CasesOfInsertEraseLookup) {
  struct Op {
    char what;  // i: try_emplace, a: insert_or_assign, e: erase
    uint64_t key;
    int value;
    bool expect;  // inserted / erased
  };
  // Erasing 6 from the run 3, 6, 9 empties position 1; key 9 at position 2 has home 0, so it moves
  // back into the hole. Key 1 sits in its own home, 9, and is not touched.
  const struct {
    std::string name;
    std::vector<Op> ops;
    std::vector<std::pair<uint64_t, int>> left;
  } cases[] = {
      {"empty erase", {{'e', 1, 0, false}}, {}},
      {"insert keeps first", {{'i', 1, 10, true}, {'i', 1, 11, false}}, {{1, 10}}},
      {"assign replaces", {{'i', 1, 10, true}, {'a', 1, 12, false}}, {{1, 12}}},
      {"erase then reinsert", {{'i', 4, 1, true}, {'e', 4, 0, true}, {'e', 4, 0, false},
                               {'i', 4, 2, true}}, {{4, 2}}},
      // 3, 6 and 9 share a home; erasing the first must keep the others found.
      {"erase head of a run", {{'i', 3, 1, true}, {'i', 6, 2, true}, {'i', 9, 3, true},
                               {'e', 3, 0, true}}, {{6, 2}, {9, 3}}},
      {"erase middle of a run", {{'i', 3, 1, true}, {'i', 6, 2, true}, {'i', 9, 3, true},
                                 {'i', 1, 4, true}, {'e', 6, 0, true}},
       {{1, 4}, {3, 1}, {9, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlatMap<uint64_t, int, Colliding> m;
    for (const Op& op : c.ops) {
      if (op.what == 'i') {
        EXPECT_EQ(m.try_emplace(op.key, op.value).second, op.expect);
      } else if (op.what == 'a') {
        // insert_or_assign returns nothing, so expect is not looked at for this operation.
        m.insert_or_assign(op.key, op.value);
      } else {
        EXPECT_EQ(m.erase(op.key), op.expect);
      }
    }
    EXPECT_EQ(sorted_entries(m), c.left);
    // The size is a counter of its own, so it is checked apart from the entries.
    EXPECT_EQ(m.size(), c.left.size());
    for (const auto& [k, v] : c.left) {
      ASSERT_NE(m.find(k), nullptr);
      EXPECT_EQ(*m.find(k), v);
    }
  }
}

// Seeded random inserts, assigns and erases against std::unordered_map,
// through several growths, with every key checked after each round.
template <class Hash>
void check_against_reference(uint64_t key_space) {
  // A fixed seed makes a failure repeat exactly.
  std::mt19937_64 rng(42);
  FlatMap<uint64_t, int, Hash> m;
  std::unordered_map<uint64_t, int> ref;
  for (int round = 0; round < 40; ++round) {
    for (int n = 0; n < 500; ++n) {
      const uint64_t k = rng() % key_space;
      const int v = static_cast<int>(rng() % 1000);
      // One draw in four erases and three insert or assign, so the table fills up while runs are
      // still being cut.
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(m.erase(k), ref.erase(k) == 1);
          break;
        case 1:
          m.insert_or_assign(k, v);
          ref[k] = v;
          break;
        default:
          EXPECT_EQ(m.try_emplace(k, v).second, ref.try_emplace(k, v).second);
      }
    }
    ASSERT_EQ(m.size(), ref.size());
    // Looks up absent keys as well. An entry cut off from its home by a wrong shift would still
    // appear in iteration, but not here.
    for (uint64_t k = 0; k < key_space; ++k) {
      const int* got = m.find(k);
      auto it = ref.find(k);
      ASSERT_EQ(got != nullptr, it != ref.end()) << "key " << k;
      if (got != nullptr) {
        ASSERT_EQ(*got, it->second) << "key " << k;
      }
    }
    std::vector<std::pair<uint64_t, int>> want(ref.begin(), ref.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(sorted_entries(m), want);
  }
}

TEST(FlatMapTest, MatchesUnorderedMapOnRandomOperations) {
  check_against_reference<std::hash<uint64_t>>(5000);
  // 300 keys over three hashes make runs of up to 100 entries, each walked one step at a time,
  // hence the smaller key space.
  check_against_reference<Colliding>(300);
}

TEST(FlatMapTest, GrowthKeepsEntriesAndReserveAvoidsIt) {
  FlatMap<uint64_t, int> m;
  for (uint64_t k = 0; k < 10000; ++k) m.try_emplace(k * 7919, static_cast<int>(k));
  for (uint64_t k = 0; k < 10000; ++k) ASSERT_EQ(*m.find(k * 7919), static_cast<int>(k));
  // At most 3/4 taken, so 10000 entries fit 16384 positions.
  EXPECT_LE(m.bytes(), 16384 * (sizeof(std::pair<uint64_t, int>) + 1));
  FlatMap<uint64_t, int> r;
  // Capacity doubles from 16 until three quarters of it covers 1000: 1024 gives 768, so it stops
  // at 2048.
  r.reserve(1000);
  // bytes() counts allocated capacity, so an equal figure after the inserts shows that no growth
  // took place.
  const size_t reserved = r.bytes();
  for (uint64_t k = 0; k < 1000; ++k) r.try_emplace(k, 0);
  EXPECT_EQ(r.bytes(), reserved);
  // Iteration after erases sees exactly the rest.
  for (uint64_t k = 0; k < 1000; k += 2) r.erase(k);
  size_t seen = 0;
  r.for_each([&](uint64_t k, int) {
    EXPECT_EQ(k % 2, 1u);
    ++seen;
  });
  EXPECT_EQ(seen, 500u);
  r.clear();
  EXPECT_EQ(r.size(), 0u);
  // clear() gives up the arrays, so this lookup must end before it touches a position.
  EXPECT_EQ(r.find(1), nullptr);
}

}  // namespace
}  // namespace zorvadb::util
