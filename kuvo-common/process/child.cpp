/*
 * Wraps waitpid and SIGKILL in an owning handle for one child process. The state lies in reaped_:
 * both waiting methods set it once waitpid has given a final answer, and from then on no method
 * passes the id to the system, which may have given it to another process. A move hands the duty
 * to reap to the new handle, and whichever handle still has it at destruction kills and waits. The
 * free functions poll with a limit or end the child at once.
 */
#include "kuvo-common/process/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kuvo_common {

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

Child::Child(pid_t pid, Fd stdin_pipe, Fd stdout_pipe, Fd stderr_pipe)
    : stdin_pipe(std::move(stdin_pipe)),
      stdout_pipe(std::move(stdout_pipe)),
      stderr_pipe(std::move(stderr_pipe)),
      pid_(pid) {}

// The moved-from handle is marked reaped, so its destructor leaves the child alone.
Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(other.pid_),
      reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far must end before its id is overwritten, or nobody could reap it.
    kill_and_reap();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = other.pid_;
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  if (reaped_) return;
  kill();
  (void)wait();
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return std::nullopt;
  // Reaped, or not ours to wait for any more: either way the id must not be used again.
  reaped_ = true;
  if (result < 0) return std::unexpected(IoError::from_errno(errno));
  return ExitStatus{status};
}

std::expected<ExitStatus, IoError> Child::wait() {
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  reaped_ = true;
  if (result < 0) return std::unexpected(IoError::from_errno(errno));
  return ExitStatus{status};
}

void Child::kill() {
  // An unreaped child is at worst a zombie, so its id cannot belong to anyone else yet.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

bool wait_for_exit(Child& child, PollClock& clock, std::chrono::milliseconds limit,
                   std::chrono::milliseconds step) {
  const auto deadline = clock.now() + limit;
  while (true) {
    auto state = child.try_wait();
    // Asked before the deadline is checked, so even a limit of zero notices a child that has
    // already ended.
    if (!state || state->has_value()) return true;
    const auto now = clock.now();
    if (now >= deadline) return false;
    if (!clock.wait_until(std::min(now + step, deadline))) return false;
  }
}

void kill_and_wait(Child& child) {
  child.kill();
  (void)child.wait();
}

}  // namespace kuvo_common
