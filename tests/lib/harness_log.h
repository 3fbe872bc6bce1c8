#pragma once
// Logging for the test harness programs: every line (engine logs and the harness's
// own) goes whole to stderr, where the Python side of a test reads it.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "kuvo-common/log.h"

namespace kuvo_test {

inline void write_line(std::string_view line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::string out(line);
  out += '\n';
  (void)!::write(2, out.data(), out.size());
}

class StderrSink final : public kuvo_common::LogSink {
 public:
  bool enabled(kuvo_common::LogLevel, std::string_view) const override { return true; }
  void write(kuvo_common::LogLevel level, std::string_view, std::string_view message) override {
    static constexpr const char* marks[] = {"?", "E", "W", "I", "D", "T"};
    write_line(std::string(marks[static_cast<int>(level)]) + " " + std::string(message));
  }
  void flush() override {}
};

// KUVO_LOG as the engine reads it; info when unset or unknown.
inline int log_level_from_env() {
  const char* v = std::getenv("KUVO_LOG");
  if (v == nullptr) return 3;
  const std::string s = v;
  if (s == "error") return 1;
  if (s == "warn") return 2;
  if (s == "debug") return 4;
  if (s == "trace") return 5;
  return 3;
}

[[noreturn]] inline void die(const std::string& what) {
  write_line("harness: " + what);
  std::exit(1);
}

}  // namespace kuvo_test
