/*
 * Keeps one spdlog logger per target in a mutex-guarded table and points them all at a single
 * shared sink. A lookup creates a missing logger already configured, while installing or removing
 * the sink reconfigures those that exist, so both paths end in the same state. The global
 * threshold mirrors that state outside the lock.
 */
#include "zorvadb/util/log.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zorvadb::util {

std::atomic<int> g_log_threshold{static_cast<int>(LogLevel::OFF)};

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> sink;
  LogLevel level = LogLevel::OFF;
};

// Deliberately leaked: loggers may be used from static destructors.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Both callers hold r.mu. Without a sink the level is off, whatever r.level says.
void configure(spdlog::logger& l, const Registry& r) {
  l.sinks().clear();
  if (r.sink) l.sinks().push_back(r.sink);
  l.set_level(r.sink ? to_spdlog(r.level) : spdlog::level::off);
}

}  // namespace

spdlog::logger& logger_for(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    // Not registered with spdlog's own registry, which would install its
    // default console sink.
    auto l = std::make_shared<spdlog::logger>(std::string(target));
    configure(*l, r);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  // The reference outlives the lock because entries are never erased.
  return *it->second;
}

void set_log_sink(std::shared_ptr<spdlog::sinks::sink> sink, LogLevel level) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sink = std::move(sink);
  r.level = level;
  for (auto& [name, l] : r.loggers) configure(*l, r);
  g_log_threshold.store(static_cast<int>(r.sink ? level : LogLevel::OFF), std::memory_order_relaxed);
}

}  // namespace zorvadb::util
