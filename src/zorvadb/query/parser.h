// The second stage of ZQL: a token list to one Statement.
//
// A recursive-descent parser with one token of lookahead. It knows nothing
// about stored data. A query is one statement, optionally closed by a
// semicolon; any token after it fails the query (see parse), so a clause
// written out of order is never dropped in silence.
//
// Grammar (capital words are keywords in any letter case):
//   query      statement [;]
//   statement  recall | relate | forget | consolidate | traverse
//   recall     RECALL [MEMORIES] [NEAR vector] [WHERE condition]
//              [ORDER [BY] field [ASC|DESC]] [LIMIT count] [AS OF time]
//   relate     RELATE uuid -> uuid AS edge-type [WITH word = weight]
//   forget     FORGET uuid
//   consolidate CONSOLIDATE [WHERE filter {AND filter}]
//   traverse   TRAVERSE uuid DEPTH count [WHERE EDGE_TYPE = edge-type]
//   condition  and-condition {OR and-condition}
//   and-cond   not-condition {AND not-condition}
//   not-cond   NOT not-condition | ( condition ) | filter
//   filter     field op value | field IN [ [value {, value}] ]
//   vector     [ [number {, number}] ]
//
// NOT and parentheses nest at most kMaxNesting levels; one more fails with
// "query nested too deeply at position {p}" at the token that opens it, so
// the parser's own recursion is bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "zorvadb/core/error.h"
#include "zorvadb/query/ast.h"
#include "zorvadb/query/lexer.h"

namespace zorvadb::query {

inline constexpr size_t kMaxNesting = 128;

class Parser {
 public:
  // `tokens` is a lexer result: non-empty and ending with Eof.
  explicit Parser(std::vector<Token> tokens);

  // Parses the whole list as one statement and an optional `;`. Every failure
  // is ZorvaError::Query with a message naming the offending token's text
  // (and kind and byte position where the message says so); nothing partial
  // is returned. A token after the statement fails with the expect message
  // for Eof: "expected Eof, found Where ('WHERE') at position 16". Call once
  // per Parser.
  Result<Statement> parse();

  // Takes the current token when it has `kind`, else fails with
  // "expected {kind}, found {kind} ('{text}') at position {p}".
  Result<Token> expect(TokenKind kind);

 private:
  const Token& current() const;
  Token advance();
  bool at(TokenKind kind) const { return current().kind == kind; }

  Result<Statement> parse_statement();
  Result<Statement> parse_recall();
  Result<Statement> parse_relate();
  Result<Statement> parse_forget();
  Result<Statement> parse_consolidate();
  Result<Statement> parse_traverse();

  Result<Condition> parse_condition(size_t nesting);
  Result<Condition> parse_and_condition(size_t nesting);
  Result<Condition> parse_not_condition(size_t nesting);
  Result<Filter> parse_filter();
  Result<FilterField> parse_field();
  Result<Value> parse_value(FilterField field);
  Result<Value> parse_memory_type();
  Result<EdgeType> parse_edge_type();
  Result<std::vector<float>> parse_vector();
  Result<MemoryId> parse_uuid();

  std::vector<Token> tokens_;
  size_t index_ = 0;
};

namespace parser {

// The filters of a condition that is a pure conjunction (Filter leaves under
// And nodes only), left to right with nested Ands flattened; nothing when an
// Or or Not appears anywhere in it. Walks the tree without recursion.
std::optional<std::vector<Filter>> flatten_pure_and(const Condition& condition);

}  // namespace parser
}  // namespace zorvadb::query
