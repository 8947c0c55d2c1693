#include "zorvadb/util/concurrent.h"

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

}  // namespace zorvadb::util
