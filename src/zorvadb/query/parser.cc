/*
 * Turns a token list into one Statement by recursive descent. parse picks a statement method by
 * the leading keyword; that method walks its clauses in a fixed order, calling the shared readers
 * for fields, values, vectors, UUIDs and conditions. They all move one cursor, index_, over
 * tokens_, and look only at the current token before deciding. Number readers work on a token's
 * text and not on its kind, and report failure as an empty optional that the caller words into a
 * query error. WHERE conditions become a tree, which flatten_pure_and reduces to a plain filter
 * list when it holds nothing but ANDs.
 */
#include "zorvadb/query/parser.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::query {
namespace {

// An empty text is not a number, so a lone sign, or the empty text of Eof, is refused by the
// integer readers.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// [+] digits, fitting 64 unsigned bits.
std::optional<uint64_t> read_unsigned(std::string_view s) {
  // std::from_chars does not accept a leading plus, so it is taken off here. Only one is removed:
  // "++5" still fails the digit check, as does any minus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A digit string can fail only by size: 18446744073709551615 is the largest accepted, one more
  // gives out_of_range and nullopt instead of a wrapped value.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// [+|-] digits, fitting 64 signed bits.
std::optional<int64_t> read_signed(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string text = negative ? "-" : "";
  text.append(s);
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A finite decimal number: [+|-] digits [. digits], or [+|-] . digits.
// Words such as nan, inf or infinity are refused, and so is a value too
// large for T; a value too small for T rounds to zero like any other
// decimal.
template <class T>
std::optional<T> read_decimal(std::string_view s) {
  // Remembered before the sign is stripped, because the digit checks below want bare digits and
  // the sign is put back for the conversion.
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  // Everything after the first point. A second point lands in here and fails the digit check:
  // "1.2.3" leaves "2.3".
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // This check is what keeps out "inf", "nan" and exponents, the first two of which
  // std::from_chars would accept by itself.
  if ((!whole.empty() && !all_digits(whole)) || (!fraction.empty() && !all_digits(fraction)))
    return std::nullopt;
  std::string text = negative ? "-" : "";
  text.append(s);
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v,
                                 std::chars_format::fixed);
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range is an overflow when the whole part is not zero, else an
    // underflow.
    if (whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    // Keeps the sign, so a tiny negative number becomes negative zero.
    return negative ? -T(0) : T(0);
  }
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

ZorvaError query_error(std::string message) { return ZorvaError::Query(std::move(message)); }

// Returns a view into the token's own text, so the token must outlive it. Only the outer marks go;
// backslashes inside stay as written. Call it for a StringLit only, as the size calculation relies
// on two marks being there.
std::string_view unquote(const Token& t) {
  std::string_view s = t.text;
  return s.substr(1, s.size() - 2);  // a StringLit has both quotation marks
}

// A name from a fixed table, written as a string literal or a bare word and
// matched after lower-casing. `what` names the kind of name in the errors.
template <class T, size_t N>
Result<T> match_name(const Token& t, std::string_view what,
                     const std::pair<std::string_view, T> (&names)[N]) {
  std::string_view text;
  if (t.kind == TokenKind::StringLit) {
    text = unquote(t);
  } else if (t.kind == TokenKind::Identifier) {
    text = t.text;
  } else {
    return Err(query_error(
        fmt::format("expected {}, found '{}' at position {}", what, t.text, t.position)));
  }
  // Only the token's text is lowered, so the table entries must themselves be lower case or they
  // can never match. The error below quotes the text as the query wrote it.
  const std::string lower = util::to_lower(text);
  for (const auto& [name, value] : names) {
    if (lower == name) return value;
  }
  return Err(query_error(fmt::format("unknown {}: {}", what, text)));
}

// Both "antipattern" and "anti_pattern" lead to the same type. A hyphenated "anti-pattern" is a
// single word to the lexer but has no entry, so it is an unknown name.
constexpr std::pair<std::string_view, MemoryType> kMemoryTypeNames[] = {
    {"episodic", MemoryType::Episodic},       {"semantic", MemoryType::Semantic},
    {"procedural", MemoryType::Procedural},   {"antipattern", MemoryType::AntiPattern},
    {"anti_pattern", MemoryType::AntiPattern}, {"reasoning", MemoryType::Reasoning},
    {"correction", MemoryType::Correction},
};

constexpr std::pair<std::string_view, EdgeType> kEdgeTypeNames[] = {
    {"caused", EdgeType::Caused},         {"before", EdgeType::Before},
    {"related", EdgeType::Related},       {"contradicts", EdgeType::Contradicts},
    {"supports", EdgeType::Supports},     {"supersedes", EdgeType::Supersedes},
    {"derived", EdgeType::Derived},       {"part_of", EdgeType::PartOf},
    {"partof", EdgeType::PartOf},
};

// Joins two operands of AND (kind And) or OR (kind Or): a left side that is
// already such a chain takes the right one as its next child, so that
// a AND b AND c is one flat list of three.
Condition chain(Condition left, Condition right, Condition::Kind kind) {
  // Only the left side is merged. (a AND b) AND c gives one list of three, since parentheses leave
  // no trace in the tree, but a AND (b AND c) gives a list of two whose second child is an And.
  if (left.kind() == kind) {
    left.mutable_children().push_back(std::move(right));
    return left;
  }
  // Filled by moves, because a braced initialiser list would copy both subtrees.
  std::vector<Condition> pair;
  pair.push_back(std::move(left));
  pair.push_back(std::move(right));
  return kind == Condition::Kind::And ? Condition::all_of(std::move(pair))
                                      : Condition::any_of(std::move(pair));
}

// The operators a filter may use, the words IN and CONTAINS among them. Any other kind, such as
// Arrow, gives nothing and parse_filter turns that into its error.
std::optional<FilterOp> filter_op_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::Eq: return FilterOp::Eq;
    case TokenKind::Neq: return FilterOp::Neq;
    case TokenKind::Gt: return FilterOp::Gt;
    case TokenKind::Lt: return FilterOp::Lt;
    case TokenKind::Gte: return FilterOp::Gte;
    case TokenKind::Lte: return FilterOp::Lte;
    case TokenKind::SimilarTo: return FilterOp::SimilarTo;
    case TokenKind::In: return FilterOp::In;
    case TokenKind::Contains: return FilterOp::Contains;
    default: return std::nullopt;
  }
}

}  // namespace

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  // Guarantees a closing Eof whatever list is passed in, which current relies on. The added one
  // sits just past the last token: after "recall" at 0 it gets position 6.
  if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof) {
    const size_t end = tokens_.empty() ? 0 : tokens_.back().position + tokens_.back().text.size();
    tokens_.push_back(Token{std::string(), end, TokenKind::Eof});
  }
}

const Token& Parser::current() const {
  // Once the cursor has passed the end this keeps answering Eof, so a method may look ahead after
  // a failed or final advance without a bounds check.
  return index_ < tokens_.size() ? tokens_[index_] : tokens_.back();
}

Token Parser::advance() {
  // Returned as a copy taken before the cursor moves, so callers can quote the token in an error
  // afterwards.
  Token t = current();
  if (index_ < tokens_.size()) ++index_;
  return t;
}

Result<Token> Parser::expect(TokenKind kind) {
  if (at(kind)) return advance();
  const Token& t = current();
  return Err(query_error(fmt::format("expected {}, found {} ('{}') at position {}",
                                     kind_name(kind), kind_name(t.kind), t.text, t.position)));
}

Result<Statement> Parser::parse() {
  ZORVA_ASSIGN_OR_RETURN(Statement statement, parse_statement());
  // A token left over is a clause out of order or a second statement: ignoring
  // it would answer a different query than the one written.
  if (at(TokenKind::Semicolon)) advance();
  // Only one semicolon is skipped, so "FORGET id;;" fails here on the second.
  ZORVA_TRY(expect(TokenKind::Eof));
  return statement;
}

Result<Statement> Parser::parse_statement() {
  // Looks without consuming. Each statement method therefore begins with an advance over its own
  // keyword.
  switch (current().kind) {
    case TokenKind::Recall: return parse_recall();
    case TokenKind::Relate: return parse_relate();
    case TokenKind::Forget: return parse_forget();
    case TokenKind::Consolidate: return parse_consolidate();
    case TokenKind::Traverse: return parse_traverse();
    default: break;
  }
  return Err(query_error(fmt::format("expected statement keyword, found {} at position {}",
                                     kind_name(current().kind), current().position)));
}

Result<Statement> Parser::parse_recall() {
  advance();
  RecallStatement r;
  if (at(TokenKind::Memories)) advance();
  if (at(TokenKind::Near)) {
    advance();
    ZORVA_ASSIGN_OR_RETURN(r.near, parse_vector());
  }
  if (at(TokenKind::Where)) {
    advance();
    ZORVA_ASSIGN_OR_RETURN(Condition condition, parse_condition(0));
    // A restriction ends up in one place only: a pure conjunction goes to filters, and anything
    // containing OR or NOT goes to condition as a whole. WHERE a AND b gives two filters; WHERE a
    // AND NOT b gives a condition and an empty filter list.
    if (auto filters = parser::flatten_pure_and(condition)) {
      r.filters = std::move(*filters);
    } else {
      r.condition = std::move(condition);
    }
  }
  if (at(TokenKind::OrderBy)) {
    advance();
    // ORDER alone is already the OrderBy token; BY is a separate token and may be left out.
    if (at(TokenKind::By)) advance();
    OrderBy order;
    ZORVA_ASSIGN_OR_RETURN(order.field, parse_field());
    if (at(TokenKind::Asc)) {
      // ASC just consumes the word and leaves descending at its initial value, the same as writing
      // neither.
      advance();
    } else if (at(TokenKind::Desc)) {
      advance();
      order.descending = true;
    }
    r.order_by = order;
  }
  if (at(TokenKind::Limit)) {
    advance();
    const Token t = advance();
    // Judged by text, so -3, 1.5 and a quoted "5" are all refused, and a missing count reads the
    // empty text of Eof and fails too.
    const auto limit = read_unsigned(t.text);
    if (!limit) return Err(query_error(fmt::format("invalid limit value: {}", t.text)));
    r.limit = *limit;
  }
  if (at(TokenKind::As)) {
    advance();
    ZORVA_TRY(expect(TokenKind::Of));
    const Token t = advance();
    const auto time = read_signed(t.text);
    if (!time) return Err(query_error(fmt::format("invalid AS OF timestamp: {}", t.text)));
    // The time is carried as an ordinary filter. parse_field cannot produce the AsOf field, so a
    // WHERE clause has no way to write one itself.
    Filter as_of{FilterField::AsOf, FilterOp::Eq, Value::of_integer(*time)};
    // The filter must join whichever side holds the restriction. With WHERE a OR b AS OF 5 the
    // result is And(Or(a, b), AsOf = 5); wrapping the whole condition keeps the time applied to
    // both branches.
    if (r.condition) {
      std::vector<Condition> both;
      both.push_back(std::move(*r.condition));
      both.push_back(Condition::of_filter(std::move(as_of)));
      r.condition = Condition::all_of(std::move(both));
    } else {
      r.filters.push_back(std::move(as_of));
    }
  }
  return Statement(std::move(r));
}

Result<Statement> Parser::parse_relate() {
  advance();
  RelateStatement r;
  ZORVA_ASSIGN_OR_RETURN(r.source, parse_uuid());
  ZORVA_TRY(expect(TokenKind::Arrow));
  ZORVA_ASSIGN_OR_RETURN(r.target, parse_uuid());
  ZORVA_TRY(expect(TokenKind::As));
  ZORVA_ASSIGN_OR_RETURN(r.edge_type, parse_edge_type());
  if (at(TokenKind::With)) {
    advance();
    // Must be an Identifier token, so a keyword such as salience does not work as the word here.
    ZORVA_TRY(expect(TokenKind::Identifier));  // the word itself means nothing
    ZORVA_TRY(expect(TokenKind::Eq));
    const Token t = advance();
    const auto weight = read_decimal<float>(t.text);
    if (!weight) return Err(query_error(fmt::format("invalid weight value: {}", t.text)));
    r.weight = *weight;
  }
  return Statement(std::move(r));
}

Result<Statement> Parser::parse_forget() {
  advance();
  ForgetStatement f;
  ZORVA_ASSIGN_OR_RETURN(f.id, parse_uuid());
  return Statement(std::move(f));
}

Result<Statement> Parser::parse_consolidate() {
  advance();
  ConsolidateStatement c;
  if (at(TokenKind::Where)) {
    advance();
    // Reads plain filters and bypasses the condition methods, so NOT and parentheses fail as a
    // missing field name. An OR ends the loop and is then rejected by parse as "expected Eof".
    ZORVA_ASSIGN_OR_RETURN(Filter first, parse_filter());
    c.filters.push_back(std::move(first));
    while (at(TokenKind::And)) {
      advance();
      ZORVA_ASSIGN_OR_RETURN(Filter next, parse_filter());
      c.filters.push_back(std::move(next));
    }
  }
  return Statement(std::move(c));
}

Result<Statement> Parser::parse_traverse() {
  advance();
  TraverseStatement t;
  ZORVA_ASSIGN_OR_RETURN(t.start, parse_uuid());
  ZORVA_TRY(expect(TokenKind::Depth));
  const Token d = advance();
  // An unsigned count like LIMIT: zero is accepted here, a minus sign is not.
  const auto depth = read_unsigned(d.text);
  if (!depth) return Err(query_error(fmt::format("invalid depth value: {}", d.text)));
  t.depth = *depth;
  if (at(TokenKind::Where)) {
    advance();
    ZORVA_TRY(expect(TokenKind::EdgeType));
    ZORVA_TRY(expect(TokenKind::Eq));
    ZORVA_ASSIGN_OR_RETURN(EdgeType edge_type, parse_edge_type());
    // The grammar allows a single name, stored as a list of one. Without WHERE, edge_types stays
    // as the statement initialises it.
    t.edge_types = std::vector<EdgeType>{edge_type};
  }
  return Statement(std::move(t));
}

// OR binds loosest: each operand is a complete AND chain, so a OR b AND c becomes Or(a, And(b,
// c)). The nesting count is passed on unchanged, because a longer chain loops here and does not
// recurse deeper.
Result<Condition> Parser::parse_condition(size_t nesting) {
  ZORVA_ASSIGN_OR_RETURN(Condition left, parse_and_condition(nesting));
  while (at(TokenKind::Or)) {
    advance();
    ZORVA_ASSIGN_OR_RETURN(Condition right, parse_and_condition(nesting));
    left = chain(std::move(left), std::move(right), Condition::Kind::Or);
  }
  return left;
}

Result<Condition> Parser::parse_and_condition(size_t nesting) {
  // Operands come from parse_not_condition, so NOT binds tighter than AND: NOT a AND b is
  // And(Not(a), b).
  ZORVA_ASSIGN_OR_RETURN(Condition left, parse_not_condition(nesting));
  while (at(TokenKind::And)) {
    advance();
    ZORVA_ASSIGN_OR_RETURN(Condition right, parse_not_condition(nesting));
    left = chain(std::move(left), std::move(right), Condition::Kind::And);
  }
  return left;
}

Result<Condition> Parser::parse_not_condition(size_t nesting) {
  const bool opens = at(TokenKind::Not) || at(TokenKind::LParen);
  // Tested before the opening token is consumed, so the message points at it. NOT and parentheses
  // share the count: an opener seen at nesting 127 starts level 128 and passes, the next one
  // inside it fails.
  if (opens && nesting >= kMaxNesting) {
    return Err(query_error(
        fmt::format("query nested too deeply at position {}", current().position)));
  }
  if (at(TokenKind::Not)) {
    advance();
    // Calls itself and not parse_condition, so NOT takes only the single operand after it, while
    // NOT NOT a still works.
    ZORVA_ASSIGN_OR_RETURN(Condition inner, parse_not_condition(nesting + 1));
    return Condition::negation(std::move(inner));
  }
  if (at(TokenKind::LParen)) {
    advance();
    ZORVA_ASSIGN_OR_RETURN(Condition inner, parse_condition(nesting + 1));
    ZORVA_TRY(expect(TokenKind::RParen));
    // The inner condition is returned as it is, without a node for the parentheses, which is why
    // chain can merge into it.
    return inner;
  }
  ZORVA_ASSIGN_OR_RETURN(Filter filter, parse_filter());
  return Condition::of_filter(std::move(filter));
}

Result<Filter> Parser::parse_filter() {
  Filter f;
  // The field has to be known first, since parse_value reads its input differently for the type
  // field.
  ZORVA_ASSIGN_OR_RETURN(f.field, parse_field());
  const auto op = filter_op_of(current().kind);
  if (!op) {
    return Err(query_error(fmt::format("expected operator, found '{}' at position {}",
                                       current().text, current().position)));
  }
  advance();
  f.op = *op;
  if (f.op == FilterOp::In) {
    ZORVA_TRY(expect(TokenKind::LBracket));
    std::vector<Value> items;
    // An empty list is accepted and gives a list value with no items.
    if (at(TokenKind::RBracket)) {
      advance();
    } else {
      while (true) {
        // After a comma another value is required, so a trailing comma as in [1, 2,] fails on the
        // closing bracket.
        ZORVA_ASSIGN_OR_RETURN(Value item, parse_value(f.field));
        items.push_back(std::move(item));
        if (at(TokenKind::Comma)) {
          advance();
          continue;
        }
        ZORVA_TRY(expect(TokenKind::RBracket));
        break;
      }
    }
    f.value = Value::of_list(std::move(items));
    return f;
  }
  ZORVA_ASSIGN_OR_RETURN(f.value, parse_value(f.field));
  return f;
}

Result<FilterField> Parser::parse_field() {
  const Token& t = current();
  std::optional<FilterField> field;
  switch (t.kind) {
    case TokenKind::Agent: field = FilterField::Agent; break;
    case TokenKind::Space: field = FilterField::Space; break;
    case TokenKind::Type: field = FilterField::Type; break;
    case TokenKind::Tag: field = FilterField::Tag; break;
    case TokenKind::Salience: field = FilterField::Salience; break;
    case TokenKind::Confidence: field = FilterField::Confidence; break;
    case TokenKind::Created: field = FilterField::Created; break;
    case TokenKind::Accessed: field = FilterField::Accessed; break;
    case TokenKind::Identifier:
      // The one field that is not a keyword to the lexer, so it arrives as an Identifier and has
      // to be lowered and compared here.
      if (util::to_lower(t.text) == "content") field = FilterField::Content;
      break;
    default: break;
  }
  if (!field) {
    return Err(query_error(
        fmt::format("expected field name, found '{}' at position {}", t.text, t.position)));
  }
  advance();
  return *field;
}

Result<Value> Parser::parse_value(FilterField field) {
  // Comes before the switch because a bare word like semantic would otherwise turn into a plain
  // string. It also applies to each item of an IN list.
  if (field == FilterField::Type) return parse_memory_type();
  switch (current().kind) {
    case TokenKind::LBracket: {
      ZORVA_ASSIGN_OR_RETURN(std::vector<float> v, parse_vector());
      return Value::of_vector(std::move(v));
    }
    case TokenKind::StringLit: {
      const Token t = advance();
      const std::string_view inner = unquote(t);
      // A quoted text that parses as a UUID becomes a UUID value, so quoted and bare forms of one
      // id mean the same. Everything else stays a string, including "true".
      if (auto u = util::Uuid::parse(inner); u.has_value()) return Value::of_uuid(*u);
      // inner points into the local token t, so the string is built as an owned copy before t goes
      // away.
      return Value::of_string(std::string(inner));
    }
    case TokenKind::IntegerLit: {
      const Token t = advance();
      const auto v = read_signed(t.text);
      if (!v) return Err(query_error(fmt::format("invalid integer: {}", t.text)));
      return Value::of_integer(*v);
    }
    case TokenKind::FloatLit: {
      const Token t = advance();
      const auto v = read_decimal<double>(t.text);
      if (!v) return Err(query_error(fmt::format("invalid float: {}", t.text)));
      return Value::of_float(*v);
    }
    case TokenKind::Identifier: {
      const Token t = advance();
      const std::string lower = util::to_lower(t.text);
      // Only the bare words, in any letter case, are booleans; other words become strings with
      // their case kept.
      if (lower == "true") return Value::of_boolean(true);
      if (lower == "false") return Value::of_boolean(false);
      return Value::of_string(t.text);
    }
    case TokenKind::UuidLit: {
      const Token t = advance();
      auto u = util::Uuid::parse(t.text);
      if (!u.has_value()) return Err(query_error(fmt::format("invalid UUID: {}", t.text)));
      return Value::of_uuid(*u);
    }
    default: break;
  }
  // Keywords end up here as well: tag = recall fails, and such a value has to be written in
  // quotation marks.
  return Err(query_error(fmt::format("expected value, found '{}' at position {}", current().text,
                                     current().position)));
}

Result<Value> Parser::parse_memory_type() {
  // match_name only reads the token, so the cursor moves on after a successful match and an error
  // leaves it on the offending word.
  ZORVA_ASSIGN_OR_RETURN(MemoryType type, match_name(current(), "memory type", kMemoryTypeNames));
  advance();
  return Value::of_memory_type(type);
}

Result<EdgeType> Parser::parse_edge_type() {
  ZORVA_ASSIGN_OR_RETURN(EdgeType type, match_name(current(), "edge type", kEdgeTypeNames));
  advance();
  return type;
}

Result<std::vector<float>> Parser::parse_vector() {
  ZORVA_TRY(expect(TokenKind::LBracket));
  std::vector<float> v;
  if (at(TokenKind::RBracket)) {
    advance();
    return v;
  }
  while (true) {
    const Token t = advance();
    // Whole numbers and decimals both pass, as only the text counts. In [1, ] the closing bracket
    // is read as a number and refused, and at the end of the query the empty text of Eof stops the
    // loop.
    const auto x = read_decimal<float>(t.text);
    if (!x) return Err(query_error(fmt::format("invalid float in vector: {}", t.text)));
    v.push_back(*x);
    if (at(TokenKind::Comma)) {
      advance();
      continue;
    }
    ZORVA_TRY(expect(TokenKind::RBracket));
    return v;
  }
}

Result<MemoryId> Parser::parse_uuid() {
  const Token& t = current();
  if (t.kind == TokenKind::UuidLit) {
    auto id = MemoryId::from_str(t.text);
    if (!id.has_value()) return Err(query_error(fmt::format("invalid UUID: {}", t.text)));
    advance();
    return *id;
  }
  if (t.kind == TokenKind::StringLit) {
    // The id may be written in quotation marks too. Here the text must be a UUID, whereas
    // parse_value falls back to a string.
    auto id = MemoryId::from_str(unquote(t));
    if (!id.has_value()) return Err(query_error(fmt::format("invalid UUID in string: {}", t.text)));
    advance();
    return *id;
  }
  return Err(query_error(
      fmt::format("expected UUID, found '{}' at position {}", t.text, t.position)));
}

namespace parser {

// Uses an explicit stack of pointers into the caller's tree, which must stay unchanged meanwhile;
// the filters are copied out and the tree is left intact for the caller to keep. A single filter
// gives a list of one.
std::optional<std::vector<Filter>> flatten_pure_and(const Condition& condition) {
  std::vector<Filter> filters;
  // Children are pushed in reverse so that leaves come off left to right.
  std::vector<const Condition*> work{&condition};
  while (!work.empty()) {
    const Condition* c = work.back();
    work.pop_back();
    switch (c->kind()) {
      case Condition::Kind::Filter:
        filters.push_back(c->filter());
        break;
      case Condition::Kind::And:
        // Testing before the decrement lets the unsigned index stop at zero without wrapping, and
        // skips a node with no children. For three children it pushes 2, 1, 0, so child 0 is
        // popped first.
        for (size_t i = c->children().size(); i-- > 0;) work.push_back(&c->children()[i]);
        break;
      case Condition::Kind::Or:
      case Condition::Kind::Not:
        // One Or or Not anywhere discards the filters gathered so far, since a partial list would
        // stand for a different condition.
        return std::nullopt;
    }
  }
  return filters;
}

}  // namespace parser
}  // namespace zorvadb::query
