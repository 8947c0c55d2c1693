// Fork-join helper for work whose parts are independent (the loads of one
// open): every part runs on its own scoped thread and all are joined before
// the call returns, so no thread outlives the call and nothing is shared
// beyond what the parts capture.
#pragma once

#include <functional>
#include <span>

namespace zorvadb::util {

// Runs every task once, side by side: the first on the calling thread, each
// other on a thread of its own (or on the calling thread, after the others
// are started, when a thread cannot be started). Returns once every task has
// returned. Tasks report their outcome through what they capture; a caller
// that needs one error picks it in its own fixed order, never by timing.
// Tasks must not throw.
void run_concurrently(std::span<const std::function<void()>> tasks);

}  // namespace zorvadb::util
