/*
 * Runs query texts through lexer::tokenize and checks either the complete token list or the exact
 * error message. Successful lists are flattened by render into one string holding kind, text and
 * byte offset, so a single comparison catches a wrong split, a shifted position or a missing Eof.
 * Failing texts are compared through the error's kind and its to_string form, prefix included. A
 * last test pins the names and numeric values of TokenKind, which the enum, its count and
 * kind_name have to agree on.
 */
#include "zorvadb/query/lexer.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvadb::query {
namespace {

// "Kind(text)@position" for each token, separated by blanks.
std::string render(const std::vector<Token>& tokens) {
  // The text goes in raw, so Eof at offset 5 renders as "Eof()@5" and a closing parenthesis at 1
  // as "RParen())@1". Expected strings in the tables must follow this form to the byte.
  std::string out;
  for (const Token& t : tokens) {
    // The blank goes in front of each token but the first, which leaves no trailing blank for the
    // expected strings to match.
    if (!out.empty()) out.push_back(' ');
    out.append(kind_name(t.kind));
    out.append("(" + t.text + ")@" + std::to_string(t.position));
  }
  return out;
}

// Starts with the digits 67 followed by a letter, so when the UUID rule does not apply the same
// bytes split into IntegerLit(67) and an Identifier from offset 2.
constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Rows show which rule wins where several could apply. In "5-3" the minus is directly followed by
// a digit, so it is the sign of -3 and not a token of its own. With "->x" glued to a UUID, the
// hyphen joins the run and makes it 37 characters; the run then splits into a number and a word
// that keeps the hyphen, and only Gt is left at 37.
TEST(Lexer, TokensOfText) {
  // A std::string rather than the raw pointer, because the rows build their text and expectation
  // with operator+.
  const std::string uuid = kUuid;
  struct Case {
    std::string text;
    std::string tokens;
  } cases[] = {
      {"", "Eof()@0"},
      {" \t\n\r\f", "Eof()@5"},
      {"recall MEMORIES Where", "Recall(recall)@0 Memories(MEMORIES)@7 Where(Where)@16 Eof()@21"},
      // Every keyword in some letter case; ORDER alone is OrderBy.
      {"RECALL relate Forget CONSOLIDATE traverse", "Recall(RECALL)@0 Relate(relate)@7 "
       "Forget(Forget)@14 Consolidate(CONSOLIDATE)@21 Traverse(traverse)@33 Eof()@41"},
      {"where and or not in contains near within limit order asc desc",
       "Where(where)@0 And(and)@6 Or(or)@10 Not(not)@13 In(in)@17 Contains(contains)@20 "
       "Near(near)@29 Within(within)@34 Limit(limit)@41 OrderBy(order)@47 Asc(asc)@53 "
       "Desc(desc)@57 Eof()@61"},
      {"as of from to with agent space type tag", "As(as)@0 Of(of)@3 From(from)@6 To(to)@11 "
       "With(with)@14 Agent(agent)@19 Space(space)@25 Type(type)@31 Tag(tag)@36 Eof()@39"},
      {"salience confidence created accessed depth hops memories by edge_type",
       "Salience(salience)@0 Confidence(confidence)@9 Created(created)@20 Accessed(accessed)@28 "
       "Depth(depth)@37 Hops(hops)@43 Memories(memories)@48 By(by)@57 EdgeType(edge_type)@60 "
       "Eof()@69"},
      {"EDGE_TYPE edge-type Edge_Type",
       "EdgeType(EDGE_TYPE)@0 Identifier(edge-type)@10 EdgeType(Edge_Type)@20 Eof()@29"},
      {"content my-tag_2 _x orderby",
       "Identifier(content)@0 Identifier(my-tag_2)@8 Identifier(_x)@17 Identifier(orderby)@20 "
       "Eof()@27"},
      // Operators and punctuation; two-character operators win.
      {"= != > < >= <= ~> ->", "Eq(=)@0 Neq(!=)@2 Gt(>)@5 Lt(<)@7 Gte(>=)@9 Lte(<=)@12 "
       "SimilarTo(~>)@15 Arrow(->)@18 Eof()@20"},
      {"()[],.:;", "LParen(()@0 RParen())@1 LBracket([)@2 RBracket(])@3 Comma(,)@4 Dot(.)@5 "
       "Colon(:)@6 Semicolon(;)@7 Eof()@8"},
      {"a>=b", "Identifier(a)@0 Gte(>=)@1 Identifier(b)@3 Eof()@4"},
      {"<>", "Lt(<)@0 Gt(>)@1 Eof()@2"},
      // Numbers.
      {"5-3", "IntegerLit(5)@0 IntegerLit(-3)@1 Eof()@3"},
      {"1.5.2", "FloatLit(1.5)@0 Dot(.)@3 IntegerLit(2)@4 Eof()@5"},
      {".5", "Dot(.)@0 IntegerLit(5)@1 Eof()@2"},
      {"5.", "IntegerLit(5)@0 Dot(.)@1 Eof()@2"},
      {"-0.25 007", "FloatLit(-0.25)@0 IntegerLit(007)@6 Eof()@9"},
      {"1e5", "IntegerLit(1)@0 Identifier(e5)@1 Eof()@3"},
      {"99999999999999999999999", "IntegerLit(99999999999999999999999)@0 Eof()@23"},
      // Strings keep quotation marks and backslashes; nothing is decoded.
      {R"("a\"b")", R"(StringLit("a\"b")@0 Eof()@6)"},
      {R"("" "x y" "\\")", R"(StringLit("")@0 StringLit("x y")@3 StringLit("\\")@9 Eof()@13)"},
      {"\"caf\xC3\xA9\"x", "StringLit(\"caf\xC3\xA9\")@0 Identifier(x)@7 Eof()@8"},
      {"\"a\\\xC3\xA9\"", "StringLit(\"a\\\xC3\xA9\")@0 Eof()@6"},
      // UUIDs, either letter case; a hyphen glued on makes the run too long.
      {uuid, "UuidLit(" + uuid + ")@0 Eof()@36"},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8",
       "UuidLit(67E55044-10B1-426F-9247-BB680E5FE0C8)@0 Eof()@36"},
      {uuid + " -> " + uuid, "UuidLit(" + uuid + ")@0 Arrow(->)@37 UuidLit(" + uuid + ")@40 Eof()@76"},
      {uuid + "->x", "IntegerLit(67)@0 Identifier(e55044-10b1-426f-9247-bb680e5fe0c8-)@2 Gt(>)@37 "
       "Identifier(x)@38 Eof()@39"},
      {"deadbeef-10b1-426f-9247-bb680e5fe0c8",
       "UuidLit(deadbeef-10b1-426f-9247-bb680e5fe0c8)@0 Eof()@36"},
      // 36 characters that are no UUID: a word when it starts with a letter,
      // a number and more tokens when it starts with a digit.
      {"abcdefgh-10b1-426f-9247-bb680e5fe0c8",
       "Identifier(abcdefgh-10b1-426f-9247-bb680e5fe0c8)@0 Eof()@36"},
      {"67e55044-10b1-426f-9247_bb680e5fe0c8",
       "IntegerLit(67)@0 Identifier(e55044-10b1-426f-9247_bb680e5fe0c8)@2 Eof()@36"},
      {"12345678-1234-1234-1234-12345678901g",
       "IntegerLit(12345678)@0 IntegerLit(-1234)@8 IntegerLit(-1234)@13 IntegerLit(-1234)@18 "
       "IntegerLit(-12345678901)@23 Identifier(g)@35 Eof()@36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "IntegerLit(67)@0 "
       "Identifier(e55044-10b1-426f-9247-bb680e5fe0c)@2 Eof()@35"},
      // Whitespace between tokens; the vertical tab is not whitespace.
      {"tag\t=\nx\r\f", "Tag(tag)@0 Eq(=)@4 Identifier(x)@6 Eof()@9"},
  };
  // All rows share one test body, so the query text is added to each message to tell which row
  // failed.
  for (const Case& c : cases) {
    auto tokens = lexer::tokenize(c.text);
    // Must be an ASSERT: it leaves the test on failure, before the next line dereferences a result
    // that holds no list. The streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(tokens.has_value()) << c.text << ": " << tokens.error().to_string();
    EXPECT_EQ(render(*tokens), c.tokens) << c.text;
  }
}

// Each text must fail as a whole, with the offset of the first byte that no rule accepts. For the
// quoted text with bytes E2 82 that offset is 3: the quotation mark is 0, a is 1, b is 2. An
// escaped quotation mark does not close a literal, so "abc\" stays unterminated. The row with a
// NUL byte passes explicit lengths, 3 and 51, since a string built from a plain char pointer would
// end at the NUL.
TEST(Lexer, Failures) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a+b", "query error: unexpected character '+' at position 1"},
      {"-x", "query error: unexpected character '-' at position 0"},
      {"tag = x !", "query error: unexpected character '!' at position 8"},
      {"~", "query error: unexpected character '~' at position 0"},
      {"a\vb", "query error: unexpected character '\v' at position 1"},
      {"+5", "query error: unexpected character '+' at position 0"},
      {"x = 'a'", "query error: unexpected character ''' at position 4"},
      // A non-ASCII character is shown whole, also right after a token.
      {"tag = \xC3\xA9t\xC3\xA9", "query error: unexpected character '\xC3\xA9' at position 6"},
      {"a\xE2\x82\xAC", "query error: unexpected character '\xE2\x82\xAC' at position 1"},
      {"=\xF0\x9F\x98\x80", "query error: unexpected character '\xF0\x9F\x98\x80' at position 1"},
      // Bytes that are no UTF-8 character are shown as U+FFFD.
      {"x \xFF", "query error: unexpected character '\xEF\xBF\xBD' at position 2"},
      {"\xC3", "query error: unexpected character '\xEF\xBF\xBD' at position 0"},
      {"\xC0\x80", "query error: unexpected character '\xEF\xBF\xBD' at position 0"},
      {"\xED\xA0\x80", "query error: unexpected character '\xEF\xBF\xBD' at position 0"},
      {"\"ab\xE2\x82\"", "query error: unexpected character '\xEF\xBF\xBD' at position 3"},
      {"\"\\\xFF\"", "query error: unexpected character '\xEF\xBF\xBD' at position 2"},
      // The first failure wins.
      {"+ \"open", "query error: unexpected character '+' at position 0"},
      {"\"open +", "query error: unterminated string literal"},
      {"\"", "query error: unterminated string literal"},
      {"\"abc\\\"", "query error: unterminated string literal"},
      {"\"abc\\", "query error: unterminated string literal"},
      {std::string("a\0b", 3), std::string("query error: unexpected character '\0' at position 1", 51)},
  };
  for (const Case& c : cases) {
    auto tokens = lexer::tokenize(c.text);
    // The streamed render(*tokens) runs only when the assertion fails, which is exactly when a
    // token list exists to print.
    ASSERT_FALSE(tokens.has_value()) << c.text << " gave " << render(*tokens);
    // The kind is checked apart from the text, so callers can rely on it without parsing the
    // message.
    EXPECT_EQ(tokens.error().kind(), ZorvaError::Kind::Query) << c.text;
    EXPECT_EQ(tokens.error().to_string(), c.error) << c.text;
  }
}

// Samples names from the start, middle and end of the enum. An enumerator inserted without its
// name in the same place would shift the names after it and show up here.
TEST(Lexer, KindNamesFollowTheOrder) {
  EXPECT_EQ(kind_name(TokenKind::Recall), "Recall");
  EXPECT_EQ(kind_name(TokenKind::OrderBy), "OrderBy");
  EXPECT_EQ(kind_name(TokenKind::EdgeType), "EdgeType");
  EXPECT_EQ(kind_name(TokenKind::Eq), "Eq");
  EXPECT_EQ(kind_name(TokenKind::Arrow), "Arrow");
  EXPECT_EQ(kind_name(TokenKind::Semicolon), "Semicolon");
  EXPECT_EQ(kind_name(TokenKind::UuidLit), "UuidLit");
  EXPECT_EQ(kind_name(TokenKind::Eof), "Eof");
  // Eof has to stay the last enumerator: its value 56 plus one is the count of 57. Adding a kind
  // means raising kTokenKindCount too.
  EXPECT_EQ(static_cast<size_t>(TokenKind::Eof) + 1, kTokenKindCount);
  // Recall to EdgeType take 0 to 34, so the first operator is 35; a keyword added or removed
  // before it breaks this line.
  EXPECT_EQ(static_cast<int>(TokenKind::Eq), 35);
  // The 8 operators from 35 and the 8 punctuation kinds from 43 put the first literal at 51.
  EXPECT_EQ(static_cast<int>(TokenKind::StringLit), 51);
}

}  // namespace
}  // namespace zorvadb::query
