#pragma once
// The engine's logging facade. Modules log under a target name (such as
// "kuvo_tun::dnscache"); the program installs one sink that decides how a line looks.
// A message above the process-wide maximum level costs one comparison and is never
// formatted.
#include <fmt/format.h>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kuvo_common {

enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Installs the sink (it must outlive every log call; nullptr removes it) and sets the
// process-wide maximum level (0 writes nothing).
void install_log_sink(LogSink* sink, int max_level);

namespace log_detail {
inline std::atomic<int> g_max_level{0};
void dispatch(LogLevel level, std::string_view target, std::string_view message);
}  // namespace log_detail

inline bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= log_detail::g_max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level)) return;
  log_detail::dispatch(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// A module's logger: `constexpr Logger kLog{"kuvo_tun::dnscache"}; kLog.debug("...", x);`
struct Logger {
  std::string_view target;

  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    log(LogLevel::Error, target, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    log(LogLevel::Warn, target, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    log(LogLevel::Info, target, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    log(LogLevel::Debug, target, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) const {
    log(LogLevel::Trace, target, format, std::forward<Args>(args)...);
  }
};

}  // namespace kuvo_common
