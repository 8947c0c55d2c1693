/*
 * Builds a WordPiece tokenizer from a JSON description and turns text into token ids, type ids and
 * an attention mask. The read functions check the JSON and fill one Impl; a component type they
 * don't support is an error and is not skipped. Encoding runs in a fixed order: raw added tokens
 * are cut out, the rest is normalised, normalised added tokens are cut out, and what remains is
 * split into words and looked up piece by piece. Truncation and the special-token template follow,
 * then padding for a batch. Once loaded, the Impl is only read.
 */
#include "zorvadb/embedding/local/tokenizer.h"

#include "zorvadb/embedding/local/onig_regex.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "zorvadb/util/env.h"
#include "zorvadb/util/json_reader.h"
#include "zorvadb/util/unicode.h"

namespace zorvadb::embedding::local {

namespace {

using util::JsonKind;
using util::JsonValue;
using Err_ = std::string;
template <class T = void>
using TResult = Result<T, std::string>;

// ---- JSON helpers over the positioned tree ----

const JsonValue* member(const JsonValue& obj, std::string_view key) {
  // A value that is not an object is treated like an object without the key, so callers handle
  // both as a missing field.
  if (obj.kind != JsonKind::kObject) return nullptr;
  // With duplicate keys the first one wins.
  for (const auto& m : obj.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// An absent field and a JSON null both give the default, or an error if the field is required. A
// value of the wrong type is an error even for an optional field. The other getters follow the
// same rules.
TResult<std::string> get_string(const JsonValue& obj, std::string_view key, std::string dflt,
                                bool required = false) {
  const JsonValue* v = member(obj, key);
  if (v == nullptr || v->is_null()) {
    if (required) return Err(fmt::format("missing field `{}`", key));
    return dflt;
  }
  if (v->kind != JsonKind::kString) return Err(fmt::format("field `{}`: expected a string", key));
  return v->s;
}

TResult<bool> get_bool(const JsonValue& obj, std::string_view key, bool dflt) {
  const JsonValue* v = member(obj, key);
  if (v == nullptr || v->is_null()) return dflt;
  if (v->kind != JsonKind::kBool) return Err(fmt::format("field `{}`: expected a boolean", key));
  return v->b;
}

TResult<uint64_t> get_uint(const JsonValue& obj, std::string_view key, uint64_t dflt,
                           bool required = false) {
  const JsonValue* v = member(obj, key);
  if (v == nullptr || v->is_null()) {
    if (required) return Err(fmt::format("missing field `{}`", key));
    return dflt;
  }
  if (v->kind != JsonKind::kUInt)
    return Err(fmt::format("field `{}`: expected a non-negative integer", key));
  return v->u;
}

TResult<uint32_t> get_u32(const JsonValue& obj, std::string_view key, uint32_t dflt,
                          bool required = false) {
  // Reading 64 bits first lets a value that is too large be reported. Narrowing at once would turn
  // 4294967296 into 0.
  ZORVA_ASSIGN_OR_RETURN(uint64_t v, get_uint(obj, key, dflt, required));
  if (v > UINT32_MAX) return Err(fmt::format("field `{}`: {} is too large", key, v));
  return static_cast<uint32_t>(v);
}

// ---- characters ----

bool is_ascii_punct(char32_t c) {
  // These ranges are the printable ASCII characters other than space, letters and digits. They
  // include $, +, <, =, >, ^, `, | and ~, which Unicode classes as symbols and is_unicode_punct
  // would therefore miss.
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

bool is_unicode_punct(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_bert_punct(char32_t c) { return is_ascii_punct(c) || is_unicode_punct(c); }

// General category C: Cc, Cf, Cs, Co, Cn.
bool is_other(char32_t c) {
  // Tab and newline are control characters too, so a caller that wants to keep them as spaces must
  // test for whitespace first. What counts as unassigned depends on the Unicode version of the ICU
  // library in use.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// Covers ideographs only. Kana and Hangul fall outside these ranges, so the normaliser does not
// put spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_nonspacing_mark(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the number of characters, so the string does not have to
  // grow again.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(util::next_char(s, &pos));
  return out;
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) util::append_utf8(&out, c);
  return out;
}

// Per-character lower case (full mappings, no context: a final sigma stays σ).
void lowercase_into(std::string_view s, std::string* out) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t c = util::next_char(s, &pos);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      // One character is passed at a time, which is what keeps context out of the mapping. The
      // result is appended as a string because it can be longer than one character: İ becomes i
      // plus a combining dot.
      out->append(util::to_lower(s.substr(start, pos - start)));
    }
  }
}

enum class NormForm { kNFC, kNFD, kNFKC, kNFKD };

// Goes through ICU's UTF-16 strings and back to UTF-8. The Normalizer2 instances belong to ICU and
// must not be deleted.
TResult<std::string> unicode_normalize(std::string_view s, NormForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormForm::kNFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormForm::kNFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormForm::kNFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormForm::kNFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || n == nullptr) return Err(std::string("Unicode normaliser unavailable"));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString r = n->normalize(u, status);
  if (U_FAILURE(status)) return Err(std::string("Unicode normalisation failed"));
  std::string out;
  r.toUTF8String(out);
  return out;
}

// A String or Regex pattern of Split and Replace.
struct Pattern {
  // Used only while regex is null; a compiled regex takes precedence in find_all.
  std::string literal;
  std::unique_ptr<Regex> regex;

  TResult<std::vector<std::pair<size_t, size_t>>> find_all(std::string_view s) const {
    if (regex) return regex->find_all(s);
    std::vector<std::pair<size_t, size_t>> out;
    // An empty literal would be found at each position without moving pos on, so the loop below
    // would never end.
    if (literal.empty()) return out;
    size_t pos = 0;
    // The search resumes after the match, so matches don't overlap: "aa" in "aaa" gives just [0,
    // 2).
    while ((pos = s.find(literal, pos)) != std::string_view::npos) {
      out.emplace_back(pos, pos + literal.size());
      pos += literal.size();
    }
    return out;
  }
};

TResult<Pattern> read_pattern(const JsonValue& obj) {
  const JsonValue* p = member(obj, "pattern");
  // The object must have exactly one member, because its key names the kind of pattern and its
  // value is the pattern text.
  if (p == nullptr || p->kind != JsonKind::kObject || p->members.size() != 1 ||
      p->members[0].value.kind != JsonKind::kString)
    return Err(std::string("field `pattern`: expected {\"String\": ...} or {\"Regex\": ...}"));
  Pattern out;
  const auto& m = p->members[0];
  if (m.key == "String") {
    out.literal = m.value.s;
  } else if (m.key == "Regex") {
    ZORVA_ASSIGN_OR_RETURN(out.regex, Regex::compile(m.value.s));
  } else {
    return Err(fmt::format("unsupported pattern kind `{}`", m.key));
  }
  return out;
}

// ---- splitting (pre-tokenizers) ----

enum class Behavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

TResult<Behavior> read_behavior(const JsonValue& obj, Behavior dflt) {
  const JsonValue* v = member(obj, "behavior");
  if (v == nullptr || v->is_null()) return dflt;
  if (v->kind != JsonKind::kString) return Err(std::string("field `behavior`: expected a string"));
  if (v->s == "Removed") return Behavior::kRemoved;
  if (v->s == "Isolated") return Behavior::kIsolated;
  if (v->s == "MergedWithPrevious") return Behavior::kMergedWithPrevious;
  if (v->s == "MergedWithNext") return Behavior::kMergedWithNext;
  if (v->s == "Contiguous") return Behavior::kContiguous;
  return Err(fmt::format("unsupported split behavior `{}`", v->s));
}

using Span = std::pair<size_t, size_t>;

// Covers s with (range, is_match) from the match list.
std::vector<std::pair<Span, bool>> cover(size_t n, const std::vector<Span>& matches) {
  // Expects matches in ascending order and without overlap. For n = 5 and the match [1, 2) the
  // parts are [0, 1) text, [1, 2) match, [2, 5) text. An empty match adds an empty part, which
  // still separates the text on its two sides.
  std::vector<std::pair<Span, bool>> out;
  size_t prev = 0;
  for (const auto& m : matches) {
    if (prev != m.first) out.push_back({{prev, m.first}, false});
    out.push_back({m, true});
    prev = m.second;
  }
  if (prev != n) out.push_back({{prev, n}, false});
  return out;
}

// Turns the covering parts into the spans to keep. For "a-b" with "-" matched: Removed gives a, b;
// Isolated gives a, -, b; MergedWithPrevious gives a-, b; MergedWithNext gives a, -b. Contiguous
// gives a, -, b here, but keeps a run such as "--" in one span.
std::vector<Span> apply_behavior(std::vector<std::pair<Span, bool>> parts, Behavior b) {
  std::vector<Span> acc;
  switch (b) {
    case Behavior::kRemoved:
      for (const auto& [sp, m] : parts)
        if (!m) acc.push_back(sp);
      break;
    case Behavior::kIsolated:
      for (const auto& [sp, m] : parts) acc.push_back(sp);
      break;
    case Behavior::kMergedWithPrevious: {
      bool prev_match = false;
      for (const auto& [sp, m] : parts) {
        // Only the first match of a run joins the text before it: "a--b" becomes a-, -, b.
        if (m && !prev_match && !acc.empty()) acc.back().second = sp.second;
        else acc.push_back(sp);
        prev_match = m;
      }
      break;
    }
    case Behavior::kMergedWithNext: {
      bool prev_match = false;
      // Walks from the right so that a match can join the span already stored for the text after
      // it: "a--b" becomes a, -, -b. The spans come out backwards and are reversed at the end.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !prev_match && !acc.empty()) acc.back().first = it->first.first;
        else acc.push_back(it->first);
        prev_match = it->second;
      }
      std::reverse(acc.begin(), acc.end());
      break;
    }
    case Behavior::kContiguous: {
      bool prev_match = false;
      // Needed because prev_match starts as false: a leading part that is not a match would look
      // like a continuation, and acc.back() would be called on an empty vector.
      bool first = true;
      for (const auto& [sp, m] : parts) {
        if (!first && m == prev_match) acc.back().second = sp.second;
        else acc.push_back(sp);
        prev_match = m;
        first = false;
      }
      break;
    }
  }
  std::vector<Span> out;
  // Empty spans, such as those from empty regex matches, are dropped here so that no behavior
  // yields an empty piece.
  for (const auto& sp : acc)
    if (sp.second > sp.first) out.push_back(sp);
  return out;
}

// One match per character that satisfies the predicate.
std::vector<Span> char_matches(std::string_view s, const std::function<bool(char32_t)>& pred) {
  // Spans are byte offsets from the start of a character to the start of the next, so a match on é
  // is two bytes long.
  std::vector<Span> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t c = util::next_char(s, &pos);
    if (pred(c)) out.emplace_back(start, pos);
  }
  return out;
}

using Pieces = std::vector<std::string>;

// Splits each piece on its own and keeps the order, so a match never reaches across two pieces.
// The spans from find must suit cover: ascending, not overlapping and within the piece.
Pieces split_pieces(const Pieces& in, const std::function<std::vector<Span>(std::string_view)>& find,
                    Behavior b, bool invert = false) {
  Pieces out;
  for (const auto& p : in) {
    auto parts = cover(p.size(), find(p));
    // Swapping matches and gaps before the behavior is applied lets Removed keep the matches and
    // drop the text between them.
    if (invert)
      for (auto& part : parts) part.second = !part.second;
    for (const auto& sp : apply_behavior(std::move(parts), b))
      out.emplace_back(p.substr(sp.first, sp.second - sp.first));
  }
  return out;
}

// ---- normalizers ----

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites *s in place. After an error *s may be half processed, since a sequence stops at the
  // part that failed, so callers must not go on with it.
  virtual TResult<> apply(std::string* s) const = 0;
};

// Cleans the text, sets ideographs apart, strips accents and lowercases, in that order. With all
// options on, "Café", a tab and "中" become "cafe", two spaces, "中" and one space: one space
// replaces the tab and the other two surround the ideograph.
class BertNormalizer final : public Normalizer {
 public:
  bool clean_text = true, handle_chinese_chars = true, strip_accents = true, lowercase = true;
  TResult<> apply(std::string* s) const override {
    std::u32string cs = decode(*s);
    std::u32string t;
    t.reserve(cs.size());
    for (char32_t c : cs) {
      if (clean_text) {
        // U+FFFD is a symbol by category, so the is_other test below would let it through.
        if (c == 0 || c == 0xFFFD) continue;
        // This must come before is_other. Tab and newline are control characters and would be
        // deleted there, which would join "a\nb" into "ab" instead of leaving a space.
        const bool ws = c == '\t' || c == '\n' || c == '\r' || util::is_white_space(c);
        if (ws) {
          t.push_back(' ');
          continue;
        }
        if (is_other(c)) continue;
      }
      // With a space on both sides, each ideograph becomes a word of its own once the text is
      // split at whitespace.
      if (handle_chinese_chars && is_chinese_char(c)) {
        t.push_back(' ');
        t.push_back(c);
        t.push_back(' ');
        continue;
      }
      t.push_back(c);
    }
    std::string out = encode_utf8(t);
    if (strip_accents) {
      // Decomposing first turns é into e plus a combining mark, which can then be erased. The text
      // is not composed again, so Hangul syllables, for example, stay split into their parts.
      ZORVA_ASSIGN_OR_RETURN(std::string nfd, unicode_normalize(out, NormForm::kNFD));
      std::u32string d = decode(nfd);
      d.erase(std::remove_if(d.begin(), d.end(), is_nonspacing_mark), d.end());
      out = encode_utf8(d);
    }
    if (lowercase) {
      std::string lower;
      lower.reserve(out.size());
      lowercase_into(out, &lower);
      out = std::move(lower);
    }
    *s = std::move(out);
    return {};
  }
};

class LowercaseNormalizer final : public Normalizer {
 public:
  TResult<> apply(std::string* s) const override {
    std::string out;
    out.reserve(s->size());
    lowercase_into(*s, &out);
    *s = std::move(out);
    return {};
  }
};

// Removes only marks that stand as characters of their own. A precomposed é is kept unless an
// earlier step in the sequence, such as NFD, has taken it apart.
class StripAccentsNormalizer final : public Normalizer {
 public:
  TResult<> apply(std::string* s) const override {
    std::u32string d = decode(*s);
    d.erase(std::remove_if(d.begin(), d.end(), is_nonspacing_mark), d.end());
    *s = encode_utf8(d);
    return {};
  }
};

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(NormForm f) : form_(f) {}
  TResult<> apply(std::string* s) const override {
    ZORVA_ASSIGN_OR_RETURN(*s, unicode_normalize(*s, form_));
    return {};
  }

 private:
  NormForm form_;
};

class StripNormalizer final : public Normalizer {
 public:
  bool left = true, right = true;
  TResult<> apply(std::string* s) const override {
    std::u32string d = decode(*s);
    // The bounds b and e never cross. For text that is all whitespace the first loop moves b up to
    // e, the second has nothing left to do, and the result is empty.
    size_t b = 0, e = d.size();
    if (left)
      while (b < e && util::is_white_space(d[b])) ++b;
    if (right)
      while (e > b && util::is_white_space(d[e - 1])) --e;
    *s = encode_utf8(d.substr(b, e - b));
    return {};
  }
};

class PrependNormalizer final : public Normalizer {
 public:
  std::string prefix;
  TResult<> apply(std::string* s) const override {
    // Empty text stays empty, so it doesn't turn into the prefix alone.
    if (!s->empty()) s->insert(0, prefix);
    return {};
  }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  Pattern pattern;
  std::string content;
  TResult<> apply(std::string* s) const override {
    ZORVA_ASSIGN_OR_RETURN(auto matches, pattern.find_all(*s));
    std::string out;
    size_t prev = 0;
    for (const auto& [b, e] : matches) {
      // An empty regex match inserts nothing. prev stays where it is, so the text around the match
      // is still copied by a later append.
      if (e == b) continue;
      out.append(*s, prev, b - prev);
      out.append(content);
      prev = e;
    }
    out.append(*s, prev, std::string::npos);
    *s = std::move(out);
    return {};
  }
};

class SequenceNormalizer final : public Normalizer {
 public:
  std::vector<std::unique_ptr<Normalizer>> parts;
  TResult<> apply(std::string* s) const override {
    // Order matters, as each part sees the text its predecessor left. An empty list leaves the
    // text unchanged.
    for (const auto& p : parts) ZORVA_TRY(p->apply(s));
    return {};
  }
};

// Builds the normaliser named by "type" and calls itself for the members of a Sequence, so
// sequences can be nested.
TResult<std::unique_ptr<Normalizer>> read_normalizer(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(std::string type, get_string(v, "type", "", true));
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    ZORVA_ASSIGN_OR_RETURN(n->clean_text, get_bool(v, "clean_text", true));
    ZORVA_ASSIGN_OR_RETURN(n->handle_chinese_chars, get_bool(v, "handle_chinese_chars", true));
    ZORVA_ASSIGN_OR_RETURN(n->lowercase, get_bool(v, "lowercase", true));
    // Must be read after lowercase, whose value is the default here: with lowercase false and no
    // strip_accents field, accents are kept.
    ZORVA_ASSIGN_OR_RETURN(n->strip_accents, get_bool(v, "strip_accents", n->lowercase));
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Lowercase") return std::unique_ptr<Normalizer>(new LowercaseNormalizer());
  if (type == "StripAccents") return std::unique_ptr<Normalizer>(new StripAccentsNormalizer());
  if (type == "NFC") return std::unique_ptr<Normalizer>(new UnicodeNormalizer(NormForm::kNFC));
  if (type == "NFD") return std::unique_ptr<Normalizer>(new UnicodeNormalizer(NormForm::kNFD));
  if (type == "NFKC") return std::unique_ptr<Normalizer>(new UnicodeNormalizer(NormForm::kNFKC));
  if (type == "NFKD") return std::unique_ptr<Normalizer>(new UnicodeNormalizer(NormForm::kNFKD));
  if (type == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    ZORVA_ASSIGN_OR_RETURN(n->left, get_bool(v, "strip_left", true));
    ZORVA_ASSIGN_OR_RETURN(n->right, get_bool(v, "strip_right", true));
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Prepend") {
    auto n = std::make_unique<PrependNormalizer>();
    ZORVA_ASSIGN_OR_RETURN(n->prefix, get_string(v, "prepend", "", true));
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Replace") {
    auto n = std::make_unique<ReplaceNormalizer>();
    ZORVA_ASSIGN_OR_RETURN(n->pattern, read_pattern(v));
    ZORVA_ASSIGN_OR_RETURN(n->content, get_string(v, "content", "", true));
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  if (type == "Sequence") {
    auto n = std::make_unique<SequenceNormalizer>();
    const JsonValue* list = member(v, "normalizers");
    if (list == nullptr || list->kind != JsonKind::kArray)
      return Err(std::string("Sequence normalizer: missing field `normalizers`"));
    for (const auto& item : list->items) {
      ZORVA_ASSIGN_OR_RETURN(auto p, read_normalizer(item));
      n->parts.push_back(std::move(p));
    }
    return std::unique_ptr<Normalizer>(std::move(n));
  }
  return Err(fmt::format("unsupported normalizer type `{}`", type));
}

// ---- pre-tokenizers ----

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Takes the pieces by value so that a sequence can move them from one step to the next. The
  // pieces that come back keep the order of the text.
  virtual TResult<Pieces> apply(Pieces in) const = 0;
};

// Each matching character is a match of its own, so with Isolated "!!" gives two pieces;
// Contiguous keeps them together.
class CharSplitPreTokenizer final : public PreTokenizer {
 public:
  CharSplitPreTokenizer(std::function<bool(char32_t)> pred, Behavior b)
      : pred_(std::move(pred)), behavior_(b) {}
  TResult<Pieces> apply(Pieces in) const override {
    return split_pieces(in, [this](std::string_view s) { return char_matches(s, pred_); },
                        behavior_);
  }

 private:
  std::function<bool(char32_t)> pred_;
  Behavior behavior_;
};

// Works in two passes. "Hi, you!" is first split at whitespace into "Hi," and "you!", then each
// punctuation character is cut off, which gives Hi , you ! as four pieces.
class BertPreTokenizer final : public PreTokenizer {
 public:
  TResult<Pieces> apply(Pieces in) const override {
    Pieces words = split_pieces(
        in, [](std::string_view s) { return char_matches(s, util::is_white_space); },
        Behavior::kRemoved);
    return split_pieces(words, [](std::string_view s) { return char_matches(s, is_bert_punct); },
                        Behavior::kIsolated);
  }
};

// "a12" becomes a, 1, 2 with individual set, and a, 12 without it.
class DigitsPreTokenizer final : public PreTokenizer {
 public:
  bool individual = false;
  TResult<Pieces> apply(Pieces in) const override {
    return split_pieces(
        in, [](std::string_view s) { return char_matches(s, util::is_numeric); },
        individual ? Behavior::kIsolated : Behavior::kContiguous);
  }
};

class RegexSplitPreTokenizer final : public PreTokenizer {
 public:
  Pattern pattern;
  Behavior behavior = Behavior::kIsolated;
  bool invert = false;
  TResult<Pieces> apply(Pieces in) const override {
    Pieces out;
    for (auto& p : in) {
      // The matches are found before split_pieces is called because find_all can fail, and the
      // callback that split_pieces takes has no way to return an error.
      ZORVA_ASSIGN_OR_RETURN(auto matches, pattern.find_all(p));
      // The text may be moved only now that find_all has read it. The matches are byte offsets, so
      // they still fit the moved string.
      Pieces one{std::move(p)};
      // The callback can ignore its argument because "one" holds just the piece that the matches
      // were found in.
      Pieces got = split_pieces(
          one, [&](std::string_view) { return matches; }, behavior, invert);
      for (auto& g : got) out.push_back(std::move(g));
    }
    return out;
  }
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  TResult<Pieces> apply(Pieces in) const override {
    for (const auto& p : parts) {
      // Each part gets the pieces of the one before; "in" is moved from and then assigned the new
      // result.
      ZORVA_ASSIGN_OR_RETURN(in, p->apply(std::move(in)));
    }
    return in;
  }
};

TResult<std::unique_ptr<PreTokenizer>> read_pre_tokenizer(const JsonValue& v) {
  ZORVA_ASSIGN_OR_RETURN(std::string type, get_string(v, "type", "", true));
  if (type == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(new BertPreTokenizer());
  if (type == "WhitespaceSplit")
    return std::unique_ptr<PreTokenizer>(
        new CharSplitPreTokenizer(util::is_white_space, Behavior::kRemoved));
  if (type == "Whitespace") {
    auto p = std::make_unique<RegexSplitPreTokenizer>();
    // The regex matches what is to be kept, runs of word characters or runs of other visible
    // characters. Removed together with invert therefore drops only the gaps: "it's ok" gives it,
    // ', s, ok.
    ZORVA_ASSIGN_OR_RETURN(p->pattern.regex, Regex::compile("\\w+|[^\\w\\s]+"));
    p->behavior = Behavior::kRemoved;
    p->invert = true;
    return std::unique_ptr<PreTokenizer>(std::move(p));
  }
  if (type == "Punctuation") {
    ZORVA_ASSIGN_OR_RETURN(Behavior b, read_behavior(v, Behavior::kIsolated));
    return std::unique_ptr<PreTokenizer>(new CharSplitPreTokenizer(is_bert_punct, b));
  }
  if (type == "Digits") {
    auto p = std::make_unique<DigitsPreTokenizer>();
    ZORVA_ASSIGN_OR_RETURN(p->individual, get_bool(v, "individual_digits", false));
    return std::unique_ptr<PreTokenizer>(std::move(p));
  }
  if (type == "Split") {
    auto p = std::make_unique<RegexSplitPreTokenizer>();
    ZORVA_ASSIGN_OR_RETURN(p->pattern, read_pattern(v));
    const JsonValue* b = member(v, "behavior");
    // The field has to be present, but an explicit null passes this check and then reads as
    // Isolated.
    if (b == nullptr) return Err(std::string("Split pre-tokenizer: missing field `behavior`"));
    ZORVA_ASSIGN_OR_RETURN(p->behavior, read_behavior(v, Behavior::kIsolated));
    ZORVA_ASSIGN_OR_RETURN(p->invert, get_bool(v, "invert", false));
    return std::unique_ptr<PreTokenizer>(std::move(p));
  }
  if (type == "Sequence") {
    auto p = std::make_unique<SequencePreTokenizer>();
    const JsonValue* list = member(v, "pretokenizers");
    if (list == nullptr || list->kind != JsonKind::kArray)
      return Err(std::string("Sequence pre-tokenizer: missing field `pretokenizers`"));
    for (const auto& item : list->items) {
      ZORVA_ASSIGN_OR_RETURN(auto part, read_pre_tokenizer(item));
      p->parts.push_back(std::move(part));
    }
    return std::unique_ptr<PreTokenizer>(std::move(p));
  }
  return Err(fmt::format("unsupported pre_tokenizer type `{}`", type));
}

// ---- added tokens ----

struct AddedToken {
  uint32_t id = 0;
  std::string content;  // as matched (normalised content for normalized tokens)
  // single_word refuses a match that touches a word character on either side. lstrip and rstrip
  // let the match take in the whitespace next to it. normalized decides whether the token is
  // looked for in the raw or in the normalised text.
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

bool is_word_char(char32_t c) { return c == '_' || util::is_alphanumeric(c); }

// A stretch of text, or an added token's id.
struct Segment {
  // Empty when id is set, since the matched text is not needed any more.
  std::string text;
  std::optional<uint32_t> id;
};

// Leftmost-longest matching of the tokens in s.
std::vector<Segment> split_added(std::string_view s, const std::vector<const AddedToken*>& tokens) {
  std::vector<Segment> out;
  // Without tokens the result is the whole text as one segment, so the scan is skipped.
  if (tokens.empty()) {
    if (!s.empty()) out.push_back({std::string(s), std::nullopt});
    return out;
  }
  size_t text_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const AddedToken* best = nullptr;
    for (const AddedToken* t : tokens) {
      // An empty content would match anywhere without moving i forward. Near the end of s, compare
      // sees a shorter substring, which can't equal the content, so no length check is needed.
      if (t->content.empty() || s.compare(i, t->content.size(), t->content) != 0) continue;
      if (t->single_word) {
        if (i > 0) {
          // Finds the start of the character before i by stepping back over continuation bytes.
          // For "éX" with i = 2, p goes from 1 to 0, and next_char then reads the whole é.
          size_t p = i - 1;
          while (p > 0 && !util::is_char_boundary(s, p)) --p;
          size_t q = p;
          if (is_word_char(util::next_char(s, &q))) continue;
        }
        const size_t end = i + t->content.size();
        if (end < s.size()) {
          size_t q = end;
          if (is_word_char(util::next_char(s, &q))) continue;
        }
      }
      // The comparison is strict, so of two tokens with the same length the one earlier in the
      // list wins.
      if (best == nullptr || t->content.size() > best->content.size()) best = t;
    }
    // Moves on by a whole character, so i does not stop in the middle of a UTF-8 sequence.
    if (best == nullptr) {
      (void)util::next_char(s, &i);
      continue;
    }
    size_t start = i, end = i + best->content.size();
    if (best->lstrip) {
      // Stops at text_start, so a token can't take back text that belongs to the match before it.
      while (start > text_start) {
        size_t p = start - 1;
        while (p > text_start && !util::is_char_boundary(s, p)) --p;
        size_t q = p;
        if (!util::is_white_space(util::next_char(s, &q))) break;
        start = p;
      }
    }
    if (best->rstrip) {
      while (end < s.size()) {
        size_t q = end;
        if (!util::is_white_space(util::next_char(s, &q))) break;
        end = q;
      }
    }
    // For "a [M] b" with [M] as an lstrip token, start moves from 2 back to 1. The segments are
    // "a", the id, and " b".
    if (start > text_start) out.push_back({std::string(s.substr(text_start, start - text_start)), std::nullopt});
    out.push_back({"", best->id});
    // The scan goes on after any whitespace that rstrip took in, so that whitespace appears in no
    // segment.
    text_start = end;
    i = end;
  }
  if (text_start < s.size()) out.push_back({std::string(s.substr(text_start)), std::nullopt});
  return out;
}

// ---- post-processing ----

struct TemplateItem {
  // When false, the item marks the place where the ids of the text itself go.
  bool special = false;
  std::vector<uint32_t> ids;  // special: the token's ids
  uint32_t type_id = 0;
};

}  // namespace

// All state of a loaded tokenizer. The read functions fill it during from_json; the methods here
// are const and leave it unchanged.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  // Pointers into added, so added must not grow or be reordered once these lists are filled.
  // Moving the Tokenizer is fine, because only the pointer to this Impl changes hands.
  std::vector<const AddedToken*> raw_tokens, normalized_tokens;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;

  std::unordered_map<std::string, uint32_t> vocab;
  uint32_t unk_id = 0;
  std::string prefix = "##";
  // Counted in characters, not bytes. A longer word becomes a single unk_id without any lookup.
  size_t max_input_chars_per_word = 100;

  bool has_template = false;
  std::vector<TemplateItem> single;

  // nullopt means no limit, whereas 0 is a real limit that leaves no room for text ids.
  std::optional<size_t> truncation_max;
  bool truncate_left = false;

  bool padding = false;
  std::optional<size_t> pad_fixed;  // nullopt: the batch's longest
  bool pad_left = false;
  // 0 turns the rounding off.
  size_t pad_multiple = 0;
  uint32_t pad_id = 0, pad_type_id = 0;

  // Adds up ids and not template items, since one special token may stand for several ids. encode
  // uses the sum to hold back room before it truncates.
  size_t added_special_count() const {
    size_t n = 0;
    for (const auto& t : single)
      if (t.special) n += t.ids.size();
    return n;
  }

  // Takes the longest vocabulary entry at the start of the word, then repeats on the rest with the
  // prefix in front. If the vocabulary has un, ##aff and ##able but no longer match, "unaffable"
  // gives those three ids.
  TResult<> word_piece(std::string_view word, std::vector<uint32_t>* out) const {
    size_t chars = 0;
    for (size_t p = 0; p < word.size(); ++chars) (void)util::next_char(word, &p);
    if (chars > max_input_chars_per_word) {
      out->push_back(unk_id);
      return {};
    }
    // Pieces are gathered here and copied to out only when the whole word has matched, so a
    // failure halfway leaves no partial pieces behind.
    std::vector<uint32_t> pieces;
    size_t start = 0;
    std::string candidate;
    while (start < word.size()) {
      size_t end = word.size();
      std::optional<uint32_t> found;
      while (end > start) {
        candidate.clear();
        // Only pieces after the first carry the prefix, so "able" at the start of a word and
        // "##able" inside one are different entries.
        if (start > 0) candidate = prefix;
        candidate.append(word.substr(start, end - start));
        auto it = vocab.find(candidate);
        if (it != vocab.end()) {
          found = it->second;
          break;
        }
        // Step back one whole character.
        do {
          --end;
        } while (end > start && !util::is_char_boundary(word, end));
      }
      // There is no backtracking. If the rest can't be matched, the whole word becomes one unk_id,
      // even if a shorter earlier piece would have worked.
      if (!found) {
        out->push_back(unk_id);
        return {};
      }
      pieces.push_back(*found);
      start = end;
    }
    out->insert(out->end(), pieces.begin(), pieces.end());
    return {};
  }

  TResult<std::vector<uint32_t>> tokenize(std::string_view text) const {
    std::vector<uint32_t> ids;
    // Raw tokens are cut out before normalising, because lowercasing would turn a token such as
    // [CLS] into [cls] and it would no longer be found.
    for (auto& seg : split_added(text, raw_tokens)) {
      if (seg.id) {
        ids.push_back(*seg.id);
        continue;
      }
      std::string norm = std::move(seg.text);
      if (normalizer) ZORVA_TRY(normalizer->apply(&norm));
      // The second pass looks for tokens whose content was normalised at load time, so both sides
      // have been through the same normaliser.
      for (auto& inner : split_added(norm, normalized_tokens)) {
        if (inner.id) {
          ids.push_back(*inner.id);
          continue;
        }
        // Without a pre-tokenizer the whole stretch of text goes to word_piece as a single word.
        Pieces words{std::move(inner.text)};
        if (pre_tokenizer) {
          ZORVA_ASSIGN_OR_RETURN(words, pre_tokenizer->apply(std::move(words)));
        }
        for (const auto& w : words)
          if (!w.empty()) ZORVA_TRY(word_piece(w, &ids));
      }
    }
    return ids;
  }

  TResult<Encoding> encode(std::string_view text, bool add_special) const {
    // Checked once up front, because the steps below walk the text character by character and cut
    // it at byte offsets.
    if (!util::is_valid_utf8(text)) return Err(std::string("input is not valid UTF-8"));
    ZORVA_ASSIGN_OR_RETURN(std::vector<uint32_t> ids, tokenize(text));
    if (truncation_max) {
      // The special ids count towards the limit: with a maximum of 8 and two special ids, 6 text
      // ids are kept.
      const size_t extra = add_special ? added_special_count() : 0;
      // The comparison keeps the unsigned subtraction from wrapping round. When the special ids
      // use up the limit, room is 0 and no text ids are left.
      const size_t room = *truncation_max > extra ? *truncation_max - extra : 0;
      if (ids.size() > room) {
        // Left truncation drops ids from the front and so keeps the end of the text.
        if (truncate_left) ids.erase(ids.begin(), ids.end() - static_cast<ptrdiff_t>(room));
        else ids.resize(room);
      }
    }
    Encoding e;
    // Without a template no special ids are added, even when asked for, and each type id is 0.
    if (add_special && has_template) {
      for (const auto& item : single) {
        // An item that is not special inserts the text ids, already truncated, at its place in the
        // template.
        const auto& src = item.special ? item.ids : ids;
        e.ids.insert(e.ids.end(), src.begin(), src.end());
        e.type_ids.insert(e.type_ids.end(), src.size(), item.type_id);
      }
    } else {
      e.ids = std::move(ids);
      e.type_ids.assign(e.ids.size(), 0);
    }
    // Marks each id so far as real, special tokens included; pad adds the zeros.
    e.attention_mask.assign(e.ids.size(), 1);
    return e;
  }

  // Brings the encodings of a batch to a common length. It only ever adds entries, so one that is
  // longer than a fixed target keeps its length.
  void pad(std::vector<Encoding>* batch) const {
    if (!padding || batch->empty()) return;
    size_t target = 0;
    if (pad_fixed) {
      target = *pad_fixed;
    } else {
      for (const auto& e : *batch) target = std::max(target, e.ids.size());
    }
    // Rounds up to the next multiple: a target of 13 with a multiple of 8 becomes 13 + 8 - 5 = 16.
    // A fixed length is rounded too.
    if (pad_multiple > 0 && target % pad_multiple != 0)
      target += pad_multiple - target % pad_multiple;
    for (auto& e : *batch) {
      // Besides saving work, this keeps the subtraction below from wrapping round when an encoding
      // is longer than the target.
      if (e.ids.size() >= target) continue;
      const size_t n = target - e.ids.size();
      // Picks the position afresh for each vector, since an iterator is valid only for the vector
      // it came from.
      auto at = [&](std::vector<uint32_t>& v) { return pad_left ? v.begin() : v.end(); };
      e.ids.insert(at(e.ids), n, pad_id);
      e.type_ids.insert(at(e.type_ids), n, pad_type_id);
      // All three vectors grow by the same n on the same side, so entries at one index still
      // belong together. The 0 marks padding.
      e.attention_mask.insert(at(e.attention_mask), n, 0u);
    }
  }
};

namespace {

// Looks up the ids a template item refers to by name. Each id is checked against 32 bits before it
// is narrowed.
TResult<std::vector<uint32_t>> special_ids(const JsonValue& specials, const std::string& name) {
  const JsonValue* s = member(specials, name);
  if (s == nullptr) return Err(fmt::format("TemplateProcessing: special token `{}` not defined", name));
  const JsonValue* ids = member(*s, "ids");
  if (ids == nullptr || ids->kind != JsonKind::kArray)
    return Err(fmt::format("TemplateProcessing: special token `{}` has no ids", name));
  std::vector<uint32_t> out;
  for (const auto& x : ids->items) {
    if (x.kind != JsonKind::kUInt || x.u > UINT32_MAX)
      return Err(fmt::format("TemplateProcessing: bad id of `{}`", name));
    out.push_back(static_cast<uint32_t>(x.u));
  }
  return out;
}

// Reduces both supported types to the same list of template items, so encode needs no branch for
// the type.
TResult<> read_post_processor(const JsonValue& v, Tokenizer::Impl* t) {
  ZORVA_ASSIGN_OR_RETURN(std::string type, get_string(v, "type", "", true));
  if (type == "TemplateProcessing") {
    const JsonValue* single = member(v, "single");
    const JsonValue* specials = member(v, "special_tokens");
    if (single == nullptr || single->kind != JsonKind::kArray)
      return Err(std::string("TemplateProcessing: missing field `single`"));
    // Stands in when the file has no special_tokens. A template without special tokens then still
    // loads, while one that names a token fails with "not defined". Being static, it outlives the
    // pointer set below.
    static const JsonValue kEmpty = [] {
      JsonValue v;
      v.kind = JsonKind::kObject;
      return v;
    }();
    if (specials == nullptr) specials = &kEmpty;
    bool has_a = false;
    for (const auto& item : single->items) {
      // Each item must have a single member, whose key tells the kind and whose value holds the id
      // and type_id.
      if (item.kind != JsonKind::kObject || item.members.size() != 1)
        return Err(std::string("TemplateProcessing: bad template item"));
      const auto& m = item.members[0];
      TemplateItem ti;
      ZORVA_ASSIGN_OR_RETURN(ti.type_id, get_u32(m.value, "type_id", 0));
      ZORVA_ASSIGN_OR_RETURN(std::string id, get_string(m.value, "id", "", true));
      if (m.key == "SpecialToken") {
        ti.special = true;
        ZORVA_ASSIGN_OR_RETURN(ti.ids, special_ids(*specials, id));
      } else if (m.key == "Sequence") {
        // Only single texts are encoded here, so a second sequence has nothing to stand for.
        if (id != "A") return Err(fmt::format("TemplateProcessing: sequence `{}` in a single template", id));
        has_a = true;
      } else {
        return Err(fmt::format("TemplateProcessing: unsupported item `{}`", m.key));
      }
      t->single.push_back(std::move(ti));
    }
    // Without an A item the ids of the text would not appear in the output at all.
    if (!has_a) return Err(std::string("TemplateProcessing: single template without sequence A"));
    t->has_template = true;
    return {};
  }
  if (type == "BertProcessing") {
    // Each field is a two-element array, and only the id in second place is used. The token text
    // in first place is not checked.
    auto pair_id = [&](std::string_view key) -> TResult<uint32_t> {
      const JsonValue* p = member(v, key);
      if (p == nullptr || p->kind != JsonKind::kArray || p->items.size() != 2 ||
          p->items[1].kind != JsonKind::kUInt || p->items[1].u > UINT32_MAX)
        return Err(fmt::format("BertProcessing: bad field `{}`", key));
      return static_cast<uint32_t>(p->items[1].u);
    };
    ZORVA_ASSIGN_OR_RETURN(uint32_t cls, pair_id("cls"));
    ZORVA_ASSIGN_OR_RETURN(uint32_t sep, pair_id("sep"));
    // Same as a template of cls, the text and sep, each with type id 0.
    t->single = {{true, {cls}, 0}, {false, {}, 0}, {true, {sep}, 0}};
    t->has_template = true;
    return {};
  }
  return Err(fmt::format("unsupported post_processor type `{}`", type));
}

// Loads the vocabulary and the settings that word_piece depends on.
TResult<> read_model(const JsonValue& v, Tokenizer::Impl* t) {
  ZORVA_ASSIGN_OR_RETURN(std::string type, get_string(v, "type", "", true));
  if (type != "WordPiece") return Err(fmt::format("unsupported model type `{}`", type));
  const JsonValue* vocab = member(v, "vocab");
  if (vocab == nullptr || vocab->kind != JsonKind::kObject)
    return Err(std::string("WordPiece: missing field `vocab`"));
  t->vocab.reserve(vocab->members.size());
  for (const auto& m : vocab->members) {
    if (m.value.kind != JsonKind::kUInt || m.value.u > UINT32_MAX)
      return Err(fmt::format("WordPiece: bad id of `{}`", m.key));
    // With duplicate keys the last id wins, unlike member(), which returns the first.
    t->vocab[m.key] = static_cast<uint32_t>(m.value.u);
  }
  ZORVA_ASSIGN_OR_RETURN(std::string unk, get_string(v, "unk_token", "[UNK]"));
  auto it = t->vocab.find(unk);
  // The unknown token is resolved at load time because word_piece emits unk_id without a further
  // check.
  if (it == t->vocab.end()) return Err(fmt::format("WordPiece: unk_token `{}` not in vocab", unk));
  t->unk_id = it->second;
  ZORVA_ASSIGN_OR_RETURN(t->prefix, get_string(v, "continuing_subword_prefix", "##"));
  ZORVA_ASSIGN_OR_RETURN(t->max_input_chars_per_word, get_uint(v, "max_input_chars_per_word", 100));
  return {};
}

TResult<> read_truncation(const JsonValue& v, Tokenizer::Impl* t) {
  // max_length is required, so a truncation object without it is an error and does not mean "no
  // limit".
  ZORVA_ASSIGN_OR_RETURN(uint64_t max, get_uint(v, "max_length", 0, true));
  t->truncation_max = max;
  ZORVA_ASSIGN_OR_RETURN(std::string dir, get_string(v, "direction", "Right"));
  if (dir != "Right" && dir != "Left")
    return Err(fmt::format("unsupported truncation direction `{}`", dir));
  t->truncate_left = dir == "Left";
  return {};
}

TResult<> read_padding(const JsonValue& v, Tokenizer::Impl* t) {
  // The mere presence of a padding object turns padding on.
  t->padding = true;
  const JsonValue* s = member(v, "strategy");
  // An absent strategy means the longest of the batch. An explicit null is not treated as absent
  // and ends in the error below.
  if (s == nullptr || (s->kind == JsonKind::kString && s->s == "BatchLongest")) {
    t->pad_fixed.reset();
  } else if (s->kind == JsonKind::kObject && s->members.size() == 1 && s->members[0].key == "Fixed" &&
             s->members[0].value.kind == JsonKind::kUInt) {
    t->pad_fixed = s->members[0].value.u;
  } else {
    return Err(std::string("unsupported padding strategy"));
  }
  ZORVA_ASSIGN_OR_RETURN(std::string dir, get_string(v, "direction", "Right"));
  if (dir != "Right" && dir != "Left") return Err(fmt::format("unsupported padding direction `{}`", dir));
  t->pad_left = dir == "Left";
  ZORVA_ASSIGN_OR_RETURN(t->pad_multiple, get_uint(v, "pad_to_multiple_of", 0));
  ZORVA_ASSIGN_OR_RETURN(t->pad_id, get_u32(v, "pad_id", 0));
  ZORVA_ASSIGN_OR_RETURN(t->pad_type_id, get_u32(v, "pad_type_id", 0));
  return {};
}

TResult<> read_added_tokens(const JsonValue& v, Tokenizer::Impl* t) {
  if (v.kind != JsonKind::kArray) return Err(std::string("field `added_tokens`: expected a list"));
  for (const auto& item : v.items) {
    AddedToken a;
    ZORVA_ASSIGN_OR_RETURN(a.id, get_u32(item, "id", 0, true));
    ZORVA_ASSIGN_OR_RETURN(a.content, get_string(item, "content", "", true));
    ZORVA_ASSIGN_OR_RETURN(a.single_word, get_bool(item, "single_word", false));
    ZORVA_ASSIGN_OR_RETURN(a.lstrip, get_bool(item, "lstrip", false));
    ZORVA_ASSIGN_OR_RETURN(a.rstrip, get_bool(item, "rstrip", false));
    ZORVA_ASSIGN_OR_RETURN(bool special, get_bool(item, "special", false));
    // Unless the field is given, special tokens are matched in the raw text and the others in the
    // normalised text. The special flag serves only to set this default.
    ZORVA_ASSIGN_OR_RETURN(a.normalized, get_bool(item, "normalized", !special));
    t->added.push_back(std::move(a));
  }
  return {};
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because the code that deletes the Impl needs its
// full definition.
Tokenizer::~Tokenizer() = default;
// A moved-from Tokenizer has no Impl any more and must not be used for encoding or lookup until it
// is assigned again.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

Result<Tokenizer, std::string> Tokenizer::from_file(const std::string& path) {
  auto text = util::Env::posix()->read_file(path);
  // The path is put in front of read errors only; errors from from_json are passed on without it.
  if (!text.ok()) return Err(fmt::format("{}: {}", path, text.error().to_string()));
  return from_json(*text);
}

Result<Tokenizer, std::string> Tokenizer::from_json(std::string_view json) {
  auto tree = util::parse_json(json);
  if (!tree.ok()) return Err(tree.error().to_string());
  const JsonValue& root = *tree;
  if (root.kind != JsonKind::kObject) return Err(std::string("expected a JSON object"));
  // Filled step by step and handed to a Tokenizer only at the end. On an early return it is
  // destroyed, so callers never get a half-loaded tokenizer.
  auto impl = std::make_unique<Impl>();

  const JsonValue* model = member(root, "model");
  if (model == nullptr) return Err(std::string("missing field `model`"));
  ZORVA_TRY(read_model(*model, impl.get()));
  if (const JsonValue* v = member(root, "normalizer"); v != nullptr && !v->is_null()) {
    ZORVA_ASSIGN_OR_RETURN(impl->normalizer, read_normalizer(*v));
  }
  if (const JsonValue* v = member(root, "pre_tokenizer"); v != nullptr && !v->is_null()) {
    ZORVA_ASSIGN_OR_RETURN(impl->pre_tokenizer, read_pre_tokenizer(*v));
  }
  if (const JsonValue* v = member(root, "post_processor"); v != nullptr && !v->is_null())
    ZORVA_TRY(read_post_processor(*v, impl.get()));
  if (const JsonValue* v = member(root, "truncation"); v != nullptr && !v->is_null())
    ZORVA_TRY(read_truncation(*v, impl.get()));
  if (const JsonValue* v = member(root, "padding"); v != nullptr && !v->is_null())
    ZORVA_TRY(read_padding(*v, impl.get()));
  if (const JsonValue* v = member(root, "added_tokens"); v != nullptr && !v->is_null())
    ZORVA_TRY(read_added_tokens(*v, impl.get()));

  // Normalised added tokens are matched in normalised text, so their
  // content is normalised the same way once here.
  for (auto& a : impl->added) {
    // The normaliser must be loaded by now. If it lowercases, the content "Foo" becomes "foo",
    // which is how it will look in the text that is searched.
    if (a.normalized && impl->normalizer) ZORVA_TRY(impl->normalizer->apply(&a.content));
  }
  // Runs after the last change to added, because growing the vector would move its elements and
  // leave these pointers dangling.
  for (const auto& a : impl->added)
    (a.normalized ? impl->normalized_tokens : impl->raw_tokens).push_back(&a);
  return Tokenizer(std::move(impl));
}

// Does not pad, even if a fixed length is configured; padding is applied by encode_batch only.
Result<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens);
}

Result<std::vector<Encoding>, std::string> Tokenizer::encode_batch(
    std::span<const std::string_view> texts, bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) {
    // The first text that fails makes the whole batch fail, and the message does not say which
    // text it was.
    ZORVA_ASSIGN_OR_RETURN(Encoding e, impl_->encode(t, add_special_tokens));
    out.push_back(std::move(e));
  }
  // Must wait until all texts are encoded, since the longest one may set the target length.
  impl_->pad(&out);
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens come before the vocabulary. Normalised ones are skipped because their content was
  // rewritten at load time and may differ from the name asked for; they are found only if the
  // vocabulary lists them too.
  for (const auto& a : impl_->added)
    if (!a.normalized && a.content == token) return a.id;
  auto it = impl_->vocab.find(std::string(token));
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorvadb::embedding::local
