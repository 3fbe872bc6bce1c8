/*
 * Finds a helper program, runs it as a child process and collects its exit and output. run_helper
 * resolves the name, starts the child and feeds its input, then alternates between asking whether
 * it has ended and emptying its output pipes. A child still running at the deadline is killed and
 * waited for, and what it wrote until then is kept.
 */
#include "kuvo-tun/system/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "kuvo-common/process/spawn.h"

extern char** environ;

namespace kuvo_tun {

using kuvo_common::ExitStatus;
using kuvo_common::Fd;
using kuvo_common::IoError;
using kuvo_common::Stdio;

namespace {

bool is_executable_file(const std::string& path) {
  // The regular file test matters because X_OK also succeeds on a directory, where it means
  // permission to search.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owned by `owner` and writable by nobody else, so that no other user can have put
// or changed what is there.
bool kept_by(const std::string& path, uid_t owner) {
  struct stat st {};
  // Mode 0755 passes, while 0775 fails on the group's write bit.
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Writes all of `text` to a pipe whose reader may already be gone or may never read,
// giving up at `deadline`. SIGPIPE is held back for this thread and a pending one is
// swallowed, so a helper that exits without reading cannot kill the engine or a test
// process.
void write_all_to_pipe(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // With the signal blocked, a write to a closed pipe returns EPIPE and leaves SIGPIPE pending on
  // this thread instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool broke = false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left rounds down to zero and ends the attempt.
        if (left.count() <= 0) break;
        // The poll's result is not needed: ready, timed out or failed, the next write tells which.
        pollfd out{fd, POLLOUT, 0};
        ::poll(&out, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kHelperPollInterval.count())));
        continue;
      }
      broke = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The pending signal must be taken before the old mask returns, or it would be delivered at that
  // moment. If the caller had SIGPIPE blocked already, a pending one may be its own, so it stays.
  if (broke && !sigismember(&old_set, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

HelperExit exit_from_status(const ExitStatus& status) {
  HelperExit exit;
  // A signal leaves the code at -1, so success() cannot be true for a killed helper.
  if (const auto code = status.code()) {
    exit.code = *code;
  } else if (const auto signal = status.signal()) {
    exit.signal = *signal;
  }
  return exit;
}

// The engine's own environment: a helper sees what the engine was started with.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  // The environ pointer itself can be null, for example after clearenv.
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace

std::optional<std::string> find_program_in(std::string_view name,
                                           std::span<const std::string_view> fixed_dirs,
                                           std::optional<std::string_view> path_value, uid_t path_owner) {
  // These directories come first, so a PATH entry cannot shadow a program found here.
  for (std::string_view dir : fixed_dirs) {
    std::string candidate = join_path(dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  // For "/a::bin:/b" the entries are "/a", "", "bin" and "/b", and only the first and the last are
  // searched.
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty or relative entry would run whatever the current directory holds.
    if (!entry.empty() && entry.front() == '/' && kept_by(std::string(entry), path_owner)) {
      std::string candidate = join_path(entry, name);
      // Both checks are needed: a directory open to others lets the file be replaced, and a file
      // open to others lets its content be changed.
      if (is_executable_file(candidate) && kept_by(candidate, path_owner)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_helper(std::string_view name) {
  // Such a name skips the search and is returned without a look at whether the file exists.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  return find_program_in(name, kHelperDirs, path ? std::optional<std::string_view>(path) : std::nullopt, 0);
}

std::string describe_exit(const HelperExit& exit) {
  if (exit.signal != 0) {
    // The abbreviation comes without its prefix, "KILL" for 9, and is null for a number that has
    // no name.
    const char* abbrev = sigabbrev_np(exit.signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", exit.signal, abbrev);
    return fmt::format("signal: {}", exit.signal);
  }
  return fmt::format("exit status: {}", exit.code);
}

namespace {

// Reads what is there now; false once the writer has closed its end (or on an error).
bool drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    // The descriptor must be non-blocking, or the read after the last waiting bytes would hang
    // until the helper wrote again or closed its end.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

std::expected<HelperRun, IoError> run_helper(std::string_view program, const std::vector<std::string>& args,
                                             const HelperOptions& options) {
  const std::optional<std::string_view> input = options.input;
  const std::chrono::milliseconds limit = options.limit;
  const std::optional<std::string> path = find_helper(program);
  if (!path) return std::unexpected(IoError::from_errno(ENOENT));

  const Stdio output = options.capture ? Stdio::Pipe : Stdio::Null;
  auto child = kuvo_common::spawn({.program = *path,
                                   .args = args,
                                   .env = inherited_environment(),
                                   .stdin_mode = input ? Stdio::Pipe : Stdio::Null,
                                   .stdout_mode = output,
                                   .stderr_mode = output});
  if (!child) return std::unexpected(child.error());
  if (input) {
    write_all_to_pipe(child->stdin_pipe.get(), *input, std::chrono::steady_clock::now() + limit);
    // Closing the write end gives the helper its end of file; one that reads to the end would
    // otherwise wait until the limit.
    child->stdin_pipe.reset();
  }
  // Empty when not captured.
  Fd& out = child->stdout_pipe;
  Fd& err = child->stderr_pipe;
  for (const Fd* pipe : {&out, &err}) {
    if (pipe->valid()) ::fcntl(pipe->get(), F_SETFL, O_NONBLOCK);
  }

  HelperRun run;
  const auto read_pipes = [&](int timeout_ms) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out.valid()) fds[count++] = {out.get(), POLLIN, 0};
    if (err.valid()) fds[count++] = {err.get(), POLLIN, 0};
    // With nothing captured, or both pipes already closed, the sleep paces the loop that poll
    // would otherwise pace.
    if (count == 0) {
      if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return;
    }
    ::poll(fds, count, timeout_ms);
    // A pipe at end of file is dropped, since poll would report it at once every time and the loop
    // would spin.
    if (out.valid() && !drain(out.get(), run.out)) out.reset();
    if (err.valid() && !drain(err.get(), run.err)) err.reset();
  };

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The child's exit ends the loop, not the end of its output: a process it left behind may hold
    // the pipes open much longer.
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      // What the helper wrote just before it ended is still in the pipes.
      read_pipes(0);
      run.exit = exit_from_status(**ended);
      return run;
    }
    // Checked after the exit, so a helper that ended during the last interval does not count as
    // timed out.
    if (std::chrono::steady_clock::now() >= deadline) break;
    read_pipes(static_cast<int>(kHelperPollInterval.count()));
  }
  child->kill();
  auto killed = child->wait();
  if (!killed) return std::unexpected(killed.error());
  read_pipes(0);
  run.exit = exit_from_status(*killed);
  // The helper may have ended by itself just before the kill, with code 0; the flag still makes
  // succeeded() false.
  run.exit.timed_out = true;
  return run;
}

}  // namespace kuvo_tun
