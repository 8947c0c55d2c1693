/*
 * Checks the pain registry's matching, ranking and rendering through its public methods. The tests
 * build signals with a helper, record them in a local registry, query it with keywords and compare
 * descriptions or rendered text, because the ids are random. One test replays random small inputs
 * against a plain substring search, so the trigger index is held to its definition and not to
 * hand-picked cases alone. The rendering tests pass matched signals, or a pointer to a local one,
 * straight to the formatter.
 */
#include "zorvadb/cognitive/pain.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::cognitive {
namespace {

// The ids are fresh on each call, so two signals built from equal arguments still compare unequal;
// tests tell signals apart by description.
PainSignal signal(std::string description, std::vector<std::string> triggers, float intensity) {
  PainSignal s;
  s.id = util::Uuid::new_v4();
  s.memory_id = MemoryId::generate();
  s.triggers = std::move(triggers);
  s.description = std::move(description);
  s.intensity = intensity;
  s.created_at = 1;
  s.decay_rate = 0.1f;
  return s;
}

// Follows pointers handed out by the registry, so it must run before that registry changes or goes
// away.
std::vector<std::string> descriptions(const std::vector<const PainSignal*>& v) {
  std::vector<std::string> out;
  for (const auto* s : v) out.push_back(s->description);
  return out;
}

TEST(PainRegistry, MatchingDirectionAndCase) {
  struct Case {
    std::vector<std::string> triggers;
    std::vector<std::string> keywords;
    bool match;
  } cases[] = {
      {{"Deploy"}, {"deployment"}, true},          // both lower-cased
      {{"deployment"}, {"deploy"}, false},         // keyword must contain trigger
      {{"migration", "rollback"}, {"database migration failed"}, true},
      {{"ÉCOLE"}, {"l'école"}, true},              // full Unicode lower-casing
      {{}, {"anything"}, false},                   // no triggers never matches
      {{""}, {"anything"}, true},                  // empty trigger matches any keyword
      {{""}, {}, false},                           // ... but not an empty keyword list
      {{"deploy"}, {}, false},
  };
  for (const auto& c : cases) {
    // A fresh registry per case keeps the triggers of earlier rows from matching, so the expected
    // size is 0 or 1.
    PainRegistry r(5);
    r.record_pain(signal("d", c.triggers, 0.5f));
    EXPECT_EQ(r.get_pain_for_context(c.keywords).size(), c.match ? 1u : 0u)
        << (c.triggers.empty() ? "<none>" : c.triggers[0]);
  }
}

TEST(PainRegistry, OrderByScoreStableAndNanLast) {
  PainRegistry r(5);
  // One of the two triggers matches, so the score is 1 / 2 x 0.8 = 0.4, while the next signal
  // matches 1 / 1 and scores 0.8.
  r.record_pain(signal("half", {"alpha", "beta"}, 0.8f));               // 0.4
  r.record_pain(signal("all", {"alpha"}, 0.8f));                        // 0.8
  r.record_pain(signal("nan", {"alpha"}, std::numeric_limits<float>::quiet_NaN()));
  r.record_pain(signal("zero", {"alpha"}, 0.0f));                       // 0, still kept
  r.record_pain(signal("negative", {"alpha"}, -1.0f));                  // kept, last of numbers
  r.record_pain(signal("tie", {"alpha", "beta"}, 0.8f));                // 0.4, after "half"
  // Its high intensity does not help: no keyword contains "gamma", so it is left out, while the
  // matched signal with score 0 stays in.
  r.record_pain(signal("miss", {"gamma"}, 9.0f));
  std::vector<std::string> keywords{"ALPHA ray", "alphabet"};  // "alpha" counts once
  EXPECT_EQ(descriptions(r.get_pain_for_context(keywords)),
            (std::vector<std::string>{"all", "half", "tie", "zero", "negative", "nan"}));
}

// The trigger index against the definition, read literally: a trigger counts
// when it is a substring of some lower-cased keyword. Small alphabets make
// shared, repeated, overlapping and empty triggers common.
TEST(PainRegistry, IndexedMatchAgreesWithSubstringSearch) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(7);
  // Lengths start at 0, so empty triggers and empty keywords both occur. The letters mix cases so
  // that lower-casing matters.
  auto word = [&](size_t max_len) {
    std::string w(std::uniform_int_distribution<size_t>(0, max_len)(rng), 'a');
    for (char& ch : w) ch = "abAB"[std::uniform_int_distribution<int>(0, 3)(rng)];
    return w;
  };
  for (int round = 0; round < 50; ++round) {
    PainRegistry r(5);
    std::vector<PainSignal> recorded;
    const int signals = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int i = 0; i < signals; ++i) {
      std::vector<std::string> triggers;
      const int n = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int t = 0; t < n; ++t) triggers.push_back(word(4));
      // Only the five values 0, 0.25, 0.5, 0.75 and 1 occur. Equal scores are therefore common,
      // which exercises the recording-order rule, and no NaN reaches the comparison used for
      // sorting below.
      const float intensity = static_cast<float>(std::uniform_int_distribution<int>(0, 4)(rng)) / 4;
      recorded.push_back(signal("s" + std::to_string(i), triggers, intensity));
      r.record_pain(recorded.back());
    }
    std::vector<std::string> keywords;
    const int nk = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int k = 0; k < nk; ++k) keywords.push_back(word(6));

    struct Want {
      float score;
      size_t index;
    };
    std::vector<Want> want;
    // The index i doubles as the recording order, since each signal is added to recorded and to
    // the registry in the same step.
    for (size_t i = 0; i < recorded.size() && !keywords.empty(); ++i) {
      size_t matched = 0;
      // A repeated trigger counts at each occurrence: with triggers "a" and "A" and the keyword
      // "ab", matched is 2 of 2.
      for (const auto& t : recorded[i].triggers) {
        std::string lt = t;
        // Byte-wise lower-casing is enough here because the alphabet is ASCII.
        for (char& ch : lt) ch = static_cast<char>(std::tolower(ch));
        for (const auto& k : keywords) {
          std::string lk = k;
          for (char& ch : lk) ch = static_cast<char>(std::tolower(ch));
          if (lk.find(lt) != std::string::npos) {
            ++matched;
            // One containing keyword settles this trigger. Without the break, two such keywords
            // would count it twice and the share could exceed 1.
            break;
          }
        }
      }
      if (matched == 0) continue;
      // Divides before multiplying, in float, as the documented score does. Another order could
      // round differently and so make or break a tie, changing the expected order.
      want.push_back({static_cast<float>(matched) /
                          static_cast<float>(recorded[i].triggers.size()) * recorded[i].intensity,
                      i});
    }
    // The stable sort with a strict comparison leaves equal scores in index order, which is the
    // recording order.
    std::stable_sort(want.begin(), want.end(),
                     [](const Want& a, const Want& b) { return a.score > b.score; });
    std::vector<std::string> expected;
    for (const auto& w : want) expected.push_back(recorded[w.index].description);
    // Descriptions s0, s1 and so on are unique within a round, so equal lists mean the same
    // signals in the same order.
    EXPECT_EQ(descriptions(r.get_pain_for_context(keywords)), expected) << "round " << round;
  }
}

TEST(PainRegistry, CautionLines) {
  PainRegistry r(5);
  r.record_pain(signal("Migration broke prod", {"migration", "rollback"}, 0.8f));
  std::vector<std::string> keywords{"database migration failed"};
  auto matched = r.get_pain_for_context(keywords);
  ASSERT_EQ(matched.size(), 1u);
  // Only "migration" matched, yet the line lists both triggers: the text shows the whole signal
  // and not what matched.
  EXPECT_EQ(r.format_pain_warnings(matched),
            "CAUTION: Migration broke prod (pain: 0.80). Triggers: [migration, rollback]");
  // The braces make an empty span, which gives an empty string and not a blank caution line.
  EXPECT_EQ(r.format_pain_warnings({}), "");
  EXPECT_TRUE(PainRegistry(5).get_pain_for_context(keywords).empty());
}

// The two exact ties fix the rounding rule from both sides: 0.125 goes down to 0.12 and 0.375 goes
// up to 0.38, so neither always-up nor always-down rounding would pass.
TEST(PainRegistry, IntensityTextRounding) {
  struct Case {
    float intensity;
    const char* want;
  } cases[] = {
      {0.125f, "0.12"},  // exact tie: half to even
      {0.375f, "0.38"},
      {1.0f, "1.00"},
      {0.005f, "0.00"},  // 0.005f is 0.00499999988...
      {-0.001f, "-0.00"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    PainRegistry r(1);
    PainSignal s = signal("x", {"t"}, c.intensity);
    // The signal is never recorded: the formatter works on the pointers it is given, and a cap of
    // 1 is enough for this single line.
    const PainSignal* list[] = {&s};
    EXPECT_EQ(r.format_pain_warnings(list),
              std::string("CAUTION: x (pain: ") + c.want + "). Triggers: [t]")
        << c.want;
  }
}

TEST(PainRegistry, MaxWarningsCapsLines) {
  struct Case {
    uint64_t max;
    size_t lines;
  } cases[] = {{5, 5}, {0, 0}, {10, 7}};
  // Seven signals match in each case, so the caps 5, 0 and 10 give 5, 0 and 7 lines.
  for (const auto& c : cases) {
    PainRegistry r(c.max);
    for (int i = 0; i < 7; ++i) r.record_pain(signal("s" + std::to_string(i), {"x"}, 0.5f));
    std::vector<std::string> keywords{"x"};
    const std::string text = r.format_pain_warnings(r.get_pain_for_context(keywords));
    // Line breaks stand between lines, so five lines hold four of them. Empty text is handled
    // apart because the formula would count it as one line.
    size_t lines = text.empty() ? 0 : 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, c.lines) << c.max;
    // Calling back() on an empty string is undefined, and the cap of 0 produces one.
    if (!text.empty()) {
      EXPECT_NE(text.back(), '\n');
    }
  }
}

}  // namespace
}  // namespace zorvadb::cognitive
