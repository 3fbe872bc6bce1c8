#pragma once
// What every part of an engine run shares: the clock its waits run on, where the engine
// lives, and the steps around a run that other parts of the service fill in (until then
// they do nothing).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/clock/wait_clock.h"
#include "core/src/vpn/route_plan.h"
#include "core/src/vpn/worker_state.h"

namespace kuvocore {

class VpnService;

struct RunSteps {
  // Makes the ruled applications open their connections anew, through the new routes.
  std::function<void(const RoutePlan&)> reset_ruled_connections = [](const RoutePlan&) {};
  // Checks that the system resolver took the tunnel's DNS; gets the resolvectl found.
  std::function<void(std::shared_ptr<VpnService>, std::string resolvectl)> start_registration_check =
      [](std::shared_ptr<VpnService>, std::string) {};
  // Watches the system's DNS servers against the pinned resolver.
  std::function<void(std::shared_ptr<VpnService>, std::string resolver)> start_dns_watcher =
      [](std::shared_ptr<VpnService>, std::string) {};
  std::function<void(std::shared_ptr<VpnService>, RunStopFlag, std::uint64_t generation, bool selected)>
      start_watchdog = [](std::shared_ptr<VpnService>, RunStopFlag, std::uint64_t, bool) {};
};

struct EngineSite {
  std::shared_ptr<WaitClock> clock;
  // The engine program's path; nothing when it cannot be known.
  std::function<std::optional<std::string>()> engine_path;
  RunSteps steps;
};

// The program's own site: the steady clock and the engine beside the service.
std::shared_ptr<const EngineSite> default_engine_site(std::shared_ptr<WaitClock> clock);

}  // namespace kuvocore
