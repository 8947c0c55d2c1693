/*
 * Gives each thread its own generator, seeded on first use, and scales draws to doubles.
 */
#include "zorvadb/util/random.h"

#include "zorvadb/util/uuid.h"

namespace zorvadb::util {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    uint64_t seed[4];
    fill_os_random(seed, sizeof seed);
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(seq);
  }();
  return rng;
}

// The largest draw, 2^53 - 1, scales to just under 1 without rounding.
double random_unit() {
  // 53 random bits -> [0, 1).
  return static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53;
}

}  // namespace zorvadb::util
