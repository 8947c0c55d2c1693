/*
 * Splits query text into tokens in one left-to-right scan, with no knowledge of grammar. At each
 * position tokenize tries whitespace, strings, operators, UUIDs, numbers and words in that order,
 * and the order settles which reading wins when several could start with the same byte. Each token
 * keeps its exact source text, its starting byte offset and its kind. The first byte sequence that
 * fits nowhere ends the scan with an error, and no tokens are returned.
 */
#include "zorvadb/query/lexer.h"

#include <array>

#include <fmt/format.h>

namespace zorvadb::query {
namespace {

// Indexed by the numeric value of TokenKind, so the order must match the enum. Missing entries
// would compile and leave empty names at the end.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Recall",     "Relate",   "Forget",    "Consolidate", "Traverse",  "Where",
    "And",        "Or",       "Not",       "In",          "Contains",  "Near",
    "Within",     "Limit",    "OrderBy",   "Asc",         "Desc",      "As",
    "Of",         "From",     "To",        "With",        "Agent",     "Space",
    "Type",       "Tag",      "Salience",  "Confidence",  "Created",   "Accessed",
    "Depth",      "Hops",     "Memories",  "By",          "EdgeType",  "Eq",
    "Neq",        "Gt",       "Lt",        "Gte",         "Lte",       "SimilarTo",
    "Arrow",      "LParen",   "RParen",    "LBracket",    "RBracket",  "Comma",
    "Dot",        "Colon",    "Semicolon", "StringLit",   "IntegerLit", "FloatLit",
    "Identifier", "UuidLit",  "Eof",
};

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// Words are stored in lower case because word_kind lowers its input before comparing. ORDER alone
// maps to OrderBy and BY is a token of its own, so "ORDER BY" yields OrderBy followed by By.
constexpr Keyword kKeywords[] = {
    {"recall", TokenKind::Recall},       {"relate", TokenKind::Relate},
    {"forget", TokenKind::Forget},       {"consolidate", TokenKind::Consolidate},
    {"traverse", TokenKind::Traverse},   {"where", TokenKind::Where},
    {"and", TokenKind::And},             {"or", TokenKind::Or},
    {"not", TokenKind::Not},             {"in", TokenKind::In},
    {"contains", TokenKind::Contains},   {"near", TokenKind::Near},
    {"within", TokenKind::Within},       {"limit", TokenKind::Limit},
    {"order", TokenKind::OrderBy},       {"asc", TokenKind::Asc},
    {"desc", TokenKind::Desc},           {"as", TokenKind::As},
    {"of", TokenKind::Of},               {"from", TokenKind::From},
    {"to", TokenKind::To},               {"with", TokenKind::With},
    {"agent", TokenKind::Agent},         {"space", TokenKind::Space},
    {"type", TokenKind::Type},           {"tag", TokenKind::Tag},
    {"salience", TokenKind::Salience},   {"confidence", TokenKind::Confidence},
    {"created", TokenKind::Created},     {"accessed", TokenKind::Accessed},
    {"depth", TokenKind::Depth},         {"hops", TokenKind::Hops},
    {"memories", TokenKind::Memories},   {"by", TokenKind::By},
    {"edge_type", TokenKind::EdgeType},
};
static_assert(std::size(kKeywords) == 35);

// Plain ASCII ranges keep these tests independent of the locale, and bytes of non-ASCII characters
// match none of them.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word_byte(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Length of the well-formed UTF-8 character at text[i], or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF are not characters).
size_t utf8_char_len(std::string_view text, size_t i) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
  // The caller must pass i below text.size(), since the first byte is read unchecked.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 80 80 would be an overlong form; the shortest three-byte character, U+0800, is E0 A0 80.
    if (b0 == 0xE0) lo = 0xA0;
    // ED 9F BF is U+D7FF, the last value before the surrogates.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // F0 90 80 80 is U+10000, the first value that needs four bytes.
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the highest code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a truncated
  // character.
  if (text.size() - i < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  return len;
}

ZorvaError unexpected_character(std::string_view text, size_t i) {
  const size_t len = utf8_char_len(text, i);
  // Malformed bytes are shown as U+FFFD, so the message remains valid UTF-8. The reported position
  // is a byte offset, not a character count.
  const std::string_view shown = len == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, len);
  return ZorvaError::Query(fmt::format("unexpected character '{}' at position {}", shown, i));
}

// True when run is 8-4-4-4-12 hexadecimal digits separated by hyphens.
bool is_uuid_run(std::string_view run) {
  // 32 digits plus 4 hyphens; the hyphens follow 8, 12, 16 and 20 digits, which puts them at
  // indexes 8, 13, 18 and 23.
  if (run.size() != 36) return false;
  for (size_t i = 0; i < run.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? run[i] != '-' : !is_hex(run[i])) return false;
  }
  return true;
}

TokenKind word_kind(std::string_view word) {
  // Also protects the 11-byte buffer below. "consolidate" fills it exactly, so a longer keyword
  // needs both numbers raised.
  if (word.size() > 11) return TokenKind::Identifier;  // longer than any keyword
  char lower[11];
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  const std::string_view key(lower, word.size());
  for (const Keyword& k : kKeywords)
    if (k.word == key) return k.kind;
  return TokenKind::Identifier;
}

}  // namespace

std::string_view kind_name(TokenKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

namespace lexer {

Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  const size_t n = text.size();
  size_t i = 0;
  // Takes the half-open range [start, end) and copies the text, so tokens do not depend on the
  // input staying alive. It leaves i alone; each branch advances it.
  const auto emit = [&](size_t start, size_t end, TokenKind kind) {
    tokens.push_back(Token{std::string(text.substr(start, end - start)), start, kind});
  };
  while (i < n) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      // The token text keeps both quotes and any backslashes as written. In "a\"b" the backslash
      // at offset 2 carries the scan from there to offset 4, so the inner quote does not close the
      // string.
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == '"') {
          closed = true;
          break;
        }
        // A backslash takes the character after it into the string as is.
        const size_t at = text[j] == '\\' ? j + 1 : j;
        // A backslash as the last byte has nothing to take in, so the string counts as
        // unterminated.
        if (at >= n) break;
        const size_t len = utf8_char_len(text, at);
        if (len == 0) return Err(unexpected_character(text, at));
        j = at + len;
      }
      if (!closed) return Err(ZorvaError::Query("unterminated string literal"));
      emit(i, j + 1, TokenKind::StringLit);
      i = j + 1;
      continue;
    }
    // Tried before single characters, or ">=" would become Gt and Eq. Eof serves as the "no match"
    // mark because real Eof tokens are added only after the loop.
    if (n - i >= 2) {
      const std::string_view two = text.substr(i, 2);
      TokenKind kind = TokenKind::Eof;
      if (two == "!=") kind = TokenKind::Neq;
      else if (two == ">=") kind = TokenKind::Gte;
      else if (two == "<=") kind = TokenKind::Lte;
      else if (two == "~>") kind = TokenKind::SimilarTo;
      else if (two == "->") kind = TokenKind::Arrow;
      if (kind != TokenKind::Eof) {
        emit(i, i + 2, kind);
        i += 2;
        continue;
      }
    }
    TokenKind single = TokenKind::Eof;
    switch (c) {
      case '(': single = TokenKind::LParen; break;
      case ')': single = TokenKind::RParen; break;
      case ',': single = TokenKind::Comma; break;
      case '.': single = TokenKind::Dot; break;
      case ':': single = TokenKind::Colon; break;
      case ';': single = TokenKind::Semicolon; break;
      case '<': single = TokenKind::Lt; break;
      case '=': single = TokenKind::Eq; break;
      case '>': single = TokenKind::Gt; break;
      case '[': single = TokenKind::LBracket; break;
      case ']': single = TokenKind::RBracket; break;
      default: break;
    }
    if (single != TokenKind::Eof) {
      emit(i, i + 1, single);
      ++i;
      continue;
    }
    // Comes before numbers and words because a UUID can begin like either: 67e55044-... would
    // otherwise split into the integer 67 and a word. A run that is not a UUID emits nothing and
    // is read again from i below.
    if (is_hex(c)) {
      size_t j = i;
      while (j < n && is_word_byte(text[j])) ++j;
      if (is_uuid_run(text.substr(i, j - i))) {
        emit(i, j, TokenKind::UuidLit);
        i = j;
        continue;
      }
    }
    // A minus sign belongs to the number only when a digit follows directly, so "5-3" gives 5 and
    // -3.
    if (is_digit(c) || (c == '-' && i + 1 < n && is_digit(text[i + 1]))) {
      size_t j = i + 1;
      while (j < n && is_digit(text[j])) ++j;
      TokenKind kind = TokenKind::IntegerLit;
      // The dot needs a digit after it: "1.5" is one float, while "1." is an integer and a Dot.
      // Exponents are not read, so "1e5" gives the integer 1 and the word e5.
      if (j + 1 < n && text[j] == '.' && is_digit(text[j + 1])) {
        j += 2;
        while (j < n && is_digit(text[j])) ++j;
        kind = TokenKind::FloatLit;
      }
      emit(i, j, kind);
      i = j;
      continue;
    }
    if (is_letter(c) || c == '_') {
      size_t j = i + 1;
      while (j < n && is_word_byte(text[j])) ++j;
      // Hyphens and digits may follow the first byte, so my-agent2 is a single identifier.
      emit(i, j, word_kind(text.substr(i, j - i)));
      i = j;
      continue;
    }
    return Err(unexpected_character(text, i));
  }
  // Added for empty input too, so a successful result has at least one token and its last is Eof
  // at offset n.
  tokens.push_back(Token{std::string(), n, TokenKind::Eof});
  return tokens;
}

}  // namespace lexer
}  // namespace zorvadb::query
