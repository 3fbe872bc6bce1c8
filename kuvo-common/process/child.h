#pragma once
// A child process: its id, the parent's ends of its standard-stream pipes, and
// non-blocking questions about its end.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>

#include "kuvo-common/io_error.h"
#include "kuvo-common/process/fd.h"
#include "kuvo-common/process/poll_clock.h"

namespace kuvo_common {

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;

  std::optional<int> code() const;    // the exit code when the child exited
  std::optional<int> signal() const;  // the signal when a signal ended it
};

class Child {
 public:
  Child(pid_t pid, Fd stdin_pipe, Fd stdout_pipe, Fd stderr_pipe);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child nobody has reaped is killed and reaped here: a child must never run on
  // without an owner who can stop it.
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's pipe ends; empty for a stream that went to /dev/null or was taken.
  // Closing the stdin end is how the service asks the engine to stop.
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;

  // Without blocking: nothing while the child runs, its status once it has ended. An
  // error (the child is no longer ours to wait for) also means it is gone.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Blocks until the child ends; meant for after kill().
  std::expected<ExitStatus, IoError> wait();
  // Sends SIGKILL unless the child has already been reaped.
  void kill();
  bool reaped() const { return reaped_; }

 private:
  void kill_and_reap();

  pid_t pid_;
  bool reaped_ = false;
};

// Polls `child` every `step` on `clock` until it ends or `limit` has passed: true when it
// ended (or can no longer be asked), false at the limit or when the clock's wait was
// cut short.
bool wait_for_exit(Child& child, PollClock& clock, std::chrono::milliseconds limit,
                   std::chrono::milliseconds step);

// Kills the child and waits for it.
void kill_and_wait(Child& child);

}  // namespace kuvo_common
