#include "zorvadb/util/concurrent.h"

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace zorvadb::util {

void run_concurrently(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::vector<std::jthread> threads;
  std::vector<size_t> inline_tasks;
  threads.reserve(tasks.size() - 1);
  for (size_t i = 1; i < tasks.size(); ++i) {
    // Starting a thread is the one call here that can throw; a task that
    // gets no thread still runs, only not beside the others.
    try {
      threads.emplace_back(tasks[i]);
    } catch (const std::system_error&) {
      inline_tasks.push_back(i);
    }
  }
  tasks[0]();
  for (size_t i : inline_tasks) tasks[i]();
  // jthread joins on destruction.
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
