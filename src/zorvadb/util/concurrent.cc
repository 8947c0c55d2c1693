#include "zorvadb/util/concurrent.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zorvadb::util {

namespace {

// Runs the tasks side by side, each wrapped so that what it throws lands in
// its slot of `thrown` instead of leaving its thread.
void run_catching(std::span<const std::function<void()>> tasks,
                  std::vector<std::exception_ptr>& thrown) {
  thrown.assign(tasks.size(), nullptr);
  auto run = [&](size_t i) {
    try {
      tasks[i]();
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  std::vector<std::jthread> threads;
  std::vector<size_t> inline_tasks;
  threads.reserve(tasks.size() - 1);
  inline_tasks.reserve(tasks.size() - 1);
  for (size_t i = 1; i < tasks.size(); ++i) {
    // Starting a thread can throw (no thread, no memory); a task that gets
    // no thread still runs, only not beside the others.
    try {
      threads.emplace_back(run, i);
    } catch (const std::exception&) {
      inline_tasks.push_back(i);
    }
  }
  run(0);
  for (size_t i : inline_tasks) run(i);
  // jthread joins on destruction.
}

}  // namespace

void run_concurrently(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::vector<std::exception_ptr> thrown;
  run_catching(tasks, thrown);
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

const TaskFault* TaskFaults::of(size_t task) const {
  for (const TaskFault& f : faults) {
    if (f.task == task) return &f;
  }
  return nullptr;
}

namespace {

TaskFault fault_of(size_t task, const std::exception_ptr& e) {
  TaskFault f;
  f.task = task;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc& b) {
    f.out_of_memory = true;
    f.what = b.what();
  } catch (const std::exception& x) {
    f.what = x.what();
  } catch (...) {
    f.what = "unknown exception";
  }
  return f;
}

// Without memory for the bookkeeping, every one of n tasks is taken as
// failed for want of it.
TaskFaults all_out_of_memory(size_t n) {
  TaskFaults out;
  for (size_t i = 0; i < n; ++i) {
    try {
      out.faults.push_back(TaskFault{i, true, {}});
    } catch (const std::bad_alloc&) {
    }
  }
  return out;
}

// The report of what the tasks threw, one slot each.
TaskFaults faults_of(std::span<const std::exception_ptr> thrown) {
  TaskFaults out;
  try {
    for (size_t i = 0; i < thrown.size(); ++i) {
      if (thrown[i]) out.faults.push_back(fault_of(i, thrown[i]));
    }
  } catch (const std::bad_alloc&) {
    return all_out_of_memory(thrown.size());
  }
  return out;
}

}  // namespace

TaskFaults run_concurrently_caught(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return {};
  std::vector<std::exception_ptr> thrown;
  try {
    run_catching(tasks, thrown);
  } catch (const std::bad_alloc&) {
    // Before any task ran.
    return all_out_of_memory(tasks.size());
  }
  return faults_of(thrown);
}

std::optional<TaskFault> run_caught(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    return fault_of(0, std::current_exception());
  }
  return std::nullopt;
}

struct SideThread::State {
  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  const std::function<void()>* task = nullptr;  // handed over, not yet done
  bool busy = false;                            // a caller holds the helper
  bool done = false;
  bool stop = false;
  std::exception_ptr thrown;
  std::thread thread;
  pid_t tid = 0;  // the helper's thread id, once it runs
  // The caller and processor the helper's mask was last made for.
  pthread_t placed_for{};
  int kept_off_cpu = -1;

  void serve() {
    std::unique_lock lock(mu);
    tid = ::gettid();
    for (;;) {
      work_cv.wait(lock, [&] { return stop || this->task != nullptr; });
      if (this->task == nullptr) return;
      const std::function<void()>* t = this->task;
      lock.unlock();
      std::exception_ptr e;
      try {
        (*t)();
      } catch (...) {
        e = std::current_exception();
      }
      lock.lock();
      this->task = nullptr;
      thrown = std::move(e);
      done = true;
      done_cv.notify_one();
    }
  }

  // Placement::kOffCaller (under mu): the helper's mask is the caller's
  // without the caller's processor, made again only when another caller
  // or processor comes.
  void place_off_caller() {
    if (tid == 0) return;
    const int cpu = ::sched_getcpu();
    const pthread_t caller = ::pthread_self();
    if (cpu < 0 || (cpu == kept_off_cpu && ::pthread_equal(caller, placed_for) != 0)) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    const bool placeable = cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed) && CPU_COUNT(&allowed) >= 2;
    if (placeable) {
      CPU_CLR(cpu, &allowed);
      if (::sched_setaffinity(tid, sizeof allowed, &allowed) != 0) return;
    }
    // A caller with one processor is not asked again either.
    kept_off_cpu = cpu;
    placed_for = caller;
  }
};

SideThread::SideThread(Placement placement)
    : state_(std::make_unique<State>()), placement_(placement) {}

SideThread::~SideThread() {
  const pid_t pid = pid_.load(std::memory_order_acquire);
  if (pid == 0) return;
  if (pid != ::getpid()) {
    // A child of fork holds no such thread: nothing to join, and the
    // condition variable it waited on cannot be destroyed.
    (void)state_.release();
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->work_cv.notify_one();
  state_->thread.join();
}

TaskFaults SideThread::run(std::span<const std::function<void()>> tasks) {
  if (tasks.size() != 2) return run_concurrently_caught(tasks);
  // In a child of fork the helper is gone, and its mutex may have been
  // held at the fork: neither is touched.
  const pid_t started = pid_.load(std::memory_order_acquire);
  if (started != 0 && started != ::getpid()) return run_concurrently_caught(tasks);
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.busy) return run_concurrently_caught(tasks);
    if (!st.thread.joinable()) {
      try {
        st.thread = std::thread([&st] { st.serve(); });
      } catch (const std::exception&) {
        return run_concurrently_caught(tasks);
      }
      pid_.store(::getpid(), std::memory_order_release);
    }
    if (placement_ == Placement::kOffCaller) st.place_off_caller();
    st.busy = true;
    st.done = false;
    st.thrown = nullptr;
    st.task = &tasks[1];
  }
  st.work_cv.notify_one();
  // Whatever the first task does, the second is waited for: it runs on
  // what the caller's frame holds.
  std::exception_ptr thrown[2];
  try {
    tasks[0]();
  } catch (...) {
    thrown[0] = std::current_exception();
  }
  {
    std::unique_lock lock(st.mu);
    st.done_cv.wait(lock, [&] { return st.done; });
    thrown[1] = std::move(st.thrown);
    st.busy = false;
  }
  return faults_of(thrown);
}

namespace {

// As the standard mutexes do: a failed lock call throws.
void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

// A try-lock's outcome: false when the lock was taken by another.
bool acquired(int rc, const char* what) {
  if (rc == EBUSY) return false;
  check(rc, what);
  return true;
}

}  // namespace

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // The one kind under which a waiting writer holds back new readers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  check(rc, "pthread_rwlock_init");
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }

void WriterFirstSharedMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }

bool WriterFirstSharedMutex::try_lock() {
  return acquired(pthread_rwlock_trywrlock(&lock_), "pthread_rwlock_trywrlock");
}

void WriterFirstSharedMutex::unlock() { pthread_rwlock_unlock(&lock_); }

void WriterFirstSharedMutex::lock_shared() {
  check(pthread_rwlock_rdlock(&lock_), "pthread_rwlock_rdlock");
}

bool WriterFirstSharedMutex::try_lock_shared() {
  return acquired(pthread_rwlock_tryrdlock(&lock_), "pthread_rwlock_tryrdlock");
}

void WriterFirstSharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace zorvadb::util
