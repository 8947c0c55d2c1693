#include "zorvadb/cognitive/stream.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::cognitive {
namespace {

void feed_all(CognitionStream& s, const std::vector<std::string>& tokens) {
  for (const auto& t : tokens) s.feed_token(t);
}

TEST(CognitionStream, FeedAndDrain) {
  CognitionStream s(1000);
  s.feed_token("abc");
  s.feed_token("def");
  EXPECT_EQ(s.drain_buffer(), "abcdef");
  EXPECT_EQ(s.drain_buffer(), "");
}

TEST(CognitionStream, OverflowKeepsOrder) {
  struct Case {
    uint64_t buffer_size;
    std::vector<std::string> tokens;
  } cases[] = {{2, {"a", "b", "c"}}, {0, {"a", "b", "c"}}, {1, {"x"}}, {5, {"a", "b"}}};
  for (const auto& c : cases) {
    CognitionStream s(c.buffer_size);
    feed_all(s, c.tokens);
    std::string want;
    for (const auto& t : c.tokens) want += t;
    // The overflow text plus the queue is the whole stream, whatever the size.
    EXPECT_EQ(s.drain_buffer(), want) << c.buffer_size;
  }
}

TEST(CognitionStream, HugeBufferSizeReservesNothingUpFront) {
  // A size straight from Python must not be allocated at construction.
  CognitionStream s(UINT64_MAX);
  s.feed_token("a");
  EXPECT_EQ(s.drain_buffer(), "a");
}

TEST(CognitionStream, Alerts) {
  using K = StreamAlert::Kind;
  const std::string fact = "Deploys run on Fridays";
  struct Case {
    const char* name;
    std::string stream;
    std::string fact;
    StreamConfig config;
    std::optional<K> want;
  } cases[] = {
      {"negated restatement", "Deploys never run on Fridays", fact, {}, K::Contradiction},
      {"whole fact reinforces", "deploys run on fridays.", fact, {}, K::Reinforcement},
      {"all words, no marker", "Deploys run on Mondays and Fridays", fact, {}, K::Reinforcement},
      {"marker anywhere in stream", "I cannot say; deploys run late on fridays", fact, {},
       K::Contradiction},
      {"substring word match", "we are testing builds", "test builds", {}, K::Reinforcement},
      {"only short words", "go to it", "go to it", {}, std::nullopt},
      // 1 of 2 kept words: share 0.5 is not above 0.5.
      {"share exactly 0.5", "alpha not here", "alpha gamma", {}, std::nullopt},
      // 4 of 5 kept words: share 0.8 is not above 0.8 and there is no marker.
      {"share exactly 0.8 no marker", "one two three four", "one two three four five", {},
       std::nullopt},
      // share 0.8 > 0.5 with a marker: contradiction.
      {"share 0.8 with marker", "one two three four not sure", "one two three four five", {},
       K::Contradiction},
      // Whole fact with a marker still only reinforces (the fact occurs whole).
      {"whole fact with marker", "not really: deploys run on fridays", fact, {},
       K::Reinforcement},
      // Share above 0.5 but not above 0.8, no marker: nothing.
      {"between thresholds", "one two three four", "one two three four five six", {},
       std::nullopt},
      // Custom thresholds: share 0.5 passes a lower contradiction threshold.
      {"custom threshold", "alpha isn't here", "alpha gamma", {1000, 0.4f, 0.8f},
       K::Contradiction},
      {"marker needs its blank", "alpha gamma? actually", "alpha gamma beta", {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = CognitionStream::with_config(c.config);
    s.feed_token(c.stream);
    const MemoryId id = MemoryId::generate();
    std::vector<StreamFact> facts{{id, c.fact}};
    auto alerts = s.check_alerts(facts);
    if (!c.want) {
      EXPECT_TRUE(alerts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u) << c.name;
    EXPECT_EQ(alerts[0].kind(), *c.want) << c.name;
    EXPECT_EQ(alerts[0].memory_id(), id) << c.name;
    if (*c.want == K::Contradiction) {
      const auto& a = std::get<StreamAlert::Contradiction>(alerts[0].value);
      EXPECT_EQ(a.ai_said, c.stream) << c.name;  // letter case kept
      EXPECT_EQ(a.stored, c.fact) << c.name;
    }
  }
}

TEST(CognitionStream, AlertsComeInFactOrderAndCheckKeepsTheStream) {
  CognitionStream s(1000);
  s.feed_token("Deploys ");
  s.feed_token("never run on Fridays");
  const MemoryId a = MemoryId::generate(), b = MemoryId::generate(), c = MemoryId::generate();
  std::vector<StreamFact> facts{
      {a, "deploys run on fridays"}, {b, "unrelated words entirely"}, {c, "Fridays never"}};
  auto alerts = s.check_alerts(facts);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].kind(), StreamAlert::Kind::Contradiction);
  EXPECT_EQ(alerts[0].memory_id(), a);
  // "fridays never" does not occur whole; all words occur; marker present.
  EXPECT_EQ(alerts[1].kind(), StreamAlert::Kind::Contradiction);
  EXPECT_EQ(alerts[1].memory_id(), c);
  EXPECT_TRUE(s.check_alerts({}).empty());
  EXPECT_EQ(s.drain_buffer(), "Deploys never run on Fridays");
}

TEST(CognitionStream, RepeatedWordCountsEachTime) {
  // Kept words: beta, beta, gamma -> 2 of 3 found = 0.67: above 0.5, below 0.8.
  CognitionStream s(10);
  s.feed_token("beta instead of");
  std::vector<StreamFact> facts{{MemoryId::generate(), "beta beta gamma"}};
  auto alerts = s.check_alerts(facts);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind(), StreamAlert::Kind::Contradiction);
}

TEST(CognitionStream, ConcurrentFeedsLoseNothing) {
  CognitionStream s(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s] {
      for (int i = 0; i < 200; ++i) s.feed_token("x");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.drain_buffer(), std::string(800, 'x'));
}

}  // namespace
}  // namespace zorvadb::cognitive
