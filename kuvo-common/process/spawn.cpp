#include "kuvo-common/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace kuvo_common {
namespace {

constexpr const char* kNullDevice = "/dev/null";
// Everything from here up is closed in the child whatever its close-on-exec flag says:
// a library that opened a descriptor without the flag must not leak it to the child.
constexpr int kFirstUnsharedFd = 3;

std::unexpected<IoError> spawn_error(int code) { return std::unexpected(IoError::from_errno(code)); }

// posix_spawn's two attribute objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The parent may block signals on its threads and ignores SIGPIPE; none of that may
// reach the child, whose defaults its stop and crash handling rely on (the engine's
// among them).
int reset_signals(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(attributes, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(attributes, &all); rc != 0) return rc;
  return posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// One standard stream of the child: the pipe end it gets (the parent keeps the other
// one in `ours`), or /dev/null opened in the child.
int connect_stream(posix_spawn_file_actions_t* actions, int target, Stdio mode, Fd& ours, Fd& theirs) {
  if (mode == Stdio::Null) {
    const int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    return posix_spawn_file_actions_addopen(actions, target, kNullDevice, flags, 0);
  }
  auto pipe = make_pipe();
  if (!pipe) return pipe.error().os_code();
  const bool child_reads = target == STDIN_FILENO;
  theirs = std::move(child_reads ? pipe->read_end : pipe->write_end);
  ours = std::move(child_reads ? pipe->write_end : pipe->read_end);
  // dup2 onto the standard number clears close-on-exec there only.
  return posix_spawn_file_actions_adddup2(actions, theirs.get(), target);
}

std::vector<char*> c_strings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (!first.empty()) out.push_back(const_cast<char*>(first.c_str()));
  for (const auto& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<Child, IoError> spawn(const SpawnRequest& request) {
  SpawnSetup setup;
  if (int rc = reset_signals(setup.attributes()); rc != 0) return spawn_error(rc);

  std::array<Fd, 3> ours;
  std::array<Fd, 3> theirs;  // closed in the parent once the child holds them
  const std::array<Stdio, 3> modes = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (int rc = connect_stream(setup.actions(), target, modes[target], ours[target], theirs[target]);
        rc != 0)
      return spawn_error(rc);
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), kFirstUnsharedFd); rc != 0)
    return spawn_error(rc);

  auto argv = c_strings(request.program, request.args);
  auto envp = c_strings({}, request.env);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, request.program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                           envp.data());
      rc != 0)
    return spawn_error(rc);
  return Child(pid, std::move(ours[0]), std::move(ours[1]), std::move(ours[2]));
}

}  // namespace kuvo_common
