/*
 * Checks decide_archival with a table of memories whose age, idle time, salience and access count
 * sit on or just beside the limits of its rules. A row becomes a MemoryNode whose timestamps are
 * counted back from the fixed kNow, so nothing depends on the real clock. Two cases after the
 * table cover a creation time later than now and a default-built decay engine.
 */
#include "zorvadb/consolidation/archival.h"

#include <limits>

#include <gtest/gtest.h>

namespace zorvadb::consolidation {
namespace {

// One day in microseconds, the unit of the memory timestamps.
constexpr uint64_t kDay = 86400000000;
// Larger than the greatest age in the table (300 days), so the unsigned kNow - age cannot wrap.
constexpr uint64_t kNow = 1000 * kDay;

TEST(Archival, Decisions) {
  // No access bonus, so the decayed salience is the salience times the
  // half-life factor and access counts matter only to the delete rule.
  auto decay = DecayEngine::create(7 * kDay, 0.0f, 0.0f, 1.0f);
  // Stops the test on failure, because decay is dereferenced for each case below.
  ASSERT_TRUE(decay.ok());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    MemoryType type;
    float salience;
    uint64_t age;            // now - created_at
    uint64_t since_access;   // now - accessed_at
    uint32_t access_count;
    ArchivalDecision want;
  } cases[] = {
      {"faded, old, unused", MemoryType::Episodic, 0.5f, 31 * kDay, 31 * kDay, 0,
       ArchivalDecision::Delete},
      {"used once still deletable", MemoryType::Episodic, 0.5f, 31 * kDay, 31 * kDay, 1,
       ArchivalDecision::Delete},
      {"used twice is archived instead", MemoryType::Episodic, 0.5f, 31 * kDay, 31 * kDay, 2,
       ArchivalDecision::Archive},
      {"exactly 30 days is not deleted", MemoryType::Episodic, 0.5f, 30 * kDay, 30 * kDay, 0,
       ArchivalDecision::Archive},
      {"a microsecond past 30 days", MemoryType::Episodic, 0.5f, 30 * kDay + 1, 30 * kDay, 0,
       ArchivalDecision::Delete},
      {"decayed exactly 0.05 is not deleted", MemoryType::Episodic, 0.05f, 31 * kDay, 0, 0,
       ArchivalDecision::Archive},
      {"decayed exactly 0.1 is kept", MemoryType::Episodic, 0.1f, 8 * kDay, 0, 0,
       ArchivalDecision::Keep},
      {"decayed just below 0.1", MemoryType::Episodic, 0.099f, 8 * kDay, 0, 0,
       ArchivalDecision::Archive},
      {"exactly 7 days is kept", MemoryType::Episodic, 0.01f, 7 * kDay, 0, 0,
       ArchivalDecision::Keep},
      {"a microsecond past 7 days", MemoryType::Episodic, 0.01f, 7 * kDay + 1, 0, 0,
       ArchivalDecision::Archive},
      {"young and faded is kept", MemoryType::Episodic, 0.001f, 2 * kDay, 2 * kDay, 0,
       ArchivalDecision::Keep},
      {"salient and old is kept", MemoryType::Episodic, 1.0f, 300 * kDay, 0, 0,
       ArchivalDecision::Keep},
      {"NaN salience is kept", MemoryType::Episodic, nan, 300 * kDay, 300 * kDay, 0,
       ArchivalDecision::Keep},
      {"semantic is never archived", MemoryType::Semantic, 0.0f, 300 * kDay, 300 * kDay, 0,
       ArchivalDecision::Keep},
      {"correction is never archived", MemoryType::Correction, 0.0f, 300 * kDay, 300 * kDay, 0,
       ArchivalDecision::Keep},
  };
  // Age is measured against the day limits, while idle time drives the decay. 31 idle days at a
  // 7-day half-life turn salience 0.5 into 0.5 × 2^(-31/7), about 0.023. Rows with since_access 0
  // have factor 1, so their salience reaches the rule unchanged and can hit 0.05 or 0.1 exactly.
  for (const auto& c : cases) {
    MemoryNode m = MemoryNode::create(AgentId::generate(), c.type, "turn", {});
    m.salience = c.salience;
    m.created_at = kNow - c.age;
    m.accessed_at = kNow - c.since_access;
    m.access_count = c.access_count;
    EXPECT_EQ(decide_archival(*decay, m, kNow), c.want) << c.name;
  }

  // Created after `now` counts as age 0.
  MemoryNode future = MemoryNode::create(AgentId::generate(), MemoryType::Episodic, "x", {});
  // Salience 0 is as faded as can be, so only the age keeps this memory. A plain unsigned now -
  // created_at would wrap to a huge age and lose it.
  future.salience = 0.0f;
  future.created_at = kNow + kDay;
  future.accessed_at = 0;
  EXPECT_EQ(decide_archival(*decay, future, kNow), ArchivalDecision::Keep);

  // With the database's settings, an unused memory a month old is deleted.
  MemoryNode old = MemoryNode::create(AgentId::generate(), MemoryType::Episodic, "x", {});
  // 40 idle days leave about 0.019 of the salience, so even salience 1 ends below the 0.05 delete
  // limit. The default min of 0.01 lies below that limit too, so clamping does not prevent the
  // delete.
  old.created_at = old.accessed_at = kNow - 40 * kDay;
  EXPECT_EQ(decide_archival(DecayEngine{}, old, kNow), ArchivalDecision::Delete);
}

}  // namespace
}  // namespace zorvadb::consolidation
