// A per-thread pseudo-random generator seeded from the OS entropy source.
// No component uses a fixed seed; tests that need repeatable draws build
// their own std::mt19937_64 with a seed of their choosing.
#pragma once

#include <cstdint>
#include <random>

namespace zorvadb::util {

// The calling thread's generator, seeded once from getrandom(2).
std::mt19937_64& thread_rng();

// A uniform double in [0, 1) from the thread's generator.
double random_unit();

}  // namespace zorvadb::util
