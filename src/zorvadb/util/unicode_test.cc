/*
 * Pins the Unicode helpers to literal UTF-8 bytes and code points, mixing ASCII input, which the
 * plain comparisons settle, with characters that reach ICU. Most cases sit at an edge:
 * context-dependent lower case, look-alike spaces, malformed sequences and unknown charset names.
 */
#include "zorvadb/util/unicode.h"

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

TEST(Unicode, LowerCaseUsesFullMappings) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello WORLD", "hello world"},
      {"\xc3\x84PFEL", "\xc3\xa4pfel"},                                  // ÄPFEL
      {"\xce\x9f\xce\x94\xce\x8c\xce\xa3", "\xce\xbf\xce\xb4\xcf\x8c\xcf\x82"},  // ΟΔΌΣ: final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                            // ΣΑ: medial sigma
      {"\xc4\xb0", "i\xcc\x87"},                                         // İ -> i + dot
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, CharacterClasses) {
  EXPECT_TRUE(is_white_space(U' '));
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_TRUE(is_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(is_alphanumeric(U'\u4E2D'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(is_alphanumeric(U'\u00BD'));  // vulgar fraction: No
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'\u2019'));
}

// Leading, trailing and adjacent spaces must not yield empty words, and the two-byte no-break
// space must separate words without leaving a stray byte in either.
TEST(Unicode, SplitWhitespace) {
  auto words = split_whitespace("  one\u00a0two\tthree\n ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "three");
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(Unicode, Utf8Validity) {
  // Covers sequences of one, three and four bytes in one string.
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Unicode, DecodeToUtf8ByCharset) {
  // The fields are std::string because one row holds a zero byte. Literals such as "a\xff" "b" are
  // split because b would otherwise be read as another hex digit.
  struct Case {
    std::string bytes;
    std::string charset;
    std::string out;
  } cases[] = {
      {"caf\xe9", "ISO-8859-1", "caf\xc3\xa9"},
      {"caf\xe9", "latin1", "caf\xc3\xa9"},
      {"\x80", "windows-1252", "\xe2\x82\xac"},            // the euro sign
      {"caf\xc3\xa9", "", "caf\xc3\xa9"},                   // no charset: UTF-8
      {"caf\xc3\xa9", "UTF-8", "caf\xc3\xa9"},
      {"caf\xc3\xa9", "x-no-such-charset", "caf\xc3\xa9"},  // unknown: UTF-8
      {"a\xff" "b", "utf-8", "a\xef\xbf\xbd" "b"},
      {"a\xff" "b", "", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "Utf8", "\xef\xbf\xbd"},                // cut-off sequence
      {"", "utf-8", ""},
      {std::string("a\0b", 3), "utf-8", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string got = decode_to_utf8(c.bytes, c.charset);
    EXPECT_EQ(got, c.out) << c.charset;
    // Holds for each row, including those whose input is malformed.
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

}  // namespace
}  // namespace zorvadb::util
