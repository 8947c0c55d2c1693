/*
 * Compares debug_form's output with exact expected strings, first for single texts from a table,
 * then for the optional and list forms, whose items must come out quoted the same way.
 */
#include "zorvadb/util/debug_form.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

TEST(DebugForm, TextsAreQuotedAndEscaped) {
  struct Case {
    // A std::string rather than a char pointer, so that the NUL case keeps its length of 4 instead
    // of ending at the NUL.
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\"\""},
      {"plain words", "\"plain words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},  // the single quote stays
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x80\x94 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe2\x80\x94 \xe4\xb8\xad\""},
      {"\xc2\xa0", "\"\\u{a0}\""},                 // no-break space
      {"e\xcc\x81", "\"e\\u{301}\""},              // combining acute accent
      {"\xe2\x80\x8b", "\"\\u{200b}\""},           // zero width space (format)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},           // line separator
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.in), c.out) << c.in;
}

TEST(DebugForm, OptionalTextsAndLists) {
  EXPECT_EQ(debug_form(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>("x\"")), "Some(\"x\\\"\")");
  // The vectors convert to the span overload; an empty one gives just the brackets.
  EXPECT_EQ(debug_form(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_form(std::vector<std::string>{"a"}), "[\"a\"]");
  // The comma inside the second item is not escaped; only the quotes tell it from the separator.
  EXPECT_EQ(debug_form(std::vector<std::string>{"a", "b, c", "d\ne"}),
            "[\"a\", \"b, c\", \"d\\ne\"]");
}

}  // namespace
}  // namespace zorvadb::util
