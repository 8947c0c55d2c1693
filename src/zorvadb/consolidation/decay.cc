/*
 * Validates decay settings once in create, so that compute_decay can run without error checks.
 * compute_decay halves the salience for each half-life since the last access, adds a bonus that
 * grows with the logarithm of the access count, and clamps the sum.
 */
#include "zorvadb/consolidation/decay.h"

#include <cmath>

#include <fmt/format.h>

namespace zorvadb::consolidation {

Result<DecayEngine, std::string> DecayEngine::create(uint64_t half_life_us, float min,
                                                     float access_boost, float max) {
  if (half_life_us == 0) return Err(std::string("decay half_life_us must be greater than 0"));
  // NaN must be ruled out before min > max, which is false for NaN and would let it through.
  if (std::isnan(min)) return Err(std::string("decay min is NaN"));
  if (std::isnan(max)) return Err(std::string("decay max is NaN"));
  if (min > max) return Err(fmt::format("decay min {} is greater than max {}", min, max));
  // An infinite boost times ln(1) = 0 would be NaN for a memory never accessed.
  if (!std::isfinite(access_boost))
    return Err(fmt::format("decay access_boost {} is not finite", access_boost));
  return DecayEngine(half_life_us, min, access_boost, max);
}

float DecayEngine::compute_decay(float salience, uint64_t last_accessed, uint32_t access_count,
                                 uint64_t now) const {
  // Unsigned subtraction would wrap to a huge time if the last access were later than now.
  const uint64_t elapsed = now > last_accessed ? now - last_accessed : 0;
  const auto factor = static_cast<float>(
      std::pow(2.0, -static_cast<double>(elapsed) / static_cast<double>(half_life_us_)));
  const float bonus =
      access_boost_ * static_cast<float>(std::log(static_cast<double>(access_count) + 1.0));
  const float value = bonus + salience * factor;
  if (value < min_) return min_;
  if (value > max_) return max_;
  return value;
}

}  // namespace zorvadb::consolidation
