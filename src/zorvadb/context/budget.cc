#include "zorvadb/context/budget.h"

#include <cmath>

#include "zorvadb/util/unicode.h"

namespace zorvadb::context {
namespace {

// Length of the well-formed UTF-8 sequence at s[pos], or 0 when the bytes
// there are not one (a lone continuation byte, a cut or overlong sequence).
size_t sequence_length(std::string_view s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
               : (lead & 0xF8) == 0xF0                 ? 4
                                                       : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  return util::is_valid_utf8(s.substr(pos, len)) ? len : 0;
}

}  // namespace

uint64_t estimate_tokens(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = sequence_length(text, i);
    bool blank = false;
    if (len == 0) {
      i += 1;  // a stray byte is part of a word
    } else {
      size_t at = i;
      blank = util::is_white_space(util::next_char(text, &at));
      i += len;
    }
    if (blank) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return static_cast<uint64_t>(std::ceil(static_cast<double>(words) * 1.3));
}

}  // namespace zorvadb::context
