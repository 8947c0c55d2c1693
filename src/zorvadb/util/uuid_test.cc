/*
 * Checks UUID parsing, printing, ordering and version-4 generation through the public calls.
 * Parsing is tested by round trip: accepted text goes through parse, and to_string must give the
 * lower-case hyphenated form. Refused text must yield an error instead of a value.
 */
#include "zorvadb/util/uuid.h"

#include <cctype>
#include <set>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptedForms) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10b1-426F-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u.has_value()) << f << ": " << u.error();
    EXPECT_EQ(u->to_string(), kCanonical) << f;
  }
}

TEST(Uuid, RefusedForms) {
  const char* forms[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
      "67e5504410b1426f9247bb680e5fe0cz",        // simple form, not hex
      "67e55044x10b1-426f-9247-bb680e5fe0c8",    // hyphen missing
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // wrong braces
      "urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
  };
  for (const char* f : forms) EXPECT_FALSE(Uuid::parse(f).has_value()) << f;
  EXPECT_EQ(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c").error(),
            "invalid length: expected length 32 for simple format, found 35");
}

// Every single-character change of a hyphenated id at a digit's place is
// either another valid digit (parsed to that id) or refused with the
// character's position; at a hyphen's place any other character is refused.
TEST(Uuid, EveryPositionOfTheHyphenatedForm) {
  const std::string good = kCanonical;
  // The explicit length 16 keeps the NUL byte, at which a plain C string would end. The characters
  // / : @ G ` g sit just outside the ranges 0-9, A-F and a-f, where an off-by-one range check
  // would show.
  const std::string probes("0aAfF9g:/@`G -\x00\xff", 16);
  for (size_t i = 0; i < good.size(); ++i) {
    const bool hyphen = good[i] == '-';
    for (char c : probes) {
      std::string s = good;
      s[i] = c;
      auto u = Uuid::parse(s);
      const bool hex = std::isxdigit(static_cast<unsigned char>(c)) != 0;
      // Version digits get no special treatment: 0 at index 14 turns version 4 into version 0 and
      // must still parse.
      if (hyphen ? c == '-' : hex) {
        ASSERT_TRUE(u.has_value()) << i << " " << int(c);
        std::string want = s;
        for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(u->to_string(), want);
      } else {
        ASSERT_FALSE(u.has_value()) << i << " " << int(c);
        if (!hyphen) {
          EXPECT_NE(u.error().find(fmt::format("at {}", i + 1)), std::string::npos) << u.error();
        }
      }
    }
  }
  // One bit is set in each 8-byte half in turn, so a nil test that looked at one half only would
  // fail here.
  Uuid nonzero;
  nonzero.bytes[15] = 1;
  EXPECT_FALSE(nonzero.is_nil());
  nonzero = Uuid{};
  nonzero.bytes[0] = 0x80;
  EXPECT_FALSE(nonzero.is_nil());
}

TEST(Uuid, NewIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::new_v4();
    // The version is the high nibble of byte 6, the variant the top two bits of byte 8. In
    // kCanonical, 0x42 >> 4 is 4 and 0x92 >> 6 is 2.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    seen.insert(u.to_string());
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::nil().is_nil());
}

TEST(Uuid, OrderIsByteOrderIsTextOrder) {
  // The first two ids end in bytes 00 ff and 01 00, so byte 14 decides although byte 15 is larger
  // in a. Comparing the halves as little-endian integers would reverse them.
  auto a = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  auto b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  auto c = *Uuid::parse("10000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(a.to_string(), b.to_string());
}

}  // namespace
}  // namespace zorvadb::util
