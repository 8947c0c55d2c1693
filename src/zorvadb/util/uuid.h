// 128-bit UUIDs: version-4 generation from the OS entropy source, parsing of
// the standard text forms, and the hyphenated lower-case text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zorvadb/util/result.h"

namespace zorvadb::util {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid nil() { return Uuid{}; }
  // A random version-4 (RFC 4122 variant) UUID; bits from getrandom(2).
  static Uuid new_v4();
  // Accepts 32 hex digits, the hyphenated 36-character form, the hyphenated
  // form in braces, and "urn:uuid:" + hyphenated; hex digits in any case.
  // The error text describes what was wrong, e.g. "invalid length: expected
  // length 32 for simple format, found 35".
  static Result<Uuid, std::string> parse(std::string_view text);

  bool is_nil() const;
  // 8-4-4-4-12 lower-case hex digits.
  std::string to_string() const;
  void append_to(std::string* out) const;

  auto operator<=>(const Uuid&) const = default;
  // Ids are compared and hashed in every index lookup: two 64-bit loads
  // instead of a 16-byte loop, inline.
  bool operator==(const Uuid& o) const noexcept {
    return half(0) == o.half(0) && half(8) == o.half(8);
  }

  uint64_t half(size_t at) const noexcept {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  }
};

struct UuidHash {
  size_t operator()(const Uuid& u) const noexcept {
    // Version-4 bits are random already; mix both halves.
    return static_cast<size_t>(u.half(0) ^ (u.half(8) * 0x9E3779B97F4A7C15ull));
  }
};

// Fills buf with bytes from the OS entropy source; aborts only if the kernel
// refuses (no usable entropy source is not a condition a database can run in).
void fill_os_random(void* buf, size_t n);

}  // namespace zorvadb::util
