// Fork-join helper for work whose parts are independent (the loads of one
// open): every part runs on its own scoped thread and all are joined before
// the call returns, so no thread outlives the call and nothing is shared
// beyond what the parts capture. No exception leaves a part on a helper
// thread (that would end the process): it is caught where the part ends and
// handed to the thread that started the parts. And a reader-writer mutex
// whose writers are not starved by a stream of readers.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvadb::util {

// Runs every task once, side by side: the first on the calling thread, each
// other on a thread of its own (or on the calling thread, after the others
// are started, when a thread cannot be started). Returns once every task has
// returned. Tasks report their outcome through what they capture; a caller
// that needs one error picks it in its own fixed order, never by timing.
// A task that throws (an allocation failure, say) ends there; the others
// still run to their end, and then the first exception in task order is
// rethrown on the calling thread, never on a helper.
void run_concurrently(std::span<const std::function<void()>> tasks);

// What a task threw instead of returning.
struct TaskFault {
  size_t task = 0;             // its index in the list
  bool out_of_memory = false;  // std::bad_alloc
  std::string what;            // the exception's what(), or "unknown exception"
};

// What every task of a run threw, in task order; empty when all returned.
struct TaskFaults {
  std::vector<TaskFault> faults;
  bool any() const { return !faults.empty(); }
  // The fault of task `task`, or null when it returned.
  const TaskFault* of(size_t task) const;
};

// run_concurrently for a caller that must clean up after a failed task:
// every exception, the first task's included, is caught where its task
// ends and reported here. Each task either returned or threw by then.
[[nodiscard]] TaskFaults run_concurrently_caught(std::span<const std::function<void()>> tasks);
// One task on the calling thread, its exception caught and reported (null
// when it returned).
[[nodiscard]] std::optional<TaskFault> run_caught(const std::function<void()>& task);

// One long-lived helper thread for a caller that runs two tasks side by
// side again and again (each store of a handle): starting a thread per
// call costs as much as the short work it hides. run behaves as
// run_concurrently_caught; the second task goes to the helper when it is
// idle, and to a thread of its own, as there, when another caller holds it
// (or it cannot be started). The helper starts at the first run and is
// joined by the destructor, which must not run beside a run. In a child of
// fork the helper is gone: run then starts threads as there.
class SideThread {
 public:
  // Where the helper runs. A thread woken by one that keeps running is
  // often put on the waker's processor (where idle processors look busy,
  // as in many virtual machines), and two busy tasks then take turns on it.
  // kOffCaller keeps the helper off the processor of the caller of each
  // run, within the caller's affinity mask (a caller with one processor
  // changes nothing): for runs whose tasks both keep a processor busy. A
  // caller that mostly waits (on a sync) is better left sharing its own.
  enum class Placement { kAnywhere, kOffCaller };

  explicit SideThread(Placement placement = Placement::kAnywhere);
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  [[nodiscard]] TaskFaults run(std::span<const std::function<void()>> tasks);

 private:
  // On the heap: a child of fork must leave it as it is (a condition
  // variable the helper waited on cannot be destroyed there).
  struct State;
  std::unique_ptr<State> state_;
  const Placement placement_;
  std::atomic<pid_t> pid_{0};  // the process the helper runs in; 0: not started
};

// A shared mutex (usable with std::lock_guard, std::unique_lock and
// std::shared_lock) that lets a waiting writer in before readers that
// arrive after it. std::shared_mutex on glibc prefers readers: threads that
// read back to back can keep a writer out indefinitely. A thread must not
// take it shared twice: the second hold would wait behind a waiting writer.
class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace zorvadb::util
