/*
 * Splits and trims text by Unicode character, and shortens a memory's content until its JSON fits
 * a record. The text helpers walk the bytes with a position that next_char advances, and check the
 * UTF-8 first: invalid input yields no words, or comes back untrimmed. The content cut measures
 * the whole record once, then binary-searches the prefix length by escaping prefixes alone.
 */
#include "zorvadb/engine/engine_util.h"

#include "zorvadb/core/text.h"
#include "zorvadb/storage/engine.h"
#include "zorvadb/util/json_writer.h"
#include "zorvadb/util/log.h"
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
  // The loop pushes a word only on meeting a separator, so a word that runs to the end of the text
  // is still open here.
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
  // end moves only past characters that are not white space, so inner spaces stay: for " a b "
  // begin is 1 and end stops at 4.
  size_t end = begin;
  size_t pos = begin;
  while (pos < text.size()) {
    char32_t c = util::next_char(text, &pos);
    if (!util::is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::optional<size_t> fit_content_to_record(MemoryNode& node) {
  constexpr size_t kTarget = storage::kMaxRecordJson - kRecordHeadroom;
  auto json = memory_to_json(node);
  if (!json.has_value() || json->size() <= kTarget) return std::nullopt;
  std::string escaped;
  auto escaped_size = [&](std::string_view text) {
    escaped.clear();
    util::append_json_string(&escaped, text);
    return escaped.size();
  };
  // The record without its content's text; escaping is per byte, so the
  // escaped size of a prefix only grows with it.
  const size_t rest = json->size() - escaped_size(node.content);
  // Passing this check is what makes lo = 0 a length that fits, as the search below assumes.
  if (rest + escaped_size("") > kTarget) return std::nullopt;
  const std::string_view content = node.content;
  size_t lo = 0, hi = content.size();  // prefix lengths: lo fits, hi does not
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (rest + escaped_size(text::truncate_on_char_boundary(content, mid)) <= kTarget) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const size_t before = content.size();
  // lo may fall inside a character, since each length was tested after truncation, so the same
  // truncation is applied again.
  node.content.resize(text::truncate_on_char_boundary(content, lo).size());
  return before;
}

void fit_content_logged(MemoryNode& node, std::string_view what) {
  if (const auto before = fit_content_to_record(node)) {
    ZORVA_LOG(DEBUG, "zorvadb", "{} cut to fit a record id={} from={} to={}", what, node.id,
              *before, node.content.size());
  }
}

}  // namespace zorvadb::engine_util
