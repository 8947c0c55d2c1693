// Salience decay: how much of a memory's salience is left, given how long
// ago it was last used and how often it was used.
//
//   elapsed = now - last_accessed (0 when now is earlier)
//   factor  = f32(2^(-elapsed / half_life_us))        in f64, then narrowed
//   bonus   = access_boost * f32(ln(access_count + 1)) the log in f64
//   value   = clamp(bonus + salience * factor, min, max)  (NaN stays NaN)
//
// Recall blends the value into scores and archival reads it; the stored
// salience is never rewritten. Stateless after construction and safe to
// call from any number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "zorvadb/util/result.h"

namespace zorvadb::consolidation {

class DecayEngine {
 public:
  static constexpr uint64_t kDefaultHalfLifeUs = 604800000000;  // 7 days
  static constexpr float kDefaultMin = 0.01f;
  static constexpr float kDefaultAccessBoost = 0.1f;
  static constexpr float kDefaultMax = 1.0f;

  // The database's settings: half-life 7 days, min 0.01, access boost 0.1,
  // max 1.0.
  DecayEngine() = default;

  // Checked settings. Fails, naming the setting, when half_life_us is 0,
  // min or max is NaN, min is above max, or access_boost is not finite:
  // each of those would make every decayed salience NaN or meaningless.
  // Infinite bounds are allowed (no clamp on that side).
  static Result<DecayEngine, std::string> create(uint64_t half_life_us, float min,
                                                 float access_boost, float max);

  // Times are microseconds since the Unix epoch; a memory's creation time
  // plays no part. Cannot fail.
  float compute_decay(float salience, uint64_t last_accessed, uint32_t access_count,
                      uint64_t now) const;

  uint64_t half_life_us() const { return half_life_us_; }
  float min() const { return min_; }
  float access_boost() const { return access_boost_; }
  float max() const { return max_; }

 private:
  DecayEngine(uint64_t half_life_us, float min, float access_boost, float max)
      : half_life_us_(half_life_us), min_(min), access_boost_(access_boost), max_(max) {}

  uint64_t half_life_us_ = kDefaultHalfLifeUs;
  float min_ = kDefaultMin;
  float access_boost_ = kDefaultAccessBoost;
  float max_ = kDefaultMax;
};

}  // namespace zorvadb::consolidation
