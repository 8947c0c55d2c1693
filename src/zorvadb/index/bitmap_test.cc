/*
 * Checks the tag index and its bitmap type at two levels: the results of the public methods, and
 * the exact bytes they write. Small helpers assemble ids, integers and bitmap headers by hand, so
 * the expected bytes do not come from the writer under test. The serialization tests share one set
 * of value lists, which passes through the writer, a Python Roaring library and the reader, and
 * later serves as the seeds for random corruption. Index files go through a FaultEnv, while the
 * Python comparison hands its data over in files written by the posix Env.
 */
#include "zorvadb/index/bitmap.h"

#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/python.h"

namespace zorvadb::index {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Puts n into the last twelve hex digits of a fixed UUID, so equal numbers give equal ids and
// id_n(7) ends in 000000000007. The parse result is dereferenced unchecked, so n must not be
// negative: a minus sign would spoil the text.
MemoryId id_n(int n) {
  return *MemoryId::from_str(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}

// These helpers copy the integer as it lies in memory, so the expected bytes are little-endian
// only on a little-endian host.
std::string u16b(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string u32b(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64b(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// An id as the snapshot stores it: the length 16 as a u64, then the raw bytes, 24 bytes in all.
std::string idb(const MemoryId& id) {
  return u64b(16) + std::string(reinterpret_cast<const char*>(id.uuid().bytes.data()), 16);
}
// The span borrows the string's memory. Passing a temporary works only within the one full
// expression that creates it.
std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

RoaringBitmap bitmap_of(const std::vector<uint32_t>& vals) {
  RoaringBitmap b;
  for (uint32_t v : vals) b.add(v);
  return b;
}

std::vector<std::string> tags(std::initializer_list<const char*> t) { return {t.begin(), t.end()}; }

// Walks offsets through tagging, removal and tagging again. a takes 0 and b takes 1; a's second
// tag must not use up another number.
TEST(BitmapIndex, OffsetsAreDenseAndNeverReused) {
  BitmapIndex idx;
  const MemoryId a = id_n(1), b = id_n(2), c = id_n(3), never = id_n(4);
  idx.add_tag(a, "x");
  idx.add_tag(b, "x");
  idx.add_tag(a, "y");
  EXPECT_EQ(idx.offset_of(a), 0u);
  EXPECT_EQ(idx.offset_of(b), 1u);
  idx.remove_all(a);
  EXPECT_FALSE(idx.contains(a));
  // a was removed but its offset was not given up, so the new tag sets bit 0 again.
  idx.add_tag(a, "z");
  EXPECT_EQ(idx.offset_of(a), 0u);
  // c gets 2, the next number never handed out, whatever was removed before.
  idx.add_tag(c, "x");
  EXPECT_EQ(idx.offset_of(c), 2u);
  // Removing an id that never had a tag must not give it an offset as a side effect.
  idx.remove_all(never);
  EXPECT_EQ(idx.offset_of(never), std::nullopt);
  EXPECT_FALSE(idx.contains(never));
  // The order follows the offsets 0, 1, 2, even though a was the one removed and tagged again.
  EXPECT_THAT(idx.ids(), ElementsAre(a, b, c));
}

TEST(BitmapIndex, Queries) {
  BitmapIndex idx;
  const MemoryId a = id_n(1), b = id_n(2), c = id_n(3);
  idx.add_tag(a, "work");
  idx.add_tag(b, "home");
  idx.add_tag(b, "work");
  idx.add_tag(c, "home");
  idx.add_tag(c, "Work");

  struct Case {
    const char* what;
    std::vector<MemoryId> got;
    std::vector<MemoryId> want;
  } cases[] = {
      {"one tag", idx.query_tag("work"), {a, b}},
      {"case matters", idx.query_tag("Work"), {c}},
      {"unknown tag", idx.query_tag("play"), {}},
      {"and of two", idx.query_tags_and(tags({"home", "work"})), {b}},
      {"and keeps offset order", idx.query_tags_and(tags({"work", "home"})), {b}},
      {"and with unknown", idx.query_tags_and(tags({"work", "play"})), {}},
      {"and of none", idx.query_tags_and({}), {}},
      {"or of two in offset order", idx.query_tags_or(tags({"Work", "work"})), {a, b, c}},
      {"or with unknown", idx.query_tags_or(tags({"play", "home"})), {b, c}},
      {"or of none", idx.query_tags_or({}), {}},
  };
  // The queries ran when the array was initialised, so this loop only compares stored results and
  // the removal below cannot affect them.
  for (const auto& cs : cases) EXPECT_EQ(cs.got, cs.want) << cs.what;

  // Removal clears every tag even when the caller names none.
  idx.remove_all(b);
  EXPECT_THAT(idx.query_tag("work"), ElementsAre(a));
  EXPECT_THAT(idx.query_tag("home"), ElementsAre(c));
  // The query result is a copy: the first tag's bitmap is not changed by the
  // intersection.
  EXPECT_THAT(idx.query_tags_and(tags({"home", "Work"})), ElementsAre(c));
  EXPECT_THAT(idx.query_tag("home"), ElementsAre(c));
}

// Offsets run from a = 0 to e = 4 in the order of the first tag, and the expected lists follow
// that order rather than the sorted order of the tags. For "entity", for instance, the matching
// tags belong to b, c, d and e.
TEST(BitmapIndex, PrefixQueries) {
  BitmapIndex idx;
  const MemoryId a = id_n(1), b = id_n(2), c = id_n(3), d = id_n(4), e = id_n(5);
  idx.add_tag(a, "turn");  // a gets the first offset without any entity tag
  idx.add_tag(b, "entity_name:Talvi");
  idx.add_tag(b, "entity_type:person");
  idx.add_tag(c, "entity:talvi");
  idx.add_tag(c, "entity:ivka");  // two matching tags: listed once
  idx.add_tag(d, "entity:");
  idx.add_tag(d, "Entity:oren");
  idx.add_tag(e, "entityx");
  idx.add_tag(e, "community:tools");
  idx.add_tag(e, "community_summary");
  idx.add_tag(a, "\xc3\xa9t\xc3\xa9:sun");  // bytes above 0x7f sort after ASCII

  struct Case {
    std::string_view prefix;
    std::vector<MemoryId> want;
  } cases[] = {
      {"entity:", {c, d}},
      {"entity_name:", {b}},
      {"entity", {b, c, d, e}},
      {"entity:talvi", {c}},          // a whole tag is its own prefix
      {"entity:talvi2", {}},          // longer than every tag it starts like
      {"Entity:", {d}},               // bytes, letter case included
      {"community:", {e}},            // not "community_summary"
      {"community", {e}},
      {"\xc3\xa9", {a}},
      {"\xff", {}},                   // past the last tag
      {"zzz", {}},
      {"", {a, b, c, d, e}},          // every tag, each id once
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(idx.query_tag_prefix(cs.prefix), cs.want) << "prefix '" << cs.prefix << "'";
  }

  // A removed id leaves its tags' bitmaps empty; they contribute nothing.
  idx.remove_all(c);
  EXPECT_THAT(idx.query_tag_prefix("entity:"), ElementsAre(d));
  idx.add_tag(c, "entity:ivka");  // back under its old offset, so ahead of d
  EXPECT_THAT(idx.query_tag_prefix("entity:"), ElementsAre(c, d));
}

TEST(BitmapSnapshot, ByteExactFiles) {
  BitmapIndex empty;
  // An empty index is just the three u64 counts (tags, pairs, ids), all zero: 3 x 8 = 24 bytes.
  EXPECT_EQ(empty.encode(), std::string(24, '\0'));

  BitmapIndex one;
  const MemoryId a = id_n(7);
  one.add_tag(a, "work");
  // One container with key 0 and cardinality 1, stored as 0. Its data starts at 16, after the
  // cookie, the count, the 4-byte key entry and the 4-byte offset; the single u16 value brings the
  // bitmap to 18 bytes.
  const std::string roaring = u32b(12346) + u32b(1) + u16b(0) + u16b(0) + u32b(16) + u16b(0);
  const std::string want = u64b(1) + u64b(4) + "work" + u64b(roaring.size()) + roaring +
                           u64b(1) + idb(a) + u32b(0) + u64b(1) + idb(a);
  EXPECT_EQ(one.encode(), want);

  // A tag whose only memory went keeps its 8-byte empty bitmap.
  one.remove_all(a);
  const std::string empty_roaring = u32b(12346) + u32b(0);
  // Only the tag's bitmap shrinks. The pair list and the id list still name the id, because its
  // offset outlives the removal.
  EXPECT_EQ(one.encode(), u64b(1) + u64b(4) + "work" + u64b(8) + empty_roaring + u64b(1) +
                              idb(a) + u32b(0) + u64b(1) + idb(a));
}

TEST(BitmapSnapshot, SaveLoadRoundTrip) {
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/i").has_value());
  BitmapIndex idx;
  // With 9000 consecutive offsets "all" passes the 4096 limit and is written as a bitset, while
  // the 3000 values of "third" stay an array, so one file holds both container kinds.
  for (int i = 0; i < 9000; ++i) {
    idx.add_tag(id_n(i), "all");
    if (i % 3 == 0) idx.add_tag(id_n(i), "third");
  }
  // 5 is not a multiple of 3, so this leaves "third" whole and the intersection below still has
  // 9000 / 3 = 3000 ids.
  idx.remove_all(id_n(5));
  ASSERT_TRUE(idx.save(&env, "/i/bitmap.bin").has_value());
  auto back = BitmapIndex::load(&env, "/i/bitmap.bin");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->encode(), idx.encode());
  EXPECT_EQ(back->query_tag("all"), idx.query_tag("all"));
  EXPECT_EQ(back->query_tags_and(tags({"all", "third"})).size(), 3000u);
  // Offsets survive: a new id continues after the last one.
  back->add_tag(id_n(100000), "all");
  // Offsets 0 to 8999 were handed out before the save, the removed id's among them, so the next
  // one is 9000.
  EXPECT_EQ(back->offset_of(id_n(100000)), 9000u);
}

// The first bitmap for "x" is empty. The second has the cookie bytes 58, 48, 0, 0, one container
// with key 0 and the single value 1, so the query must give b, whose offset is 1. For a, the later
// pair replaces 5 with 0.
TEST(BitmapSnapshot, LegacyJsonAndLaterEntriesWin) {
  testing::FaultEnv env;
  const MemoryId a = id_n(1), b = id_n(2);
  // "x" is listed twice (the later bitmap {1} wins); a's offset repeats.
  const std::string json = fmt::format(
      R"({{"offset_to_id":["{0}","{1}"],"tag_bitmaps":[["x",[58,48,0,0,0,0,0,0]],)"
      R"(["x",[58,48,0,0,1,0,0,0,0,0,0,0,16,0,0,0,1,0]]],"id_to_offset":[["{0}",5],["{0}",0],["{1}",1]]}})",
      a.to_string(), b.to_string());
  env.set_contents("/i/bitmap.json", json);
  auto idx = BitmapIndex::load(&env, "/i/bitmap.json");
  ASSERT_TRUE(idx.has_value()) << idx.error().to_string();
  EXPECT_THAT(idx->query_tag("x"), ElementsAre(b));
  EXPECT_EQ(idx->offset_of(a), 0u);
  EXPECT_EQ(idx->tag_count(), 1u);

  // A bad bitmap fails the load with the reader's message.
  BitmapSnapshot bad;
  // The first four bytes read as the little-endian cookie 0x04030201. That is not 12346, and its
  // low half 0x0201 is not 12347 either, so neither format matches.
  bad.tag_bitmaps.push_back({"t", {1, 2, 3, 4, 0, 0, 0, 0}});
  // Encoding and decoding the snapshot record do not look inside the bitmap bytes, so the error
  // can only arise when the index is built from the record.
  env.set_contents("/i/bad.bin", encode_bitmap_snapshot(bad));
  auto r = BitmapIndex::load(&env, "/i/bad.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization);
  EXPECT_THAT(r.error().message(), HasSubstr("unknown cookie value"));
}

// Values whose containers cover every kind the writer makes: none, arrays
// (up to 4096 values), bitsets (above), several keys, the largest value.
std::vector<std::vector<uint32_t>> value_cases() {
  // Every list must be ascending and free of duplicates, because the tests compare it directly
  // with what values() returns.
  std::vector<std::vector<uint32_t>> out;
  out.push_back({});
  out.push_back({0});
  out.push_back({1, 2, 3});
  std::vector<uint32_t> v4096, v4097, mixed, sparse;
  // Exactly 4096 values, the largest container still written as an array; the highest value is
  // 12285, so all share key 0.
  for (uint32_t i = 0; i < 4096; ++i) v4096.push_back(i * 3);
  // One value over the limit, so this container must turn into a bitset.
  for (uint32_t i = 0; i < 4097; ++i) v4097.push_back(i * 2);
  out.push_back(v4096);
  out.push_back(v4097);
  // Fills key 0 completely: 65536 values, whose stored cardinality minus one is 65535, the most a
  // u16 holds. The remaining 4464 values go to key 1, also a bitset.
  for (uint32_t i = 0; i < 70000; ++i) mixed.push_back(i);
  mixed.push_back(5u << 16 | 7);
  // The highest key and the highest low half together, 65535 and 65535.
  mixed.push_back(0xFFFFFFFFu);
  out.push_back(mixed);
  // A fixed seed gives the same 3000 draws on every run. Spread over 65536 possible keys, they
  // make many containers with very few values.
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) sparse.push_back(static_cast<uint32_t>(rng()));
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(sparse.begin(), sparse.end());
  sparse.erase(std::unique(sparse.begin(), sparse.end()), sparse.end());
  out.push_back(sparse);
  return out;
}

std::string hex(const std::string& s) {
  std::string out;
  // The unsigned type matters: a byte above 0x7f held in a signed char would be formatted as a
  // negative number.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time; a lone digit at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(PortableRoaring, MatchesPyroaringBothWays) {
  const auto cases = value_cases();
  std::string arg = "[";
  for (size_t c = 0; c < cases.size(); ++c) {
    arg += c ? ",[" : "[";
    for (size_t i = 0; i < cases[c].size(); ++i) arg += (i ? "," : "") + std::to_string(cases[c][i]);
    arg += "]";
  }
  arg += "]";
  std::string ours;
  // Even the empty bitmap is 8 bytes, or 16 hex digits, so each case yields one word and the
  // script's split() stays in step with the list of cases.
  for (const auto& vals : cases) ours += hex(bitmap_of(vals).serialize_portable()) + " ";

  // For each case: pyroaring's bytes without run optimisation, its bytes
  // with runs, and whether it reads our bytes as the same values.
  const std::string script = R"PY(
import json, sys
from pyroaring import BitMap
cases = json.load(open(sys.argv[1]))
ours = open(sys.argv[2]).read().split()
for vals, mine in zip(cases, ours):
    plain = BitMap(vals, optimize=False)
    runs = BitMap(vals)
    runs.run_optimize()
    back = BitMap.deserialize(bytes.fromhex(mine))
    print(plain.serialize().hex(), runs.serialize().hex(), "same" if back == plain else "differs")
)PY";
  // The values are too long for a command line: they travel in files.
  testing::TempDir dir;
  ASSERT_TRUE(util::Env::posix()->write_file(dir.file("cases.json"), arg, false).has_value());
  ASSERT_TRUE(util::Env::posix()->write_file(dir.file("ours.txt"), ours, false).has_value());
  auto out = testing::run_python(script, {dir.file("cases.json"), dir.file("ours.txt")});
  ASSERT_TRUE(out.has_value()) << out.error();
  std::istringstream lines(*out);
  for (size_t c = 0; c < cases.size(); ++c) {
    std::string plain, runs, verdict;
    // Reads one printed line per case. If the script printed too few, the strings stay empty and
    // the comparison with our bytes fails.
    lines >> plain >> runs >> verdict;
    const std::string mine = bitmap_of(cases[c]).serialize_portable();
    // Without run optimisation the library must give our bytes exactly, not merely an equal set of
    // values.
    EXPECT_EQ(hex(mine), plain) << "case " << c;
    EXPECT_EQ(verdict, "same") << "case " << c;
    for (const std::string& theirs : {plain, runs}) {
      auto back = RoaringBitmap::deserialize_portable(as_span(unhex(theirs)));
      ASSERT_TRUE(back.has_value()) << "case " << c << ": " << back.error();
      EXPECT_EQ(back->values(), cases[c]) << "case " << c;
      // What was read as runs is written back as arrays and bitsets.
      EXPECT_EQ(back->serialize_portable(), mine) << "case " << c;
    }
  }
}

TEST(PortableRoaring, HostileBytesAreRefused) {
  const std::string head1 = u32b(12346) + u32b(1);
  // Sets the first `bits` bits of an 8192-byte bitset under key 0 and lets the header claim any
  // cardinality. bitset(5000, 5000) therefore claims 5001 values but holds 5000.
  auto bitset = [](int bits, uint16_t claimed_minus_one) {
    std::string words(8192, '\0');
    for (int i = 0; i < bits; ++i) words[static_cast<size_t>(i / 8)] |= static_cast<char>(1 << (i % 8));
    return u32b(12346) + u32b(1) + u16b(0) + u16b(claimed_minus_one) + u32b(16) + words;
  };
  // The cookie carries the container count minus one in its upper half, so n must be at least 1.
  // The run flag bytes are left to the caller: "\x01" marks container 0 as runs, and nine
  // containers would need two such bytes.
  auto runs_head = [](uint16_t n) { return u32b(uint32_t{n - 1u} << 16 | 12347); };
  // The cases are built to pass the checks that come before the one they aim at. With two
  // containers the data starts at 8 + 2 x 4 + 2 x 4 = 24, hence the offsets 24 and 26. In "runs
  // overlap" the pairs (5, 3) and (3, 3) cover 5 to 8 and 3 to 6; in "run past 65535" the run
  // would end at 65536.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"nothing", "", "failed to fill whole buffer"},
      {"cut cookie", "\x3a\x30", "failed to fill whole buffer"},
      {"unknown cookie", u32b(12345) + u32b(0), "unknown cookie value"},
      {"too many containers", u32b(12346) + u32b(65537), "size is greater than supported"},
      {"header cut short", u32b(12346) + u32b(2) + u16b(0) + u16b(0), "failed to fill whole buffer"},
      {"keys descend",
       u32b(12346) + u32b(2) + u16b(3) + u16b(0) + u16b(1) + u16b(0) + u32b(24) + u32b(26) + u16b(1) + u16b(1),
       "container keys are not sorted"},
      {"keys repeat",
       u32b(12346) + u32b(2) + u16b(3) + u16b(0) + u16b(3) + u16b(0) + u32b(24) + u32b(26) + u16b(1) + u16b(1),
       "container keys are not sorted"},
      {"array repeats", head1 + u16b(0) + u16b(2) + u32b(16) + u16b(1) + u16b(5) + u16b(5),
       "Duplicate element found at index: 2"},
      {"array descends", head1 + u16b(0) + u16b(1) + u32b(16) + u16b(9) + u16b(5),
       "An element was out of order at index: 1"},
      {"array cut short", head1 + u16b(0) + u16b(3) + u32b(16) + u16b(1), "failed to fill whole buffer"},
      {"huge array claimed", head1 + u16b(0) + u16b(4095) + u32b(16), "failed to fill whole buffer"},
      {"bitset count wrong", bitset(5000, 5000), "Expected cardinality was 5001 but was 5000"},
      {"bitset cut short", bitset(5000, 4999).substr(0, 100), "failed to fill whole buffer"},
      {"offset wrong", head1 + u16b(0) + u16b(0) + u32b(99) + u16b(1), "offset says 99"},
      {"run container without runs", runs_head(1) + "\x01" + u16b(0) + u16b(0) + u16b(0),
       "run container with zero runs"},
      {"runs overlap", runs_head(1) + "\x01" + u16b(0) + u16b(9) + u16b(2) + u16b(0) + u16b(5) + u16b(3) + u16b(3),
       "overlaps"},
      {"run past 65535", runs_head(1) + "\x01" + u16b(0) + u16b(0) + u16b(1) + u16b(65535) + u16b(1), "past 65535"},
      {"run count wrong", runs_head(1) + "\x01" + u16b(0) + u16b(7) + u16b(1) + u16b(0) + u16b(3),
       "Expected cardinality was 8 but was 4"},
      {"run flags cut short", runs_head(9), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = RoaringBitmap::deserialize_portable(as_span(c.bytes));
    // The check below calls error(), which needs a failed result, so an accepted input ends the
    // test here.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.what;
  }

  // A run container that is well formed reads, also with offsets (4 or more
  // containers) and trailing bytes.
  std::string four = runs_head(4) + "\x0f";
  // Each of the four containers has its own key and a cardinality of 3, stored as 2.
  for (uint16_t k = 0; k < 4; ++k) four += u16b(k) + u16b(2);
  // The header so far is 4 + 1 + 16 = 21 bytes, and the four u32 offsets still to be appended add
  // 16, so the data begins at 37.
  const size_t data_start = four.size() + 16;
  // A container with one run takes 6 bytes (run count, start, length minus one), which gives the
  // offsets 37, 43, 49 and 55.
  for (uint32_t k = 0; k < 4; ++k) four += u32b(static_cast<uint32_t>(data_start + 6 * k));
  // One run from 10 with length minus one of 2 holds 10, 11 and 12, so four containers make 12
  // values.
  for (int k = 0; k < 4; ++k) four += u16b(1) + u16b(10) + u16b(2);
  auto ok = RoaringBitmap::deserialize_portable(as_span(four + "junk"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->cardinality(), 12u);
  // The last value of the last container: key 3, low half 12.
  EXPECT_TRUE(ok->contains(3u << 16 | 12));
}

TEST(PortableRoaring, MutatedBytesNeverCrash) {
#ifdef ZORVA_SANITIZED
  const int kRounds = 400;
#else
  const int kRounds = 3000;
#endif
  std::vector<std::string> seeds;
  for (const auto& vals : value_cases()) seeds.push_back(bitmap_of(vals).serialize_portable());
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(5);
  for (int round = 0; round < kRounds; ++round) {
    std::string b = seeds[rng() % seeds.size()];
    if (b.size() > 40000) b.resize(40000 + rng() % 100);  // keep rounds cheap
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The empty check keeps the modulo by the size below from dividing by zero.
    for (int f = 0; f < flips && !b.empty(); ++f) {
      // Most faults land in the headers, where they do the most harm.
      size_t at = rng() % 2 ? rng() % std::min<size_t>(b.size(), 64) : rng() % b.size();
      b[at] = static_cast<char>(rng());
    }
    // About a quarter of the rounds also cut the data. Adding 1 lets the full length through and
    // keeps the divisor above zero; the result may be empty.
    if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
    auto r = RoaringBitmap::deserialize_portable(as_span(b));
    // A refusal is a valid outcome, and so is success, since a changed byte may merely turn one
    // value into another. Values are compared rather than bytes because the input may carry
    // trailing bytes that the writer does not reproduce.
    if (r.has_value()) {
      // Whatever reads must write out and read back to the same values.
      auto again = RoaringBitmap::deserialize_portable(as_span(r->serialize_portable()));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->values(), r->values());
    }
  }
}

}  // namespace
}  // namespace zorvadb::index
