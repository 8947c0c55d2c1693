// The wall clock in the system's unit: microseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace zorvadb::util {

// Whole seconds * 1e6 + sub-second nanoseconds / 1000; 0 before the epoch.
uint64_t now_micros();

}  // namespace zorvadb::util
