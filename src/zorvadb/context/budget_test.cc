#include "zorvadb/context/budget.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvadb::context {
namespace {

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += i == 0 ? "w" : " w";
  return s;
}

TEST(EstimateTokens, WordsTimesOnePointThreeRoundedUp) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"", 0},
      {" \t\n ", 0},
      {"\u3000\u00A0\u2028", 0},  // non-ASCII White_Space only
      {words(1), 2},
      {words(2), 3},
      {words(3), 4},
      {words(4), 6},
      {words(10), 13},
      {words(100), 130},
      {"  lead and trail  ", 4},
      {"tab\tnewline\nideographic\u3000space", 6},  // four words across Unicode blanks
      {"caf\u00E9 na\u00EFve", 3},               // non-ASCII letters are word characters
      {"a\u200Bb", 2},                            // ZERO WIDTH SPACE is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.want) << '"' << c.text << '"';
}

TEST(EstimateTokens, InvalidUtf8BytesAreWordCharactersAndNeverReadPastTheEnd) {
  struct Case {
    std::string text;
    uint64_t want;
  } cases[] = {
      {"\xff", 2},
      {"a \xe2\x82", 3},      // a sequence cut at the end of the text
      {"\x80\x80 \xc3", 3},   // lone continuation bytes, a lone lead byte
      {"x\xc0\xa0y z", 3},    // an overlong form is not a blank
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.want);
}

}  // namespace
}  // namespace zorvadb::context
