/*
 * Pins the binary snapshot format byte by byte, then checks that reading undoes writing and that
 * cut or malformed input comes back as an error. Values carry no type marks, so a reader must ask
 * for them in the order the writer put them, and the tests keep both sequences in step. The later
 * tests define a small record with a binary and a JSON decoder and hand both to decode_snapshot,
 * which tries binary first and falls back to JSON. The last test writes and reads whole files
 * through an environment that can inject write failures and power loss.
 */
#include "zorvadb/index/snapshot.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"

namespace zorvadb::index {
namespace {

// Dereferences the parse result unchecked, so the text must be a well-formed UUID.
MemoryId id_from(std::string_view text) { return *MemoryId::from_str(text); }

// No two bytes are equal, so a swapped or reversed byte shows in a comparison.
constexpr std::string_view kIdText = "00112233-4455-6677-8899-aabbccddeeff";

// Takes ints so that values above 127 can be listed without a narrowing error, and appends one
// char at a time so that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(SnapshotWriter, EachValueHasItsDocumentedBytes) {
  struct Case {
    const char* what;
    std::function<void(SnapshotWriter&)> write;
    std::string expected;
  };
  // A 64-bit length of 16, then the 16 bytes in the order of the text, not reversed as a
  // little-endian number would be.
  const std::string id_bytes =
      bytes({16, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
             0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  // Numbers are little-endian: 0x0102 becomes 2, 1. Counts take eight bytes, so an empty text or
  // list is eight zeros, while a variant index takes four bytes and an option tag one. A text's
  // count is in bytes, not characters: "hé" counts 3 because é takes two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"u8", [](SnapshotWriter& w) { w.put_u8(0xab); }, bytes({0xab})},
      {"u16", [](SnapshotWriter& w) { w.put_u16(0x0102); }, bytes({2, 1})},
      {"u32", [](SnapshotWriter& w) { w.put_u32(0x01020304); }, bytes({4, 3, 2, 1})},
      {"u64", [](SnapshotWriter& w) { w.put_u64(0x0102030405060708ull); }, bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"f32 1.0", [](SnapshotWriter& w) { w.put_f32(1.0f); }, bytes({0, 0, 0x80, 0x3f})},
      {"f32 -0.0", [](SnapshotWriter& w) { w.put_f32(-0.0f); }, bytes({0, 0, 0, 0x80})},
      {"f64 1.0", [](SnapshotWriter& w) { w.put_f64(1.0); }, bytes({0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {"text", [](SnapshotWriter& w) { w.put_str("hé"); }, bytes({3, 0, 0, 0, 0, 0, 0, 0, 'h', 0xc3, 0xa9})},
      {"empty text", [](SnapshotWriter& w) { w.put_str(""); }, std::string(8, '\0')},
      {"bytes", [](SnapshotWriter& w) { std::vector<uint8_t> b{7, 0, 255}; w.put_bytes(b); },
       bytes({3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 255})},
      {"memory id", [](SnapshotWriter& w) { w.put_memory_id(id_from(kIdText)); }, id_bytes},
      {"absent", [](SnapshotWriter& w) { w.put_option_tag(false); }, bytes({0})},
      {"present u64",
       [](SnapshotWriter& w) {
         // A present optional is the tag followed directly by the value, 1 + 8 = 9 bytes with no
         // padding.
         w.put_option_tag(true);
         w.put_u64(5);
       },
       bytes({1, 5, 0, 0, 0, 0, 0, 0, 0})},
      {"variant", [](SnapshotWriter& w) { w.put_variant(2); }, bytes({2, 0, 0, 0})},
      {"f32 list", [](SnapshotWriter& w) { std::vector<float> v{1.0f}; w.put_f32_list(v); },
       bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f})},
      {"u32 list", [](SnapshotWriter& w) { std::vector<uint32_t> v{1, 2}; w.put_u32_list(v); },
       bytes({2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0})},
      {"u64 list", [](SnapshotWriter& w) { std::vector<uint64_t> v{9}; w.put_u64_list(v); },
       bytes({1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0})},
      {"empty list", [](SnapshotWriter& w) { w.put_u64_list({}); }, std::string(8, '\0')},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, so data() holds that value's bytes alone.
    SnapshotWriter w;
    c.write(w);
    EXPECT_EQ(w.data(), c.expected) << c.what;
  }
}

TEST(SnapshotWriter, DocumentedPairSizes) {
  SnapshotWriter a;
  a.put_memory_id(MemoryId::generate());
  a.put_u32(1);
  // 24 bytes of id plus 4 of number: the writer adds no alignment padding between them.
  EXPECT_EQ(a.size(), 28u);
  SnapshotWriter b;
  b.put_memory_id(MemoryId::generate());
  b.put_u64(1);
  EXPECT_EQ(b.size(), 32u);
  SnapshotWriter c;
  // The count is written once, then the ids follow, each with its own length prefix: 8 + 3 * 24 =
  // 80 bytes.
  c.put_len(3);
  for (int i = 0; i < 3; ++i) c.put_memory_id(MemoryId::generate());
  EXPECT_EQ(c.size(), 8u + 24u * 3);
  EXPECT_EQ(kMemoryIdSize, 24u);
}

TEST(SnapshotReader, ReadsBackWhatTheWriterWrote) {
  const MemoryId id = id_from(kIdText);
  SnapshotWriter w;
  // The integers lie in the upper half of their unsigned ranges, so a detour through a signed type
  // of the same width would bring them back negative.
  w.put_u8(200);
  w.put_u16(65000);
  w.put_u32(4000000000u);
  w.put_u64(std::numeric_limits<uint64_t>::max());
  w.put_f32(0.25f);
  w.put_f64(-2.5);
  w.put_str("héllo");
  std::vector<uint8_t> raw{1, 2, 3};
  w.put_bytes(raw);
  w.put_memory_id(id);
  w.put_option_tag(true);
  w.put_option_tag(false);
  w.put_variant(1);
  std::vector<float> fl{1.5f, -3.0f};
  w.put_f32_list(fl);
  std::vector<uint32_t> u32s{7, 8, 9};
  w.put_u32_list(u32s);
  // Needs more than 32 bits, so a list that cut its elements to 32 bits would return 0.
  std::vector<uint64_t> u64s{1ull << 40};
  w.put_u64_list(u64s);

  SnapshotReader r(w.data());
  EXPECT_EQ(*r.read_u8(), 200);
  EXPECT_EQ(*r.read_u16(), 65000);
  EXPECT_EQ(*r.read_u32(), 4000000000u);
  EXPECT_EQ(*r.read_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*r.read_f32(), 0.25f);
  EXPECT_EQ(*r.read_f64(), -2.5);
  EXPECT_EQ(*r.read_str(), "héllo");
  EXPECT_EQ(*r.read_bytes(), raw);
  EXPECT_EQ(*r.read_memory_id(), id);
  EXPECT_TRUE(*r.read_option_tag());
  EXPECT_FALSE(*r.read_option_tag());
  // The argument is the number of variants, so 3 admits the indexes 0 to 2.
  EXPECT_EQ(*r.read_variant(3), 1u);
  EXPECT_EQ(*r.read_f32_list(), fl);
  EXPECT_EQ(*r.read_u32_list(), u32s);
  EXPECT_EQ(*r.read_u64_list(), u64s);
  // Nothing left over means the reads consumed exactly as many bytes as the writes produced.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(SnapshotReader, FloatsKeepEveryBitPattern) {
  // Negative zero, a quiet and a signaling NaN with payload bits, infinity and the smallest
  // subnormal. The test compares bits, since a NaN never equals itself and -0.0 equals 0.0 as
  // floats.
  const uint32_t f32_bits[] = {0x80000000u, 0x7fc00001u, 0xffbfffffu, 0x7f800000u, 0x00000001u};
  const uint64_t f64_bits[] = {0x8000000000000000ull, 0x7ff8000000000123ull, 0xfff0000000000000ull};
  SnapshotWriter w;
  for (uint32_t b : f32_bits) w.put_f32(std::bit_cast<float>(b));
  for (uint64_t b : f64_bits) w.put_f64(std::bit_cast<double>(b));
  std::vector<float> list;
  for (uint32_t b : f32_bits) list.push_back(std::bit_cast<float>(b));
  w.put_f32_list(list);

  SnapshotReader r(w.data());
  for (uint32_t b : f32_bits) EXPECT_EQ(std::bit_cast<uint32_t>(*r.read_f32()), b);
  for (uint64_t b : f64_bits) EXPECT_EQ(std::bit_cast<uint64_t>(*r.read_f64()), b);
  auto back = *r.read_f32_list();
  // Must stop the test on a mismatch, because the loop below indexes f32_bits by the size of the
  // list read back.
  ASSERT_EQ(back.size(), std::size(f32_bits));
  for (size_t i = 0; i < back.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), f32_bits[i]);
}

// Every proper prefix of a composite record must fail cleanly, never read
// past its end, and leave the position at the value that could not be read.
TEST(SnapshotReader, EveryTruncationFails) {
  // The record takes 24 + 11 + 20 + 1 + 8 + 4 = 68 bytes, so the cuts run from 0 to 67. At cut 30
  // the id uses 24 bytes and read_str finds only six of the eight bytes of its length.
  SnapshotWriter w;
  w.put_memory_id(id_from(kIdText));
  w.put_str("abc");
  std::vector<float> fl{1, 2, 3};
  w.put_f32_list(fl);
  w.put_option_tag(true);
  w.put_f64(1.0);
  w.put_variant(0);
  const std::string full = w.data();
  for (size_t cut = 0; cut < full.size(); ++cut) {
    // A copy of exactly `cut` bytes, so ASan catches any read beyond it.
    auto prefix = std::make_unique<char[]>(cut + 1);
    std::memcpy(prefix.get(), full.data(), cut);
    SnapshotReader r(std::string_view(prefix.get(), cut));
    bool failed = false;
    // Generic because each read returns a different Result type. Only the first failure is
    // recorded and has its kind checked.
    auto step = [&](auto result) {
      if (!failed && !result.has_value()) {
        failed = true;
        EXPECT_EQ(result.error().kind(), ZorvaError::Kind::Serialization);
      }
    };
    step(r.read_memory_id());
    // The argument is evaluated before step runs, so this guard is what prevents another read
    // after a failure. A later, shorter value could otherwise fit in the leftover bytes and move
    // the position.
    if (!failed) step(r.read_str());
    if (!failed) step(r.read_f32_list());
    if (!failed) step(r.read_option_tag());
    if (!failed) step(r.read_f64());
    if (!failed) step(r.read_variant(3));
    EXPECT_TRUE(failed) << "cut at " << cut;
    // Only the upper bound is checked here. RefusesMalformedValues checks the exact position after
    // a refusal.
    EXPECT_LE(r.position(), cut);
  }
}

TEST(SnapshotReader, RefusesMalformedValues) {
  // Length and payload size are separate so that they can disagree: (16, 15) claims a full id but
  // lacks its last byte.
  auto id_with_len = [](uint64_t len, size_t payload) {
    SnapshotWriter w;
    w.put_len(len);
    for (size_t i = 0; i < payload; ++i) w.put_u8(0x11);
    return w.release();
  };
  auto len_then = [](uint64_t len, std::string rest) {
    SnapshotWriter w;
    w.put_len(len);
    return w.release() + rest;
  };
  struct Case {
    const char* what;
    std::string data;
    // Returns true when the read is refused, which is why the loop below expects true.
    std::function<bool(SnapshotReader&)> read_fails;
  };
  // The ids of 15 and 17 bytes hold all the bytes they claim, so only the length can get them
  // refused. 0xc3 opens a two-byte UTF-8 sequence, which 0x28 cannot continue. A count of 2^61
  // times 8 bytes is 2^64, which wraps to 0 in 64 bits, so a bounds check that multiplied first
  // would accept it.
  const std::vector<Case> cases = {
      {"id length 15", id_with_len(15, 15), [](SnapshotReader& r) { return !r.read_memory_id().has_value(); }},
      {"id length 17", id_with_len(17, 17), [](SnapshotReader& r) { return !r.read_memory_id().has_value(); }},
      {"id bytes missing", id_with_len(16, 15),
       [](SnapshotReader& r) { return !r.read_memory_id().has_value(); }},
      {"option tag 2", bytes({2}), [](SnapshotReader& r) { return !r.read_option_tag().has_value(); }},
      {"variant past the last", bytes({3, 0, 0, 0}),
       [](SnapshotReader& r) { return !r.read_variant(3).has_value(); }},
      {"invalid UTF-8", len_then(2, bytes({0xc3, 0x28})),
       [](SnapshotReader& r) { return !r.read_str().has_value(); }},
      {"text longer than the data", len_then(4, "abc"),
       [](SnapshotReader& r) { return !r.read_str().has_value(); }},
      {"huge f32 count", len_then(std::numeric_limits<uint64_t>::max(), "abcd"),
       [](SnapshotReader& r) { return !r.read_f32_list().has_value(); }},
      {"huge u64 count", len_then(1ull << 61, std::string(8, 'x')),
       [](SnapshotReader& r) { return !r.read_u64_list().has_value(); }},
      {"huge byte count", len_then(1ull << 62, "x"),
       [](SnapshotReader& r) { return !r.read_bytes().has_value(); }},
      {"huge list of ids", len_then(std::numeric_limits<uint64_t>::max(), id_with_len(16, 16)),
       [](SnapshotReader& r) {
         // One whole id follows the count, so the position must return to 0 even if that first
         // element was decoded.
         return !r.read_list<MemoryId>([](SnapshotReader& x) { return x.read_memory_id(); })
                     .has_value();
       }},
  };
  for (const auto& c : cases) {
    SnapshotReader r(c.data);
    EXPECT_TRUE(c.read_fails(r)) << c.what;
    // A refused value leaves the reader before its length prefix, although the prefix itself could
    // be read.
    EXPECT_EQ(r.position(), 0u) << c.what;
  }
}

TEST(SnapshotReader, CappedReserve) {
  // A count read from data may be far larger than the data behind it, so the reservation is
  // bounded at 1 MiB: 131072 items of 8 bytes. A small count passes unchanged, and an item of 4
  // MiB still gets room for one.
  EXPECT_EQ(SnapshotReader::capped_reserve(10, 8), 10u);
  EXPECT_EQ(SnapshotReader::capped_reserve(std::numeric_limits<uint64_t>::max(), 8), 131072u);
  EXPECT_EQ(SnapshotReader::capped_reserve(std::numeric_limits<uint64_t>::max(), 4u << 20), 1u);
}

// A small record to exercise the two-stage read: {name: text, ids: [MemoryId],
// weight: optional f32}.
struct Sample {
  std::string name;
  std::vector<MemoryId> ids;
  std::optional<float> weight;
  bool operator==(const Sample&) const = default;
};

// The field order here is the format: decode_sample_binary must read in the same order.
std::string encode_sample(const Sample& s) {
  SnapshotWriter w;
  w.put_str(s.name);
  w.put_len(s.ids.size());
  for (const auto& id : s.ids) w.put_memory_id(id);
  // The tag is written in both cases, so an absent weight still takes one byte.
  w.put_option_tag(s.weight.has_value());
  if (s.weight) w.put_f32(*s.weight);
  return w.release();
}

// Returns at the first field that fails. Bytes after the record are left unread without complaint,
// which the case with trailing bytes depends on.
Result<Sample> decode_sample_binary(SnapshotReader& r) {
  Sample s;
  ZORVA_ASSIGN_OR_RETURN(s.name, r.read_str());
  // read_list takes the count from the data itself; the lambda reads one element.
  ZORVA_ASSIGN_OR_RETURN(s.ids, r.read_list<MemoryId>([](SnapshotReader& x) {
    return x.read_memory_id();
  }));
  ZORVA_ASSIGN_OR_RETURN(bool present, r.read_option_tag());
  if (present) {
    ZORVA_ASSIGN_OR_RETURN(s.weight, r.read_f32());
  }
  return s;
}

Result<Sample, util::JsonError> decode_sample_json(const util::JsonValue& v) {
  // The names are listed in field order, which lets a JSON array be matched by position. Unknown
  // names such as "extra" are ignored.
  ZORVA_ASSIGN_OR_RETURN(auto rec, JsonRecord::read(v, "Sample", {"name", "ids", "weight"}));
  Sample s;
  ZORVA_ASSIGN_OR_RETURN(const auto* name, rec.require("name"));
  ZORVA_ASSIGN_OR_RETURN(s.name, util::json::get_string(*name));
  ZORVA_ASSIGN_OR_RETURN(const auto* ids, rec.require("ids"));
  ZORVA_ASSIGN_OR_RETURN(const auto* items, util::json::get_array(*ids));
  for (const auto& item : *items) {
    ZORVA_ASSIGN_OR_RETURN(MemoryId id, json_memory_id(item));
    s.ids.push_back(id);
  }
  // A JSON null gives no value here, so weight stays empty instead of failing as a non-number.
  if (const auto* w = rec.get_optional("weight")) {
    ZORVA_ASSIGN_OR_RETURN(s.weight, util::json::get_f32(*w));
  }
  return s;
}

Result<Sample> decode_sample(std::string_view bytes) {
  return decode_snapshot<Sample>(bytes, decode_sample_binary, decode_sample_json);
}

TEST(DecodeSnapshot, BinaryFirstThenJson) {
  // 0.5 is exact both in binary and in decimal, so the results can be compared with ==.
  const Sample s{"tags", {id_from(kIdText)}, 0.5f};
  const std::string id = std::string(kIdText);
  struct Case {
    const char* what;
    std::string input;
  };
  // JSON needs no format mark to be told apart: its first eight characters, read as the length of
  // name, give a number far beyond the input size, so the binary decoder fails and JSON gets its
  // turn.
  const std::vector<Case> cases = {
      {"binary", encode_sample(s)},
      {"binary with trailing bytes", encode_sample(s) + "garbage"},
      {"json object", R"({"weight":0.5,"ids":[")" + id + R"("],"name":"tags","extra":[1,{}]})"},
      {"json array", R"(["tags",[")" + id + R"("],0.5])"},
      {"json with whitespace", " \t\r\n{\"name\":\"tags\",\"ids\":[\"" + id +
                                   "\"],\"weight\":0.5}\n "},
  };
  for (const auto& c : cases) {
    auto r = decode_sample(c.input);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(*r, s) << c.what;
  }
  auto absent = decode_sample(R"({"name":"x","ids":[],"weight":null})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->weight.has_value());
}

TEST(DecodeSnapshot, FailuresCarryTheJsonReadersMessage) {
  const std::string good = encode_sample({"tags", {id_from(kIdText)}, 0.5f});
  const std::string id = std::string(kIdText);
  struct Case {
    const char* what;
    std::string input;
    std::string message_prefix;
  };
  // Even the cut binary record reports a JSON syntax error, because the message comes from the
  // second decoder and the binary one's is not shown. The short array is refused although its
  // missing third element is the optional weight.
  const std::vector<Case> cases = {
      {"binary cut by one byte", good.substr(0, good.size() - 1), "syntax error while parsing value"},
      {"missing field", R"({"name":"x","weight":1})", "missing field `ids`"},
      {"duplicate field", R"({"name":"x","name":"y","ids":[],"weight":1})",
       "duplicate field `name`"},
      {"array too short", R"(["x",[]])",
       "invalid length 2, expected struct Sample with 3 elements"},
      {"bad id text", R"({"name":"x","ids":["nope"],"weight":1})", "UUID parsing failed"},
      {"trailing characters", R"({"name":"x","ids":[],"weight":1} x)", "trailing characters"},
      {"empty input", "", "syntax error while parsing value"},
  };
  for (const auto& c : cases) {
    auto r = decode_sample(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u)
        << c.what << ": " << r.error().message();
    // The JSON position is part of the message even when the text parsed and a field was at fault.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << c.what;
  }
}

TEST(DecodeSnapshot, DeepNestingIsRefused) {
  // The brackets balance, so the text is well-formed and the refusal is due to what it holds: 200
  // arrays inside one another where a number belongs.
  std::string deep = R"({"name":"x","ids":[],"weight":)" + std::string(200, '[') +
                     std::string(200, ']') + "}";
  auto r = decode_sample(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZorvaError::Kind::Serialization);
}

TEST(SnapshotFile, WritesInPlaceAndReadsBack) {
  testing::FaultEnv env;
  ASSERT_TRUE(env.create_dirs("/d").has_value());
  ASSERT_TRUE(write_snapshot_file(&env, "/d/x.bin", "first, longer content").has_value());
  // Shorter than the first text, so a write that did not truncate would leave the old tail behind.
  ASSERT_TRUE(write_snapshot_file(&env, "/d/x.bin", "second").has_value());
  EXPECT_EQ(read_snapshot_file(&env, "/d/x.bin")->data(), "second");
  // This function writes straight to the path, with no temporary sibling left beside it.
  EXPECT_FALSE(env.file_exists("/d/x.bin.tmp"));
  // No sync: a power loss takes the unsynced snapshot with it.
  env.power_loss();
  EXPECT_EQ(env.contents("/d/x.bin"), "");

  auto missing = read_snapshot_file(&env, "/d/none.bin");
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be read is an Io error, distinct from the Serialization error for bad
  // contents.
  EXPECT_EQ(missing.error().kind(), ZorvaError::Kind::Io);

  // With 0 the next write fails, and the caller must receive that failure.
  env.fail_write_after(0);
  auto failed = write_snapshot_file(&env, "/d/y.bin", "data");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ZorvaError::Kind::Io);
}

}  // namespace
}  // namespace zorvadb::index
