/*
 * Runs the engine program once more in its restore mode and blocks the caller until that process
 * exits or is killed at the limit. The result tells whether the process ran, not how it ended.
 */
#include "core/src/engine_run/engine_restore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/src/engine_run/clock_poller.h"
#include "core/src/log/service_log.h"
#include "core/src/process/engine_env.h"
#include "core/src/process/net_caps.h"

namespace kuvocore {
namespace {

constexpr std::chrono::seconds kRestoreLimit{30};
constexpr std::chrono::milliseconds kRestoreStep{20};
constexpr std::string_view kNotStarted = "уборка имён не запустилась: {}";

}  // namespace

RestoreOutcome restore_names(const RunEnvironment& env) {
  const auto path = env.engine_path();
  struct stat info {};
  // A missing engine file is passed over without a log line, while a spawn that fails is logged
  // below.
  if (!path || ::stat(path->c_str(), &info) != 0) return RestoreOutcome::Skipped;
  auto child = spawn_with_net_caps(
      {.program = *path, .args = {"--restore"}, .env = engine_environment(current_environment())});
  if (!child) {
    log_vpn(fmt::format(fmt::runtime(kNotStarted), child.error().text()));
    return RestoreOutcome::NotStarted;
  }
  ClockPoller poller(env.clock);
  // A process that had to be killed counts as Ran too.
  if (!wait_for_exit(*child, poller, kRestoreLimit, kRestoreStep)) kill_and_wait(*child);
  return RestoreOutcome::Ran;
}

}  // namespace kuvocore
