/*
 * Compares the digest, HMAC and hex functions with published vectors and fixed strings. Expected
 * values are lower-case hex text, so the digest and HMAC tests also pass through hex().
 */
#include "zorvadb/util/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

// Turns each pair of hex digits into one byte, so "0102" gives the bytes 1 and 2. The i + 1 bound
// drops an odd last digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The 56-character message needs a second 64-byte block: with the padding byte and the 8-byte
// length it comes to 65.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.data), c.want) << c.data;
}

// RFC 4231 test cases 1-7 (case 5, a truncated output, checks the prefix).
TEST(HmacSha256, Rfc4231) {
  // Longer than the 64-byte block, so its cases take the branch that hashes the key.
  const std::string key131(131, '\xaa');
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {key131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key131,
       "This is a test using a larger than block-size key and a larger than block-size "
       "data. The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string got = hex(hmac_sha256(c.key, c.data));
    // The truncation case expects 32 digits and is compared with as many leading ones; the others
    // have 64 and cover the whole digest.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.data;
  }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex(std::string_view("")), "");
  // The explicit length keeps the leading zero byte, at which a C string would end.
  EXPECT_EQ(hex(std::string_view("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
}

}  // namespace
}  // namespace zorvadb::util
