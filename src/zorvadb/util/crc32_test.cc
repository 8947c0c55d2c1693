#include "zorvadb/util/crc32.h"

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

}  // namespace
}  // namespace zorvadb::util
