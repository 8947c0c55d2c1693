/*
 * Turns text into a quoted, escaped form, one code point at a time. The optional and list forms
 * wrap the string_view one, which passes on only valid UTF-8, decoding the input first if need be.
 * The quoting loop then tries the named escapes, and after them either copies the character's own
 * bytes or writes its code in hex.
 */
#include "zorvadb/util/debug_form.h"

#include <unicode/uchar.h>

#include <iterator>

#include <fmt/format.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::util {

namespace {

// ASCII and the controls are settled by range, so ICU is asked only from U+00A0 up.
bool prints_as_itself(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  if (c < 0xA0) return false;  // C0 and C1 controls, DEL
  const auto u = static_cast<UChar32>(c);
  // Needed besides the categories below: a combining accent such as U+0301 is a mark, which the
  // switch would let through.
  if (u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(u)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_quoted(std::string* out, std::string_view valid) {
  out->push_back('"');
  size_t pos = 0;
  while (pos < valid.size()) {
    const size_t start = pos;
    const char32_t c = next_char(valid, &pos);
    switch (c) {
      // The quote and the backslash count as printable, so they must be caught before
      // prints_as_itself is asked; continue moves the while loop on.
      case U'"': out->append("\\\""); continue;
      case U'\\': out->append("\\\\"); continue;
      case U'\0': out->append("\\0"); continue;
      case U'\t': out->append("\\t"); continue;
      case U'\r': out->append("\\r"); continue;
      case U'\n': out->append("\\n"); continue;
      default: break;
    }
    if (prints_as_itself(c)) {
      out->append(valid.substr(start, pos - start));
    } else {
      fmt::format_to(std::back_inserter(*out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  out->push_back('"');
}

}  // namespace

std::string debug_form(std::string_view text) {
  std::string out;
  if (is_valid_utf8(text)) {
    append_quoted(&out, text);
  } else {
    append_quoted(&out, decode_to_utf8(text, "utf-8"));
  }
  return out;
}

std::string debug_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_form(std::string_view(*text)) + ")";
}

std::string debug_form(std::span<const std::string> texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(debug_form(std::string_view(texts[i])));
  }
  out.push_back(']');
  return out;
}

}  // namespace zorvadb::util
