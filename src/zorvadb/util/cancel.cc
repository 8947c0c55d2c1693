/*
 * Keeps a per-thread pointer to the innermost installed check; scopes swap and restore it, while
 * the sleep polls only the check it is handed.
 */
#include "zorvadb/util/cancel.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zorvadb::util {

namespace {

thread_local const CancelCheck* current = nullptr;

constexpr std::chrono::milliseconds kSlice{100};

}  // namespace

ScopedCancelCheck::ScopedCancelCheck(CancelCheck check)
    : check_(std::move(check)), previous_(current) {
  // Points into this object, so scopes must end in reverse order on their own thread.
  current = check_ ? &check_ : nullptr;
}

ScopedCancelCheck::~ScopedCancelCheck() { current = previous_; }

const CancelCheck* current_cancel_check() { return current; }

bool cancel_requested() { return current != nullptr && (*current)(); }

bool sleep_unless_cancelled(std::chrono::milliseconds d, const CancelCheck* check) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (true) {
    if (check != nullptr && (*check)()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // A 250 ms wait sleeps about 100, 100 and at most 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kSlice));
  }
}

}  // namespace zorvadb::util
