/*
 * Starts a program, collects its standard output if asked, and waits for it to end. A non-zero
 * exit is still a result; the error case is for a program that could not be started or waited for.
 */
#include "src/update/installer/run_tool.h"

#include <unistd.h>

#include <cerrno>

#include "kuvo-common/process/spawn.h"

namespace kuvo_update {

std::expected<ToolResult, std::string> run_tool(const std::string& program,
                                                const std::vector<std::string>& args, bool capture) {
  // LC_ALL=C keeps tool output independent of the user's language.
  auto child = kuvo_common::spawn(kuvo_common::SpawnRequest{
      .program = program,
      .args = args,
      .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"},
      .stdin_mode = kuvo_common::Stdio::Null,
      .stdout_mode = capture ? kuvo_common::Stdio::Pipe : kuvo_common::Stdio::Null,
      .stderr_mode = kuvo_common::Stdio::Null,
  });
  if (!child) return std::unexpected(program + ": " + child.error().text());
  ToolResult result;
  if (capture) {
    char buffer[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    for (;;) {
      const ssize_t n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(program + ": " + status.error().text());
  result.code = status->code().value_or(-1);
  return result;
}

}  // namespace kuvo_update
