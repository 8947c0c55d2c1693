// The page map's file is taken only whole, intact, of this version and
// sealed with the token and files it was written beside; anything else
// sends the open to the scan. The clean marker gives back its token only
// when it is whole.
#include "zorvadb/engine/page_map_file.h"

#include <gtest/gtest.h>

#include "zorvadb/engine/test_util.h"
#include "zorvadb/util/coding.h"
#include "zorvadb/util/crc32.h"

namespace zorvadb {
namespace {

using engine_test::resealed;

// Nine pages of 65536 bytes, so an entry may name pages 1 to 8; the cases below step just outside
// that range.
const DerivedSeal kSeal{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                        {/*page_count=*/9, /*free_list_head=*/4, /*page_file_bytes=*/9 * 65536,
                         /*wal_bytes=*/30, /*next_lsn=*/812}};

// Pages 1 and 8 are the two ends of what kSeal allows. The ids are drawn anew on each call.
PageMapEntries three_memories() {
  return {{MemoryId::generate(), 1}, {MemoryId::generate(), 3}, {MemoryId::generate(), 8}};
}

TEST(PageMapFileTest, AnIntactFileGivesItsEntriesInPageOrder) {
  const PageMapEntries entries = three_memories();
  // Pages in the order 8, 1, 3: the result equals the ascending list only if they were sorted on
  // the way.
  const PageMapEntries shuffled = {entries[2], entries[0], entries[1]};
  auto decoded = decode_page_map(encode_page_map(kSeal, shuffled), kSeal);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, entries);
  // A store without memories still has a valid file: an empty list comes back, not the nullopt of
  // a refusal.
  auto empty = decode_page_map(encode_page_map(kSeal, {}), kSeal);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PageMapFileTest, ADamagedForeignOrStaleFileIsRefused) {
  const std::string good = encode_page_map(kSeal, three_memories());
  // Changes a copy without computing its checksum again, so bytes and checksum disagree.
  auto with = [&](auto change) {
    std::string b = good;
    change(b);
    return b;
  };
  // Encodes the file again under the changed seal: its checksum is right, and only the comparison
  // with kSeal can refuse it.
  auto sealed_with = [&](auto change) {
    DerivedSeal s = kSeal;
    change(s);
    return encode_page_map(s, three_memories());
  };
  // The earlier version's layout: no token, the same checksum.
  const std::string earlier = [&] {
    // Of 148 bytes, the 16 of the token and the 4 of the checksum go, leaving 128. The checksum is
    // then made anew, so the refusal cannot be put down to damage.
    std::string b = good.substr(0, 8) + good.substr(8 + 16, good.size() - 8 - 16 - 4);
    b[7] = '\x01';
    util::put_fixed32(&b, util::crc32(b));
    return b;
  }();
  // Offset 64 holds the count, 88 the first entry's page. Entries are 24 bytes apart: +24 is the
  // second page, set to 1 like the first, and +48 the third, set to 9, the first number past the
  // file.
  constexpr size_t kCount = 8 + 56;
  constexpr size_t kFirstPage = kCount + 8 + 16;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the header", good.substr(0, 40)},
      {"cut inside an entry", good.substr(0, good.size() - 14)},
      {"without its checksum", good.substr(0, good.size() - 4)},
      {"with bytes behind it", good + std::string(24, '\0')},
      {"a flipped id byte", with([](std::string& b) { b[kCount + 12] ^= 0x10; })},
      {"a flipped checksum byte", with([](std::string& b) { b[b.size() - 1] ^= 0x01; })},
      {"another magic", with([](std::string& b) { b[3] = 'Q'; })},
      {"the earlier version", earlier},
      {"an entry count too large",
       with([](std::string& b) { util::encode_fixed64(&b[kCount], 4); })},
      {"an entry count beyond any file",
       with([](std::string& b) { util::encode_fixed64(&b[kCount], ~0ULL / 8); })},
      {"another close's token", sealed_with([](auto& s) { s.token[15] ^= 1; })},
      {"another page count", sealed_with([](auto& s) { s.files.page_count = 10; })},
      {"another free list", sealed_with([](auto& s) { s.files.free_list_head = 0; })},
      {"another page file length",
       sealed_with([](auto& s) { s.files.page_file_bytes += 65536; })},
      {"another log length", sealed_with([](auto& s) { s.files.wal_bytes = 0; })},
      {"a later log", sealed_with([](auto& s) { s.files.next_lsn += 1; })},
      {"page 0", resealed(good, [](std::string& b) { util::encode_fixed64(&b[kFirstPage], 0); })},
      {"a page past the file",
       resealed(good, [](std::string& b) { util::encode_fixed64(&b[kFirstPage + 48], 9); })},
      {"two entries on one page",
       resealed(good, [](std::string& b) { util::encode_fixed64(&b[kFirstPage + 24], 1); })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_page_map(c.bytes, kSeal).has_value()) << c.what;
  }
}

TEST(CleanMarkerTest, OnlyAWholeMarkerGivesItsToken) {
  const CloseToken a = new_close_token(), b = new_close_token();
  EXPECT_NE(a, b);
  const std::string good = encode_clean_marker(a);
  EXPECT_EQ(decode_clean_marker(good), a);
  EXPECT_EQ(decode_clean_marker(encode_clean_marker(b)), b);
  std::string flipped = good;
  // Byte 12 lies in the token, behind the 8 magic bytes: length and magic stay right, and only the
  // checksum shows the change.
  flipped[12] ^= 0x04;
  // What builds before the token write, a torn write, damage.
  for (const std::string& bytes :
       {std::string(), good.substr(0, 20), good + "x", flipped, std::string(28, '\0')}) {
    // The length tells the cases apart, except that 28 is both the flipped marker and the zeros.
    EXPECT_FALSE(decode_clean_marker(bytes).has_value()) << bytes.size();
  }
}

}  // namespace
}  // namespace zorvadb
