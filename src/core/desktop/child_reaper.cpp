/*
 * Starts a program with posix_spawnp and, as a separate step, collects its exit status on a
 * detached thread. The caller of start_child owns what it gets back: it must close stdin_fd when
 * there is one and pass the pid to reap_child, or the ended child stays a zombie.
 */
#include "src/core/desktop/child_reaper.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kuvo_client {
namespace {

constexpr std::size_t kReaperStack = 32 * 1024;

// The pid travels inside the pointer value itself, so no memory has to outlive reap_child. A wait
// interrupted by a signal is repeated.
void* wait_for_child(void* argument) {
  const auto pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(argument));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

}  // namespace

std::expected<StartedChild, int> start_child(const std::string& program, const std::vector<std::string>& args,
                                             ChildInput input) {
  // The entries point into program and args, which outlive the spawn call; the closing null marks
  // the end of the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (input == ChildInput::Pipe) {
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and never see its end. The copy made on standard input does not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      const int error = errno;
      ::posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(error);
    }
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // Only the child may keep the read end; otherwise writes after its exit would not fail.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (error != 0) {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    return std::unexpected(error);
  }
  return StartedChild{pid, pipe_fds[1]};
}

void reap_child(pid_t pid) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  ::pthread_attr_setstacksize(&attributes, kReaperStack);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  (void)::pthread_create(&thread, &attributes, wait_for_child,
                         reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
  ::pthread_attr_destroy(&attributes);
}

}  // namespace kuvo_client
