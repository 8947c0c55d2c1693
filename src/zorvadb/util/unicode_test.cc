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

TEST(Unicode, SplitWhitespace) {
  auto words = split_whitespace("  one\u00a0two\tthree\n ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "one");
  EXPECT_EQ(words[1], "two");
  EXPECT_EQ(words[2], "three");
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(Unicode, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace
}  // namespace zorvadb::util
