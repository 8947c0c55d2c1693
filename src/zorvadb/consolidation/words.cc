#include "zorvadb/consolidation/words.h"

#include "zorvadb/util/unicode.h"

namespace zorvadb::consolidation {
namespace {

// Whether the character starting at s[pos] is White_Space; *len gets the
// number of bytes it spans (1 for a stray byte).
bool white_space_at(std::string_view s, size_t pos, size_t* len) {
  const size_t n = utf8_sequence_length(s, pos);
  if (n == 0) {
    *len = 1;
    return false;
  }
  *len = n;
  size_t at = pos;
  return util::is_white_space(util::next_char(s, &at));
}

}  // namespace

size_t utf8_sequence_length(std::string_view s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  size_t len = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) len = 2;
  else if ((lead & 0xF0) == 0xE0) len = 3;
  else if ((lead & 0xF8) == 0xF0) len = 4;
  else return 0;
  if (pos + len > s.size()) return 0;
  return util::is_valid_utf8(s.substr(pos, len)) ? len : 0;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size() && white_space_at(s, begin, &len)) begin += len;
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three
    // continuation bytes, and only if they form one sequence with its lead.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && !util::is_char_boundary(s, start)) --start;
    if (!white_space_at(s, start, &len) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0, len = 0;
  bool in_word = false;
  while (i < s.size()) {
    const bool blank = white_space_at(s, i, &len);
    if (blank) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += len;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split_sentences(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view piece =
        trim_white_space(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (!piece.empty()) out.push_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace zorvadb::consolidation
