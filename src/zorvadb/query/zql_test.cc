/*
 * Drives ZQL from text to plan with fixed cases, generated valid queries and damaged input.
 * QueryGenerator builds a statement as a list of one-token pieces and records which plan indexes
 * it may become, so a test can join the pieces with random whitespace and still know what the
 * lexer and planner must return. The mutation test damages text from the same generator, and
 * another test mixes raw bytes with query fragments; both pass their text to one shared check. The
 * random engines have constant seeds, so a failing input comes back on the next run.
 */
#include "zorvadb/query/zql.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/util/unicode.h"

namespace zorvadb::query {
namespace {

#ifdef ZORVA_SANITIZED
// Iterations of each property test; builds that define ZORVA_SANITIZED do fewer.
constexpr int kIterations = 1500;
#else
constexpr int kIterations = 20000;
#endif

// Failures from different stages must come through with their text unchanged. Positions are bytes
// from 0: in `RECALL WHERE tag = a+b` the value starts at 19 and the plus sign is at 20.
TEST(Zql, ParseRunsAllThreeStages) {
  const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string text;
    std::string plan;  // debug form, or the full error text
  } cases[] = {
      {"recall memories where tag = work and tag = urgent limit 5",
       R"(TagScan { limit: Some(5), tags: ["work", "urgent"], filters: [], condition: None, order_by: None })"},
      {"FORGET " + u, "DeleteMemory { id: " + u + " }"},
      {"RECALL WHERE tag = a+b", "query error: unexpected character '+' at position 20"},
      {"RECALL WHERE tag = \"a", "query error: unterminated string literal"},
      {"RECALL WHERE tag = from", "query error: expected value, found 'from' at position 19"},
      {"RECALL NEAR [inf]", "query error: invalid float in vector: inf"},
      {"RECALL WHERE content ~> 5",
       "query error: ~> operator requires a text value on the right-hand side"},
      {"", "query error: expected statement keyword, found Eof at position 0"},
  };
  for (const Case& c : cases) {
    auto plan = Zql::parse(c.text);
    // Both outcomes are compared with the same field, so a row that expects an error also fails
    // when a plan comes back, and the reverse.
    if (plan.has_value()) {
      EXPECT_EQ(debug_string(*plan), c.plan) << c.text;
    } else {
      EXPECT_EQ(plan.error().kind(), ZorvaError::Kind::Query) << c.text;
      EXPECT_EQ(plan.error().to_string(), c.plan) << c.text;
    }
  }
}

// Builds random valid queries as lists of pieces, each piece exactly one
// token, so the lexer's output can be checked piece by piece.
class QueryGenerator {
 public:
  explicit QueryGenerator(uint64_t seed) : rng_(seed) {}

  // The pieces of one statement; plan_kinds() then tells which plan kinds
  // (QueryPlan indexes) it may become.
  std::vector<std::string> statement() {
    // The list is reused between calls but returned by value, so a caller's pieces survive the
    // next call.
    pieces_.clear();
    const int kind = pick(5);
    // Lowest and highest QueryPlan index for each kind drawn, in the order of the switch below. A
    // RECALL may become 0, 1 or 2 depending on its clauses; the others have one outcome, such as 5
    // for RELATE. A new case needs a row here and a larger pick().
    static constexpr std::pair<size_t, size_t> kPlans[] = {{0, 2}, {5, 5}, {6, 6}, {7, 7}, {3, 3}};
    plan_kinds_ = kPlans[kind];
    switch (kind) {
      case 0: recall(); break;
      case 1:
        keyword("RELATE");
        uuid();
        pieces_.push_back("->");
        uuid();
        keyword("AS");
        edge_type();
        if (chance(2)) {
          keyword("WITH");
          // The name before the equals sign varies because the grammar accepts different words for
          // the weight.
          pieces_.push_back(one_of({"strength", "w", "weight_2"}));
          pieces_.push_back("=");
          number(false);
        }
        break;
      case 2:
        keyword("FORGET");
        uuid();
        break;
      case 3:
        keyword("CONSOLIDATE");
        if (chance(2)) {
          keyword("WHERE");
          filter();
          // Adds zero to two more filters, joined by AND only, since a consolidation plan has a
          // filter list but no condition tree.
          for (int n = pick(3); n > 0; --n) {
            keyword("AND");
            filter();
          }
        }
        break;
      default:
        keyword("TRAVERSE");
        uuid();
        keyword("DEPTH");
        pieces_.push_back(std::to_string(pick(10)));
        if (chance(2)) {
          keyword("WHERE");
          keyword("EDGE_TYPE");
          pieces_.push_back("=");
          edge_type();
        }
        break;
    }
    return pieces_;
  }

  // Whitespace to put between two pieces; none where punctuation allows.
  std::string separator(const std::string& left, const std::string& right) {
    // Punctuation that ends a token by itself. Words do need whitespace between them: `AND` and
    // `tag` joined directly would read as one word and break the count of one token per piece.
    const auto tight = [](const std::string& p) {
      return p == "(" || p == ")" || p == "[" || p == "]" || p == ",";
    };
    if ((tight(left) || tight(right)) && chance(2)) return "";
    return one_of({" ", " ", "\t", "\n", "\r\n", "  ", "\f"});
  }

  // Describes the latest statement() only; the next call overwrites it.
  std::pair<size_t, size_t> plan_kinds() const { return plan_kinds_; }

  // Gives 0 to n - 1; n must be positive, because the remainder by zero is undefined. chance(n) is
  // therefore true about once in n draws.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int n) { return pick(n) == 0; }
  // Hands out the engine itself, so a test and the generator draw from one sequence.
  std::mt19937_64& rng() { return rng_; }

 private:
  std::string one_of(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(static_cast<int>(options.size())));
  }

  // The keyword in a random mix of letter cases.
  void keyword(const std::string& word) {
    std::string out = word;
    // Adding 32 turns an ASCII capital into its small letter, 'A' (65) into 'a' (97). Small
    // letters and the underscore of EDGE_TYPE pass through unchanged.
    for (char& c : out)
      if (c >= 'A' && c <= 'Z' && chance(2)) c = static_cast<char>(c + 32);
    pieces_.push_back(out);
  }

  void uuid() {
    // Bare and quoted spellings, one of them without hyphens. The quotes belong to the piece
    // because a token's text is the exact slice of the query.
    static const char* kUuids[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8",
                                   "00000000-0000-0000-0000-000000000002",
                                   "\"ABCDEF01-2345-6789-abcd-ef0123456789\"",
                                   "\"0123456789abcdef0123456789abcdef\""};
    pieces_.push_back(kUuids[pick(4)]);
  }

  void edge_type() {
    pieces_.push_back(one_of({"caused", "Before", "related", "CONTRADICTS", "supports",
                              "supersedes", "derived", "part_of", "\"PartOf\""}));
  }

  void number(bool integer_only) {
    // The sign and the fraction are part of the same piece: "-", "42" and ".7" give "-42.7", which
    // the lexer must return as one token.
    std::string n = chance(3) ? "-" : "";
    n += std::to_string(pick(100000));
    if (!integer_only && chance(2)) n += "." + std::to_string(pick(1000));
    pieces_.push_back(n);
  }

  void vector() {
    pieces_.push_back("[");
    // Zero to three elements, so the empty vector is generated too.
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) pieces_.push_back(",");
      number(false);
    }
    pieces_.push_back("]");
  }

  void word_value() {
    pieces_.push_back(one_of({"work", "home", "x_1", "my-tag", "True", "false", "coffee",
                              "\"hello world\"", "\"say \\\"hi\\\"\"", "\"\""}));
  }

  void value(bool type_field) {
    if (type_field) {
      pieces_.push_back(one_of({"episodic", "Semantic", "\"procedural\"", "ANTIPATTERN",
                                "anti_pattern", "reasoning", "correction"}));
      return;
    }
    // Draws 3 and 4 both reach the default, which makes words and strings twice as likely as each
    // other form.
    switch (pick(5)) {
      case 0: number(false); break;
      case 1: vector(); break;
      case 2: pieces_.push_back("67e55044-10b1-426f-9247-bb680e5fe0c8"); break;
      default: word_value(); break;
    }
  }

  void filter() {
    static const char* kFields[] = {"content", "TYPE", "tag", "agent", "space",
                                    "salience", "confidence", "created", "accessed", "Content"};
    const std::string field = kFields[pick(10)];
    keyword(field);
    // Tests the spelling from the table, not the mixed-case piece just pushed, so the one entry
    // written TYPE is recognised whatever case it was given.
    const bool type_field = field == "TYPE";
    switch (pick(8)) {
      case 0: {
        keyword("IN");
        pieces_.push_back("[");
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i > 0) pieces_.push_back(",");
          value(type_field);
        }
        pieces_.push_back("]");
        return;
      }
      case 1:
        // ~> needs a text on its right.
        if (!type_field) {
          pieces_.push_back("~>");
          pieces_.push_back(one_of({"coffee", "\"a longer text\"", "tea-time"}));
          return;
        }
        // A TYPE field that drew ~> gets an ordinary comparison instead, because the planner does
        // not accept a memory type as the text of ~>.
        [[fallthrough]];
      default:
        pieces_.push_back(one_of({"=", "!=", ">", "<", ">=", "<="}));
        // About one time in eight CONTAINS takes the place of the operator just pushed, which must
        // be removed first to keep the filter at three parts.
        if (chance(8)) {
          pieces_.pop_back();
          keyword("CONTAINS");
        }
        value(type_field);
        return;
    }
  }

  void condition(int depth) {
    // At depth 4 only a filter is possible, which ends the recursion and limits a condition to 2^4
    // = 16 filters. Draws 0 and 5 give a filter at any depth.
    const int choice = depth >= 4 ? 0 : pick(6);
    switch (choice) {
      case 1:
        keyword("NOT");
        condition(depth + 1);
        break;
      case 2:
        pieces_.push_back("(");
        condition(depth + 1);
        pieces_.push_back(")");
        break;
      case 3:
      case 4:
        // The operands get no parentheses, so the parser may group them differently from this
        // recursion. That is harmless here, since only the tokens and the kind of plan are
        // checked.
        condition(depth + 1);
        keyword(choice == 3 ? "AND" : "OR");
        condition(depth + 1);
        break;
      default:
        filter();
        break;
    }
  }

  // Each clause is optional, but their order is fixed: NEAR, WHERE, ORDER, LIMIT, AS OF. BY and
  // the sort direction may also be left out.
  void recall() {
    keyword("RECALL");
    if (chance(2)) keyword("MEMORIES");
    if (chance(3)) {
      keyword("NEAR");
      vector();
    }
    if (pick(4) != 0) {
      keyword("WHERE");
      condition(0);
    }
    if (chance(3)) {
      keyword("ORDER");
      if (chance(2)) keyword("BY");
      pieces_.push_back(one_of({"salience", "CREATED", "content", "accessed"}));
      if (chance(2)) keyword(chance(2) ? "ASC" : "DESC");
    }
    if (chance(2)) {
      keyword("LIMIT");
      pieces_.push_back(std::to_string(pick(1000)));
    }
    if (chance(3)) {
      keyword("AS");
      keyword("OF");
      number(true);
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> pieces_;
  std::pair<size_t, size_t> plan_kinds_;
};

TEST(ZqlProperty, TokensGiveBackTheQuery) {
  QueryGenerator gen(0x5eed2026);
  for (int iter = 0; iter < kIterations; ++iter) {
    const std::vector<std::string> pieces = gen.statement();
    std::string text;
    // Byte offset of each piece, taken after its separator is added, to compare with the token's
    // position.
    std::vector<size_t> starts;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) text += gen.separator(pieces[i - 1], pieces[i]);
      starts.push_back(text.size());
      text += pieces[i];
    }
    if (gen.chance(2)) text += "\n";
    auto tokens = lexer::tokenize(text);
    ASSERT_TRUE(tokens.has_value()) << text << ": " << tokens.error().to_string();
    // The extra token is the closing Eof.
    ASSERT_EQ(tokens->size(), pieces.size() + 1) << text;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const Token& t = (*tokens)[i];
      EXPECT_EQ(t.text, pieces[i]) << text;
      EXPECT_EQ(t.position, starts[i]) << text;
      EXPECT_EQ(text.substr(t.position, t.text.size()), t.text) << text;
    }
    EXPECT_EQ(tokens->back().kind, TokenKind::Eof);
    EXPECT_EQ(tokens->back().position, text.size());
    // The bytes outside every token are whitespace.
    std::string rest = text;
    // Each replacement has the length of its token, so later offsets stay valid. The Eof position
    // equals the text size, which replace() accepts.
    for (const Token& t : *tokens) rest.replace(t.position, t.text.size(), t.text.size(), ' ');
    EXPECT_EQ(rest.find_first_not_of(" \t\n\r\f"), std::string::npos) << text;

    auto plan = Zql::parse(text);
    ASSERT_TRUE(plan.has_value()) << text << ": " << plan.error().to_string();
    // The generator knows only a range for RECALL, so this checks the kind and not the contents of
    // the plan.
    EXPECT_GE(plan->index(), gen.plan_kinds().first) << text;
    EXPECT_LE(plan->index(), gen.plan_kinds().second) << text;
  }
}

// Every input gives a plan or a query error; nothing else, and no crash.
void expect_plan_or_query_error(const std::string& text) {
  auto tokens = lexer::tokenize(text);
  if (tokens.has_value()) {
    // End of the previous token. The next one may start exactly there but not before: in `(tag`
    // the first token ends at 1 and the second starts at 1.
    size_t end = 0;
    for (const Token& t : *tokens) {
      ASSERT_GE(t.position, end);
      ASSERT_LE(t.position + t.text.size(), text.size());
      ASSERT_EQ(text.compare(t.position, t.text.size(), t.text), 0);
      end = t.position + t.text.size();
    }
    ASSERT_EQ(tokens->back().kind, TokenKind::Eof);
  } else {
    ASSERT_EQ(tokens.error().kind(), ZorvaError::Kind::Query);
  }
  auto plan = Zql::parse(text);
  if (!plan.has_value()) {
    ASSERT_EQ(plan.error().kind(), ZorvaError::Kind::Query) << plan.error().to_string();
    // Messages can quote bytes of the query, and they must be valid UTF-8 even when the query is
    // not.
    EXPECT_TRUE(util::is_valid_utf8(plan.error().message())) << text;
  } else {
    EXPECT_FALSE(debug_string(*plan).empty());
  }
}

TEST(ZqlProperty, RandomBytesGiveAPlanOrAQueryError) {
  std::mt19937_64 rng(20261215);
  static const char* kFragments[] = {
      "RECALL ", "WHERE ", "NOT ", "(", ")", "[", "]", ",", " AND ", " OR ", "tag", " = ",
      "~>", "->", "\"", "\\", "5", "-", ".", "1.5", "IN ", "LIMIT ", "AS OF ", "RELATE ",
      "TRAVERSE ", "DEPTH ", "FORGET ", "CONSOLIDATE ", "EDGE_TYPE", "type", "content",
      "67e55044-10b1-426f-9247-bb680e5fe0c8", "nan", "inf", "\xC3\xA9", "\xFF", " "};
  for (int iter = 0; iter < kIterations; ++iter) {
    std::string text;
    const size_t len = rng() % 40;
    for (size_t i = 0; i < len; ++i) {
      // About a third of the steps add one arbitrary byte and the rest a fragment, so some inputs
      // get past the lexer. The fragments include a valid two-byte UTF-8 character and 0xFF, which
      // UTF-8 never uses.
      if (rng() % 3 == 0) {
        text.push_back(static_cast<char>(rng() % 256));
      } else {
        text += kFragments[rng() % std::size(kFragments)];
      }
    }
    expect_plan_or_query_error(text);
    // A failed ASSERT in the helper returns only from the helper, so the loop has to look for it
    // and stop. PrintToString makes unprintable bytes of the input readable.
    if (testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << testing::PrintToString(text);
      return;
    }
  }
}

TEST(ZqlProperty, MutatedQueriesGiveAPlanOrAQueryError) {
  QueryGenerator gen(77);
  // Must be a reference; a copied engine would repeat the draws the generator makes.
  auto& rng = gen.rng();
  for (int iter = 0; iter < kIterations; ++iter) {
    std::string text;
    for (const std::string& piece : gen.statement()) text += piece + " ";
    // Makes one to three edits, stopping when the text is empty because a position is drawn modulo
    // its size. Truncation at position 0 can empty it early.
    for (int m = 1 + gen.pick(3); m > 0 && !text.empty(); --m) {
      const size_t at = rng() % text.size();
      switch (gen.pick(4)) {
        case 0: text.erase(at, 1 + rng() % 4); break;
        case 1: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
        case 2: text[at] = static_cast<char>(rng() % 256); break;
        default: text.resize(at); break;
      }
    }
    expect_plan_or_query_error(text);
    if (testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "input: " << testing::PrintToString(text);
      return;
    }
  }
}

}  // namespace
}  // namespace zorvadb::query
