/*
 * Makes itself the process-wide log sink for its lifetime and keeps a copy of each line it gets,
 * under a mutex so that threads can log while a test reads.
 */
#pragma once
// A log sink for tests: records every line while it is alive, at every level.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo-common/log.h"

namespace kuvo_common {

class LogCapture final : public LogSink {
 public:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };

  LogCapture() { install_log_sink(this, static_cast<int>(LogLevel::Trace)); }
  // Removes the sink instead of restoring an earlier one, so two captures must not overlap.
  ~LogCapture() override { install_log_sink(nullptr, 0); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool enabled(LogLevel, std::string_view) const override { return true; }
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    // The views may point to text that lives only for the log call, hence the copies.
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  void flush() override {}

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kuvo_common
