// Helpers shared by the extraction tests: a log sink that keeps the
// formatted events of one test.
#pragma once

#include <memory>
#include <string>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "zorvadb/util/log.h"

namespace zorvadb::extraction::testutil {

// Installs a ring-buffer sink for its lifetime (removed when it goes).
class LogCapture {
 public:
  explicit LogCapture(util::LogLevel level = util::LogLevel::DEBUG)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %n %v");
    util::set_log_sink(sink_, level);
  }
  ~LogCapture() { util::set_log_sink(nullptr, util::LogLevel::OFF); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event as "{level} {target} {message}", one per line.
  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }
  // The number of events whose line holds needle.
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& line : sink_->last_formatted())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace zorvadb::extraction::testutil
