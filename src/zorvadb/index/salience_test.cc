/*
 * Checks the index on four sides: the order of its float keys, inserts and removals, batch against
 * single lookups, and the binary and JSON file forms. Small builders make ids and spell out the
 * expected file bytes by hand, so the encoder is measured against something other than its own
 * decoder. File tests run over a FaultEnv and read back through load.
 */
#include "zorvadb/index/salience.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"

namespace zorvadb::index {
namespace {

using ::testing::ElementsAre;

// n fills the last group in hex, so 10 ends in 00000000000a. The parse result is dereferenced
// unchecked, so n must not be negative.
MemoryId id_n(int n) {
  return *MemoryId::from_str(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}
// Copies the value's memory as it lies, which matches the file's byte order only on a
// little-endian host.
std::string u32b(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64b(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string idb(const MemoryId& id) {
  return u64b(16) + std::string(reinterpret_cast<const char*>(id.uuid().bytes.data()), 16);
}
// Floats are compared by bits because == calls -0.0 and 0.0 equal and no NaN equal to itself.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(OrderedF32, TotalOrderAndExactRoundTrip) {
  const float inf = std::numeric_limits<float>::infinity();
  const float pos_nan = std::bit_cast<float>(0x7FC00001u);
  // The sign bit is set, so all bits are inverted: 0xFFC00000 gives key 0x003FFFFF, below the
  // 0x007FFFFF of -inf.
  const float neg_nan = std::bit_cast<float>(0xFFC00000u);
  // Ascending as documented.
  const std::vector<float> order = {neg_nan, -inf, -2.5f, -std::numeric_limits<float>::denorm_min(),
                                    -0.0f, 0.0f, std::numeric_limits<float>::denorm_min(),
                                    0.7f, 1.0f, inf, pos_nan};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(bits(OrderedF32::from(order[i]).value()), bits(order[i])) << i;
    if (i > 0) {
      // Checking neighbours is enough, since the order is transitive. The tightest pair is -0.0
      // and 0.0, with keys 0x7FFFFFFF and 0x80000000.
      EXPECT_LT(OrderedF32::from(order[i - 1]), OrderedF32::from(order[i])) << i;
    }
  }
}

TEST(SalienceIndex, InsertRemoveAndLookup) {
  const MemoryId a = id_n(1), b = id_n(2);
  SalienceIndex idx;
  EXPECT_EQ(idx.get_salience(a), std::nullopt);
  idx.insert(a, 0.7f);
  EXPECT_EQ(bits(*idx.get_salience(a)), bits(0.7f));
  idx.insert(a, 0.9f);  // latest wins; the old entry under 0.7 stays
  EXPECT_EQ(bits(*idx.get_salience(a)), bits(0.9f));
  idx.insert(b, 0.7f);
  SalienceSnapshot s = idx.snapshot();
  ASSERT_EQ(s.entries.size(), 2u);
  // A list keeps insertion order: a came under 0.7 first, and its move to 0.9 did not take it out.
  EXPECT_THAT(s.entries[0].second, ElementsAre(a, b));

  idx.remove(a, 0.7f);  // drops the stale entry and the id map entry
  EXPECT_EQ(idx.get_salience(a), std::nullopt);
  s = idx.snapshot();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_THAT(s.entries[0].second, ElementsAre(b));
  // The entry under 0.9 survives although a has left the id map, because remove was given 0.7.
  EXPECT_THAT(s.entries[1].second, ElementsAre(a));

  idx.remove(b, -0.0f);  // another key: lists unchanged
  EXPECT_EQ(idx.snapshot().entries.size(), 2u);
  EXPECT_FALSE(idx.contains(b));

  idx.insert(b, 0.25f);
  // The 0.25 list held b alone, so its key goes too and the count falls from three back to two.
  idx.remove_id(b);
  EXPECT_FALSE(idx.contains(b));
  EXPECT_EQ(idx.snapshot().entries.size(), 2u);
}

TEST(SalienceIndex, BatchLookupAgreesWithSingleLookups) {
  SalienceIndex idx;
  std::vector<MemoryId> ids;
  for (uint64_t n = 1; n <= 300; ++n) {
    ids.push_back(id_n(n));
    // Multiples of three stay out, so misses are mixed with hits.
    if (n % 3 != 0) idx.insert(id_n(n), static_cast<float>(n) / 7.0f);
  }
  idx.insert(id_n(4), -0.0f);  // the latest insert answers, bit for bit
  idx.remove_id(id_n(5));
  ids.push_back(id_n(1));  // an id asked twice
  // The 9.0 filler exposes a miss that is left unwritten. No stored salience equals it: 63 / 7
  // would, but 63 is a multiple of three.
  std::vector<std::optional<float>> got(ids.size(), 9.0f);
  idx.get_saliences(ids, got);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto want = idx.get_salience(ids[i]);
    ASSERT_EQ(got[i].has_value(), want.has_value()) << i;
    if (want) {
      EXPECT_EQ(bits(*got[i]), bits(*want)) << i;
    }
  }
  // Ids start at 1, so slot 4 is id 5 and slot 3 is id 4.
  EXPECT_EQ(got[4], std::nullopt);
  EXPECT_EQ(bits(*got[3]), bits(-0.0f));
  idx.get_saliences({}, {});  // nothing asked, nothing written
}

TEST(SalienceSnapshot, ByteExactFilesAndKeyOrder) {
  SalienceIndex empty;
  EXPECT_EQ(empty.encode(), std::string(8, '\0'));
  const MemoryId a = id_n(1), b = id_n(2), c = id_n(3), d = id_n(4);
  SalienceIndex one;
  one.insert(a, 0.5f);
  // 8 + 4 + 8 + 24 = 44 bytes.
  EXPECT_EQ(one.encode(), u64b(1) + u32b(bits(0.5f)) + u64b(1) + idb(a));

  SalienceIndex idx;
  const float nan = std::bit_cast<float>(0x7FC00000u);
  idx.insert(a, nan);
  idx.insert(b, 0.0f);
  idx.insert(c, -0.0f);
  idx.insert(d, -3.0f);
  // d now sits under two keys, which makes five lists from four ids.
  idx.insert(d, std::numeric_limits<float>::infinity());
  SalienceSnapshot s = idx.snapshot();
  ASSERT_EQ(s.entries.size(), 5u);
  const uint32_t want[] = {bits(-3.0f), bits(-0.0f), bits(0.0f), 0x7F800000u, 0x7FC00000u};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(bits(s.entries[i].first), want[i]) << i;

  // After loading, an id listed under several keys reports the last one.
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/i").has_value());
  ASSERT_TRUE(idx.save(&env, "/i/salience.bin").has_value());
  auto back = SalienceIndex::load(&env, "/i/salience.bin");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->encode(), idx.encode());
  // Lists are read in ascending key order, so the one under +inf comes after the one under -3.0
  // and wins.
  EXPECT_EQ(bits(*back->get_salience(d)), 0x7F800000u);
  EXPECT_EQ(bits(*back->get_salience(a)), 0x7FC00000u);
  EXPECT_EQ(bits(*back->get_salience(c)), bits(-0.0f));
}

TEST(SalienceSnapshot, LegacyJson) {
  const MemoryId a = id_n(1);
  testing::FaultEnv env;
  env.set_contents("/i/salience.json", fmt::format(R"({{"entries":[[0.7,["{0}"]]]}})", a.to_string()));
  auto idx = SalienceIndex::load(&env, "/i/salience.json");
  ASSERT_TRUE(idx.has_value()) << idx.error().to_string();
  EXPECT_EQ(bits(*idx->get_salience(a)), bits(0.7f));
  // The array form: the outer array is the record, its one item the entries list, and that holds a
  // single [salience, ids] pair.
  env.set_contents("/i/arr.json", fmt::format(R"([[[1,["{0}"]]]])", a.to_string()));
  EXPECT_TRUE(SalienceIndex::load(&env, "/i/arr.json").has_value());
  // Two bytes are too few for the binary key count, so the error reported is the JSON reader's.
  env.set_contents("/i/bad.json", "{}");
  auto bad = SalienceIndex::load(&env, "/i/bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("missing field `entries`"));
}

}  // namespace
}  // namespace zorvadb::index
