/*
 * Exercises the tracker and its transition map, first in memory and then through snapshot files in
 * a FaultEnv. Most in-memory cases record a short topic sequence and compare counts, resume text
 * or predictions with values worked out by hand. The file cases compare the exact bytes saved,
 * load them back, and check that rejected files and failed writes leave the earlier state as it
 * was. Topic order matters throughout, because each turn after a tracker's first adds one
 * transition.
 */
#include "zorvadb/cognitive/trajectory.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvadb/testing/fault_env.h"

namespace zorvadb::cognitive {
namespace {

using Topics = std::vector<std::string>;
const std::string kDir = "/data/cognitive";
// Built from kDir, which must stay declared above it: globals in one source file are initialised
// in order of declaration.
const std::string kPath = kDir + "/transitions.json";

// The defaults give a turn that is still investigating and has no questions, so a test spells out
// only what it is about. Ids, timestamp and embedding keep their defaults.
TrajectoryNode node(std::string topic, DecisionState state = DecisionState::investigating(),
                    std::vector<std::string> questions = {}) {
  TrajectoryNode n;
  n.decision_state = std::move(state);
  n.topic = std::move(topic);
  n.open_questions = std::move(questions);
  return n;
}

// GoogleTest builds a new fixture for each test, so no file carries over from one to the next. A
// failed assertion in SetUp keeps the test body from running.
class TrajectoryFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.create_dirs(kDir).has_value()); }
  testing::FaultEnv env_;
};

TEST(Trajectory, RecordsTransitionsBetweenNormalisedKeys) {
  TrajectoryTracker t(100);
  t.record_turn(node("Auth Flow"));
  // The first turn has no predecessor, so nothing is counted yet.
  EXPECT_TRUE(t.transitions().transitions().empty());
  // The doubled blank checks that white space is collapsed in the key: this turn is counted under
  // "token refresh".
  t.record_turn(node("Token  Refresh"));
  t.record_turn(node("auth   flow"));
  const auto& m = t.transitions().transitions();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("auth flow").at("token refresh"), 1u);
  EXPECT_EQ(m.at("token refresh").at("auth flow"), 1u);
  // Stored topics keep their own spelling.
  EXPECT_EQ(t.turns()[0].topic, "Auth Flow");
}

TEST(Trajectory, EvictsOldestTurnButKeepsCounts) {
  TrajectoryTracker t(2);
  for (const char* topic : {"A", "B", "C"}) t.record_turn(node(topic));
  ASSERT_EQ(t.turns().size(), 2u);
  EXPECT_EQ(t.turns()[0].topic, "B");
  EXPECT_EQ(t.turns()[1].topic, "C");
  // A is no longer among the turns, yet its transition to B remains, as eviction touches only the
  // turn list.
  EXPECT_EQ(t.transitions().transitions().at("a").at("b"), 1u);
  EXPECT_EQ(t.transitions().transitions().at("b").at("c"), 1u);

  TrajectoryTracker zero(0);  // taken as 1
  zero.record_turn(node("A"));
  zero.record_turn(node("B"));
  ASSERT_EQ(zero.turns().size(), 1u);
  EXPECT_EQ(zero.turns()[0].topic, "B");
}

TEST(Trajectory, ResumeContext) {
  TrajectoryTracker empty(10);
  EXPECT_FALSE(empty.get_resume_context().has_value());

  TrajectoryTracker t(10);
  // Five turns are one more than the trail can show: E is the current topic, B, C and D are the
  // three before it, and A is left out.
  for (const char* topic : {"A", "B", "C", "D", "E"}) t.record_turn(node(topic));
  EXPECT_EQ(*t.get_resume_context(),
            "You were working on: E Status: Still investigating. Recent trajectory: B \u2192 C "
            "\u2192 D");

  struct Case {
    DecisionState state;
    std::vector<std::string> questions;
    std::string want;
  } cases[] = {
      {DecisionState::narrowed_to("Redis or Memcached"), {},
       "You were working on: cache You narrowed down to: Redis or Memcached"},
      {DecisionState::decided("Redis"), {"which TTL?", "cluster?"},
       "You were working on: cache You decided on: Redis Open questions:\n- which TTL?\n- cluster?"},
      {DecisionState::interrupted(), {},
       "You were working on: cache Status: Was interrupted before completion."},
      {DecisionState::completed(), {}, "You were working on: cache Status: Completed."},
  };
  // A new tracker for each case holds a single turn, so no trail is appended and the expected text
  // ends with the status or the questions.
  for (const auto& c : cases) {
    TrajectoryTracker one(10);
    one.record_turn(node("cache", c.state, c.questions));
    EXPECT_EQ(*one.get_resume_context(), c.want);
  }

  TrajectoryTracker two(10);
  two.record_turn(node("X"));
  two.record_turn(node("Y", DecisionState::completed()));
  EXPECT_EQ(*two.get_resume_context(),
            "You were working on: Y Status: Completed. Recent trajectory: X");
}

TEST(Trajectory, Predictions) {
  TrajectoryTracker none(10);
  EXPECT_TRUE(none.predict_next_topics().empty());

  TrajectoryTracker questions(10);
  // Four questions compete for three slots, so "q4" and the "(continued)" entry are both left out.
  questions.record_turn(node("Setup", DecisionState::investigating(), {"q1", "q2", "q3", "q4"}));
  EXPECT_EQ(questions.predict_next_topics(), (Topics{"q1", "q2", "q3"}));

  TrajectoryTracker one(10);
  one.record_turn(node("Setup"));
  EXPECT_EQ(one.predict_next_topics(), (Topics{"Setup (continued)"}));

  TrajectoryTracker two(10);
  two.record_turn(node("Setup"));
  // Only Setup has a learned follower at this point. Deploy has none, so its question leads,
  // followed by the two made-up entries.
  two.record_turn(node("Deploy", DecisionState::investigating(), {"rollback?"}));
  EXPECT_EQ(two.predict_next_topics(),
            (Topics{"rollback?", "Deploy (continued)", "Setup (revisit)"}));

  // Learned followers come first, most frequent first.
  TrajectoryTracker learned(10);
  // This gives Deploy to Logs twice and Deploy to Alerts once. The last topic is Deploy again, so
  // its two followers come first, "Deploy (continued)" takes the third slot, and the revisit entry
  // finds no room.
  for (const char* topic : {"Deploy", "Logs", "Deploy", "Alerts", "Deploy", "Logs", "Deploy"})
    learned.record_turn(node(topic));
  EXPECT_EQ(learned.transitions().predict_from("DEPLOY", 5),
            (std::vector<std::pair<std::string, uint32_t>>{{"logs", 2}, {"alerts", 1}}));
  EXPECT_EQ(learned.predict_next_topics(), (Topics{"logs", "alerts", "Deploy (continued)"}));
  EXPECT_TRUE(learned.transitions().predict_from("unknown", 3).empty());
}

TEST(Trajectory, PredictionsSkipDuplicates) {
  TrajectoryTracker t(10);
  t.record_turn(node("a"));
  t.record_turn(node("b"));
  // Both "b" questions repeat the learned follower and are dropped. The third question takes the
  // second slot, so the tracker's own "a (continued)" is then the duplicate, and "b (revisit)"
  // still fits.
  t.record_turn(node("a", DecisionState::investigating(), {"b", "b", "a (continued)"}));
  // "b" comes from the transitions and again from the questions.
  EXPECT_EQ(t.predict_next_topics(), (Topics{"b", "a (continued)", "b (revisit)"}));
}

TEST(Trajectory, PredictionsAheadOfRecording) {
  // What a tracker predicts once a turn on the topic is recorded, asked
  // before the recording: the same list.
  struct Case {
    const char* name;
    std::vector<const char*> held;
    const char* next;
  } cases[] = {
      {"empty tracker", {}, "Setup"},
      {"one turn", {"Setup"}, "Deploy"},
      {"learned followers", {"Deploy", "Logs", "Deploy", "Alerts", "Logs"}, "Deploy"},
      {"known again after another", {"a", "b", "a", "c"}, "b"},
  };
  // Recording adds a count only to the row of the topic held last, which in these cases is never
  // the topic asked about, so the followers read beforehand still hold. For "b" after a, b, a, c
  // both calls give "a", "b (continued)", "c (revisit)".
  for (const auto& c : cases) {
    TrajectoryTracker t(10);
    for (const char* topic : c.held) t.record_turn(node(topic));
    // The early answer has to be taken before the turn is recorded; asked afterwards, the topic
    // would be its own predecessor.
    const Topics ahead = t.predict_topics_after(c.next);
    t.record_turn(node(c.next));
    EXPECT_EQ(ahead, t.predict_next_topics()) << c.name;
  }
}

TEST_F(TrajectoryFiles, SaveLoadRoundTrip) {
  TrajectoryTracker t(10);
  // The steps are auth to deploy twice, deploy to auth once and deploy to logs once, which are the
  // counts in the expected text.
  for (const char* topic : {"Auth", "Deploy", "Auth", "Deploy", "Logs"}) t.record_turn(node(topic));
  ASSERT_TRUE(t.transitions().save(env_, kPath, 1).has_value());
  EXPECT_FALSE(env_.file_exists(kDir + "/transitions.tmp"));
  EXPECT_EQ(env_.contents(kPath),
            "{\"version\":2,\"transitions\":{\"auth\":{\"deploy\":2},\"deploy\":{\"auth\":1,"
            "\"logs\":1}},\"topic_cache\":{}}");
  TransitionMap loaded;
  ASSERT_TRUE(loaded.load(env_, kPath).has_value());
  // Compares both maps whole, so a lost or additional key fails as surely as a wrong count.
  EXPECT_EQ(loaded, t.transitions());

  // Loading again adds the counts.
  ASSERT_TRUE(loaded.load(env_, kPath).has_value());
  // The file holds 2 for this pair, and two loads make 4.
  EXPECT_EQ(loaded.transitions().at("auth").at("deploy"), 4u);
}

TEST_F(TrajectoryFiles, SaveWithMinimumCount) {
  TrajectoryTracker t(10);
  for (const char* topic : {"Auth", "Deploy", "Auth", "Deploy", "Logs"}) t.record_turn(node(topic));
  // With a minimum of 2 both followers of deploy, counted once each, drop out, and the deploy key
  // goes with them.
  ASSERT_TRUE(t.transitions().save(env_, kPath, 2).has_value());
  EXPECT_EQ(env_.contents(kPath),
            "{\"version\":2,\"transitions\":{\"auth\":{\"deploy\":2}},\"topic_cache\":{}}");
}

TEST_F(TrajectoryFiles, TopicCacheCanonicalisesAndMerges) {
  // The text mixes tolerated oddities: an older version, an unknown key, and the cache ahead of
  // the transitions. The count lies five below the u32 maximum, so one recorded step still fits,
  // while loading the file a second time passes the limit.
  env_.set_contents(kPath,
                    "{\"topic_cache\":{\"k8s\":\"kubernetes\"},\"version\":1,"
                    "\"transitions\":{\"kubernetes\":{\"helm\":4294967290}},\"extra\":[1]}");
  TrajectoryTracker t(10);
  ASSERT_TRUE(t.transitions().load(env_, kPath).has_value());
  EXPECT_EQ(t.transitions().get_canonical("K8S"), "kubernetes");
  EXPECT_EQ(t.transitions().resolve_topic("Other  Topic"), "other topic");
  // The prediction ahead of a recording names the canonical form too.
  EXPECT_EQ(t.predict_topics_after("K8s"), (Topics{"helm", "kubernetes (continued)"}));
  t.record_turn(node("K8s"));
  // Unlike an unknown topic, one found in the cache is replaced in the stored turn too, and not
  // just in the counts.
  EXPECT_EQ(t.turns()[0].topic, "kubernetes");
  EXPECT_EQ(t.predict_next_topics(), (Topics{"helm", "kubernetes (continued)"}));
  t.record_turn(node("helm"));
  EXPECT_EQ(t.transitions().transitions().at("kubernetes").at("helm"), 4294967291u);
  // Counts saturate instead of wrapping.
  ASSERT_TRUE(t.transitions().load(env_, kPath).has_value());
  EXPECT_EQ(t.transitions().transitions().at("kubernetes").at("helm"), 4294967295u);
  // A cache entry already held is kept.
  env_.set_contents(kPath, "{\"version\":2,\"transitions\":{},\"topic_cache\":{\"k8s\":\"other\"}}");
  ASSERT_TRUE(t.transitions().load(env_, kPath).has_value());
  EXPECT_EQ(t.transitions().get_canonical("k8s"), "kubernetes");
}

TEST_F(TrajectoryFiles, BadFilesFailAndChangeNothing) {
  TrajectoryTracker t(10);
  t.record_turn(node("a"));
  t.record_turn(node("b"));
  ASSERT_TRUE(t.transitions().save(env_, kPath, 1).has_value());
  // Cutting five characters from this text removes the end from the closing quote of "topic_cache"
  // onwards, so the truncated case stops inside a string.
  const std::string good = env_.contents(kPath);
  struct Case {
    std::string text;
    std::string error;  // prefix of the message
  } cases[] = {
      {"{\"version\":3,\"transitions\":{}}",
       "unsupported transition snapshot version: 3 (expected <= 2)"},
      {good.substr(0, good.size() - 5), "syntax error"},
      {"{\"version\":2}", "missing field `transitions`"},
      {"{\"version\":2,\"transitions\":{\"a\":{\"b\":-1}}}", "invalid"},
      {"{\"version\":2,\"version\":2,\"transitions\":{}}", "duplicate field `version`"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    env_.set_contents(kPath, c.text);
    // Takes a copy, because load works on the live map. The two transitions recorded or merged so
    // far make a partial merge visible.
    TransitionMap before = t.transitions();
    auto r = t.transitions().load(env_, kPath);
    ASSERT_FALSE(r.has_value()) << c.text;
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the reader's wording open.
    EXPECT_EQ(r.error().detail().rfind(c.error, 0), 0u) << r.error().to_string();
    // The error names the file it concerns.
    EXPECT_EQ(r.error().to_string(), std::string("cannot decode ") + kPath + ": " + r.error().detail());
    EXPECT_EQ(t.transitions(), before);
  }
  // A read error is passed on without the "cannot decode" wrapping, so a caller can still tell an
  // absent file from a damaged one.
  auto missing = t.transitions().load(env_, kDir + "/absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(TrajectoryFiles, FailedWriteLeavesEarlierSnapshot) {
  TrajectoryTracker t(10);
  t.record_turn(node("a"));
  t.record_turn(node("b"));
  ASSERT_TRUE(t.transitions().save(env_, kPath, 1).has_value());
  const std::string before = env_.contents(kPath);
  // The further turn makes the new snapshot differ from the saved one; without it, equal contents
  // would not show that the old file survived.
  t.record_turn(node("c"));
  env_.fail_write_after(0);
  EXPECT_FALSE(t.transitions().save(env_, kPath, 1).has_value());
  env_.fail_write_after(-1);
  EXPECT_EQ(env_.contents(kPath), before);
}

}  // namespace
}  // namespace zorvadb::cognitive
