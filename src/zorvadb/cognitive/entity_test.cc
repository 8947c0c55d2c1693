/*
 * Builds resolver state through learn_group, link and mark_different, then checks the resolved
 * names and the maps behind them. The token rule and the malformed groups run from tables, with a
 * new resolver for each row so that rows cannot affect each other. The file tests read and set
 * file contents directly through a FaultEnv and compare whole resolvers, which covers the member
 * counts as well.
 */
#include "zorvadb/cognitive/entity.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"

namespace zorvadb::cognitive {
namespace {

using M = ResolutionMethod;
using Names = std::vector<std::string>;
const std::string kDir = "/data/cognitive";
// Built from kDir, which has to be defined above it: globals in one source file are initialised in
// order of definition.
const std::string kPath = kDir + "/entities.json";

EntityMergeGroup group(std::string canonical, Names aliases, float confidence) {
  return {std::move(canonical), std::move(aliases), confidence};
}

TEST(EntityResolver, EmptyResolverLeavesNamesUnresolved) {
  EntityResolver r;
  // Even an unplaced name comes back normalised, with its three blanks reduced to one.
  EXPECT_EQ(r.resolve("Acme   Corp"), (ResolvedEntity{"acme corp", 1.0f, M::Unresolved}));
}

TEST(EntityResolver, LearnGroupLinksNormalisedAliases) {
  EntityResolver r;
  r.learn_group(group("PostgreSQL", {"postgres", "PG", "postgresql"}, 0.9f));
  EXPECT_EQ(r.aliases().at("postgresql"), "postgresql");
  EXPECT_EQ(r.aliases().at("postgres"), "postgresql");
  EXPECT_EQ(r.aliases().at("pg"), "postgresql");
  // Four written names give three keys, because "postgresql" folds onto the canonical name.
  EXPECT_EQ(r.aliases().size(), 3u);
  // The canonical name counts itself, next to "postgres" and "pg".
  EXPECT_EQ(r.member_counts().at("postgresql"), 3u);
  EXPECT_EQ(r.resolve("Postgres"), (ResolvedEntity{"postgresql", 0.9f, M::Alias}));
  // link takes names as given, so the alias is written here in the lower-case form that resolve
  // will look up.
  r.link("mypg", "postgresql");  // linked without a confidence
  EXPECT_EQ(r.resolve("MyPG"), (ResolvedEntity{"postgresql", 1.0f, M::Alias}));
}

TEST(EntityResolver, TokenRule) {
  // In the first row the query tokens {acme, corp, inc} contain both {acme, corp} and {acme}; two
  // candidates mean 0.5, and 2 members beat 1. With a single candidate the expected confidence is
  // 0.7, whichever side is the subset.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> canonicals;  // name, members
    std::string query;
    ResolvedEntity want;
  } cases[] = {
      {"several candidates: most members", {{"acme corp", 2}, {"acme", 1}}, "Acme Corp Inc",
       {"acme corp", 0.5f, M::RuleBased}},
      {"dash and underscore split tokens", {{"acme corp", 2}}, "Acme-Corp",
       {"acme corp", 0.7f, M::RuleBased}},
      {"subset the other way", {{"acme corp", 1}}, "acme_corp_holdings",
       {"acme corp", 0.7f, M::RuleBased}},
      {"equal members: shorter wins", {{"big acme", 1}, {"acme", 1}}, "acme big co",
       {"acme", 0.5f, M::RuleBased}},
      {"equal length: byte-wise smaller", {{"acme b", 1}, {"acme a", 1}}, "acme",
       {"acme a", 0.5f, M::RuleBased}},
      {"no overlap", {{"acme corp", 2}}, "globex", {"globex", 1.0f, M::Unresolved}},
      {"empty name never matches", {{"acme", 1}}, "   ", {"", 1.0f, M::Unresolved}},
      {"dash-only name has no tokens", {{"acme", 1}}, "- _", {"- _", 1.0f, M::Unresolved}},
      // A canonical name without tokens is no catch-all.
      {"token-less canonical ignored", {{"-", 1}}, "anything", {"anything", 1.0f, M::Unresolved}},
  };
  for (const auto& c : cases) {
    EntityResolver r;
    int n = 0;
    // n runs on across the canonical names, so each alias is new. A reused alias would move its
    // membership from one name to the next instead of adding one.
    for (const auto& [canonical, members] : c.canonicals)
      for (int i = 0; i < members; ++i) r.link("alias" + std::to_string(n++), canonical);
    // Exact float comparison works because the expected values are the same literals that resolve
    // returns.
    EXPECT_EQ(r.resolve(c.query), c.want) << c.name;
  }
}

TEST(EntityResolver, RelinkMovesMemberCounts) {
  EntityResolver r;
  r.link("a", "x");
  r.link("b", "x");
  // Moving "a" takes x from 2 members to 1 and brings y into being with 1.
  r.link("a", "y");
  EXPECT_EQ(r.member_counts().at("x"), 1u);
  EXPECT_EQ(r.member_counts().at("y"), 1u);
  r.link("a", "y");  // same target: no change
  EXPECT_EQ(r.member_counts().at("y"), 1u);
  // The last member leaves x, so its entry goes away and y rises to 2.
  r.link("b", "y");
  EXPECT_FALSE(r.member_counts().contains("x"));  // dropped at 0
  EXPECT_EQ(r.member_counts().at("y"), 2u);
  // {x, big} contains {x}, so this would be a rule match if x were still in the member counts.
  EXPECT_EQ(r.resolve("x big").method, M::Unresolved);  // x no longer a rule target
}

TEST(EntityResolver, BadGroupsAreNotLearned) {
  struct Case {
    const char* name;
    EntityMergeGroup g;
    // Both maps stay empty for a group that is skipped as a whole, which shows that nothing was
    // stored before the check.
    std::map<std::string, std::string> aliases;
    std::map<std::string, float> confidence;
  } cases[] = {
      {"NaN confidence", group("Acme", {"ACME Inc"}, std::numeric_limits<float>::quiet_NaN()), {}, {}},
      {"infinite confidence", group("Acme", {"x"}, std::numeric_limits<float>::infinity()), {}, {}},
      {"empty canonical", group(" \t ", {"acme"}, 0.9f), {}, {}},
      {"empty alias skipped", group("Acme", {"", "  ", "Acme Co"}, 0.8f),
       {{"acme", "acme"}, {"acme co", "acme"}}, {{"acme", 0.8f}, {"acme co", 0.8f}}},
      {"confidence clamped high", group("Acme", {}, 7.0f), {{"acme", "acme"}}, {{"acme", 1.0f}}},
      {"confidence clamped low", group("Acme", {}, -0.5f), {{"acme", "acme"}}, {{"acme", 0.0f}}},
  };
  for (const auto& c : cases) {
    EntityResolver r;
    r.learn_group(c.g);
    EXPECT_EQ(r.aliases(), c.aliases) << c.name;
    EXPECT_EQ(r.confidence(), c.confidence) << c.name;
    // Whatever was learned can be stored.
    testing::FaultEnv env;
    // save writes and renames but creates no directory in its own code, so the test makes it
    // first.
    ASSERT_TRUE(env.create_dirs(kDir).has_value());
    EXPECT_TRUE(r.save(env, kPath).has_value()) << c.name;
  }
}

TEST(EntityResolver, LaterGroupReplacesConfidence) {
  EntityResolver r;
  r.learn_group(group("Acme", {"acme inc"}, 0.4f));
  // Without aliases this group touches only the entry of "acme"; "acme inc" keeps the 0.4 it was
  // learned with.
  r.learn_group(group("Acme", {}, 0.9f));
  EXPECT_EQ(r.confidence().at("acme"), 0.9f);
  EXPECT_EQ(r.confidence().at("acme inc"), 0.4f);
}

TEST(EntityResolver, MarkDifferentAndUnresolvedNames) {
  EntityResolver r;
  // "python" is a prefix of "python snake" and sorts before it, so the pair is stored in swapped
  // order.
  r.mark_different("Python  Snake", "Python");
  r.mark_different("b", "a");
  EXPECT_EQ(r.negative_pairs(), (std::set<std::pair<std::string, std::string>>{
                                    {"python", "python snake"}, {"a", "b"}}));
  // Negative pairs do not affect resolution.
  r.learn_group(group("Python", {"py"}, 0.9f));
  // {python} is a subset of {python, snake}, so the token rule still joins the two names that were
  // marked as different.
  EXPECT_EQ(r.resolve("python snake").canonical, "python");
  Names names{"PY", "Globex  Corp", "python", "Initech"};
  // "PY" and "python" are learned aliases, while the other two share no token with "python". The
  // doubled blank shows that the input spelling is returned, not the normalised one.
  EXPECT_EQ(r.unresolved_names(names), (Names{"Globex  Corp", "Initech"}));
}

// Gives each file test its own environment with the snapshot directory in place.
class EntityFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without the directory.
  void SetUp() override { ASSERT_TRUE(env_.create_dirs(kDir).has_value()); }
  testing::FaultEnv env_;
};

TEST_F(EntityFiles, SaveLoadRoundTrip) {
  EntityResolver r;
  r.learn_group(group("PostgreSQL", {"postgres", "PG"}, 0.9f));
  r.learn_group(group("Acme Corp", {"acme"}, 0.25f));
  r.mark_different("python", "Python Snake");
  ASSERT_TRUE(r.save(env_, kPath).has_value());
  // The rename has consumed the temporary sibling.
  EXPECT_FALSE(env_.file_exists(kDir + "/entities.tmp"));
  // Compares the whole text, which fixes the field order, the sorted keys and the short float
  // form: 0.9f is written as 0.9, not with the digits it has as a double.
  EXPECT_EQ(env_.contents(kPath),
            "{\"version\":2,\"aliases\":{\"acme\":\"acme corp\",\"acme corp\":\"acme corp\","
            "\"pg\":\"postgresql\",\"postgres\":\"postgresql\",\"postgresql\":\"postgresql\"},"
            "\"confidence\":{\"acme\":0.25,\"acme corp\":0.25,\"pg\":0.9,\"postgres\":0.9,"
            "\"postgresql\":0.9},\"negative_pairs\":[[\"python\",\"python snake\"]]}");
  EntityResolver loaded;
  ASSERT_TRUE(loaded.load(env_, kPath).has_value());
  EXPECT_EQ(loaded, r);  // member counts rebuilt as well
  // The token rule looks only at member counts, so this match depends on load having rebuilt them.
  EXPECT_EQ(loaded.resolve("Acme Corp Holdings"), (ResolvedEntity{"acme corp", 0.7f, M::RuleBased}));
}

TEST_F(EntityFiles, LoadMergesIntoHeldState) {
  // One file covers several reading rules: version 0, a version that is not the first field, an
  // unknown key and no negative pairs.
  env_.set_contents(kPath,
                    "{\"aliases\":{\"pg\":\"postgres\",\"new\":\"thing\"},\"version\":0,"
                    "\"confidence\":{\"pg\":0.1,\"new\":0.5},\"unknown\":null}");
  EntityResolver r;
  r.learn_group(group("PostgreSQL", {"pg"}, 0.9f));
  ASSERT_TRUE(r.load(env_, kPath).has_value());
  EXPECT_EQ(r.aliases().at("pg"), "postgresql");  // held alias kept
  // The file offers 0.1 for "pg", but the held value wins.
  EXPECT_EQ(r.confidence().at("pg"), 0.9f);
  EXPECT_EQ(r.aliases().at("new"), "thing");
  EXPECT_EQ(r.member_counts().at("thing"), 1u);
  // "postgresql" itself and "pg" make 2; the skipped file entry neither adds a member nor takes
  // one away.
  EXPECT_EQ(r.member_counts().at("postgresql"), 2u);
  EXPECT_TRUE(r.negative_pairs().empty());
}

TEST_F(EntityFiles, BadFilesFailAndChangeNothing) {
  EntityResolver r;
  r.learn_group(group("Acme", {"acme inc"}, 0.5f));
  ASSERT_TRUE(r.save(env_, kPath).has_value());
  // Half of this valid text serves below as a file that breaks off in the middle.
  const std::string good = env_.contents(kPath);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"version\":3,\"aliases\":{\"x\":\"y\"},\"confidence\":{}}",
       "unsupported entity snapshot version: 3 (expected <= 2)"},
      {good.substr(0, good.size() / 2), "syntax error"},
      {"{\"version\":2,\"aliases\":{}}", "missing field `confidence`"},
      {"{\"version\":2,\"aliases\":{},\"confidence\":{},\"negative_pairs\":[[\"a\"]]}",
       "invalid length 1, expected a tuple of size 2"},
      {"{\"version\":2,\"aliases\":{\"a\":1},\"confidence\":{}}", "invalid type"},
      {"\x01garbage", ""},
  };
  for (const auto& c : cases) {
    env_.set_contents(kPath, c.text);
    // Copied before the load, so that even a partly merged file would show up as a difference.
    EntityResolver before = r;
    auto res = r.load(env_, kPath);
    ASSERT_FALSE(res.has_value()) << c.text;
    // rfind from position 0 tests for a prefix, so the empty text in the last row accepts any
    // message.
    EXPECT_EQ(res.error().detail().rfind(c.error, 0), 0u) << res.error().to_string();
    // The error names the file it concerns.
    EXPECT_EQ(res.error().to_string(), std::string("cannot decode ") + kPath + ": " + res.error().detail());
    // The version 3 row carries the alias "x", which would appear here if merging came before the
    // version check.
    EXPECT_EQ(r, before);
  }
}

}  // namespace
}  // namespace zorvadb::cognitive
