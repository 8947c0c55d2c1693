// The first stage of ZQL: query text to a list of tokens.
//
// Every token keeps its text exactly as written (letter case kept, a string
// literal with its quotation marks and backslashes, nothing decoded), the
// byte offset of its first byte and its kind. The parser quotes all three in
// its messages, so positions are byte offsets into the query text from 0.
//
// Keywords are recognised in any letter case. Whitespace between tokens is
// space, tab, line feed, form feed and carriage return (not vertical tab).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/core/error.h"

namespace zorvadb::query {

// The kinds in their fixed order; kind_name gives the name messages use.
enum class TokenKind : uint8_t {
  // statement keywords
  Recall, Relate, Forget, Consolidate, Traverse,
  // clause keywords
  Where, And, Or, Not, In, Contains,
  Near, Within, Limit, OrderBy, Asc, Desc,
  As, Of, From, To, With,
  Agent, Space, Type, Tag, Salience, Confidence, Created, Accessed,
  Depth, Hops, Memories, By, EdgeType,
  // operators
  Eq, Neq, Gt, Lt, Gte, Lte,
  SimilarTo, Arrow,
  // punctuation
  LParen, RParen, LBracket, RBracket, Comma, Dot, Colon, Semicolon,
  // literals and words
  StringLit, IntegerLit, FloatLit, Identifier, UuidLit,
  Eof,
};

inline constexpr size_t kTokenKindCount = 57;

// "RBracket", "UuidLit", ...: the kind's name as messages show it.
std::string_view kind_name(TokenKind kind);

struct Token {
  // The bytes of the token as they stand in the query; empty for Eof.
  std::string text;
  // Byte offset of the first byte; for Eof the length of the query.
  size_t position = 0;
  TokenKind kind = TokenKind::Eof;

  bool operator==(const Token&) const = default;
};

namespace lexer {

// Splits `text` into tokens; the list always ends with exactly one Eof.
//
// Errors (ZorvaError::Query, no partial list):
//   "unterminated string literal"
//   "unexpected character '{c}' at position {p}": the first byte no rule
//   accepts, shown as its whole character. Text that is not valid UTF-8
//   fails here too, at the first byte that does not begin a valid
//   character (inside a string literal as well), shown as U+FFFD, so every
//   token text and every message is valid UTF-8.
//
// Stateless and safe to call from any thread.
Result<std::vector<Token>> tokenize(std::string_view text);

}  // namespace lexer
}  // namespace zorvadb::query
