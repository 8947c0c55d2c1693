#include "zorvadb/core/text.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb {
namespace {

TEST(Text, TruncateOnCharBoundary) {
  const std::string two = "\xe2\x82\xac\xe2\x82\xac";  // two 3-byte characters
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {two, 4, "\xe2\x82\xac"}, {two, 3, "\xe2\x82\xac"}, {two, 2, ""}, {two, 0, ""},
      {two, 6, two},            {two, 100, two},          {"abcdef", 3, "abc"},
      {"", 0, ""},              {"a\xc3\xa9", 2, "a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::truncate_on_char_boundary(c.text, c.max), c.want) << c.max;
}

TEST(Text, CosineSimilarity) {
  std::vector<float> a{1, 0, 0}, b{0, 1, 0}, c{2, 0, 0}, z{0, 0, 0}, shorter{1, 0};
  EXPECT_FLOAT_EQ(cosine_similarity(a, c), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(a, b), 0.0f);
  EXPECT_EQ(cosine_similarity(a, z), 0.0f);
  EXPECT_EQ(cosine_similarity(a, shorter), 0.0f);
  EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
  std::vector<float> d{1, 1, 0};
  EXPECT_FLOAT_EQ(cosine_similarity(a, d), 1.0f / std::sqrt(2.0f));
}

}  // namespace
}  // namespace zorvadb
