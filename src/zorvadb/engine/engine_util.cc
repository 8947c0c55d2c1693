#include "zorvadb/engine/engine_util.h"

#include "zorvadb/util/unicode.h"

namespace zorvadb::engine_util {

std::vector<std::string> alnum_words(std::string_view text) {
  std::vector<std::string> out;
  if (!util::is_valid_utf8(text)) return out;
  size_t pos = 0, start = 0;
  while (pos < text.size()) {
    size_t at = pos;
    char32_t c = util::next_char(text, &pos);
    if (!util::is_alphanumeric(c)) {
      if (at > start) out.push_back(util::to_lower(text.substr(start, at - start)));
      start = pos;
    }
  }
  if (text.size() > start) out.push_back(util::to_lower(text.substr(start)));
  return out;
}

std::set<std::string> token_set(std::string_view text) {
  auto words = alnum_words(text);
  return std::set<std::string>(words.begin(), words.end());
}

std::string_view trim_white_space(std::string_view text) {
  if (!util::is_valid_utf8(text)) return text;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t pos = begin;
    if (!util::is_white_space(util::next_char(text, &pos))) break;
    begin = pos;
  }
  size_t end = begin;
  size_t pos = begin;
  while (pos < text.size()) {
    char32_t c = util::next_char(text, &pos);
    if (!util::is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zorvadb::engine_util
