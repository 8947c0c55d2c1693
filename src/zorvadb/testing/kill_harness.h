// A harness for real-crash tests: a forked child drives a database and is
// killed with SIGKILL at a chosen moment, and the parent learns which steps
// the child had finished and which one was in flight when it died.
//
// The child reports over a pipe, one line per event:
//   "B <words>"  before a step starts (the words name the step for the test)
//   "A"          after the step returned: the acknowledgement
//   "E <text>"   it could not start (then it exits)
// The parent kills the child after a chosen number of acknowledgements,
// keeps reading what the child wrote before it died, and hands back the
// steps in order. Each line is written whole (shorter than PIPE_BUF), so the
// kill never leaves half a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zorvadb/util/result.h"

namespace zorvadb::testing {

// Child side: writes `line` and a newline to `fd`. Ends the child with exit
// status 3 when the pipe is gone, as the parent has stopped listening.
void report_line(int fd, const std::string& line);

// What the parent read from one killed child.
struct KillRound {
  // The words of every acknowledged step, in order ("B" left off).
  std::vector<std::vector<std::string>> acknowledged;
  // The words of the step begun but not acknowledged ("B" left off); empty
  // when the child died between steps.
  std::vector<std::string> in_flight;
};

// Forks a child that runs `child(fd)`, which reports on `fd` as above and
// never returns (the child exits with status 1 if it does). After the
// `kill_after_acks`-th acknowledgement the parent waits `delay_micros` and
// sends SIGKILL, then reads to the end of the pipe and reaps the child.
// Errors: the child reported "E", exited on its own or was ended by another
// signal, a line broke the protocol, or pipe/fork failed. Call it from a
// single-threaded test body: fork copies only the calling thread.
Result<KillRound, std::string> run_until_killed(const std::function<void(int fd)>& child,
                                                size_t kill_after_acks, uint64_t delay_micros);

}  // namespace zorvadb::testing
