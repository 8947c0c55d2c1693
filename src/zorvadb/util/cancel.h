// CancelCheck: how a caller asks a long wait (a chat request, the pause
// before its retry) to stop early, without the code that waits knowing who
// asks or why (the Python module asks on Ctrl-C).
//
// The check is installed for the length of a scope on the calling thread
// (ScopedCancelCheck) instead of being passed down through every layer
// between the caller and the wait. Code that waits asks it now and then;
// code that hands work to another thread must hand the check over
// explicitly (current_cancel_check), since that thread has none.
//
// Thread safety: the installed check belongs to its thread. A check itself
// may be called from any thread it was handed to, so it must be safe there.
#pragma once

#include <chrono>
#include <functional>

namespace zorvadb::util {

// True once the caller wants the work stopped; it should then keep saying
// so. Called often (several times a second), so it must be cheap.
using CancelCheck = std::function<bool()>;

// Installs check on this thread for the scope; the previous one (usually
// none) comes back when the scope ends. Scopes nest.
class ScopedCancelCheck {
 public:
  explicit ScopedCancelCheck(CancelCheck check);
  ~ScopedCancelCheck();
  ScopedCancelCheck(const ScopedCancelCheck&) = delete;
  ScopedCancelCheck& operator=(const ScopedCancelCheck&) = delete;

 private:
  CancelCheck check_;
  const CancelCheck* previous_;
};

// The check installed on this thread, or nullptr.
const CancelCheck* current_cancel_check();

// Asks the check installed on this thread; false when there is none.
bool cancel_requested();

// Sleeps for d in slices of at most 100 ms, asking check (when not null)
// before each; false as soon as it says stop, true once d has passed.
bool sleep_unless_cancelled(std::chrono::milliseconds d, const CancelCheck* check);

}  // namespace zorvadb::util
