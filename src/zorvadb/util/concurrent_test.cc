#include "zorvadb/util/concurrent.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A task that throws on a helper thread must not end the process: its
// exception comes back to the caller once every task has ended, the first in
// task order whichever threw first.
TEST(RunConcurrently, ExceptionsComeBackToTheCallerAfterEveryTaskEnded) {
  struct Case {
    const char* name;
    std::vector<int> throwing;  // indexes of tasks that throw
    std::optional<size_t> first;
    bool out_of_memory;
  };
  const Case cases[] = {
      {"none throws", {}, std::nullopt, false},
      {"a helper runs out of memory", {2}, 2, true},
      {"the caller's own task throws", {0}, 0, false},
      {"two throw: the lower index is reported", {3, 1}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kTasks = 4;
    std::atomic<int> finished{0};
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      const bool throws = std::find(c.throwing.begin(), c.throwing.end(), i) != c.throwing.end();
      tasks.push_back([&finished, throws, i, oom = c.out_of_memory] {
        if (throws) {
          if (oom) throw std::bad_alloc();
          throw std::runtime_error("task " + std::to_string(i));
        }
        finished.fetch_add(1);
      });
    }
    const TaskFaults faults = run_concurrently_caught(tasks);
    EXPECT_EQ(finished.load(), kTasks - static_cast<int>(c.throwing.size()));
    ASSERT_EQ(faults.faults.size(), c.throwing.size());
    for (int i = 0; i < kTasks; ++i) {
      const bool throws = std::find(c.throwing.begin(), c.throwing.end(), i) != c.throwing.end();
      const TaskFault* f = faults.of(i);
      ASSERT_EQ(f != nullptr, throws) << i;
      if (f == nullptr) continue;
      EXPECT_EQ(f->out_of_memory, c.out_of_memory);
      if (!c.out_of_memory) {
        EXPECT_EQ(f->what, "task " + std::to_string(i));
      }
    }
    if (c.first.has_value()) {
      EXPECT_EQ(faults.faults.front().task, *c.first);
    }
    finished = 0;
    bool rethrown = false;
    try {
      run_concurrently(tasks);
    } catch (const std::exception&) {
      rethrown = true;
    }
    EXPECT_EQ(rethrown, c.first.has_value());
    EXPECT_EQ(finished.load(), kTasks - static_cast<int>(c.throwing.size()));
    const auto one = run_caught(tasks[c.throwing.empty() ? 0 : c.throwing[0]]);
    EXPECT_EQ(one.has_value(), c.first.has_value());
  }
}

// The helper runs the second task beside the first, on one thread kept
// from call to call; callers that meet while it is busy still get their
// tasks run side by side, on a thread of their own; what a task throws
// comes back as run_concurrently_caught reports it.
TEST(SideThread, RunsTheSecondTaskBesideTheFirstOnOneKeptThread) {
  SideThread side;
  std::set<std::thread::id> helpers;
  for (int i = 0; i < 3; ++i) {
    std::barrier meet(2);
    std::thread::id second;
    const std::function<void()> tasks[] = {[&] { meet.arrive_and_wait(); },
                                           [&] {
                                             meet.arrive_and_wait();
                                             second = std::this_thread::get_id();
                                           }};
    EXPECT_FALSE(side.run(tasks).any());
    EXPECT_NE(second, std::this_thread::get_id());
    helpers.insert(second);
  }
  EXPECT_EQ(helpers.size(), 1u);

  // Four callers at once: each pair still meets at its barrier.
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::barrier meet(2);
        const std::function<void()> tasks[] = {[&] { meet.arrive_and_wait(); },
                                               [&] { meet.arrive_and_wait(); }};
        if (!side.run(tasks).any()) done.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 200);

  for (size_t throwing : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(throwing);
    std::atomic<int> finished{0};
    const std::function<void()> tasks[] = {[&] {
                                             if (throwing == 0) throw std::runtime_error("first");
                                             finished.fetch_add(1);
                                           },
                                           [&] {
                                             if (throwing == 1) throw std::bad_alloc();
                                             finished.fetch_add(1);
                                           }};
    const TaskFaults faults = side.run(tasks);
    EXPECT_EQ(finished.load(), 1);
    ASSERT_EQ(faults.faults.size(), 1u);
    EXPECT_EQ(faults.faults[0].task, throwing);
    EXPECT_EQ(faults.faults[0].out_of_memory, throwing == 1);
  }
}

// Both tasks busy at once: a helper placed off the caller runs on another
// processor than the caller in every run (a wake-up often puts it on the
// caller's, where the two would take turns), and on one of the caller's
// own processors.
TEST(SideThread, KeepsTheHelperOffTheCallersProcessorWithinItsMask) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &own)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one processor";
  int counted = 0;
  // On a thread of its own, so the narrowed mask leaves the test runner's.
  std::thread caller([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c : cpus) CPU_SET(c, &two);
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    SideThread side(SideThread::Placement::kOffCaller);
    const std::function<void()> warm[] = {[] {}, [] {}};
    ASSERT_FALSE(side.run(warm).any());
    for (int i = 0; i < 40; ++i) {
      std::atomic<int> helper_cpu{-1};
      int during = -1;
      const int before = ::sched_getcpu();
      const std::function<void()> tasks[] = {
          [&] {
            during = ::sched_getcpu();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (helper_cpu.load() < 0 && std::chrono::steady_clock::now() < give_up) {
            }
          },
          [&] { helper_cpu = ::sched_getcpu(); }};
      ASSERT_FALSE(side.run(tasks).any());
      EXPECT_TRUE(helper_cpu == cpus[0] || helper_cpu == cpus[1]) << helper_cpu;
      // A caller moved by the scheduler mid-run proves nothing either way.
      if (before != during) continue;
      ++counted;
      EXPECT_NE(helper_cpu.load(), during) << "run " << i;
    }
  });
  caller.join();
  EXPECT_GT(counted, 0);
}

// A child of fork has no helper thread: its runs start threads instead of
// waiting for one that is not there, and its copy of the helper goes
// without a join.
TEST(SideThread, AChildOfForkStillRunsBothTasks) {
  auto side = std::make_unique<SideThread>();
  const std::function<void()> warm[] = {[] {}, [] {}};
  ASSERT_FALSE(side->run(warm).any());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int runs = 0;
    std::mutex mu;
    const std::function<void()> tasks[] = {[&] {
                                             std::lock_guard l(mu);
                                             ++runs;
                                           },
                                           [&] {
                                             std::lock_guard l(mu);
                                             ++runs;
                                           }};
    const bool ok = !side->run(tasks).any() && runs == 2;
    side.reset();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
