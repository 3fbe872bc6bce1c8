#include "kuvo-tun/system/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kuvo_tun {

using kuvo_common::IoError;

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owned by `owner` and writable by nobody else, so that no other user can have put
// or changed what is there.
bool kept_by(const std::string& path, uid_t owner) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writes all of `text` to a pipe whose reader may already be gone or may never read,
// giving up at `deadline`. SIGPIPE is held back for this thread and a pending one is
// swallowed, so a helper that exits without reading cannot kill the engine or a test
// process.
void write_all_to_pipe(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool broke = false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd out{fd, POLLOUT, 0};
        ::poll(&out, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kHelperPollInterval.count())));
        continue;
      }
      broke = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broke && !sigismember(&old_set, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

HelperExit exit_from_status(int status) {
  HelperExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

}  // namespace

std::optional<std::string> find_program_in(std::string_view name,
                                           std::span<const std::string_view> fixed_dirs,
                                           std::optional<std::string_view> path_value, uid_t path_owner) {
  for (std::string_view dir : fixed_dirs) {
    std::string candidate = join_path(dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty or relative entry would run whatever the current directory holds.
    if (!entry.empty() && entry.front() == '/' && kept_by(std::string(entry), path_owner)) {
      std::string candidate = join_path(entry, name);
      if (is_executable_file(candidate) && kept_by(candidate, path_owner)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_helper(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  return find_program_in(name, kHelperDirs, path ? std::optional<std::string_view>(path) : std::nullopt, 0);
}

std::string describe_exit(const HelperExit& exit) {
  if (exit.signal != 0) {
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

  Fd read_end, write_end;
  if (input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
  }
  // Parent and child ends of the standard output and error pipes (Capture only).
  Fd out_parent, out_child, err_parent, err_child;
  if (options.capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
    out_parent.fd = fds[0];
    out_child.fd = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
    err_parent.fd = fds[0];
    err_child.fd = fds[1];
    ::fcntl(out_parent.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_parent.fd, F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, read_end.fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&actions, out_child.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_child.fd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The engine ignores SIGPIPE and may block signals in its threads; a helper starts
  // with the default dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path->c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  read_end.reset();
  out_child.reset();
  err_child.reset();
  if (input) {
    write_all_to_pipe(write_end.fd, *input, std::chrono::steady_clock::now() + limit);
    write_end.reset();
  }

  HelperRun run;
  const auto read_pipes = [&](int timeout_ms) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_parent.fd >= 0) fds[count++] = {out_parent.fd, POLLIN, 0};
    if (err_parent.fd >= 0) fds[count++] = {err_parent.fd, POLLIN, 0};
    if (count == 0) {
      if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return;
    }
    ::poll(fds, count, timeout_ms);
    if (out_parent.fd >= 0 && !drain(out_parent.fd, run.out)) out_parent.reset();
    if (err_parent.fd >= 0 && !drain(err_parent.fd, run.err)) err_parent.reset();
  };

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // What the helper wrote just before it ended is still in the pipes.
      read_pipes(0);
      run.exit = exit_from_status(status);
      return run;
    }
    if (done < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    read_pipes(static_cast<int>(kHelperPollInterval.count()));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  read_pipes(0);
  run.exit = exit_from_status(status);
  run.exit.timed_out = true;
  return run;
}

}  // namespace kuvo_tun
