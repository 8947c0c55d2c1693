#include "zorvadb/consolidation/words.h"

#include <gtest/gtest.h>

namespace zorvadb::consolidation {
namespace {

using Views = std::vector<std::string_view>;

TEST(Words, TrimWhiteSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {" a b ", "a b"},
      {"\u3000\u00A0x\u2029\u0085", "x"},  // non-ASCII White_Space on both sides
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // ZERO WIDTH SPACE is not White_Space
      {"\xE2\x80", "\xE2\x80"},            // a cut sequence is kept, never read past
      {" \x80 ", "\x80"},
      {"x \xE3\x80", "x \xE3\x80"},        // cut U+3000 at the end is not a blank
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
}

TEST(Words, SplitWordsAndSentences) {
  EXPECT_EQ(split_words(""), Views{});
  EXPECT_EQ(split_words(" one\ttwo\u3000three\n"), (Views{"one", "two", "three"}));
  EXPECT_EQ(split_words("\xFF \xC3"), (Views{"\xFF", "\xC3"}));

  EXPECT_EQ(split_sentences(""), Views{});
  EXPECT_EQ(split_sentences(". . ."), Views{});
  EXPECT_EQ(split_sentences("A b. C d"), (Views{"A b", "C d"}));
  EXPECT_EQ(split_sentences(" one..two. \u00A0"), (Views{"one", "two"}));
}

}  // namespace
}  // namespace zorvadb::consolidation
