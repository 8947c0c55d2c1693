/*
 * Turns the settable realtime clock into microseconds, so later calls can return smaller values.
 */
#include "zorvadb/util/clock.h"

#include <ctime>

namespace zorvadb::util {

uint64_t now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace zorvadb::util
