/*
 * Builds the environment the program itself runs with and starts a run's watcher from it. The
 * environment is handed out as a shared pointer to const, so the parts of a run can hold it
 * together.
 */
#include "core/src/engine_run/run_environment.h"

#include "core/src/diagnostics/tunnel_watchdog.h"
#include "core/src/engine_run/counters_access.h"
#include "core/src/engine_run/engine_path.h"
#include "core/src/user_data_dir.h"

namespace kuvocore {

void start_run_watchdog(std::shared_ptr<VpnService> vpn, std::shared_ptr<const RunEnvironment> env,
                        RunStopFlag stop, std::uint64_t generation, bool selected) {
  // Made from a copy of `vpn` in a statement of its own: inside the call below, `vpn` might
  // already be moved from.
  auto checks = diagnostics::system_tunnel_checks(vpn);
  diagnostics::start_watchdog(std::move(vpn), env->clock, std::move(checks), std::move(stop), generation,
                              selected);
}

// The empty `steps` keep the default of each member of `RunSteps`, so the real steps run here.
std::shared_ptr<const RunEnvironment> default_run_environment(std::shared_ptr<WaitClock> clock) {
  return std::make_shared<const RunEnvironment>(
      RunEnvironment{.clock = std::move(clock),
                     .engine_path = engine_path,
                     .steps = {},
                     .choose_control_port = choose_control_port,
                     .random_source = system_random,
                     .data_dir = user_data_dir(),
                     .reaping = std::make_shared<ReapingEngines>()});
}

}  // namespace kuvocore
