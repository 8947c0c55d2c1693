/*
 * Repairs, folds and trims UTF-8 text, formats floats and replaces snapshot files whose bytes have
 * changed. Key normalisation runs the repair first, so the splitter and the lower-casing work on
 * valid text, while trimming decodes its input directly and relies on the caller for that. A
 * snapshot goes to a sibling file first, and an error there is returned before the rename touches
 * the real path.
 */
#include "zorvadb/cognitive/common.h"

#include <cmath>
#include <cstdio>

#include <unicode/uchar.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::cognitive {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t valid_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3
               : (b0 & 0xF8) == 0xF0                ? 4
                                                    : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // The lead byte only announces a length; whether the bytes after it fit is decided by checking
  // the whole slice.
  return util::is_valid_utf8(s.substr(i, len)) ? len : 0;
}

}  // namespace

std::string utf8_or_replaced(std::string_view text) {
  if (util::is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Each replaced byte grows the text by two, so the extra 8 bytes cover four replacements without
  // a reallocation.
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    size_t len = valid_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so what follows a broken lead byte is examined afresh: "a", E2,
      // 82, "b" gives "a", two U+FFFD and "b".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string normalize_key(std::string_view text) {
  const std::string valid = utf8_or_replaced(text);
  std::string out;
  // The words are views into valid, which therefore has to outlive the loop.
  for (std::string_view word : util::split_whitespace(valid)) {
    if (!out.empty()) out += ' ';
    out += util::to_lower(word);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!util::is_white_space(util::next_char(text, &next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back from the last byte to the start of its character, so that a multi-byte blank is
    // decoded whole.
    size_t start = end - 1;
    while (start > begin && !util::is_char_boundary(text, start)) --start;
    size_t p = start;
    if (!util::is_white_space(util::next_char(text, &p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_upper_case(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower_case(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

std::string format_f32_2(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // glibc prints the exact binary value and rounds ties to even under the
  // default rounding mode; an f32 widened to double keeps its exact value.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  if (n < 0) return "NaN";
  // n leaves out the final NUL, so n equal to the buffer size already means a cut-off text.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.2f", static_cast<double>(v));
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string snapshot_tmp_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_start);
  // Searching the name alone keeps a dot in a directory out of it: "a.b/c" becomes "a.b/c.tmp".
  const size_t dot = name.rfind('.');
  // A leading dot (".hidden") starts the name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(path) + ".tmp";
  return std::string(path.substr(0, name_start + dot)) + ".tmp";
}

util::IoResult<> write_snapshot(util::Env& env, const std::string& path, std::string_view data) {
  // A file that already holds these bytes is left as it is.
  if (auto held = env.read_file_contents(path); held.has_value() && held->data() == data) {
    return {};
  }
  const std::string tmp = snapshot_tmp_path(path);
  ZORVA_TRY(env.write_file(tmp, data, /*sync=*/false));
  return env.rename(tmp, path);
}

}  // namespace zorvadb::cognitive
