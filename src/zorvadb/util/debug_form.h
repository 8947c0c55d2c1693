// The quoted, escaped debug form of texts, as diagnostics print them:
//   "say \"hi\"\n"            a text
//   Some("x") / None          an optional text
//   ["a", "b"]                a list of texts (", " between items)
// Inside the quotes '"' and '\\' get a backslash, NUL, tab, CR and LF become
// \0 \t \r \n, and a character that prints nothing or joins its neighbour
// (controls, format characters, separators other than the blank,
// unassigned, private-use and grapheme-extending code points) becomes
// \u{hex} in lower-case hex without leading zeros. Everything else,
// non-ASCII letters included, stays as it is.
//
// The progress lines written to standard error while ZORVADB_DEBUG is set
// quote their texts this way. Input that is not UTF-8 is read with U+FFFD
// in place of the bad bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvadb::util {

std::string debug_form(std::string_view text);
inline std::string debug_form(const std::string& text) { return debug_form(std::string_view(text)); }
inline std::string debug_form(const char* text) { return debug_form(std::string_view(text)); }
std::string debug_form(const std::optional<std::string>& text);
std::string debug_form(std::span<const std::string> texts);

}  // namespace zorvadb::util
