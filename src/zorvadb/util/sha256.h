// SHA-256 (OpenSSL libcrypto), HMAC-SHA-256 and lower-case hexadecimal text,
// for request signing.
//
// HMAC is written here on top of the hash (RFC 2104 with a 64-byte block):
// a key longer than the block is hashed first, a shorter one padded with
// zero bytes. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvadb::util {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
inline Sha256Digest hmac_sha256(const Sha256Digest& key, std::string_view message) {
  return hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                     message);
}

// Two lower-case hexadecimal digits per byte, in order.
std::string hex(std::span<const uint8_t> bytes);
inline std::string hex(std::string_view bytes) {
  return hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size()));
}
inline std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

}  // namespace zorvadb::util
