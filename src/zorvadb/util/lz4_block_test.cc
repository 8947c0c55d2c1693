/*
 * Checks the block functions against each other, against damaged blocks and wrong sizes, and
 * against Python's LZ4 in both directions. The same repetitive text serves all three tests.
 */
#include "zorvadb/util/lz4_block.h"

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"
#include "zorvadb/testing/python.h"
#include "zorvadb/util/env.h"

namespace zorvadb::util {
namespace {

// The counter cycles through 17 values, so records repeat and give the compressor matches; the
// accented letters add bytes above 0x7F.
std::string sample_text() {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "memory record " + std::to_string(i % 17) + " \xc3\xa9t\xc3\xa9 ";
  return s;
}

TEST(Lz4Block, RoundTrip) {
  // The empty string also has to come back through a block, with an expected size of 0.
  for (const std::string& s : {std::string(), std::string("x"), sample_text()}) {
    std::string block = lz4_compress_block(s);
    auto back = lz4_decompress_block(block, s.size());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
  }
}

TEST(Lz4Block, RejectsBadInput) {
  std::string s = sample_text();
  std::string block = lz4_compress_block(s);
  // One byte too many is caught by the length comparison after decoding; one too few leaves the
  // decoder short of room.
  EXPECT_FALSE(lz4_decompress_block(block, s.size() + 1).has_value());
  EXPECT_FALSE(lz4_decompress_block(block, s.size() - 1).has_value());
  EXPECT_FALSE(lz4_decompress_block(block.substr(0, block.size() / 2), s.size()).has_value());
  EXPECT_FALSE(lz4_decompress_block(std::string("\xff\xff\xff\xff", 4), 100).has_value());
}

// Python's lz4.block with store_size=False is the same raw block format.
TEST(Lz4Block, InteroperatesWithPython) {
  testing::TempDir dir;
  Env* env = Env::posix();
  const std::string text = sample_text();
  ASSERT_TRUE(env->write_file(dir.file("ours.lz4"), lz4_compress_block(text), false).has_value());
  ASSERT_TRUE(env->write_file(dir.file("plain"), text, false).has_value());

  // The script checks our block, then leaves its own for the read below. A failed assert stops it
  // before it prints ok.
  auto out = testing::run_python(
      "import sys, lz4.block\n"
      "d = sys.argv[1]\n"
      "plain = open(d + '/plain', 'rb').read()\n"
      "ours = open(d + '/ours.lz4', 'rb').read()\n"
      "assert lz4.block.decompress(ours, uncompressed_size=len(plain)) == plain\n"
      "open(d + '/theirs.lz4', 'wb').write(lz4.block.compress(plain, store_size=False))\n"
      "print('ok')\n",
      {dir.path()});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "ok\n");

  auto theirs = env->read_file(dir.file("theirs.lz4"));
  ASSERT_TRUE(theirs.has_value());
  auto back = lz4_decompress_block(*theirs, text.size());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, text);
}

}  // namespace
}  // namespace zorvadb::util
