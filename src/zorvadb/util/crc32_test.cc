/*
 * Checks the CRC functions against fixed checksums, against zlib called directly on the same
 * bytes, and against each other. The random-data test reaches the short table-driven path and,
 * where the processor has it, the folded one; the zero-run test compares the shortcut with a real
 * pass over zero bytes.
 */
#include "zorvadb/util/crc32.h"

#include <zlib.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32(std::string(32, '\0')), 0x190A55ADu);
}

TEST(Crc32, ExtendEqualsWhole) {
  EXPECT_EQ(crc32_extend(crc32("12345"), "6789"), crc32("123456789"));
}

// The folded path must give zlib's value for every length around its block
// edges, from any alignment and any starting value.
TEST(Crc32, EqualsZlibAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  // Room for the largest view: offset 15 plus 69000 bytes ends at 69015.
  std::string buf(70000, '\0');
  for (char& c : buf) c = static_cast<char>(rng());
  auto zlib = [](uint32_t crc, std::string_view d) {
    return static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
  };
  for (size_t offset : {0, 1, 7, 8, 15}) {
    // Lengths below 64 stay on the table path; above, the last n % 16 bytes go to it, so 300 folds
    // 288 and leaves 12.
    for (size_t n = 0; n <= 300; ++n) {
      const std::string_view d(buf.data() + offset, n);
      ASSERT_EQ(crc32(d), zlib(0, d)) << offset << " " << n;
      ASSERT_EQ(crc32_extend(0xDEADBEEF, d), zlib(0xDEADBEEF, d)) << offset << " " << n;
    }
    for (size_t n : {1023, 4096, 5137, 65504, 65536, 69000}) {
      const std::string_view d(buf.data() + offset, n);
      ASSERT_EQ(crc32(d), zlib(0, d)) << offset << " " << n;
    }
  }
  const std::string zeros(5000, '\0');
  EXPECT_EQ(crc32(zeros), zlib(0, zeros));
}

TEST(Crc32, ExtendZerosEqualsExtendingByZeroBytes) {
  const std::string zeros(200000, '\0');
  for (uint32_t crc : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
    // 65535 is the last length served by the kept powers, 65536 the first whose power zlib makes.
    for (size_t n : {0, 1, 2, 63, 64, 1000, 60368, 65503, 65504, 65535, 65536, 65537, 131071,
                     200000}) {
      EXPECT_EQ(crc32_extend_zeros(crc, n), crc32_extend(crc, std::string_view(zeros).substr(0, n)))
          << crc << " " << n;
    }
  }
}

}  // namespace
}  // namespace zorvadb::util
