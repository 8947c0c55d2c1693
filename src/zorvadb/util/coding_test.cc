/*
 * Checks the codecs against literal bytes, then by bit-exact round trips of doubles.
 */
#include "zorvadb/util/coding.h"

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

TEST(Coding, FixedWidthIsLittleEndian) {
  std::string s;
  put_fixed16(&s, 0x0102);
  put_fixed32(&s, 0x03040506);
  put_fixed64(&s, 0x0708090A0B0C0D0Eull);
  put_f32(&s, 1.0f);
  // Length 18 is 2 + 4 + 8 + 4; without it the string would stop at the first zero byte of 1.0f.
  EXPECT_EQ(s, std::string("\x02\x01\x06\x05\x04\x03\x0E\x0D\x0C\x0B\x0A\x09\x08\x07"
                           "\x00\x00\x80\x3F", 18));
  EXPECT_EQ(decode_fixed16(s.data()), 0x0102);
  EXPECT_EQ(decode_fixed32(s.data() + 2), 0x03040506u);
  EXPECT_EQ(decode_fixed64(s.data() + 6), 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(decode_f32(s.data() + 14), 1.0f);
}

TEST(Coding, FloatsKeepTheirBits) {
  for (double d : {0.1, -0.0, 1e-310, 123456.789}) {
    std::string s;
    put_f64(&s, d);
    // Compared as bits, since -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(decode_f64(s.data())), std::bit_cast<uint64_t>(d));
  }
}

}  // namespace
}  // namespace zorvadb::util
