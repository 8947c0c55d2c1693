/*
 * Checks how boolean filter trees and literal values evaluate, copy, compare and print. Small
 * helpers build trees from tag leaves that hold a string, and the predicates given to evaluate
 * mostly read that string back to decide whether a leaf holds. The same helpers also stack tens of
 * thousands of nodes or more, so a tree operation that recursed would crash the run instead of
 * failing an expectation.
 */
#include "zorvadb/query/ast.h"

#include <string>

#include <gtest/gtest.h>

namespace zorvadb::query {
namespace {

// Deep enough that any recursion over the tree would overflow the stack.
#ifdef ZORVA_SANITIZED
constexpr size_t kDeep = 60000;
#else
constexpr size_t kDeep = 400000;
#endif

// The value must stay a string: predicates below read it with std::get<std::string>, which throws
// for any other kind.
Filter tag(const std::string& t) { return Filter{FilterField::Tag, FilterOp::Eq, Value::of_string(t)}; }

Condition leaf(const std::string& t) { return Condition::of_filter(tag(t)); }

Condition pair(Condition::Kind kind, Condition a, Condition b) {
  // Filled by push_back because a braced list would copy both subtrees, and b can be very deep.
  // The order a, b is also the order of evaluation.
  std::vector<Condition> children;
  children.push_back(std::move(a));
  children.push_back(std::move(b));
  return kind == Condition::Kind::And ? Condition::all_of(std::move(children))
                                      : Condition::any_of(std::move(children));
}

// Not(Not(...(leaf)...)) with `depth` Not nodes, built bottom up.
Condition deep_not(size_t depth, const std::string& t) {
  Condition c = leaf(t);
  // The tree so far is moved into its new parent; copying it at each level would make the build
  // quadratic in depth.
  for (size_t i = 0; i < depth; ++i) c = Condition::negation(std::move(c));
  return c;
}

// Or[x, Or[x, ... Or[x, bottom]]] with `depth` Or nodes (And nodes at odd
// levels when `alternate`).
Condition deep_chain(size_t depth, bool alternate) {
  // Starts at the deepest leaf, so i = 0 makes the lowest node and the last pass makes the root.
  // With alternate set and depth 2 the result is And[x, Or[x, bottom]].
  Condition c = leaf("bottom");
  for (size_t i = 0; i < depth; ++i) {
    const bool use_and = alternate && i % 2 == 1;
    c = pair(use_and ? Condition::Kind::And : Condition::Kind::Or, leaf("x"), std::move(c));
  }
  return c;
}

TEST(Condition, EvaluateTruthTable) {
  // A leaf holds exactly when its string is "t".
  const auto holds = [](const Filter& f) { return std::get<std::string>(f.value.data) == "t"; };
  struct Case {
    Condition condition;
    bool expected;
  } cases[] = {
      {leaf("t"), true},
      {leaf("f"), false},
      {Condition::negation(leaf("t")), false},
      {Condition::negation(leaf("f")), true},
      {pair(Condition::Kind::And, leaf("t"), leaf("t")), true},
      {pair(Condition::Kind::And, leaf("t"), leaf("f")), false},
      {pair(Condition::Kind::And, leaf("f"), leaf("t")), false},
      {pair(Condition::Kind::Or, leaf("f"), leaf("f")), false},
      {pair(Condition::Kind::Or, leaf("f"), leaf("t")), true},
      {pair(Condition::Kind::Or, leaf("t"), leaf("f")), true},
      {pair(Condition::Kind::Or, Condition::negation(pair(Condition::Kind::And, leaf("t"), leaf("f"))),
            leaf("f")),
       true},
      {pair(Condition::Kind::And, pair(Condition::Kind::Or, leaf("f"), leaf("t")),
            Condition::negation(leaf("f"))),
       true},
      {Condition::all_of({}), true},
      {Condition::any_of({}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.condition.evaluate(holds), c.expected) << debug_string(c.condition);
  }
}

// The inner And reads "t", then "f", and stops. Its false result sends the Or on to its second
// child "t", which decides it. Visiting a "never" leaf would show up as an extra entry in seen.
TEST(Condition, EvaluateStopsAtTheDecidingChild) {
  std::vector<std::string> seen;
  const auto record = [&](const Filter& f) {
    seen.push_back(std::get<std::string>(f.value.data));
    return seen.back() == "t";
  };
  std::vector<Condition> ands;
  ands.push_back(leaf("t"));
  ands.push_back(leaf("f"));
  ands.push_back(leaf("never"));
  std::vector<Condition> ors;
  ors.push_back(Condition::all_of(std::move(ands)));
  ors.push_back(leaf("t"));
  ors.push_back(leaf("never"));
  EXPECT_TRUE(Condition::any_of(std::move(ors)).evaluate(record));
  EXPECT_EQ(seen, (std::vector<std::string>{"t", "f", "t"}));
}

TEST(Condition, CopyMoveCompare) {
  const Condition original = pair(Condition::Kind::Or, leaf("a"),
                                  Condition::negation(pair(Condition::Kind::And, leaf("b"), leaf("c"))));
  Condition copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(debug_string(copy), debug_string(original));
  EXPECT_EQ(debug_string(copy),
            R"(Or[Filter(Tag Eq String("a")), Not(And[Filter(Tag Eq String("b")), Filter(Tag Eq String("c"))])])");
  // A copy is independent of its source.
  copy.mutable_children().push_back(leaf("d"));
  EXPECT_FALSE(copy == original);
  EXPECT_EQ(original.children().size(), 2u);
  // Assigning a node's own subtree to it keeps the subtree.
  Condition self = original;
  // The source lives inside the children vector that the assignment replaces, so it has to be
  // taken out before the old children are released.
  self = std::move(self.mutable_children()[1]);
  EXPECT_EQ(debug_string(self),
            R"(Not(And[Filter(Tag Eq String("b")), Filter(Tag Eq String("c"))]))");
  Condition copied_self = original;
  // The same hazard for copy assignment, with the source two levels down: the And must be copied
  // before the tree that owns it goes away.
  copied_self = copied_self.children()[1].children()[0];
  EXPECT_EQ(copied_self.kind(), Condition::Kind::And);
  EXPECT_EQ(copied_self.children().size(), 2u);
  // Kinds and filters both count for equality.
  EXPECT_FALSE(leaf("a") == leaf("b"));
  // Same leaves in the same order, so only the kind can tell these two apart.
  EXPECT_FALSE(pair(Condition::Kind::And, leaf("a"), leaf("b")) ==
               pair(Condition::Kind::Or, leaf("a"), leaf("b")));
  EXPECT_FALSE(Condition::negation(leaf("a")) == leaf("a"));
}

TEST(Condition, DeepTreesNeedNoStack) {
  // Building, copying, comparing, evaluating, printing and destroying a
  // tree far deeper than any query can make must not recurse.
  {
    Condition nots = deep_not(kDeep, "t");
    const auto holds = [](const Filter&) { return true; };
    // An even number of negations cancels out, so with a true leaf the result is true exactly when
    // kDeep is even.
    EXPECT_EQ(nots.evaluate(holds), kDeep % 2 == 0);
    Condition copy = nots;
    EXPECT_TRUE(copy == nots);
    // Differs from nots only in the bottom leaf, so the comparison cannot be settled by kinds or
    // child counts higher up.
    Condition other = deep_not(kDeep, "u");
    EXPECT_FALSE(other == nots);
    const std::string text = debug_string(copy);
    // Each Not adds five characters, "Not(" and ")", around the text of the single leaf.
    EXPECT_EQ(text.size(), kDeep * 5 + std::string(R"(Filter(Tag Eq String("t")))").size());
    copy = std::move(other);  // the old deep tree goes here
    EXPECT_FALSE(copy == nots);
  }
  {
    // Every x is false, so evaluation walks down to the bottom leaf.
    const Condition chain = deep_chain(kDeep, false);
    const auto bottom_holds = [](const Filter& f) {
      return std::get<std::string>(f.value.data) == "bottom";
    };
    const auto nothing_holds = [](const Filter&) { return false; };
    EXPECT_TRUE(chain.evaluate(bottom_holds));
    EXPECT_FALSE(chain.evaluate(nothing_holds));
    std::optional<Condition> held = deep_chain(kDeep, true);  // as a statement or plan holds it
    std::optional<Condition> copy = held;
    EXPECT_TRUE(*held == *copy);
    held.reset();
    // The optional still holds the alternating tree, so this runs copy assignment on a deep target
    // as well as a deep source.
    copy = chain;
  }
}

// Floats print without a forced decimal point, so -2.0 gives -2, and vector elements print at
// float precision, so 0.1f gives 0.1. The smallest int64_t is written as a subtraction because its
// magnitude does not fit a signed 64-bit literal.
TEST(Values, DebugForms) {
  const util::Uuid u = *util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  struct Case {
    Value value;
    std::string text;
  } cases[] = {
      {Value::of_string("a b"), R"(String("a b"))"},
      {Value::of_float(0.1), "Float(0.1)"},
      {Value::of_float(-2.0), "Float(-2)"},
      {Value::of_integer(-9223372036854775807 - 1), "Integer(-9223372036854775808)"},
      {Value::of_boolean(false), "Boolean(false)"},
      {Value::of_uuid(u), "Uuid(67e55044-10b1-426f-9247-bb680e5fe0c8)"},
      {Value::of_vector({0.1f, 1e-7f}), "Vector([0.1, 1e-07])"},
      {Value::of_memory_type(MemoryType::AntiPattern), "MemoryType(AntiPattern)"},
      {Value::of_list({Value::of_integer(1), Value::of_vector({})}), "List([Integer(1), Vector([])])"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.value), c.text);
  EXPECT_EQ(Value::of_integer(1).kind(), Value::Kind::Integer);
  EXPECT_EQ(Value::of_list({}).kind(), Value::Kind::List);
  // Variants compare their active index first, so an integer and a float never match even when the
  // numbers are equal.
  EXPECT_FALSE(Value::of_integer(1) == Value::of_float(1.0));
}

}  // namespace
}  // namespace zorvadb::query
