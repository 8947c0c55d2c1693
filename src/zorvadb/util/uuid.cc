/*
 * Makes random version 4 UUIDs from kernel entropy, prints them in hyphenated form and parses four
 * spellings of them. Parsing picks the form by text length, strips any wrapper and hands the
 * 36-character core to a fast table-driven decoder. Only when that fails does a slower pass look
 * for the first wrong hyphen or digit, so error messages cost nothing on good input. The offset
 * passed along lets those messages count positions in the caller's full text.
 */
#include "zorvadb/util/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace zorvadb::util {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until n reaches 0. Other errors abort the process, so no caller ever goes on with a partly
// filled buffer.
void fill_os_random(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zorvadb: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

Uuid Uuid::new_v4() {
  Uuid u;
  fill_os_random(u.bytes.data(), u.bytes.size());
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. The top two bits of byte
  // 8 become binary 10, the variant, so 0xFF turns into 0xBF. The other 122 bits stay random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

bool Uuid::is_nil() const { return (half(0) | half(8)) == 0; }

void Uuid::append_to(std::string* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out->push_back('-');
    out->push_back(kHex[bytes[i] >> 4]);
    out->push_back(kHex[bytes[i] & 0xF]);
  }
}

std::string Uuid::to_string() const {
  std::string s;
  // 32 digits and 4 hyphens.
  s.reserve(36);
  append_to(&s);
  return s;
}

namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits from `digits` (hyphens already checked and removed).
Result<Uuid, std::string> from_digits(std::string_view digits, std::string_view original,
                                      size_t offset_of_digit0, bool hyphenated) {
  Uuid u;
  for (size_t i = 0; i < 32; ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) {
      // Index in the original text, so the message points at the bad character.
      size_t pos = offset_of_digit0 + i + (hyphenated ? (i >= 8) + (i >= 12) + (i >= 16) + (i >= 20) : 0);
      return Err(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                             "followed by [0-9a-fA-F-], found `{}` at {}",
                             original[pos], pos + 1));
    }
    // An even digit assigns the high half and the odd one after it adds the low half: a then 7
    // gives 0xA0, then 0xA7.
    if (i % 2 == 0)
      u.bytes[i / 2] = static_cast<uint8_t>(v << 4);
    else
      u.bytes[i / 2] |= static_cast<uint8_t>(v);
  }
  return u;
}

// Built at compile time. Digit values stay at or below 0x0F, so the 0xFF of other characters can
// be told by its high half.
constexpr std::array<uint8_t, 256> kHexTable = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int c = 0; c < 256; ++c) {
    const int v = hex_value(static_cast<char>(c));
    if (v >= 0) t[static_cast<size_t>(c)] = static_cast<uint8_t>(v);
  }
  return t;
}();

// Every stored record names its ids in the hyphenated form: a well-formed
// one decodes straight from the text; anything else takes the checking
// path below, which says what is wrong.
bool decode_hyphenated(std::string_view s, Uuid* u) {
  // Where each byte's first digit stands, with the hyphens skipped: byte 3 is at 6, byte 4 at 9.
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  // s must have 36 characters, which parse ensures for each form it passes on.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  uint8_t bad = 0;
  for (size_t b = 0; b < 16; ++b) {
    const uint8_t hi = kHexTable[static_cast<uint8_t>(s[kAt[b]])];
    const uint8_t lo = kHexTable[static_cast<uint8_t>(s[kAt[b] + 1])];
    // Errors gather here without a branch per digit: a single g brings in 0xFF, and the final mask
    // sees it. On failure u holds unusable bytes, and the caller drops it.
    bad |= hi | lo;
    u->bytes[b] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return (bad & 0xF0) == 0;
}

// s is the bare 36-character form and offset its start in original: 0 when bare, 1 after a brace,
// 9 after the URN prefix. A bad first digit inside braces is thus reported at 2.
Result<Uuid, std::string> parse_hyphenated(std::string_view s, std::string_view original,
                                           size_t offset) {
  if (Uuid u; decode_hyphenated(s, &u)) return u;
  static constexpr size_t kHyphens[] = {8, 13, 18, 23};
  static constexpr size_t kGroupEnds[] = {8, 13, 18, 23, 36};
  static constexpr size_t kGroupLens[] = {8, 4, 4, 4, 12};
  // Hyphens are checked before digits, so a shifted one is reported as a wrong group length. With
  // the first hyphen at index 7, group 0 expects 8 and finds 7; groups count from 0.
  for (size_t g = 0; g < 4; ++g) {
    if (s[kHyphens[g]] != '-') {
      // A misplaced hyphen: report the group whose length is wrong.
      size_t start = g == 0 ? 0 : kGroupEnds[g - 1] + 1;
      // Counting runs to the next hyphen or the end, so a group that is too long shows its real
      // length too.
      size_t found = 0;
      while (start + found < s.size() && s[start + found] != '-') ++found;
      return Err(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                             kGroupLens[g], found));
    }
  }
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < 36; ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(s[i]);
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // A surplus hyphen inside a group also ends up here, as an invalid character.
    if (hex_value(s[i]) < 0) {
      return Err(fmt::format("invalid character: expected an optional prefix of `urn:uuid:` "
                             "followed by [0-9a-fA-F-], found `{}` at {}",
                             s[i], offset + i + 1));
    }
  }
  return from_digits(digits, original, offset, true);
}

}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  // The lengths are 32 bare digits, 36 with hyphens, 38 with braces and 45 with the 9-character
  // prefix.
  switch (text.size()) {
    case 32:
      return from_digits(text, text, 0, false);
    case 36:
      return parse_hyphenated(text, text, 0);
    case 38:
      if (text.front() == '{' && text.back() == '}')
        return parse_hyphenated(text.substr(1, 36), text, 1);
      break;
    case 45:
      if (text.substr(0, 9) == "urn:uuid:") return parse_hyphenated(text.substr(9), text, 9);
      break;
    default:
      break;
  }
  return Err(fmt::format(
      "invalid length: expected length 32 for simple format, found {}", text.size()));
}

}  // namespace zorvadb::util
