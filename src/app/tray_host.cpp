/*
 * Asks the session bus, by running gdbus, whether a tray watcher is there. tray_host_present finds
 * the program, then runs it for one name after another until an answer says true; failing to find
 * or start it counts as yes. Each question blocks the caller until the child has ended.
 */
#include "src/app/tray_host.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kuvo-common/process/spawn.h"
#include "src/core/link/process_environment.h"

namespace kuvo_client {
namespace {

// The first executable `name` on PATH.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry, by convention the current folder, is skipped.
    if (!dir.empty()) {
      const std::string candidate = (std::filesystem::path(dir) / name).string();
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// gdbus's whole output for one name; none when it could not be run.
std::optional<std::string> name_has_owner(const std::string& gdbus, std::string_view name) {
  auto child = kuvo_common::spawn(
      {.program = gdbus,
       .args = {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", std::string(name)},
       .env = process_environment(),
       .stdout_mode = kuvo_common::Stdio::Pipe});
  if (!child) return std::nullopt;
  // The pipe is read to its end before the wait, so the child cannot hang on a full pipe.
  std::string output;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(child->stdout_pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  (void)child->wait();
  // The exit status is not looked at: a failed call simply leaves no "true" in the output.
  return output;
}

}  // namespace

bool tray_host_present() {
  const auto gdbus = find_on_path("gdbus");
  if (!gdbus) return true;
  for (const std::string_view name : kTrayWatcherNames) {
    const auto output = name_has_owner(*gdbus, name);
    if (!output) return true;
    // gdbus prints the reply as (true,) or (false,), so searching for the word is enough.
    if (output->find("true") != std::string::npos) return true;
  }
  return false;
}

}  // namespace kuvo_client
