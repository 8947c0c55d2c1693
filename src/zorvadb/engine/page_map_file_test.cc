// The page map's file is taken only whole, intact and sealed with the
// files it was written beside; anything else sends the open to the scan.
#include "zorvadb/engine/page_map_file.h"

#include <gtest/gtest.h>

#include "zorvadb/engine/test_util.h"
#include "zorvadb/util/coding.h"

namespace zorvadb {
namespace {

using engine_test::resealed;

const storage::FileSeal kSeal{/*page_count=*/9, /*free_list_head=*/4, /*page_file_bytes=*/9 * 65536,
                              /*wal_bytes=*/30, /*next_lsn=*/812};

PageMapEntries three_memories() {
  return {{MemoryId::generate(), 1}, {MemoryId::generate(), 3}, {MemoryId::generate(), 8}};
}

TEST(PageMapFileTest, AnIntactFileGivesItsEntriesInPageOrder) {
  const PageMapEntries entries = three_memories();
  const PageMapEntries shuffled = {entries[2], entries[0], entries[1]};
  auto decoded = decode_page_map(encode_page_map(kSeal, shuffled), kSeal);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, entries);
  auto empty = decode_page_map(encode_page_map(kSeal, {}), kSeal);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PageMapFileTest, ADamagedForeignOrStaleFileIsRefused) {
  const std::string good = encode_page_map(kSeal, three_memories());
  auto with = [&](auto change) {
    std::string b = good;
    change(b);
    return b;
  };
  auto sealed_with = [&](auto change) {
    storage::FileSeal s = kSeal;
    change(s);
    return encode_page_map(s, three_memories());
  };
  constexpr size_t kFirstPage = 56 + 16;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the header", good.substr(0, 40)},
      {"cut inside an entry", good.substr(0, good.size() - 14)},
      {"without its checksum", good.substr(0, good.size() - 4)},
      {"with bytes behind it", good + std::string(24, '\0')},
      {"a flipped id byte", with([](std::string& b) { b[60] ^= 0x10; })},
      {"a flipped checksum byte", with([](std::string& b) { b[b.size() - 1] ^= 0x01; })},
      {"another magic", with([](std::string& b) { b[7] = '\x02'; })},
      {"an entry count too large", with([](std::string& b) { util::encode_fixed64(&b[48], 4); })},
      {"an entry count beyond any file",
       with([](std::string& b) { util::encode_fixed64(&b[48], ~0ULL / 8); })},
      {"another page count", sealed_with([](auto& s) { s.page_count = 10; })},
      {"another free list", sealed_with([](auto& s) { s.free_list_head = 0; })},
      {"another page file length", sealed_with([](auto& s) { s.page_file_bytes += 65536; })},
      {"another log length", sealed_with([](auto& s) { s.wal_bytes = 0; })},
      {"a later log", sealed_with([](auto& s) { s.next_lsn += 1; })},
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

}  // namespace
}  // namespace zorvadb
