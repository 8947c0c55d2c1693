#include "zorvadb/consolidation/extraction.h"

#include <string_view>

#include "zorvadb/consolidation/words.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::consolidation {
namespace {

struct Pattern {
  std::string_view text;
  std::string_view predicate;
};

constexpr Pattern kPatterns[] = {
    {" is ", "is"},
    {" uses ", "uses"},
    {" prefers ", "prefers"},
    {" switched to ", "switched_to"},
    {" decided on ", "decided_on"},
};

// A sentence lower-cased character by character, with, for every byte of
// the lower-cased text, the original character it came from.
struct LoweredSentence {
  std::string text;
  std::vector<uint32_t> char_begin;  // per lowered byte: original start
  std::vector<uint32_t> char_end;    // per lowered byte: original end
};

LoweredSentence lower_with_offsets(std::string_view s) {
  LoweredSentence out;
  out.text.reserve(s.size());
  out.char_begin.reserve(s.size());
  out.char_end.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8_sequence_length(s, i);
    const auto begin = static_cast<uint32_t>(i);
    if (len == 1) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      out.text.push_back(c);
      i += 1;
    } else if (len == 0) {
      out.text.push_back(s[i]);  // a stray byte stays itself
      i += 1;
    } else {
      // One character at a time keeps the map exact; the only context
      // rule of language-independent lower-casing (final sigma) chooses
      // between two non-ASCII forms, which no pattern contains.
      out.text += util::to_lower(s.substr(i, len));
      i += len;
    }
    out.char_begin.resize(out.text.size(), begin);
    out.char_end.resize(out.text.size(), static_cast<uint32_t>(i));
  }
  return out;
}

}  // namespace

std::vector<ExtractedFact> FactExtractor::extract_facts(const MemoryNode& memory) const {
  std::vector<ExtractedFact> facts;
  for (std::string_view sentence : split_sentences(memory.content)) {
    const LoweredSentence lowered = lower_with_offsets(sentence);
    for (const auto& p : kPatterns) {
      const size_t at = lowered.text.find(p.text);
      if (at == std::string::npos) continue;
      // The whole characters the matched bytes came from.
      const size_t cut_begin = lowered.char_begin[at];
      const size_t cut_end = lowered.char_end[at + p.text.size() - 1];
      const std::string_view subject = trim_white_space(sentence.substr(0, cut_begin));
      const std::string_view object = trim_white_space(sentence.substr(cut_end));
      if (subject.empty() || object.empty()) continue;
      facts.push_back(ExtractedFact{std::string(subject), std::string(p.predicate),
                                    std::string(object), memory.id, memory.confidence});
    }
  }
  return facts;
}

}  // namespace zorvadb::consolidation
