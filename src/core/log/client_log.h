#pragma once
// The client's one log. Before the file is open (and for ever when it cannot be opened)
// lines go to standard error without a time; afterwards to the log file, which rotates
// into its one predecessor when it grows past 4 MiB. One lock covers building, writing,
// counting and rotating a line, so lines never interleave and each crossing rotates once.
// Nothing here ever fails its caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "src/core/clock/client_clock.h"

namespace kuvo_client {

// The two line prefixes, seven bytes each: the client's own lines carry a time.
inline constexpr std::string_view kClientPrefix = "[kuvo] ";
inline constexpr std::string_view kServicePrefix = "[core] ";

// A count above this many bytes rotates; exactly this many does not.
inline constexpr std::uint64_t kLogRotateAbove = 4 * 1024 * 1024;

// The log's state: its descriptor (none at first) and the bytes counted since it was
// opened or rotated. The process has one (client_log); tests make their own.
class LogState {
 public:
  // `folder` is made when the log opens; `path` names the file at every use.
  struct Places {
    std::function<std::filesystem::path()> folder;
    std::function<std::filesystem::path()> path;
    std::function<std::filesystem::path()> previous;
  };

  LogState(Places places, const Clock& clock, int fallback_fd = 2);
  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;
  ~LogState();

  void open();
  void line(std::string_view prefix, std::string_view text);

 private:
  void rotate();

  Places places_;
  const Clock& clock_;
  int fallback_fd_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t count_ = 0;
};

// The process's log over logs_dir and log_path, timed by the system clock.
LogState& client_log();

// Opens the process's log file; called once by the entry before anything else logs.
void open_log_file();
// Appends one line to the process's log: prefix, text and a line feed.
void log_line(std::string_view prefix, std::string_view text);

}  // namespace kuvo_client
