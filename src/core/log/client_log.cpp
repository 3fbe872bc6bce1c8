/*
 * Keeps the log as one file descriptor and a byte count, both guarded by a mutex. open() attaches
 * the file, line() writes and counts, and rotate() swaps files once the count passes the limit.
 * Until a descriptor is attached, lines go to the fallback descriptor. The free functions at the
 * end forward to a single process-wide LogState.
 */
#include "src/core/log/client_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "src/core/files/write_all.h"
#include "src/core/files/write_file_atomic.h"
#include "src/core/paths/client_paths.h"

namespace kuvo_client {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// O_CLOEXEC keeps the descriptor out of programs the process executes. The mode matters only when
// the file is created; an existing file keeps its own.
int open_file(const std::filesystem::path& path, int flags) {
  return ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode);
}

// "HH:MM:SSZ" of the wall clock's time of day; before 1970 it is 00:00:00.
std::string time_of_day(std::chrono::system_clock::time_point wall) {
  const std::int64_t since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  // 90061 seconds leave 3661 after whole days are removed, which prints as "01:01:01Z".
  const std::int64_t s = since_epoch < 0 ? 0 : since_epoch % kSecondsPerDay;
  return fmt::format("{:02}:{:02}:{:02}Z", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

// The clock is held by reference, so it must outlive the log.
LogState::LogState(Places places, const Clock& clock, int fallback_fd)
    : places_(std::move(places)), clock_(clock), fallback_fd_(fallback_fd) {}

LogState::~LogState() {
  if (fd_ >= 0) ::close(fd_);
}

void LogState::open() {
  (void)make_private_folders(places_.folder());
  const int fd = open_file(places_.path(), O_APPEND);
  if (fd < 0) return;
  struct stat status {};
  // Counting starts from the existing size because the file is appended to; one already over the
  // limit rotates after the next line. If the size cannot be read, counting starts at 0.
  const std::uint64_t length = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  std::lock_guard lock(mutex_);
  // A repeated open() replaces the descriptor under the lock, so no line can be writing to the one
  // being closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  count_ = length;
}

void LogState::line(std::string_view prefix, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    (void)write_all(fallback_fd_, fmt::format("{}{}\n", prefix, text));
    return;
  }
  const std::string whole = prefix == kClientPrefix
                                ? fmt::format("{} {}{}\n", time_of_day(clock_.wall_now()), prefix, text)
                                : fmt::format("{}{}\n", prefix, text);
  if (write_all(fd_, whole).has_value()) count_ += whole.size();
  if (count_ > kLogRotateAbove) rotate();
}

// Called under the lock. A failed reopen keeps the old descriptor (now writing into
// the moved file) and the count, so the next line tries again.
void LogState::rotate() {
  // Asked for once, so the rename and the reopening use the same name even if the environment
  // changes in between.
  const std::filesystem::path path = places_.path();
  ::rename(path.c_str(), places_.previous().c_str());
  // If the rename failed, the full file is still at `path`; O_TRUNC empties it, so the zeroed
  // count stays true.
  const int fd = open_file(path, O_TRUNC);
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
  count_ = 0;
}

LogState& client_log() {
  static LogState log({.folder = logs_dir, .path = log_path, .previous = previous_log_path}, system_clock());
  return log;
}

void open_log_file() { client_log().open(); }

void log_line(std::string_view prefix, std::string_view text) { client_log().line(prefix, text); }

}  // namespace kuvo_client
