// The field file gives back every field of every entry, and is taken only
// whole, intact, of this version and sealed with the token and files it was
// written beside.
#include "zorvadb/engine/fields_file.h"

#include <gtest/gtest.h>

#include "zorvadb/engine/test_util.h"
#include "zorvadb/util/coding.h"

namespace zorvadb {
namespace {

using engine_test::resealed;

// The 16 token bytes and the five file numbers fill the 56-byte seal that follows the magic, which
// is why the offsets below start counting at 8 + 56.
const DerivedSeal kSeal{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                        {/*page_count=*/9, /*free_list_head=*/4, /*page_file_bytes=*/9 * 65536,
                         /*wal_bytes=*/30, /*next_lsn=*/812}};

// Entries with and without each field kept apart.
std::vector<FieldEntry> entries() {
  std::vector<FieldEntry> out(4);
  for (size_t i = 0; i < out.size(); ++i) {
    ScanFields& s = out[i].slot;
    // Ids are drawn afresh on every call, so two calls never give equal entries; a test that
    // compares must keep the vector it encoded.
    s.id = MemoryId::generate();
    s.agent_id = AgentId::generate();
    s.user_id = i == 0 ? UserId::nil() : UserId::generate();
    s.page = 2 + i;
    s.created_at = 1'700'000'000'000'000 + i;
    // Values at the top of the range show that all 64 bits survive the trip.
    s.accessed_at = UINT64_MAX - i;
    // 0, 0.25, 0.5 and 0.75 are exact in binary, and the file keeps the raw float bits, so plain
    // equality is the right check.
    s.salience = 0.25f * static_cast<float>(i);
    s.access_count = static_cast<uint32_t>(7 * i);
    // Types 2 to 5, which makes 6 the first value past those used here.
    s.memory_type = static_cast<MemoryType>(i + 2);
  }
  // The four entries carry flag bytes 0, 1, 2 and 7.
  out[1].valid_from = 5;
  // A present zero must come back as zero, not as an absent time.
  out[2].valid_until = 0;
  out[3].valid_from = 11;
  out[3].valid_until = 12;
  // Tag lengths count bytes: 15, 0 and 19, as each accented letter takes two. The offset of the
  // last tag section in the refusal test is computed from these, so change them together.
  out[3].project_tags = {"scope:project:a", "", "scope:project:\xc3\xa9t\xc3\xa9"};
  return out;
}

std::string encode(const std::vector<FieldEntry>& es, const DerivedSeal& seal = kSeal) {
  FieldsFileWriter w(seal);
  for (const FieldEntry& e : es) w.add(e);
  // finish() may only be called on an rvalue: the writer is spent by it.
  return std::move(w).finish();
}

// Compared field by field so that a failure names the field; a field added to the entry has to be
// added here too.
void expect_same(const FieldEntry& a, const FieldEntry& b) {
  EXPECT_EQ(a.slot.id, b.slot.id);
  EXPECT_EQ(a.slot.agent_id, b.slot.agent_id);
  EXPECT_EQ(a.slot.user_id, b.slot.user_id);
  EXPECT_EQ(a.slot.page, b.slot.page);
  EXPECT_EQ(a.slot.created_at, b.slot.created_at);
  EXPECT_EQ(a.slot.accessed_at, b.slot.accessed_at);
  EXPECT_EQ(a.slot.salience, b.slot.salience);
  EXPECT_EQ(a.slot.access_count, b.slot.access_count);
  EXPECT_EQ(a.slot.memory_type, b.slot.memory_type);
  EXPECT_EQ(a.valid_from, b.valid_from);
  EXPECT_EQ(a.valid_until, b.valid_until);
  EXPECT_EQ(a.project_tags, b.project_tags);
}

TEST(FieldsFileTest, AnIntactFileGivesEveryFieldOfEveryEntry) {
  const std::vector<FieldEntry> want = entries();
  auto got = decode_fields_file(encode(want), kSeal);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same((*got)[i], want[i]);
  }
  // No entries is still a valid file: an empty vector, distinct from the nullopt of a refusal.
  auto empty = decode_fields_file(encode({}), kSeal);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(FieldsFileTest, ADamagedForeignOrStaleFileIsRefused) {
  const std::string good = encode(entries());
  // The writer itself produces these bytes, so they are well formed with a matching checksum, and
  // only the comparison with the expected seal can refuse them.
  auto sealed_with = [&](auto change) {
    DerivedSeal s = kSeal;
    change(s);
    return encode(entries(), s);
  };
  constexpr size_t kCount = 8 + 56;
  constexpr size_t kFirst = kCount + 8;
  // Type and flags end the 82-byte fixed part: 16 + 8 + 16 + 16 + 8 + 8 + 4 + 4 = 80 bytes come
  // before them.
  constexpr size_t kType = kFirst + 80, kFlags = kFirst + 81;
  // The last entry's tag section: after its fixed part and two times.
  const size_t last_tags = good.size() - 4 - (4 + 3 * 4 + 15 + 0 + 19);
  // Each case departs from a good file in one way, so that a missing check shows up under its own
  // name.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the header", good.substr(0, 40)},
      {"cut inside an entry", good.substr(0, good.size() - 30)},
      {"without its checksum", good.substr(0, good.size() - 4)},
      {"a flipped byte", [&] {
         std::string b = good;
         b[kFirst + 30] ^= 0x10;
         return b;
       }()},
      {"the earlier version", resealed(good, [](std::string& b) { b[7] = '\x01'; })},
      {"another close's token", sealed_with([](auto& s) { s.token[0] ^= 1; })},
      {"another page count", sealed_with([](auto& s) { s.files.page_count = 10; })},
      {"a later log", sealed_with([](auto& s) { s.files.next_lsn += 1; })},
      {"an entry count too large",
       resealed(good, [](std::string& b) { util::encode_fixed64(&b[kCount], 5); })},
      {"an entry count beyond any file",
       resealed(good, [](std::string& b) { util::encode_fixed64(&b[kCount], ~0ULL / 8); })},
      {"an entry count too small",
       resealed(good, [](std::string& b) { util::encode_fixed64(&b[kCount], 3); })},
      {"an unknown type", resealed(good, [&](std::string& b) { b[kType] = 6; })},
      {"an unknown flag", resealed(good, [&](std::string& b) { b[kFlags] = 8; })},
      {"a tag count past the end",
       resealed(good, [&](std::string& b) { util::encode_fixed32(&b[last_tags], 1u << 30); })},
      {"no tags under the flag",
       resealed(good, [&](std::string& b) { util::encode_fixed32(&b[last_tags], 0); })},
      {"a tag longer than what is left",
       resealed(good, [&](std::string& b) { util::encode_fixed32(&b[last_tags + 4], 1000); })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_fields_file(c.bytes, kSeal).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace zorvadb
