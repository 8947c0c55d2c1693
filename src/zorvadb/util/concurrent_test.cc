#include "zorvadb/util/concurrent.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorvadb::util {
namespace {

TEST(RunConcurrently, RunsEveryTaskOnceForEachCount) {
  for (size_t n : {0u, 1u, 2u, 7u}) {
    std::vector<int> runs(n, 0);
    std::vector<std::function<void()>> tasks;
    for (size_t i = 0; i < n; ++i) tasks.push_back([&runs, i] { ++runs[i]; });
    run_concurrently(tasks);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], 1) << "task " << i << " of " << n;
  }
}

TEST(RunConcurrently, TasksRunSideBySideAndAllFinishBeforeReturn) {
  // Each task waits for all the others at a barrier: run one after another,
  // the first would wait forever.
  constexpr int kTasks = 4;
  std::barrier meet(kTasks);
  std::atomic<int> done{0};
  std::vector<std::thread::id> ran_on(kTasks);
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back([&, i] {
      meet.arrive_and_wait();
      ran_on[i] = std::this_thread::get_id();
      done.fetch_add(1);
    });
  }
  run_concurrently(tasks);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());  // the first on the caller
  for (int i = 1; i < kTasks; ++i) EXPECT_NE(ran_on[i], std::this_thread::get_id());
}

TEST(WriterFirstSharedMutex, AWaitingWriterHoldsBackLaterReaders) {
  WriterFirstSharedMutex mu;
  mu.lock_shared();  // an early reader
  EXPECT_TRUE(mu.try_lock_shared());  // readers share while no writer waits
  mu.unlock_shared();
  EXPECT_FALSE(mu.try_lock());
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::lock_guard lock(mu);
    wrote = true;
  });
  // Once the writer waits, a new reader is refused (a reader-first mutex
  // would let it in and keep the writer waiting for as long as readers
  // overlap).
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; ++i) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(wrote.load());
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  std::shared_lock again(mu);  // and readers come back after it
  EXPECT_FALSE(mu.try_lock());
}

}  // namespace
}  // namespace zorvadb::util
