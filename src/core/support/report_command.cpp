/*
 * Runs one program to its end and returns what it printed as text for the report. A failure to
 * find or start it comes back as text too, so the caller handles a single kind of result. The raw
 * bytes of both streams are gathered first and made valid UTF-8 only afterwards.
 */
#include "src/core/support/report_command.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <QString>

#include "kuvo-common/process/spawn.h"
#include "src/core/support/report_texts.h"
#include "src/core/update/install_routes.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace kuvo_client {

std::string valid_utf8(const std::string& bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string run_report_command(const std::vector<std::string>& argv) {
  // An empty argv makes at() throw std::out_of_range; the first element is the program, the others
  // its arguments.
  const auto program = find_in_path(argv.at(0));
  if (!program)
    return fmt::format(fmt::runtime(report_texts::kNotStarted), "No such file or directory (os error 2)");
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  auto child = kuvo_common::spawn(kuvo_common::SpawnRequest{.program = program->string(),
                                                            .args = {argv.begin() + 1, argv.end()},
                                                            .env = std::move(env),
                                                            .stdin_mode = kuvo_common::Stdio::Null,
                                                            .stdout_mode = kuvo_common::Stdio::Pipe,
                                                            .stderr_mode = kuvo_common::Stdio::Pipe});
  if (!child) return fmt::format(fmt::runtime(report_texts::kNotStarted), child.error().text());
  std::string out;
  std::string err;
  // Both pipes are watched together, since reading one to its end first could leave the child
  // blocked on the other once that is full.
  pollfd fds[2] = {{child->stdout_pipe.get(), POLLIN, 0}, {child->stderr_pipe.get(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll ignores negative descriptors, so the finished pipe no longer wakes the loop while
        // the other is still open.
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  (void)child->wait();
  // Converted only once complete, as a character split between two reads would otherwise turn into
  // replacement marks.
  std::string text = valid_utf8(out);
  if (err.find_first_not_of(" \t\r\n\f\v") != std::string::npos) text += valid_utf8(err);
  return text;
}

}  // namespace kuvo_client
