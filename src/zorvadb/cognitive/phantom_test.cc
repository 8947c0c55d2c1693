/*
 * Checks the entity test and gap detection with tables of short texts, then the tracker's
 * behaviour across calls. Entities are compared as ordered lists, since finding order is part of
 * the contract: registered names, quoted spans, then words as they stand in the text. Each test
 * builds its own tracker, because the registry and the history persist between calls.
 */
#include "zorvadb/cognitive/phantom.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::cognitive {
namespace {

std::vector<std::string> entities(const std::vector<PhantomMemory>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.entity);
  return out;
}

using Names = std::vector<std::string>;

// The words are held in a set, so 62 counts distinct entries; adding one to the defaults means
// changing this number.
TEST(Phantom, DefaultStopWords) {
  PhantomConfig c;
  EXPECT_EQ(c.stop_words.size(), 62u);
  EXPECT_EQ(c.min_term_length, 3u);
  EXPECT_TRUE(c.enable_heuristics);
}

TEST(Phantom, IsEntityLike) {
  struct Case {
    const char* span;
    bool want;
  } cases[] = {
      {"PostgreSQL", true},
      {"_internal", true},
      {"kubernetes", false},          // single word starting lower-case
      {"Kubernetes.", true},          // trailing dot ignored
      {"  Apollo Gateway!?  ", true},
      {"week.", false},
      {"a", false},
      {"A1", false},                  // one alphabetic character
      {"x = y", false},
      {"Hello. World", false},
      {"Red, Green", false},
      {"Key: Value", false},
      {"Semi; Colon", false},
      {"Hello .World", true},         // punctuation not followed by a blank
      {"big data pipeline", true},    // several words pass whatever the case
      {"", false},
      {"...", false},
      {"Abcdefghij Abcdefghij Abcdefghij Abcdefg", true},   // exactly 40 characters
      {"Abcdefghij Abcdefghij Abcdefghij Abcdefgh", false},  // 41
      {"Éric", true},
      {"éric", false},
  };
  // The length pair sits on the limit: three words of 10 letters, three blanks and a last word of
  // 7 give 40 characters, and a last word of 8 gives 41.
  for (const auto& c : cases) EXPECT_EQ(is_entity_like(c.span), c.want) << c.span;
}

// Several rows depend on two stages. "ab.c" counts as technical for its dot but is then rejected
// as a single lower-case word. In the dedup row the quoted "redis" is tried first and rejected, so
// "Redis" is reported and "REDIS" is dropped as its repeat.
TEST(Phantom, DetectGaps) {
  struct Case {
    const char* name;
    std::string text;
    Names known;
    Names want;
  } cases[] = {
      {"quoted span first, run seen again", "We moved to \"Apollo Gateway\" last week.", {},
       {"Apollo Gateway"}},
      {"capital run and trailing dot kept", "Deployed on Kubernetes.", {},
       {"Deployed", "Kubernetes."}},
      {"non stop word opener", "However the build failed", {}, {"However"}},
      {"stop word opener", "The build failed", {}, {}},
      {"lone capital", "I think so", {}, {}},
      {"known name any case", "We use Redis daily", {"redis"}, {}},
      {"multi word run never equals one known word", "Apollo Gateway is new", {"apollo"},
       {"Apollo Gateway"}},
      {"curly quotes pair with straight", "call \u201cBig Query\" now", {}, {"Big Query"}},
      {"unclosed quote proposes nothing extra", "say \"hello world", {}, {}},
      {"quoted span rejected by likeness", "set \"a = b\" and \"x. y\"", {}, {}},
      {"technical tokens", "use 2FA and 3d-engine with .NET or _config or ab.c", {},
       {"2FA", "3d-engine", ".NET", "_config"}},
      {"short technical word skipped", "an _a or 9x here", {}, {}},
      {"dedup ignores case", "Redis and REDIS and \"redis\"", {}, {"Redis"}},
      {"run stops at a lower-case word", "Met Ada Lovelace yesterday at Google HQ", {},
       {"Met Ada Lovelace", "Google HQ"}},
  };
  for (const auto& c : cases) {
    // A new tracker has no registered names, so whatever is found comes from the heuristics and
    // has priority Low.
    PhantomTracker t;
    auto found = t.detect_gaps(c.text, c.known, 7);
    EXPECT_EQ(entities(found), c.want) << c.name;
    for (const auto& p : found) {
      EXPECT_EQ(p.gap_description, "No stored knowledge about '" + p.entity + "'");
      EXPECT_EQ(p.turn, 7u);
      EXPECT_FALSE(p.resolved);
      EXPECT_EQ(p.priority, PhantomPriority::Low);
    }
  }
}

TEST(Phantom, HeuristicsOff) {
  PhantomConfig c;
  c.enable_heuristics = false;
  PhantomTracker t(c);
  // The same sentence yields two gaps with the heuristics on, and with nothing registered no other
  // source remains.
  EXPECT_TRUE(t.detect_gaps("Deployed on Kubernetes.", {}, 1).empty());
}

TEST(Phantom, RepeatedCallsAccumulate) {
  PhantomTracker t;
  auto first = t.detect_gaps("Deployed on Kubernetes.", {}, 1);
  auto second = t.detect_gaps("Deployed on Kubernetes.", {}, 2);
  // Deduplication covers a single call, so the second call reports the same names again.
  EXPECT_EQ(entities(first), entities(second));
  EXPECT_NE(first[0].id, second[0].id);
  // Two gaps per call make four. The assertion stops the test before index 2, the first gap of the
  // second call, is read from a shorter list.
  ASSERT_EQ(t.phantoms().size(), 4u);
  EXPECT_EQ(t.phantoms()[2].turn, 2u);
}

TEST(Phantom, RegisteredNamesComeFirst) {
  PhantomTracker t;
  t.register_entity("Apollo Gateway");
  t.register_entity("redis");
  // The blank name is ignored, which leaves two registered names.
  t.register_entity("   ");
  EXPECT_EQ(t.registry().size(), 2u);
  auto found = t.detect_gaps("We moved Redis behind \"Apollo Gateway\" and Vault", {}, 1);
  // Registered names appear lower-cased and in byte order, although "Redis" comes first in the
  // text. The quoted span and the capitalised word give the same keys and are not added again;
  // "We" is a stop word.
  ASSERT_EQ(entities(found), (Names{"apollo gateway", "redis", "Vault"}));
  EXPECT_EQ(found[0].priority, PhantomPriority::High);
  EXPECT_EQ(found[1].priority, PhantomPriority::Medium);
  EXPECT_EQ(found[2].priority, PhantomPriority::Low);
  // Known names hold registered names back too.
  EXPECT_EQ(entities(t.detect_gaps("redis again", Names{"REDIS"}, 2)), Names{});
}

TEST(Phantom, InvalidUtf8IsHandledSafely) {
  PhantomTracker t;
  // Holds a three-byte character cut after two bytes and a lone lead byte at the end. The blank
  // after \x82 also ends the hex escape, so "Tail" is not read as part of it.
  std::string text = "Broken \xE2\x82 Tail\xF0";
  auto found = t.detect_gaps(text, {}, 1);
  // Asks only that detection still finds something, not how the damaged parts are rendered.
  EXPECT_FALSE(found.empty());
}

}  // namespace
}  // namespace zorvadb::cognitive
