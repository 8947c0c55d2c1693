// The logging facade: levelled events with a target (a module path such as
// "zorvadb::storage") and named fields.
//
// No sink is installed: events go nowhere until the host calls
// set_log_sink. Each target is one spdlog logger, created on first use with
// the sinks and level in force; a disabled level costs one atomic load and
// formats nothing.
//
//   ZORVA_LOG(INFO, "zorvadb", "Opening ZorvaDB at {}", path);
//   log_if_error(result, "zorvadb::engine", "journal append");
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "zorvadb/util/result.h"

namespace zorvadb::util {

enum class LogLevel { TRACE, DEBUG, INFO, WARN, ERROR, OFF };

// The logger of a target, created on first use. Thread-safe.
spdlog::logger& logger_for(std::string_view target);

// Installs (or with nullptr removes) the one sink every target writes to,
// with the lowest level that passes. Affects existing and future loggers.
void set_log_sink(std::shared_ptr<spdlog::sinks::sink> sink, LogLevel level);

inline spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::TRACE: return spdlog::level::trace;
    case LogLevel::DEBUG: return spdlog::level::debug;
    case LogLevel::INFO: return spdlog::level::info;
    case LogLevel::WARN: return spdlog::level::warn;
    case LogLevel::ERROR: return spdlog::level::err;
    case LogLevel::OFF: break;
  }
  return spdlog::level::off;
}

// The lowest level that reaches the sink (OFF while none is installed).
extern std::atomic<int> g_log_threshold;

inline bool log_enabled(LogLevel level) {
  return static_cast<int>(level) >= g_log_threshold.load(std::memory_order_relaxed) &&
         level != LogLevel::OFF;
}

template <class... Args>
void log_event(LogLevel level, std::string_view target, fmt::format_string<Args...> f,
               Args&&... args) {
  if (!log_enabled(level)) return;
  spdlog::logger& l = logger_for(target);
  const auto lv = to_spdlog(level);
  if (!l.should_log(lv)) return;
  l.log(lv, "{}", fmt::format(f, std::forward<Args>(args)...));
}

// Logs the error of a step that must not fail its caller, at WARN, as
// "{what} failed: {error}". Returns whether the step succeeded.
template <class T, class E>
bool log_if_error(const Result<T, E>& r, std::string_view target, std::string_view what) {
  if (r.has_value()) return true;
  log_event(LogLevel::WARN, target, "{} failed: {}", what, r.error().to_string());
  return false;
}

}  // namespace zorvadb::util

#define ZORVA_LOG(LEVEL, target, ...) \
  ::zorvadb::util::log_event(::zorvadb::util::LogLevel::LEVEL, target, __VA_ARGS__)
