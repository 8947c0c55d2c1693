/*
 * Hashes through a single libcrypto call, builds HMAC from two such hashes, and prints bytes as
 * text.
 */
#include "zorvadb/util/sha256.h"

#include <openssl/sha.h>

namespace zorvadb::util {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out;
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> k{};
  // A key of exactly 64 bytes is used as it stands.
  if (key.size() > kBlock) {
    const Sha256Digest d = sha256(key);
    std::copy(d.begin(), d.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  // The inner hash covers 64 key bytes and the message; the outer one covers 64 key bytes and the
  // 32-byte inner digest, 96 in all.
  inner.append(message);
  const Sha256Digest ih = sha256(inner);
  outer.append(reinterpret_cast<const char*>(ih.data()), ih.size());
  return sha256(outer);
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x5a gives 5, then a.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace zorvadb::util
