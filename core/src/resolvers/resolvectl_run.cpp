#include "core/src/resolvers/resolvectl_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/src/process/engine_env.h"
#include "core/src/process/process_kit.h"

namespace kuvocore {
namespace {

constexpr int kPollStepMs = 20;

// Reads what the pipe holds now, keeping up to the limit and dropping the rest so that
// the program is never blocked on a full pipe; false once the writer is gone.
bool drain(Fd& pipe, std::string& into) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n > 0) {
      const auto room = kResolvectlOutputLimit - into.size();
      into.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void read_ready(Fd& out, Fd& err, ProgramRun& run, int wait_ms) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  if (out) fds[count++] = {out.get(), POLLIN, 0};
  if (err) fds[count++] = {err.get(), POLLIN, 0};
  if (count == 0) {
    ::poll(nullptr, 0, wait_ms);
    return;
  }
  ::poll(fds.data(), count, wait_ms);
  if (out && !drain(out, run.out)) out.reset();
  if (err && !drain(err, run.err)) err.reset();
}

}  // namespace

std::expected<ProgramRun, kuvo_common::IoError> run_limited(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::shared_ptr<WaitClock>& clock) {
  auto child = spawn({.program = program,
                      .args = args,
                      .env = current_environment(),
                      .stdout_mode = Stdio::Pipe,
                      .stderr_mode = Stdio::Pipe});
  if (!child) return std::unexpected(child.error());
  Fd& out = child->stdout_pipe;
  Fd& err = child->stderr_pipe;
  for (const Fd* pipe : {&out, &err}) ::fcntl(pipe->get(), F_SETFL, O_NONBLOCK);

  ProgramRun run;
  const auto deadline = clock->now() + kResolvectlLimit;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended || *ended) {
      // What it wrote just before it ended is still in the pipes; a child of its own
      // that holds them open is not waited for.
      read_ready(out, err, run, 0);
      run.exited_zero = ended && (*ended)->code() == 0;
      return run;
    }
    if (clock->now() >= deadline) break;
    read_ready(out, err, run, kPollStepMs);
  }
  kill_and_wait(*child);
  read_ready(out, err, run, 0);
  return run;
}

}  // namespace kuvocore
