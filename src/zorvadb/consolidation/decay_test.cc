/*
 * Tests the decay formula and the checks on its settings. Values that binary floats hold exactly,
 * and clamped results, are compared for equality; those with logarithms or roots get a small
 * tolerance. The last test pairs each rejected setting with its full message, then tries unusual
 * settings that create must accept.
 */
#include "zorvadb/consolidation/decay.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace zorvadb::consolidation {
namespace {

constexpr uint64_t kDay = 86400000000;
constexpr uint64_t kNow = 1000 * kDay;

TEST(DecayEngine, DefaultSettings) {
  DecayEngine d;
  EXPECT_EQ(d.half_life_us(), 7 * kDay);
  EXPECT_EQ(d.min(), 0.01f);
  EXPECT_EQ(d.access_boost(), 0.1f);
  EXPECT_EQ(d.max(), 1.0f);
}

TEST(DecayEngine, ValuesAtChosenAgesAndAccessCounts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float salience;
    uint64_t last_accessed;
    uint32_t access_count;
    float want;
  } exact[] = {
      {"no time, no access", 0.5f, kNow, 0, 0.5f},
      {"no time, clamped to max", 3.0f, kNow, 0, 1.0f},
      {"access just now, clamped to max", 3.0f, kNow, 1, 1.0f},
      {"last access in the future counts as no time", 0.5f, kNow + 5 * kDay, 0, 0.5f},
      {"one half-life", 1.0f, kNow - 7 * kDay, 0, 0.5f},
      {"two half-lives", 1.0f, kNow - 14 * kDay, 0, 0.25f},
      {"below min", 0.001f, kNow, 0, 0.01f},
      {"faded to min", 1.0f, 0, 0, 0.01f},
      {"negative salience clamped up", -2.0f, kNow, 0, 0.01f},
      {"exactly min stays min", 0.01f, kNow, 0, 0.01f},
  };
  // Whole half-lives give factors 0.5 and 0.25, which floats hold exactly, and a clamped result is
  // the bound itself, so equality is a fair test.
  DecayEngine d;
  for (const auto& c : exact)
    EXPECT_EQ(d.compute_decay(c.salience, c.last_accessed, c.access_count, kNow), c.want)
        << c.name;

  // 0.5 left after a half-life plus 0.1 × ln 10 for nine accesses.
  EXPECT_NEAR(d.compute_decay(1.0f, kNow - 7 * kDay, 9, kNow), 0.5 + 0.1 * std::log(10.0), 1e-6);
  // 3.5 days is half a half-life: 0.8 × 2^(-0.5), about 0.566.
  EXPECT_NEAR(d.compute_decay(0.8f, kNow - 7 * kDay / 2, 0, kNow), 0.8 / std::sqrt(2.0), 1e-6);
  // One access adds 0.1 × ln 2, about 0.069, to the undecayed 0.2.
  EXPECT_NEAR(d.compute_decay(0.2f, kNow, 1, kNow), 0.2 + 0.1 * std::log(2.0), 1e-6);
  // The longest possible elapsed time is about 30 million half-lives; the power underflows to 0
  // and min is returned.
  EXPECT_EQ(d.compute_decay(0.5f, 0, 0, UINT64_MAX), 0.01f);
  // The 1 is added to the count as a double, so the largest count does not wrap to 0. The bonus is
  // 0.1 × ln(2^32), about 2.2, which is clamped to 1.
  EXPECT_EQ(d.compute_decay(0.0f, kNow, UINT32_MAX, kNow), 1.0f);
  EXPECT_TRUE(std::isnan(d.compute_decay(nan, kNow, 0, kNow)));
}

TEST(DecayEngine, CreateChecksSettings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Bad {
    uint64_t half_life;
    float min, boost, max;
    const char* message;
  } bad[] = {
      {0, 0.01f, 0.1f, 1.0f, "decay half_life_us must be greater than 0"},
      {kDay, nan, 0.1f, 1.0f, "decay min is NaN"},
      {kDay, 0.01f, 0.1f, nan, "decay max is NaN"},
      {kDay, 0.5f, 0.1f, 0.25f, "decay min 0.5 is greater than max 0.25"},
      {kDay, inf, 0.1f, -inf, "decay min inf is greater than max -inf"},
      {kDay, 0.01f, nan, 1.0f, "decay access_boost nan is not finite"},
      {kDay, 0.01f, inf, 1.0f, "decay access_boost inf is not finite"},
  };
  for (const auto& c : bad) {
    auto r = DecayEngine::create(c.half_life, c.min, c.boost, c.max);
    // Stops here if create succeeded, because error() is read next.
    ASSERT_FALSE(r.ok()) << c.message;
    // The whole text is compared, including how numbers are printed, so rewording a message in
    // create means changing this table.
    EXPECT_EQ(r.error(), c.message);
  }

  // Equal bounds and infinite bounds are sound settings.
  auto fixed = DecayEngine::create(kDay, 0.3f, 0.1f, 0.3f);
  ASSERT_TRUE(fixed.ok());
  // With min equal to max, the result is that value whatever the salience, age or access count.
  EXPECT_EQ(fixed->compute_decay(1.0f, 0, 7, kNow), 0.3f);

  auto open = DecayEngine::create(1000, -inf, 0.0f, inf);
  ASSERT_TRUE(open.ok());
  // 1000 microseconds are one half-life here, so 2 becomes 1.
  EXPECT_EQ(open->compute_decay(2.0f, kNow - 1000, 0, kNow), 1.0f);
  // Two half-lives turn -4 into -1. The five accesses add nothing at boost 0, and without a lower
  // bound the negative value is kept.
  EXPECT_EQ(open->compute_decay(-4.0f, kNow - 2000, 5, kNow), -1.0f);
  EXPECT_EQ(open->half_life_us(), 1000u);
  EXPECT_EQ(open->min(), -inf);
}

}  // namespace
}  // namespace zorvadb::consolidation
